package quarn.vemo.korvane.bench.peers;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import quarn.vemo.korvane.bench.text.Vecs;

/**
 * The exact k nearest base rows of every query, and recall@k against them. Files share the layout of the C++
 * benchmark's cache: an 8-byte magic, the shape (base rows, queries, dimensions, k) as little-endian 64-bit
 * numbers, then k 32-bit ids per query (older C++ caches add their distances after them). Both benchmarks
 * compute either metric's truth to the same ids, so either may find the other's file.
 */
final class GroundTruth {
    private static final byte[] COS_MAGIC = "kvbgcos1".getBytes(StandardCharsets.US_ASCII);
    private static final byte[] L2SQ_MAGIC = "kvbgtru1".getBytes(StandardCharsets.US_ASCII);

    final int k;
    /** queries * k ids, nearest first. */
    final int[] ids;
    /** Distance of each query's k-th true neighbour, in {@link Dataset#distance}. */
    final double[] kth;

    GroundTruth(int k, int[] ids, double[] kth) {
        this.k = k;
        this.ids = ids;
        this.kth = kth;
    }

    /** Reads the cache at {@code path} if it holds the truth of these shapes, otherwise computes and writes it. */
    static GroundTruth cached(Path path, Dataset.Metric metric, Dataset base, Dataset queries, int k, int threads)
            throws IOException, InterruptedException {
        byte[] magic = metric == Dataset.Metric.COS ? COS_MAGIC : L2SQ_MAGIC;
        int[] ids = Files.exists(path) ? read(path, magic, base, queries, k) : null;
        if (ids == null) {
            ids = compute(metric, base, queries, k, threads);
            write(path, magic, base, queries, k, ids);
        }
        double[] kth = new double[queries.rows];
        for (int q = 0; q < queries.rows; q++) {
            kth[q] = queries.distance(metric, q, base, ids[q * k + k - 1]);
        }
        return new GroundTruth(k, ids, kth);
    }

    /**
     * The truth of the text set: the first k ids of the first {@code queries.rows} rows of an .ivecs file whose
     * rows hold each query's nearest base rows, nearest first ({@code truth100.ivecs}, made for the whole base).
     *
     * @throws IOException naming the path if the file is damaged, holds fewer rows than queries or fewer ids
     *     than k per row, or names a row outside the base
     */
    static GroundTruth fromIvecs(Path path, Dataset.Metric metric, Dataset base, Dataset queries, int k)
            throws IOException {
        int[][] rows = Vecs.readIvecs(path, queries.rows);
        int width = rows.length == 0 ? 0 : rows[0].length;
        if (rows.length < queries.rows || width < k) {
            throw new IOException(path + ": " + rows.length + " rows of " + width + " ids, not " + queries.rows
                    + " of at least " + k);
        }
        int[] ids = new int[queries.rows * k];
        double[] kth = new double[queries.rows];
        for (int q = 0; q < queries.rows; q++) {
            for (int j = 0; j < k; j++) {
                int id = rows[q][j];
                if (id < 0 || id >= base.rows) {
                    throw new IOException(path + ": query " + q + " names row " + id + " of a base of " + base.rows);
                }
                ids[q * k + j] = id;
            }
            kth[q] = queries.distance(metric, q, base, ids[q * k + k - 1]);
        }
        return new GroundTruth(k, ids, kth);
    }

    /**
     * The truth at a smaller k: each query's first {@code k} neighbours, as one run measures recall@10 and recall@100
     * against one truth of 100.
     *
     * @throws IllegalArgumentException if k is not between 1 and this truth's k
     */
    GroundTruth prefix(int k, Dataset.Metric metric, Dataset base, Dataset queries) {
        if (k < 1 || k > this.k) {
            throw new IllegalArgumentException("the truth holds " + this.k + " neighbours per query, not " + k);
        }
        int[] first = new int[queries.rows * k];
        double[] kthOfFirst = new double[queries.rows];
        for (int q = 0; q < queries.rows; q++) {
            System.arraycopy(ids, q * this.k, first, q * k, k);
            kthOfFirst[q] = queries.distance(metric, q, base, first[q * k + k - 1]);
        }
        return new GroundTruth(k, first, kthOfFirst);
    }

    private static int[] read(Path path, byte[] magic, Dataset base, Dataset queries, int k) throws IOException {
        ByteBuffer file = ByteBuffer.wrap(Files.readAllBytes(path)).order(ByteOrder.LITTLE_ENDIAN);
        byte[] stored = new byte[magic.length];
        if (file.remaining() < 40) {
            return null;
        }
        file.get(stored);
        long[] shape = {file.getLong(), file.getLong(), file.getLong(), file.getLong()};
        if (!Arrays.equals(stored, magic) || shape[0] != base.rows || shape[1] != queries.rows
                || shape[2] != base.dims || shape[3] != k || file.remaining() < (long) queries.rows * k * 4) {
            return null;
        }
        int[] ids = new int[queries.rows * k];
        file.asIntBuffer().get(ids);
        return ids;
    }

    private static void write(Path path, byte[] magic, Dataset base, Dataset queries, int k, int[] ids)
            throws IOException {
        ByteBuffer file = ByteBuffer.allocate(40 + ids.length * 4).order(ByteOrder.LITTLE_ENDIAN);
        file.put(magic).putLong(base.rows).putLong(queries.rows).putLong(base.dims).putLong(k);
        file.asIntBuffer().put(ids);
        // Under a temporary name first, so that an interrupted run leaves no half cache behind.
        Path temporary = path.resolveSibling(path.getFileName() + ".tmp");
        Files.write(temporary, file.array());
        Files.move(temporary, path, StandardCopyOption.REPLACE_EXISTING, StandardCopyOption.ATOMIC_MOVE);
    }

    /** Brute force on {@code threads} threads; ties go to the lower id. */
    static int[] compute(Dataset.Metric metric, Dataset base, Dataset queries, int k, int threads)
            throws InterruptedException {
        if (base.rows < k) {
            throw new IllegalArgumentException("the ground truth needs at least k base rows");
        }
        int[] ids = new int[queries.rows * k];
        List<Thread> pool = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
            int first = t;
            Thread thread = new Thread(() -> {
                double[] best = new double[k];
                int[] bestIds = new int[k];
                for (int q = first; q < queries.rows; q += threads) {
                    Arrays.fill(best, Double.POSITIVE_INFINITY);
                    for (int i = 0; i < base.rows; i++) {
                        double d = queries.distance(metric, q, base, i);
                        if (d >= best[k - 1]) {
                            continue;
                        }
                        int at = k - 1;
                        while (at > 0 && best[at - 1] > d) {
                            best[at] = best[at - 1];
                            bestIds[at] = bestIds[at - 1];
                            at--;
                        }
                        best[at] = d;
                        bestIds[at] = i;
                    }
                    System.arraycopy(bestIds, 0, ids, q * k, k);
                }
            });
            thread.start();
            pool.add(thread);
        }
        for (Thread thread : pool) {
            thread.join();
        }
        return ids;
    }

    /**
     * Fraction of the k true neighbours found. As in the C++ benchmark, a returned id counts when its exact
     * distance is within the k-th true distance, so that returning another of several equidistant rows is no
     * miss; each id counts once, and ids outside the base count as misses.
     */
    double recall(Dataset.Metric metric, Dataset base, Dataset queries, long[][] found) {
        long hits = 0;
        Set<Long> seen = new HashSet<>();
        for (int q = 0; q < queries.rows; q++) {
            seen.clear();
            int here = 0;
            // Cosine distances of equal images come out equal; a last-digit slack covers images that are
            // multiples of one another.
            double limit = kth[q] + (metric == Dataset.Metric.COS ? 1e-12 : 0);
            for (long id : found[q]) {
                if (id < 0 || id >= base.rows || !seen.add(id)) {
                    continue;
                }
                if (queries.distance(metric, q, base, (int) id) <= limit) {
                    here++;
                }
            }
            hits += Math.min(here, k);
        }
        return (double) hits / ((double) queries.rows * k);
    }
}
