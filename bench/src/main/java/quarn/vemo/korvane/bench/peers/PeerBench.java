package quarn.vemo.korvane.bench.peers;

import java.io.FileWriter;
import java.io.IOException;
import java.io.PrintWriter;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.concurrent.atomic.AtomicReference;
import quarn.vemo.korvane.bench.BenchSupport;

import quarn.vemo.korvane.ScalarKind;

/**
 * Fashion-MNIST, or the text set, side by side with the libraries a Java developer would pick instead: one engine
 * per process (so that its memory figures are its own), built on the given threads with M = 16 and a construction
 * beam of 128, then searched one query at a time on one thread at each setting of its search knob, and on two
 * threads at the smallest setting that reaches recall@k 0.99. Appends its figures to the tab-separated file the C++
 * benchmark writes, whose report (ann_bench report) draws the plot and the ratios.
 *
 * <pre>
 * java quarn.vemo.korvane.bench.peers.PeerBench --data DIR --metric l2sq|cos --engine NAME --out FILES
 *     [--text FOLDER] [--k LIST] [--scratch DIR] [--base N] [--queries N] [--threads T] [--ef LISTS] [--passes N]
 * </pre>
 *
 * --text FOLDER measures on the text set of {@code scripts/dataset_text.sh} (base.fvecs, queries.fvecs and
 * truth100.ivecs; unit vectors, for the metric cos) instead of the images: the whole base is judged by the folder's
 * truth, a part of it (--base) by a brute-force truth cached in DIR under the C++ benchmark's name. --k 10,100
 * searches each sweep for every k of the list and appends each k's figures to its own file of --out (a list as
 * long as --k); --ef holds one list of settings for every k, or one per k separated by '/'.
 *
 * NAME: korvane-f32, korvane-f16, korvane-bf16, korvane-i8, korvane-f32-codes8 (re-ranking 1 x k), korvane-f32-codes4
 * (2 x k), korvane-f32-codes8-r4 and korvane-f32-codes4-r4 (4 x k), korvane-f32-norms (cos through kept norms),
 * lucene-f32, lucene-int7, lucene-int4, jvector, jvector-pq, voyager, hnswlib-java. DIR holds the uncompressed IDX files and the ground-truth caches.
 */
public final class PeerBench {
    private static final double RECALL_GOAL = 0.99;
    /** Untimed queries before each timed setting: at least this many, and for at least the time below. */
    private static final int WARMUP_QUERIES = 1000;
    /**
     * Nanoseconds of this thread's processor time spent warming up before the first setting, and before each
     * of the others.
     */
    private static final long FIRST_WARMUP = 5_000_000_000L;
    private static final long WARMUP = 1_000_000_000L;

    private PeerBench() {}

    static Engine make(String name, Dataset.Metric metric, Path scratch) {
        switch (name) {
            case "korvane-f32": return new KorvaneEngine(metric, ScalarKind.F32);
            case "korvane-f16": return new KorvaneEngine(metric, ScalarKind.F16);
            case "korvane-bf16": return new KorvaneEngine(metric, ScalarKind.BF16);
            case "korvane-i8": return new KorvaneEngine(metric, ScalarKind.I8);
            case "korvane-f32-norms": return new KorvaneEngine(metric, ScalarKind.F32, 0, 0, true);
            case "korvane-f32-codes8": return new KorvaneEngine(metric, ScalarKind.F32, 8, 1);
            case "korvane-f32-codes4": return new KorvaneEngine(metric, ScalarKind.F32, 4, 2);
            case "korvane-f32-codes8-r4": return new KorvaneEngine(metric, ScalarKind.F32, 8, 4);
            case "korvane-f32-codes4-r4": return new KorvaneEngine(metric, ScalarKind.F32, 4, 4);
            case "lucene-f32": return new LuceneEngine(metric, LuceneEngine.Format.F32, scratch);
            case "lucene-int7": return new LuceneEngine(metric, LuceneEngine.Format.INT7, scratch);
            case "lucene-int4": return new LuceneEngine(metric, LuceneEngine.Format.INT4, scratch);
            case "jvector": return new JVectorEngine(metric, false);
            case "jvector-pq": return new JVectorEngine(metric, true);
            case "voyager": return new VoyagerEngine(metric);
            case "hnswlib-java": return new HnswlibJavaEngine(metric);
            default: throw new IllegalArgumentException("unknown engine " + name);
        }
    }

    public static void main(String[] args) throws Exception {
        Map<String, String> options = parse(args);
        Dataset.Metric metric = Dataset.Metric.parse(options.getOrDefault("metric", "l2sq"));
        String data = required(options, "data");
        Path scratch = Path.of(options.getOrDefault("scratch", data));
        int threads = Integer.parseInt(options.getOrDefault("threads", "2"));
        int passes = Math.max(1, Integer.parseInt(options.getOrDefault("passes", "2")));
        List<Integer> counts = numbers(options.getOrDefault("k", "10"));
        List<List<Integer>> sweeps = sweeps(options.getOrDefault("ef", "10,16,32,64,128,256"), counts);
        String[] outs = required(options, "out").split(",");
        if (outs.length != counts.size()) {
            throw new IllegalArgumentException("--out names " + outs.length + " files for " + counts.size()
                    + " counts of --k");
        }
        int k = counts.stream().max(Integer::compare).orElseThrow();

        int baseLimit = Integer.parseInt(options.getOrDefault("base", "0"));
        int queryLimit = Integer.parseInt(options.getOrDefault("queries", "0"));
        Dataset base;
        Dataset queries;
        GroundTruth truth;
        if (options.containsKey("text")) {
            Path folder = Path.of(options.get("text"));
            base = Dataset.loadVectors(folder.resolve("base.fvecs"), baseLimit);
            queries = Dataset.loadVectors(folder.resolve("queries.fvecs"), queryLimit);
            truth = baseLimit == 0
                    ? GroundTruth.fromIvecs(folder.resolve("truth100.ivecs"), metric, base, queries, k)
                    : GroundTruth.cached(Path.of(data, "truth-text-" + base.rows + "x" + queries.rows + "-k" + k
                            + ".bin"), metric, base, queries, k, threads);
        } else {
            base = Dataset.load(data + "/train-images-idx3-ubyte", baseLimit, metric);
            queries = Dataset.load(data + "/t10k-images-idx3-ubyte", queryLimit, metric);
            String shape = base.rows + "x" + queries.rows + "-k" + k + ".bin";
            Path truthPath = Path.of(data, metric == Dataset.Metric.COS ? "truth-cos-" + shape : "truth-" + shape);
            truth = GroundTruth.cached(truthPath, metric, base, queries, k, threads);
        }
        if ("truth".equals(options.get("engine"))) {
            System.err.printf(Locale.ROOT, "%s ground truth of %d queries over %d base vectors ready%n",
                    metric.label(), queries.rows, base.rows);
            return;
        }

        String platform = "Java " + Runtime.version().feature()
                + (ModuleLayer.boot().findModule("jdk.incubator.vector").isPresent() ? " + vector API" : "");
        try (Engine engine = make(required(options, "engine"), metric, scratch)) {
            measure(engine, base, queries, truth, metric, threads, passes, counts, sweeps, platform, outs);
        }
    }

    private static void measure(Engine engine, Dataset base, Dataset queries, GroundTruth truth,
            Dataset.Metric metric, int threads, int passes, List<Integer> counts, List<List<Integer>> sweeps,
            String platform, String[] outs) throws Exception {
        double heapBefore = heapUsedMib();
        double residentBefore = BenchSupport.residentMib();
        com.sun.management.OperatingSystemMXBean system =
                (com.sun.management.OperatingSystemMXBean) ManagementFactory.getOperatingSystemMXBean();
        long buildCpuStart = system.getProcessCpuTime();
        long start = System.nanoTime();
        engine.build(base.vectors, threads);
        double buildSeconds = (System.nanoTime() - start) / 1e9;
        double buildCpuSeconds = (system.getProcessCpuTime() - buildCpuStart) / 1e9;
        double heapMib = heapUsedMib() - heapBefore;
        double residentMib = BenchSupport.residentMib() - residentBefore;
        double ownMib = engine.ownBytes() / (1024.0 * 1024.0);
        double vectorsMib = engine.vectorBytes(base.rows, base.dims) / (1024.0 * 1024.0);
        System.err.printf(Locale.ROOT,
                "%s (%s, %s): built %d vectors in %.2f s (%.2f s of processor time); heap +%.1f MiB, RSS +%.1f MiB%n",
                engine.name(), metric.label(), platform, base.rows, buildSeconds, buildCpuSeconds, heapMib, residentMib);

        ThreadMXBean clock = ManagementFactory.getThreadMXBean();
        long[][] found = new long[queries.rows][];
        boolean warm = false;
        for (int c = 0; c < counts.size(); c++) {
            int wanted = counts.get(c);
            GroundTruth truthAtK = truth.prefix(wanted, metric, base, queries);
            List<double[]> points = new ArrayList<>(); // setting, recall, queries per second, two-thread q/s
            Integer goalSetting = null;
            for (int setting : sweeps.get(c)) {
                // Untimed queries first, for a while by this thread's processor time: the JIT compiles a Java
                // engine's search path (and the vector API's intrinsics) only after many calls.
                long warmupEnd = clock.getCurrentThreadCpuTime() + (warm ? WARMUP : FIRST_WARMUP);
                warm = true;
                for (int i = 0; i < WARMUP_QUERIES || clock.getCurrentThreadCpuTime() < warmupEnd; i++) {
                    engine.search(queries.vectors[i % queries.rows], wanted, setting);
                }
                // Timed by this thread's processor time, fastest of the passes, as in the C++ benchmark: on a shared
                // machine the wall clock also counts other processes' time slices, and contention only slows a pass.
                double seconds = Double.MAX_VALUE;
                for (int pass = 0; pass < passes; pass++) {
                    long cpuStart = clock.getCurrentThreadCpuTime();
                    for (int q = 0; q < queries.rows; q++) {
                        found[q] = engine.search(queries.vectors[q], wanted, setting);
                    }
                    seconds = Math.min(seconds, (clock.getCurrentThreadCpuTime() - cpuStart) / 1e9);
                }
                double recall = truthAtK.recall(metric, base, queries, found);
                points.add(new double[] {setting, recall, queries.rows / seconds, 0});
                System.err.printf(Locale.ROOT, "%s: setting %d recall@%d=%.4f %.0f q/s%n", engine.name(), setting,
                        wanted, recall, queries.rows / seconds);
                if (goalSetting == null && recall >= RECALL_GOAL) {
                    goalSetting = setting;
                    double twoThreads = searchOnThreads(engine, queries, setting, wanted, 2, passes);
                    points.get(points.size() - 1)[3] = twoThreads;
                }
            }

            try (PrintWriter tsv = new PrintWriter(new FileWriter(outs[c], true))) {
                for (double[] point : points) {
                    tsv.printf(Locale.ROOT, "%s\t%f\t%f\t%f\t%f\t%d\t%f\t%f\t%f\t%f\t%f\t%s%n", engine.name(),
                            buildSeconds, residentMib, ownMib, vectorsMib, (int) point[0], point[1], point[2], heapMib,
                            point[3], buildCpuSeconds, platform);
                }
            }
        }
    }

    /**
     * Queries per second of {@code threads} threads searching the queries between them, fastest of the passes.
     * Each thread is timed by its own processor time and the slowest one decides, as the one-thread figures are
     * timed: on a machine shared with other work the wall clock mostly measures what the others take. What two
     * threads do to each other (shared caches, memory bandwidth, locks) is still in the figure.
     */
    private static double searchOnThreads(Engine engine, Dataset queries, int setting, int wanted, int threads,
            int passes)
            throws InterruptedException {
        double best = 0;
        AtomicReference<Throwable> failure = new AtomicReference<>();
        ThreadMXBean clock = ManagementFactory.getThreadMXBean();
        for (int pass = 0; pass <= passes; pass++) { // the first pass warms the threads' own state, untimed
            List<Thread> pool = new ArrayList<>();
            double[] seconds = new double[threads];
            long start = System.nanoTime();
            for (int t = 0; t < threads; t++) {
                int first = t;
                Thread thread = new Thread(() -> {
                    try {
                        long cpuStart = clock.getCurrentThreadCpuTime();
                        for (int q = first; q < queries.rows; q += threads) {
                            engine.search(queries.vectors[q], wanted, setting);
                        }
                        seconds[first] = (clock.getCurrentThreadCpuTime() - cpuStart) / 1e9;
                    } catch (Throwable e) {
                        failure.compareAndSet(null, e);
                    }
                });
                thread.start();
                pool.add(thread);
            }
            for (Thread thread : pool) {
                thread.join();
            }
            double wall = (System.nanoTime() - start) / 1e9;
            if (failure.get() != null) {
                throw new IllegalStateException("search on " + threads + " threads failed", failure.get());
            }
            double slowest = Arrays.stream(seconds).max().orElse(wall);
            if (pass > 0) {
                best = Math.max(best, queries.rows / slowest);
                System.err.printf(Locale.ROOT, "%s: setting %d on %d threads %.0f q/s (%.0f by the wall clock)%n",
                        engine.name(), setting, threads, queries.rows / slowest, queries.rows / wall);
            }
        }
        return best;
    }

    private static double heapUsedMib() {
        for (int i = 0; i < 3; i++) {
            System.gc();
        }
        return ManagementFactory.getMemoryMXBean().getHeapMemoryUsage().getUsed() / (1024.0 * 1024.0);
    }


    /** A comma-separated list of numbers, each above 0. */
    static List<Integer> numbers(String list) {
        List<Integer> numbers = new ArrayList<>();
        for (String item : list.split(",")) {
            if (!item.isBlank()) {
                int number = Integer.parseInt(item.trim());
                if (number <= 0) {
                    throw new IllegalArgumentException("expected numbers above 0 in '" + list + "'");
                }
                numbers.add(number);
            }
        }
        if (numbers.isEmpty()) {
            throw new IllegalArgumentException("expected a list of numbers, not '" + list + "'");
        }
        return numbers;
    }

    /**
     * The settings to sweep for each k: one list for every k, or one per k separated by '/'; a setting below its k
     * would return fewer than k.
     */
    static List<List<Integer>> sweeps(String lists, List<Integer> counts) {
        String[] groups = lists.split("/");
        if (groups.length != 1 && groups.length != counts.size()) {
            throw new IllegalArgumentException("--ef holds " + groups.length + " lists for " + counts.size()
                    + " counts of --k");
        }
        List<List<Integer>> sweeps = new ArrayList<>();
        for (int c = 0; c < counts.size(); c++) {
            List<Integer> settings = numbers(groups[groups.length == 1 ? 0 : c]);
            for (int setting : settings) {
                if (setting < counts.get(c)) {
                    throw new IllegalArgumentException("setting " + setting + " is below k = " + counts.get(c));
                }
            }
            sweeps.add(settings);
        }
        return sweeps;
    }

    private static Map<String, String> parse(String[] args) {
        Map<String, String> options = new HashMap<>();
        for (int i = 0; i < args.length; i += 2) {
            if (!args[i].startsWith("--") || i + 1 >= args.length) {
                throw new IllegalArgumentException("expected --name value pairs, got " + args[i]);
            }
            options.put(args[i].substring(2), args[i + 1]);
        }
        return options;
    }

    private static String required(Map<String, String> options, String key) {
        String value = options.get(key);
        if (value == null) {
            throw new IllegalArgumentException("missing --" + key);
        }
        return value;
    }
}
