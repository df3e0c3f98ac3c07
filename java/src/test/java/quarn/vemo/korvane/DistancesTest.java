package quarn.vemo.korvane;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.util.Random;
import java.util.function.BiFunction;
import java.util.stream.Stream;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The distances a search returns equal the metric computed directly, for every metric and every scalar kind it
 * supports. Vectors hold values every scalar kind stores exactly (quarters for the floating kinds, small integers
 * for i8, 0 and 1 for bits), so the direct computation in double needs no rounding model.
 */
class DistancesTest {
    private static final int DIMENSIONS = 16;
    private static final int VECTORS = 6;

    /** A metric computed directly on two vectors. */
    private interface Formula extends BiFunction<double[], double[], Double> {}

    private static double dot(double[] a, double[] b) {
        double sum = 0;
        for (int i = 0; i < a.length; i++) {
            sum += a[i] * b[i];
        }
        return sum;
    }

    private static final Formula L2SQ = (a, b) -> {
        double sum = 0;
        for (int i = 0; i < a.length; i++) {
            sum += (a[i] - b[i]) * (a[i] - b[i]);
        }
        return sum;
    };
    private static final Formula IP = (a, b) -> 1 - dot(a, b);
    private static final Formula COS = (a, b) -> 1 - dot(a, b) / Math.sqrt(dot(a, a) * dot(b, b));
    private static final Formula PEARSON = (a, b) -> {
        int n = a.length;
        double sa = 0, sb = 0;
        for (int i = 0; i < n; i++) {
            sa += a[i];
            sb += b[i];
        }
        double covariance = n * dot(a, b) - sa * sb;
        double spread = Math.sqrt((n * dot(a, a) - sa * sa) * (n * dot(b, b) - sb * sb));
        return 1 - covariance / spread;
    };
    private static final Formula DIVERGENCE = (a, b) -> {
        double epsilon = 0x1p-23;
        double sum = 0;
        for (int i = 0; i < a.length; i++) {
            double m = (a[i] + b[i]) / 2 + epsilon;
            sum += a[i] * Math.log((a[i] + epsilon) / m) + b[i] * Math.log((b[i] + epsilon) / m);
        }
        return sum / 2;
    };
    private static final Formula HAVERSINE = (a, b) -> {
        double radians = Math.PI / 180;
        double hLat = Math.sin((b[0] - a[0]) * radians / 2);
        double hLon = Math.sin((b[1] - a[1]) * radians / 2);
        double h = hLat * hLat + Math.cos(a[0] * radians) * Math.cos(b[0] * radians) * hLon * hLon;
        return 2 * Math.asin(Math.sqrt(Math.min(1, h)));
    };
    private static final Formula HAMMING = (a, b) -> {
        double differing = 0;
        for (int i = 0; i < a.length; i++) {
            differing += a[i] != b[i] ? 1 : 0;
        }
        return differing;
    };
    private static final Formula TANIMOTO = (a, b) -> {
        double both = 0, either = 0;
        for (int i = 0; i < a.length; i++) {
            both += a[i] * b[i];
            either += Math.max(a[i], b[i]);
        }
        return 1 - both / either;
    };
    private static final Formula SORENSEN = (a, b) -> {
        double both = 0, total = 0;
        for (int i = 0; i < a.length; i++) {
            both += a[i] * b[i];
            total += a[i] + b[i];
        }
        return 1 - 2 * both / total;
    };

    /** What the values of the vectors look like. */
    private enum Values { SIGNED, POSITIVE, SMALL_INTEGERS, BITS, DEGREES }

    static Stream<Arguments> metrics() {
        Stream.Builder<Arguments> rows = Stream.builder();
        for (ScalarKind kind : new ScalarKind[] {ScalarKind.F64, ScalarKind.F32, ScalarKind.F16, ScalarKind.BF16}) {
            rows.add(Arguments.of(Metric.L2SQ, kind, Values.SIGNED, L2SQ));
            rows.add(Arguments.of(Metric.IP, kind, Values.SIGNED, IP));
            rows.add(Arguments.of(Metric.COS, kind, Values.SIGNED, COS));
            rows.add(Arguments.of(Metric.PEARSON, kind, Values.SIGNED, PEARSON));
            rows.add(Arguments.of(Metric.DIVERGENCE, kind, Values.POSITIVE, DIVERGENCE));
        }
        rows.add(Arguments.of(Metric.L2SQ, ScalarKind.I8, Values.SMALL_INTEGERS, L2SQ));
        rows.add(Arguments.of(Metric.IP, ScalarKind.I8, Values.SMALL_INTEGERS, IP));
        rows.add(Arguments.of(Metric.COS, ScalarKind.I8, Values.SMALL_INTEGERS, COS));
        rows.add(Arguments.of(Metric.PEARSON, ScalarKind.I8, Values.SMALL_INTEGERS, PEARSON));
        rows.add(Arguments.of(Metric.HAVERSINE, ScalarKind.F64, Values.DEGREES, HAVERSINE));
        rows.add(Arguments.of(Metric.HAVERSINE, ScalarKind.F32, Values.DEGREES, HAVERSINE));
        rows.add(Arguments.of(Metric.HAMMING, ScalarKind.B1, Values.BITS, HAMMING));
        rows.add(Arguments.of(Metric.JACCARD, ScalarKind.B1, Values.BITS, TANIMOTO));
        rows.add(Arguments.of(Metric.TANIMOTO, ScalarKind.B1, Values.BITS, TANIMOTO));
        rows.add(Arguments.of(Metric.SORENSEN, ScalarKind.B1, Values.BITS, SORENSEN));
        return rows.build();
    }

    private static double[][] vectors(Values values, Random random) {
        double[][] vectors = new double[VECTORS + 1][DIMENSIONS];
        for (double[] vector : vectors) {
            for (int i = 0; i < DIMENSIONS; i++) {
                vector[i] = switch (values) {
                    case SIGNED -> (random.nextInt(33) - 16) / 4.0;
                    case POSITIVE -> (random.nextInt(16) + 1) / 16.0;
                    case SMALL_INTEGERS -> random.nextInt(21) - 10;
                    case BITS -> random.nextInt(2);
                    case DEGREES -> i == 0 ? random.nextInt(321) / 2.0 - 80 : random.nextInt(721) / 2.0 - 180;
                };
            }
            if (values == Values.BITS) {
                vector[0] = 1; // no empty set: its Jaccard and Sorensen distances are NaN
            }
        }
        return vectors;
    }

    @ParameterizedTest(name = "{0} over {1}")
    @MethodSource("metrics")
    void searchDistancesAreTheMetric(Metric metric, ScalarKind kind, Values values, Formula formula) {
        double[][] vectors = vectors(values, new Random(metric.ordinal() * 31 + kind.ordinal()));
        double[] query = vectors[VECTORS];
        try (Index index = Index.builder().metric(metric).scalar(kind)
                .dimensions(values == Values.BITS ? DIMENSIONS * 4 : DIMENSIONS).build()) {
            for (int key = 0; key < VECTORS; key++) {
                if (values == Values.BITS) {
                    index.add(key, widen(vectors[key]));
                } else if (kind == ScalarKind.I8) {
                    index.add(key, bytes(vectors[key]));
                } else {
                    index.add(key, vectors[key]);
                }
            }
            SearchResult found = values == Values.BITS ? index.search(widen(query), VECTORS, SearchOptions.defaults())
                    : kind == ScalarKind.I8 ? index.search(bytes(query), VECTORS, SearchOptions.defaults())
                    : index.search(query, VECTORS, SearchOptions.defaults());
            assertEquals(VECTORS, found.size());
            for (int i = 0; i < found.size(); i++) {
                double expected = formula.apply(values == Values.BITS ? widen(vectors[(int) found.key(i)])
                        : vectors[(int) found.key(i)], values == Values.BITS ? widen(query) : query);
                assertEquals(expected, found.distance(i), 1e-5 * Math.max(1, Math.abs(expected)),
                        () -> metric + " over " + kind + ": " + found);
            }
        }
    }

    /** Bit vectors of four times the dimensions, each value repeated, so that a set spans several bytes. */
    private static double[] widen(double[] bits) {
        double[] wide = new double[bits.length * 4];
        for (int i = 0; i < wide.length; i++) {
            wide[i] = bits[(i * 7) % bits.length];
        }
        return wide;
    }

    private static byte[] bytes(double[] values) {
        byte[] bytes = new byte[values.length];
        for (int i = 0; i < values.length; i++) {
            bytes[i] = (byte) values[i];
        }
        return bytes;
    }
}
