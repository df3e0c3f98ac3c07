package quarn.vemo.korvane.bench.text;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.IntConsumer;

/**
 * The exact k nearest base rows of each query by dot product, the ranking of cosine over unit vectors: greatest
 * dot first, ties to the lower id. Each dot product is the sum, in dimension order and in double precision, of
 * the products of the stored floats (each product exact in double), so that two rows tie only when their sums
 * are truly equal to some 1e-14, and a reader summing in the same order gets the same values to the last bit.
 *
 * <p>Stateless: every method may be called from any thread.
 */
public final class ExactTruth {
    private ExactTruth() {}

    /** Queries measured together against each base row, so that the row is read from memory once for all. */
    private static final int BLOCK = 8;

    /**
     * Brute force on {@code threads} threads.
     *
     * @param done called now and then with the number of queries finished so far (from any of the threads)
     * @return queries.length * k ids, each query's nearest first
     * @throws IllegalArgumentException if k is not within 1..base rows, or the rows differ in length
     */
    public static int[] topK(float[][] base, float[][] queries, int k, int threads, IntConsumer done)
            throws InterruptedException {
        if (k < 1 || k > base.length) {
            throw new IllegalArgumentException("k must be within 1.." + base.length + ", not " + k);
        }
        int dims = base[0].length;
        double[] flatBase = flatten(base, dims);
        double[] flatQueries = flatten(queries, dims);
        int[] ids = new int[queries.length * k];
        AtomicInteger nextBlock = new AtomicInteger();
        AtomicInteger finished = new AtomicInteger();
        AtomicReference<Throwable> failure = new AtomicReference<>();
        List<Thread> pool = new ArrayList<>();
        for (int t = 0; t < Math.max(1, threads); t++) {
            Thread thread = new Thread(() -> {
                double[] sums = new double[BLOCK];
                double[][] best = new double[BLOCK][k];
                int[][] bestIds = new int[BLOCK][k];
                int[] filled = new int[BLOCK];
                for (int first = nextBlock.getAndAdd(BLOCK); first < queries.length;
                        first = nextBlock.getAndAdd(BLOCK)) {
                    int count = Math.min(BLOCK, queries.length - first);
                    java.util.Arrays.fill(filled, 0);
                    for (int i = 0; i < base.length; i++) {
                        dots(flatBase, i * dims, flatQueries, first * dims, count, dims, sums);
                        for (int j = 0; j < count; j++) {
                            filled[j] = offer(best[j], bestIds[j], filled[j], sums[j], i);
                        }
                    }
                    for (int j = 0; j < count; j++) {
                        System.arraycopy(bestIds[j], 0, ids, (first + j) * k, k);
                    }
                    done.accept(finished.addAndGet(count));
                }
            }, "exact-truth-" + t);
            thread.setUncaughtExceptionHandler((th, e) -> failure.compareAndSet(null, e));
            thread.start();
            pool.add(thread);
        }
        for (Thread thread : pool) {
            thread.join();
        }
        if (failure.get() != null) {
            throw new IllegalStateException("the exact truth failed: " + failure.get(), failure.get());
        }
        return ids;
    }

    /**
     * Dot products of one base row with {@code count} consecutive queries, each summed in dimension order.
     * Eight independent sums keep the processor's adders busy although each sum stays sequential.
     */
    private static void dots(double[] base, int row, double[] queries, int first, int count, int dims,
            double[] sums) {
        if (count == BLOCK) {
            double s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0;
            for (int d = 0; d < dims; d++) {
                double b = base[row + d];
                int q = first + d;
                s0 += queries[q] * b;
                s1 += queries[q + dims] * b;
                s2 += queries[q + 2 * dims] * b;
                s3 += queries[q + 3 * dims] * b;
                s4 += queries[q + 4 * dims] * b;
                s5 += queries[q + 5 * dims] * b;
                s6 += queries[q + 6 * dims] * b;
                s7 += queries[q + 7 * dims] * b;
            }
            sums[0] = s0; sums[1] = s1; sums[2] = s2; sums[3] = s3;
            sums[4] = s4; sums[5] = s5; sums[6] = s6; sums[7] = s7;
            return;
        }
        for (int j = 0; j < count; j++) {
            double s = 0;
            int q = first + j * dims;
            for (int d = 0; d < dims; d++) {
                s += queries[q + d] * base[row + d];
            }
            sums[j] = s;
        }
    }

    /**
     * Offers base row {@code id} at dot product {@code dot} to a best list sorted greatest first. Ids come in
     * ascending order, so an equal dot goes after the ones already kept: ties end with the lower id first.
     * Returns how many entries the list holds now.
     */
    private static int offer(double[] best, int[] bestIds, int filled, double dot, int id) {
        int k = best.length;
        if (filled == k && dot <= best[k - 1]) {
            return filled;
        }
        int at = filled == k ? k - 1 : filled;
        while (at > 0 && best[at - 1] < dot) {
            best[at] = best[at - 1];
            bestIds[at] = bestIds[at - 1];
            at--;
        }
        best[at] = dot;
        bestIds[at] = id;
        return Math.min(filled + 1, k);
    }

    /** The rows as one array of doubles (float to double is exact), so that the inner loop converts nothing. */
    private static double[] flatten(float[][] rows, int dims) {
        double[] flat = new double[Math.multiplyExact(rows.length, dims)];
        for (int r = 0; r < rows.length; r++) {
            if (rows[r].length != dims) {
                throw new IllegalArgumentException("row " + r + " has " + rows[r].length + " values, not " + dims);
            }
            for (int d = 0; d < dims; d++) {
                flat[r * dims + d] = rows[r][d];
            }
        }
        return flat;
    }

    /** The dot product as {@link #topK} ranks by it: double sums in dimension order. */
    public static double dot(float[] a, float[] b) {
        double sum = 0;
        for (int d = 0; d < a.length; d++) {
            sum += (double) a[d] * b[d];
        }
        return sum;
    }
}
