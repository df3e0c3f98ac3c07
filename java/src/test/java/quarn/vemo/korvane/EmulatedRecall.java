package quarn.vemo.korvane;

import java.util.Random;

/**
 * A recall check small enough to run under an emulator: for each scalar kind with a NEON kernel family, 2,000
 * random vectors are indexed and 50 queries searched, and the graph's ten nearest are compared with an exact scan
 * over the same kind's distances (computed here from the vectors as the index stores them). Prints one line per
 * kind, then the compiled and available kernel families, and exits with status 1 when any recall is below 0.9.
 * {@link EmulatedAarch64Test} runs it on an aarch64 JVM.
 */
final class EmulatedRecall {
    static final int VECTORS = 2000;
    static final int QUERIES = 50;
    static final int DIMENSIONS = 32;
    static final int NEAREST = 10;

    private EmulatedRecall() {}

    public static void main(String[] args) {
        Random random = new Random(7);
        float[][] vectors = new float[VECTORS][DIMENSIONS];
        for (float[] vector : vectors) {
            for (int d = 0; d < DIMENSIONS; d++) {
                vector[d] = (float) random.nextGaussian();
            }
        }
        boolean passed = true;
        for (ScalarKind scalar : new ScalarKind[] {ScalarKind.F32, ScalarKind.F16, ScalarKind.I8}) {
            try (Index index = Index.builder().metric(Metric.COS).scalar(scalar).dimensions(DIMENSIONS)
                    .capacity(VECTORS).build()) {
                for (int i = 0; i < VECTORS; i++) {
                    index.add(i, vectors[i]);
                }
                float[][] stored = new float[VECTORS][];
                for (int i = 0; i < VECTORS; i++) {
                    stored[i] = index.get(i);
                }
                int found = 0;
                for (int q = 0; q < QUERIES; q++) {
                    float[] query = vectors[random.nextInt(VECTORS)].clone();
                    for (int d = 0; d < DIMENSIONS; d++) {
                        query[d] += (float) (0.3 * random.nextGaussian());
                    }
                    found += overlap(index.search(query, NEAREST), exactNearest(stored, query));
                }
                double recall = (double) found / (QUERIES * NEAREST);
                System.out.printf("%s cos: recall@%d %.3f over %d vectors with %s kernels%n", scalar, NEAREST, recall,
                        VECTORS, index.hardwareAcceleration());
                passed &= recall >= 0.9;
            }
        }
        System.out.println("kernels compiled: " + String.join(" ", Index.hardwareAccelerationCompiled()));
        System.out.println("kernels available: " + String.join(" ", Index.hardwareAccelerationAvailable()));
        if (!passed) {
            System.exit(1);
        }
    }

    /** The keys of the NEAREST stored vectors closest to the query by cosine distance, by an exact scan. */
    private static long[] exactNearest(float[][] stored, float[] query) {
        double[] distances = new double[VECTORS];
        Integer[] order = new Integer[VECTORS];
        for (int i = 0; i < VECTORS; i++) {
            distances[i] = cosineDistance(stored[i], query);
            order[i] = i;
        }
        java.util.Arrays.sort(order, (a, b) -> Double.compare(distances[a], distances[b]));
        long[] keys = new long[NEAREST];
        for (int i = 0; i < NEAREST; i++) {
            keys[i] = order[i];
        }
        return keys;
    }

    private static double cosineDistance(float[] a, float[] b) {
        double ab = 0, aa = 0, bb = 0;
        for (int d = 0; d < a.length; d++) {
            ab += a[d] * b[d];
            aa += a[d] * a[d];
            bb += b[d] * b[d];
        }
        return 1 - ab / Math.sqrt(aa * bb);
    }

    private static int overlap(long[] found, long[] expected) {
        int common = 0;
        for (long key : found) {
            for (long wanted : expected) {
                common += key == wanted ? 1 : 0;
            }
        }
        return common;
    }
}
