package quarn.vemo.korvane.spark;

import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.HashSet;
import java.util.Random;
import java.util.Set;
import quarn.vemo.korvane.Batch;
import quarn.vemo.korvane.Index;
import quarn.vemo.korvane.SearchOptions;

/**
 * Queries per second of one memory-mapped shard on one thread: the figure the design note of sharded search scales
 * from. Builds a shard of clustered vectors (kept in the folder given, reused when present), views it, and times
 * single-threaded searches at the given expansion, in wall time and in the thread's CPU time (the latter less
 * disturbed by other processes on a shared machine). Also reports recall@10 against exact neighbours.
 *
 * <p>Run from the module: {@code java -cp target/test-classes:target/korvane-spark-VERSION.jar
 * quarn.vemo.korvane.spark.ShardThroughputBenchmark FOLDER [vectors] [dimensions] [scalar] [metric] [expansion]}.
 */
public final class ShardThroughputBenchmark {
    private ShardThroughputBenchmark() {}

    public static void main(String[] args) throws Exception {
        Path folder = Path.of(args.length > 0 ? args[0] : "target/bench");
        int count = args.length > 1 ? Integer.parseInt(args[1]) : 100_000;
        int dimensions = args.length > 2 ? Integer.parseInt(args[2]) : 768;
        String scalar = args.length > 3 ? args[3] : "f16";
        String metric = args.length > 4 ? args[4] : "cos";
        long expansion = args.length > 5 ? Long.parseLong(args[5]) : 64;
        int k = 10;
        Files.createDirectories(folder);
        Path file = folder.resolve("shard-" + count + "-" + dimensions + "-" + scalar + "-" + metric + ".korvane");

        Random random = new Random(42);
        float[][] centres = new float[Math.max(1, count / 1000)][dimensions];
        for (float[] centre : centres) {
            for (int d = 0; d < dimensions; d++) {
                centre[d] = (float) random.nextGaussian();
            }
        }
        float[][] data = new float[count][];
        for (int i = 0; i < count; i++) {
            data[i] = near(centres[random.nextInt(centres.length)], random, 0.6);
        }
        float[][] queries = new float[2000][];
        for (int i = 0; i < queries.length; i++) {
            queries[i] = near(centres[random.nextInt(centres.length)], random, 0.6);
        }

        if (!Files.exists(file)) {
            long start = System.nanoTime();
            try (Index index = Index.builder().metric(metric).scalar(scalar).dimensions(dimensions).build()) {
                index.addAll(0, data, Batch.threads(Runtime.getRuntime().availableProcessors()));
                index.save(file.toString());
            }
            System.out.printf("built %d x %d %s (%s) in %.1f s on %d threads%n", count, dimensions, scalar, metric,
                    (System.nanoTime() - start) / 1e9, Runtime.getRuntime().availableProcessors());
        }
        ThreadMXBean threads = ManagementFactory.getThreadMXBean();
        try (Index view = Index.viewFile(file.toString())) {
            SearchOptions options = SearchOptions.builder().expansion(expansion).build();
            System.out.printf("shard file %.1f MB, %d entries, memory usage %.1f MB%n", Files.size(file) / 1e6,
                    view.size(), view.memoryUsage() / 1e6);
            for (float[] query : queries) {
                view.search(query, k, options);
            }
            double[] wall = new double[5];
            double[] cpu = new double[5];
            for (int round = 0; round < wall.length; round++) {
                long cpuStart = threads.getCurrentThreadCpuTime();
                long start = System.nanoTime();
                for (float[] query : queries) {
                    view.search(query, k, options);
                }
                wall[round] = queries.length / ((System.nanoTime() - start) / 1e9);
                cpu[round] = queries.length / ((threads.getCurrentThreadCpuTime() - cpuStart) / 1e9);
            }
            Arrays.sort(wall);
            Arrays.sort(cpu);
            System.out.printf("expansion %d, k %d, one thread: %.0f queries/s wall (rounds %s), %.0f queries/s of CPU "
                    + "time (median of %d rounds of %d queries)%n", expansion, k, wall[2], Arrays.toString(
                    Arrays.stream(wall).map(Math::rint).toArray()), cpu[2], wall.length, queries.length);

            int checked = 100;
            long hits = 0;
            for (int q = 0; q < checked; q++) {
                Set<Long> found = new HashSet<>();
                for (long key : view.search(queries[q], k, options).keys()) {
                    found.add(key);
                }
                for (long key : exact(data, queries[q], k, metric)) {
                    hits += found.contains(key) ? 1 : 0;
                }
            }
            System.out.printf("recall@%d at expansion %d: %.4f (%d queries against exact neighbours)%n", k, expansion,
                    hits / (double) (checked * k), checked);
        }
    }

    private static float[] near(float[] centre, Random random, double spread) {
        float[] point = new float[centre.length];
        for (int d = 0; d < point.length; d++) {
            point[d] = centre[d] + (float) (random.nextGaussian() * spread);
        }
        return point;
    }

    private static long[] exact(float[][] data, float[] query, int k, String metric) {
        double[] distances = new double[data.length];
        for (int i = 0; i < data.length; i++) {
            distances[i] = metric.equals("cos") ? 1 - cosine(data[i], query) : Fixtures.l2sq(data[i], query);
        }
        Integer[] order = new Integer[data.length];
        for (int i = 0; i < order.length; i++) {
            order[i] = i;
        }
        Arrays.sort(order, (a, b) -> Double.compare(distances[a], distances[b]));
        return Arrays.stream(order).limit(k).mapToLong(Integer::longValue).toArray();
    }

    private static double cosine(float[] a, float[] b) {
        double dot = 0, na = 0, nb = 0;
        for (int i = 0; i < a.length; i++) {
            dot += a[i] * b[i];
            na += a[i] * a[i];
            nb += b[i] * b[i];
        }
        return dot / Math.sqrt(na * nb);
    }
}
