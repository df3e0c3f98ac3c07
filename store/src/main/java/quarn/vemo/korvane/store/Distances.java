package quarn.vemo.korvane.store;

import quarn.vemo.korvane.Metric;

/**
 * The distances of the store's metrics measured in Java, as the index measures them, for the embeddings not yet in
 * the index. Stateless and thread-safe.
 */
final class Distances {
    private Distances() {}

    /**
     * The distance of the metric between a query and an embedding of the same length: {@code 1 - cos} for cos,
     * {@code 1 - dot} for ip, the squared Euclidean distance for l2sq.
     *
     * @param queryNorm the query's length, for cos
     * @param vectorNorm the embedding's length, for cos
     */
    static double distance(Metric metric, float[] query, double queryNorm, float[] vector, double vectorNorm) {
        if (metric == Metric.L2SQ) {
            return squaredDistance(query, vector);
        }
        double dot = dot(query, vector);
        if (metric == Metric.IP) {
            return 1 - dot;
        }
        double norms = queryNorm * vectorNorm;
        return norms == 0 ? 1 : 1 - dot / norms;
    }

    /** Four sums side by side, so that the loop does not wait on one addition after another. */
    static double dot(float[] a, float[] b) {
        float s0 = 0;
        float s1 = 0;
        float s2 = 0;
        float s3 = 0;
        int i = 0;
        for (; i + 3 < a.length; i += 4) {
            s0 += a[i] * b[i];
            s1 += a[i + 1] * b[i + 1];
            s2 += a[i + 2] * b[i + 2];
            s3 += a[i + 3] * b[i + 3];
        }
        for (; i < a.length; i++) {
            s0 += a[i] * b[i];
        }
        return (double) s0 + s1 + s2 + s3;
    }

    private static double squaredDistance(float[] a, float[] b) {
        float s0 = 0;
        float s1 = 0;
        float s2 = 0;
        float s3 = 0;
        int i = 0;
        for (; i + 3 < a.length; i += 4) {
            float d0 = a[i] - b[i];
            float d1 = a[i + 1] - b[i + 1];
            float d2 = a[i + 2] - b[i + 2];
            float d3 = a[i + 3] - b[i + 3];
            s0 += d0 * d0;
            s1 += d1 * d1;
            s2 += d2 * d2;
            s3 += d3 * d3;
        }
        for (; i < a.length; i++) {
            float d = a[i] - b[i];
            s0 += d * d;
        }
        return (double) s0 + s1 + s2 + s3;
    }
}
