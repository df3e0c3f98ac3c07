package quarn.vemo.korvane.examples;

import java.util.Arrays;
import java.util.BitSet;
import java.util.Locale;
import java.util.Random;
import java.util.function.LongPredicate;
import quarn.vemo.korvane.Batch;
import quarn.vemo.korvane.Index;
import quarn.vemo.korvane.KeyFilter;
import quarn.vemo.korvane.SearchOptions;
import quarn.vemo.korvane.SearchResult;

/**
 * Filtered search and batch search on synthetic clustered vectors: recall@10 against the exact neighbours among the
 * accepted keys, and queries per second on one thread, at selectivities from 50% to 0.1%, for both filter forms (a
 * {@link KeyFilter} kept natively, and a {@link LongPredicate} called back per entry); filters spread over the data
 * (a random tag) and filters that follow its clusters (a category of neighbouring entries); then batch search on 1
 * and 2 threads.
 *
 * <pre>
 * java -cp korvane-2.24.0.jar:korvane-example-fashion-mnist-2.24.0.jar quarn.vemo.korvane.examples.FilteredSearch
 *     [vectors] [queries]
 * </pre>
 */
public final class FilteredSearch {
    private static final int DIMENSIONS = 64;
    private static final int CLUSTERS = 200;
    private static final int WANTED = 10;

    private FilteredSearch() {}

    public static void main(String[] args) {
        int count = args.length > 0 ? Integer.parseInt(args[0]) : 100_000;
        int queries = args.length > 1 ? Integer.parseInt(args[1]) : 500;
        Random random = new Random(42);
        float[][] centres = new float[CLUSTERS][DIMENSIONS];
        for (float[] centre : centres) {
            for (int d = 0; d < DIMENSIONS; d++) {
                centre[d] = random.nextFloat() * 2 - 1;
            }
        }
        int[] clusterOf = new int[count];
        float[][] vectors = new float[count][];
        for (int i = 0; i < count; i++) {
            clusterOf[i] = random.nextInt(CLUSTERS);
            vectors[i] = near(centres[clusterOf[i]], random);
        }
        float[][] questions = new float[queries][];
        for (int q = 0; q < queries; q++) {
            questions[q] = near(centres[random.nextInt(CLUSTERS)], random);
        }

        System.out.printf(Locale.ROOT, "Filtered search: %d clustered vectors (%d clusters), %d dimensions, l2sq f32,"
                + " k = %d, default expansion, %d queries, one thread%n%n", count, CLUSTERS, DIMENSIONS, WANTED,
                queries);
        try (Index index = Index.builder().dimensions(DIMENSIONS).build()) {
            long start = System.nanoTime();
            index.addAll(0, vectors, Batch.threads(2));
            System.out.printf(Locale.ROOT, "build: %.1f s on 2 threads%n%n", (System.nanoTime() - start) / 1e9);
            System.out.printf(Locale.ROOT, "%-9s %11s %7s | %-22s | %-22s%n", "filter", "selectivity", "allowed",
                    "KeyFilter", "LongPredicate");
            System.out.printf(Locale.ROOT, "%-9s %11s %7s | %10s %11s | %10s %11s%n", "", "", "", "recall",
                    "queries/s", "recall", "queries/s");
            for (boolean byCluster : new boolean[] {false, true}) {
                for (double selectivity : new double[] {0.5, 0.1, 0.01, 0.001}) {
                    BitSet allowed = byCluster ? clusters(clusterOf, selectivity) : tagged(count, selectivity, random);
                    long[][] truth = new long[queries][];
                    for (int q = 0; q < queries; q++) {
                        truth[q] = exact(vectors, questions[q], allowed);
                    }
                    double[] keySet;
                    try (KeyFilter filter = KeyFilter.of(allowed.stream().asLongStream().toArray())) {
                        keySet = measure(index, questions, truth, SearchOptions.builder().filter(filter).build());
                    }
                    LongPredicate test = key -> allowed.get((int) key);
                    double[] predicate = measure(index, questions, truth, SearchOptions.builder().filter(test).build());
                    System.out.printf(Locale.ROOT, "%-9s %10.1f%% %7d | %10.4f %11.0f | %10.4f %11.0f%n",
                            byCluster ? "clusters" : "tag", selectivity * 100, allowed.cardinality(), keySet[0],
                            keySet[1], predicate[0], predicate[1]);
                }
            }

            System.out.println();
            double one = batchQps(index, questions, Batch.threads(1));
            double two = batchQps(index, questions, Batch.threads(2));
            System.out.printf(Locale.ROOT, "batch search, no filter: %.0f queries/s on 1 thread, %.0f on 2 threads"
                    + " (%.2f times)%n", one, two, two / one);
        }
    }

    private static float[] near(float[] centre, Random random) {
        float[] vector = new float[DIMENSIONS];
        for (int d = 0; d < DIMENSIONS; d++) {
            vector[d] = centre[d] + (float) random.nextGaussian() * 0.2f;
        }
        return vector;
    }

    /** Each key with the given probability. */
    private static BitSet tagged(int count, double selectivity, Random random) {
        BitSet allowed = new BitSet(count);
        for (int key = 0; key < count; key++) {
            if (random.nextDouble() < selectivity) {
                allowed.set(key);
            }
        }
        return allowed;
    }

    /** Whole clusters, from the first on, until the share is reached. */
    private static BitSet clusters(int[] clusterOf, double selectivity) {
        int wanted = Math.max(1, (int) (selectivity * clusterOf.length));
        BitSet allowed = new BitSet(clusterOf.length);
        for (int cluster = 0; allowed.cardinality() < wanted && cluster < CLUSTERS; cluster++) {
            for (int key = 0; key < clusterOf.length && allowed.cardinality() < wanted; key++) {
                if (clusterOf[key] == cluster) {
                    allowed.set(key);
                }
            }
        }
        return allowed;
    }

    private static long[] exact(float[][] vectors, float[] query, BitSet allowed) {
        int[] keys = allowed.stream().toArray();
        double[] distances = new double[keys.length];
        Integer[] order = new Integer[keys.length];
        for (int i = 0; i < keys.length; i++) {
            float[] vector = vectors[keys[i]];
            double sum = 0;
            for (int d = 0; d < DIMENSIONS; d++) {
                double difference = query[d] - vector[d];
                sum += difference * difference;
            }
            distances[i] = sum;
            order[i] = i;
        }
        Arrays.sort(order, (a, b) -> Double.compare(distances[a], distances[b]));
        long[] nearest = new long[Math.min(WANTED, keys.length)];
        for (int i = 0; i < nearest.length; i++) {
            nearest[i] = keys[order[i]];
        }
        return nearest;
    }

    /** Recall@10 and queries per second of the filtered searches, after a warm-up pass. */
    private static double[] measure(Index index, float[][] queries, long[][] truth, SearchOptions options) {
        for (int q = 0; q < Math.min(50, queries.length); q++) {
            index.search(queries[q], WANTED, options);
        }
        long hits = 0;
        long expected = 0;
        long start = System.nanoTime();
        SearchResult[] found = new SearchResult[queries.length];
        for (int q = 0; q < queries.length; q++) {
            found[q] = index.search(queries[q], WANTED, options);
        }
        double seconds = (System.nanoTime() - start) / 1e9;
        for (int q = 0; q < queries.length; q++) {
            for (long key : found[q].keys()) {
                for (long truthKey : truth[q]) {
                    hits += key == truthKey ? 1 : 0;
                }
            }
            expected += truth[q].length;
        }
        return new double[] {hits / (double) expected, queries.length / seconds};
    }

    private static double batchQps(Index index, float[][] queries, Batch batch) {
        float[][] many = new float[queries.length * 10][];
        for (int i = 0; i < many.length; i++) {
            many[i] = queries[i % queries.length];
        }
        index.searchAll(many, WANTED, SearchOptions.defaults(), batch);
        long start = System.nanoTime();
        index.searchAll(many, WANTED, SearchOptions.defaults(), batch);
        return many.length / ((System.nanoTime() - start) / 1e9);
    }
}
