package quarn.vemo.korvane.examples;

import java.io.BufferedInputStream;
import java.io.BufferedOutputStream;
import java.io.DataInputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.lang.management.ManagementFactory;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.LongSupplier;
import java.util.zip.GZIPInputStream;
import quarn.vemo.korvane.Batch;
import quarn.vemo.korvane.Index;
import quarn.vemo.korvane.KeyFilter;
import quarn.vemo.korvane.Metric;
import quarn.vemo.korvane.ScalarKind;
import quarn.vemo.korvane.SearchOptions;
import quarn.vemo.korvane.SearchResult;

/**
 * Indexes the 60,000 Fashion-MNIST training images (784 dimensions, l2sq) twice, from several threads: as plain f32
 * vectors, and as f16 vectors whose graph walks on 4-bit codes and measures its best candidates again on the
 * vectors. It searches the 10,000 test images for their 10 nearest neighbours in each and reports, side by side,
 * recall@10 against the exact neighbours, queries per second on 1 and N threads, build time and memory.
 *
 * <pre>
 * java -cp korvane-2.24.0.jar:korvane-example-fashion-mnist-2.24.0.jar quarn.vemo.korvane.examples.FashionMnist
 *     --data DIR [--cache DIR] [--threads N]
 * </pre>
 *
 * <p>The exact neighbours come from the library's own exact scan over the f32 index, and are kept in the cache
 * folder ({@code $KORVANE_DATA/fashion-mnist}, by default {@code ~/.cache/korvane/fashion-mnist}) as
 * {@code truth10.ivecs} beside a {@code manifest.txt} that names the data files and their sizes, so that a later
 * run reads them at once. The first result line says how long after the start of the JVM it came.
 *
 * <p>Exits with status 1 when either index's recall@10 is below 0.99.
 */
public final class FashionMnist {
    private static final int WANTED = 10;
    private static final double REQUIRED_RECALL = 0.99;
    private static final int CONNECTIVITY = 16;
    private static final int EXPANSION_ADD = 128;
    private static final int EXPANSION_SEARCH = 64;
    /** The setting the codes lead with: 4-bit codes over f16 vectors, the best 2 x k measured again. */
    private static final int CODE_BITS = 4;
    private static final int RERANK = 2;
    private static final long PROGRESS_SECONDS = 5;
    /**
     * The exact scan measures the base in blocks of this many images, each against every query before the next:
     * a block's vectors (6 MB as f32) then stay in the processor's cache, where one scan of all 60,000 per query
     * would read them from memory again for every query, at more than twice the time.
     */
    private static final int BLOCK = 2000;
    /**
     * Candidates the exact scan keeps per query, judged again on the integer pixels for the final 10: float sums
     * are exact for these distances, and the spare ones make the result independent of that.
     */
    private static final int CANDIDATES = 16;
    private static final String TRAIN_FILE = "train-images-idx3-ubyte.gz";
    private static final String TEST_FILE = "t10k-images-idx3-ubyte.gz";
    private static final String TRUTH_FILE = "truth10.ivecs";
    private static final String MANIFEST_FILE = "manifest.txt";

    private FashionMnist() {}

    /** The images of one IDX file, as floats for the index and as unsigned pixels for exact distances. */
    private static final class Images {
        final int rows;
        final int dimensions;
        final float[][] vectors;
        /** Row-major pixels, 0-255 as unsigned bytes. */
        final byte[] pixels;

        Images(Path file) throws IOException {
            try (DataInputStream in = new DataInputStream(
                    new BufferedInputStream(new GZIPInputStream(Files.newInputStream(file), 1 << 16)))) {
                if (in.readInt() != 0x803) {
                    throw new IOException(file + " is not an IDX file of unsigned-byte images");
                }
                rows = in.readInt();
                dimensions = in.readInt() * in.readInt();
                pixels = new byte[rows * dimensions];
                in.readFully(pixels);
                vectors = new float[rows][dimensions];
                for (int row = 0; row < rows; row++) {
                    for (int d = 0; d < dimensions; d++) {
                        vectors[row][d] = pixels[row * dimensions + d] & 0xFF;
                    }
                }
            }
        }

        /** Exact squared Euclidean distance between a row of this set and a row of another. */
        int distance(int row, Images other, int otherRow) {
            int sum = 0;
            int a = row * dimensions;
            int b = otherRow * other.dimensions;
            for (int d = 0; d < dimensions; d++) {
                int difference = (pixels[a + d] & 0xFF) - (other.pixels[b + d] & 0xFF);
                sum += difference * difference;
            }
            return sum;
        }
    }

    /** One index to measure: its name in the report and how it is built. */
    private record Setting(String name, Index.Builder builder, SearchOptions options) {}

    /** What one index measured. */
    private record Row(String name, double recall, double singleQps, double parallelQps, double buildSeconds,
            long memoryBytes) {}

    public static void main(String[] args) throws Exception {
        Path data = null;
        Path cache = defaultCache();
        int threads = Math.max(2, Runtime.getRuntime().availableProcessors());
        for (int i = 0; i + 1 < args.length; i += 2) {
            switch (args[i]) {
                case "--data" -> data = Path.of(args[i + 1]);
                case "--cache" -> cache = Path.of(args[i + 1]);
                case "--threads" -> threads = Integer.parseInt(args[i + 1]);
                default -> throw new IllegalArgumentException("unknown option " + args[i]);
            }
        }
        if (data == null || args.length % 2 != 0) {
            throw new IllegalArgumentException("usage: FashionMnist --data DIR [--cache DIR] [--threads N]");
        }

        Images train = new Images(data.resolve(TRAIN_FILE));
        Images test = new Images(data.resolve(TEST_FILE));
        System.out.printf(Locale.ROOT, "Fashion-MNIST: %d training images as the base, %d test images as queries,"
                + " %d dimensions, l2sq, k = %d%n", train.rows, test.rows, train.dimensions, WANTED);
        System.out.printf(Locale.ROOT, "korvane %s, kernels %s, %d threads; connectivity %d, expansion %d while adding"
                + " and %d while searching%n", Index.libraryVersion(),
                String.join(" ", Index.hardwareAccelerationAvailable()), threads, CONNECTIVITY, EXPANSION_ADD,
                EXPANSION_SEARCH);

        Setting plain = new Setting("f32", Index.builder().scalar(ScalarKind.F32), SearchOptions.defaults());
        Setting codes = new Setting("f16, " + CODE_BITS + "-bit codes, rerank " + RERANK,
                Index.builder().scalar(ScalarKind.F16).codes(CODE_BITS),
                SearchOptions.builder().rerank(RERANK).build());
        ExecutorService pool = Executors.newFixedThreadPool(threads);
        Batch batch = Batch.executor(pool, threads);
        List<Row> rows = new ArrayList<>();
        try {
            int[][] truth;
            try (Built built = build(plain, train, batch)) {
                truth = readTruth(cache, data, train.rows, test.rows);
                if (truth == null) {
                    truth = exactNeighbours(built.index(), train, test, batch, threads);
                    writeTruth(cache, data, truth, train.rows);
                }
                System.out.println();
                System.out.printf(Locale.ROOT, "%-28s %9s %13s %14s %8s %11s%n", "index (expansion "
                        + EXPANSION_SEARCH + ")", "recall@10", "q/s 1 thread", "q/s " + threads + " threads",
                        "build s", "memory MiB");
                rows.add(measure(plain, built, train, test, truth, batch, pool));
                System.out.println(format(rows.get(0)));
                System.out.println("  (first result " + sinceStart() + ")");
            }
            try (Built built = build(codes, train, batch)) {
                rows.add(measure(codes, built, train, test, truth, batch, pool));
                System.out.println(format(rows.get(1)));
            }
        } finally {
            pool.shutdownNow();
        }

        Row f32 = rows.get(0);
        Row coded = rows.get(1);
        System.out.println();
        System.out.printf(Locale.ROOT, "%s: %.1fx the queries/s of f32 on 1 thread, %.2fx its build time, %.2fx its"
                + " memory%n", coded.name(), coded.singleQps() / f32.singleQps(),
                coded.buildSeconds() / f32.buildSeconds(), (double) coded.memoryBytes() / f32.memoryBytes());
        System.out.printf(Locale.ROOT, "  built with Index.builder().scalar(ScalarKind.F16).codes(%d), searched with"
                + " SearchOptions.builder().rerank(%d)%n", CODE_BITS, RERANK);
        System.out.println("done " + sinceStart());
        List<String> missed = rows.stream().filter(row -> row.recall() < REQUIRED_RECALL).map(Row::name).toList();
        if (!missed.isEmpty()) {
            System.out.printf(Locale.ROOT, "recall@10 below the required %.2f: %s%n", REQUIRED_RECALL,
                    String.join("; ", missed));
            System.exit(1);
        }
    }

    /** An index built, and the seconds its build took. */
    private record Built(Index index, double seconds) implements AutoCloseable {
        @Override
        public void close() {
            index.close();
        }
    }

    /** Builds an index of the training images on every thread of the batch, with a progress line every few s. */
    private static Built build(Setting setting, Images train, Batch batch) {
        Index index = setting.builder().metric(Metric.L2SQ).dimensions(train.dimensions).capacity(train.rows)
                .connectivity(CONNECTIVITY).expansionAdd(EXPANSION_ADD).expansionSearch(EXPANSION_SEARCH).build();
        long start = System.nanoTime();
        Progress progress = new Progress("build " + setting.name(), "images", train.rows, index::size);
        try {
            index.addAll(0, train.vectors, batch);
        } catch (RuntimeException failed) {
            index.close();
            throw failed;
        } finally {
            progress.stop();
        }
        return new Built(index, (System.nanoTime() - start) / 1e9);
    }

    /** Searches every query once untimed, then on every thread and on one; recall is that of the last pass. */
    private static Row measure(Setting setting, Built built, Images train, Images test, int[][] truth, Batch batch,
            ExecutorService pool) {
        Index index = built.index();
        index.searchAll(Arrays.copyOf(test.vectors, Math.min(test.rows, 1000)), WANTED, setting.options(), batch);
        double parallelQps = queriesPerSecond(index, test, setting.options(), batch, null);
        SearchResult[] found = new SearchResult[test.rows];
        double singleQps = queriesPerSecond(index, test, setting.options(), Batch.executor(pool, 1), found);
        return new Row(setting.name(), recall(train, test, truth, found), singleQps, parallelQps, built.seconds(),
                index.memoryUsage());
    }

    private static double queriesPerSecond(Index index, Images test, SearchOptions options, Batch batch,
            SearchResult[] found) {
        long start = System.nanoTime();
        SearchResult[] results = index.searchAll(test.vectors, WANTED, options, batch);
        double seconds = (System.nanoTime() - start) / 1e9;
        if (found != null) {
            System.arraycopy(results, 0, found, 0, results.length);
        }
        return test.rows / seconds;
    }

    private static String format(Row row) {
        return String.format(Locale.ROOT, "%-28s %9.4f %13.0f %14.0f %8.1f %11.1f", row.name(), row.recall(),
                row.singleQps(), row.parallelQps(), row.buildSeconds(), row.memoryBytes() / (1024.0 * 1024.0));
    }

    /**
     * The share of returned keys that are true neighbours. A key counts when its exact distance is within the
     * tenth-nearest exact distance, so that images at equal distance are interchangeable.
     */
    private static double recall(Images train, Images test, int[][] truth, SearchResult[] found) {
        long hits = 0;
        for (int query = 0; query < test.rows; query++) {
            int limit = test.distance(query, train, truth[query][WANTED - 1]);
            for (int i = 0; i < found[query].size(); i++) {
                if (test.distance(query, train, (int) found[query].key(i)) <= limit) {
                    hits++;
                }
            }
        }
        return hits / (double) (test.rows * WANTED);
    }

    /**
     * The exact 10 nearest training images of every test image, nearest first, ties to the lower id, through the
     * library's exact scan: a {@link KeyFilter} that holds no more keys than the search's expansion is measured
     * entry by entry instead of walked. The base is scanned a block of keys at a time, each block against every
     * query on all threads, and each query keeps its best candidates across blocks.
     */
    private static int[][] exactNeighbours(Index index, Images train, Images test, Batch batch, int threads) {
        System.out.printf(Locale.ROOT, "exact neighbours: the library's exact scan of %d x %d images on %d threads,"
                + " once%n", test.rows, train.rows, threads);
        long start = System.nanoTime();
        double processorStart = processorSeconds();
        long[][] keys = new long[test.rows][CANDIDATES];
        float[][] distances = new float[test.rows][CANDIDATES];
        for (float[] row : distances) {
            Arrays.fill(row, Float.POSITIVE_INFINITY);
        }
        int blocks = (train.rows + BLOCK - 1) / BLOCK;
        AtomicInteger done = new AtomicInteger();
        Progress progress = new Progress("exact neighbours", "blocks of " + BLOCK + " images", blocks, done::get);
        try {
            for (int block = 0; block < blocks; block++) {
                int first = block * BLOCK;
                long[] blockKeys = new long[Math.min(BLOCK, train.rows - first)];
                Arrays.setAll(blockKeys, i -> first + i);
                try (KeyFilter filter = KeyFilter.of(blockKeys)) {
                    SearchOptions exact = SearchOptions.builder().filter(filter).expansion(blockKeys.length).build();
                    SearchResult[] found = index.searchAll(test.vectors, CANDIDATES, exact, batch);
                    for (int query = 0; query < test.rows; query++) {
                        for (int i = 0; i < found[query].size(); i++) {
                            keep(keys[query], distances[query], found[query].key(i), found[query].distance(i));
                        }
                    }
                }
                done.incrementAndGet();
            }
        } finally {
            progress.stop();
        }
        int[][] truth = new int[test.rows][];
        for (int query = 0; query < test.rows; query++) {
            truth[query] = nearestByPixels(train, test, query, keys[query]);
        }
        System.out.printf(Locale.ROOT, "exact neighbours: %.1f s (processor time %.1f s)%n",
                (System.nanoTime() - start) / 1e9, processorSeconds() - processorStart);
        checkAgainstPlainScan(train, test, truth);
        return truth;
    }

    /** Inserts a candidate into a query's sorted candidates if it is among the best so far. */
    private static void keep(long[] keys, float[] distances, long key, float distance) {
        int at = CANDIDATES - 1;
        if (!(distance < distances[at])) {
            return;
        }
        while (at > 0 && distances[at - 1] > distance) {
            distances[at] = distances[at - 1];
            keys[at] = keys[at - 1];
            at--;
        }
        distances[at] = distance;
        keys[at] = key;
    }

    /** The ids of the 10 candidates nearest by exact integer distance, ties to the lower id. */
    private static int[] nearestByPixels(Images train, Images test, int query, long[] candidates) {
        long[] ranked = new long[candidates.length];
        for (int i = 0; i < candidates.length; i++) {
            int id = (int) candidates[i];
            ranked[i] = (long) test.distance(query, train, id) << 32 | id;
        }
        Arrays.sort(ranked);
        int[] ids = new int[WANTED];
        for (int i = 0; i < WANTED; i++) {
            ids[i] = (int) ranked[i];
        }
        return ids;
    }

    /**
     * Compares a few queries' neighbours with a plain scan in Java, so that the report never rests on neighbours
     * that are not exact: distances, since ties may name other images.
     */
    private static void checkAgainstPlainScan(Images train, Images test, int[][] truth) {
        for (int query : new int[] {0, test.rows / 2, test.rows - 1}) {
            long[] all = new long[train.rows];
            for (int id = 0; id < train.rows; id++) {
                all[id] = (long) test.distance(query, train, id) << 32 | id;
            }
            Arrays.sort(all);
            for (int i = 0; i < WANTED; i++) {
                int expected = (int) (all[i] >>> 32);
                int got = test.distance(query, train, truth[query][i]);
                if (expected != got) {
                    throw new IllegalStateException("the exact scan's neighbour " + i + " of query " + query
                            + " is at distance " + got + ", a plain scan finds one at " + expected);
                }
            }
        }
    }

    /** {@code $KORVANE_DATA/fashion-mnist}, or {@code ~/.cache/korvane/fashion-mnist} without it. */
    private static Path defaultCache() {
        String root = System.getenv("KORVANE_DATA");
        Path base = root != null && !root.isEmpty() ? Path.of(root)
                : Path.of(System.getProperty("user.home"), ".cache", "korvane");
        return base.resolve("fashion-mnist");
    }

    /** The manifest that goes with neighbours of these data files: their names and sizes, and the truth's shape. */
    private static String manifest(Path data, int baseRows, int queryRows) throws IOException {
        return "# The exact 10 nearest training images of each test image (squared Euclidean distance over the"
                + " pixels, ties to the lower id), in " + TRUTH_FILE + ": one row per test image, its count and then"
                + " the ids, 32-bit little-endian. Written after the neighbours: its presence means they are complete.\n"
                + TRAIN_FILE + " " + Files.size(data.resolve(TRAIN_FILE)) + " bytes\n"
                + TEST_FILE + " " + Files.size(data.resolve(TEST_FILE)) + " bytes\n"
                + "base " + baseRows + "\nqueries " + queryRows + "\nk " + WANTED + "\n"
                + TRUTH_FILE + " " + truthBytes(queryRows) + " bytes\n";
    }

    private static long truthBytes(int queryRows) {
        return (long) queryRows * (WANTED + 1) * Integer.BYTES;
    }

    /** The cached neighbours, or null (saying why, where a cache was there) when they must be computed. */
    private static int[][] readTruth(Path cache, Path data, int baseRows, int queryRows) throws IOException {
        Path manifestFile = cache.resolve(MANIFEST_FILE);
        Path truthFile = cache.resolve(TRUTH_FILE);
        if (!Files.isRegularFile(manifestFile)) {
            return null;
        }
        String expected = manifest(data, baseRows, queryRows);
        if (!Files.readString(manifestFile, StandardCharsets.UTF_8).equals(expected)
                || !Files.isRegularFile(truthFile) || Files.size(truthFile) != truthBytes(queryRows)) {
            System.out.println("exact neighbours: " + cache + " holds them for other data files; computing again");
            return null;
        }
        ByteBuffer bytes = ByteBuffer.wrap(Files.readAllBytes(truthFile)).order(ByteOrder.LITTLE_ENDIAN);
        int[][] truth = new int[queryRows][WANTED];
        for (int query = 0; query < queryRows; query++) {
            boolean valid = bytes.getInt() == WANTED;
            for (int i = 0; i < WANTED; i++) {
                truth[query][i] = bytes.getInt();
                valid &= truth[query][i] >= 0 && truth[query][i] < baseRows;
            }
            if (!valid) {
                System.out.println("exact neighbours: " + truthFile + " is damaged at row " + query
                        + "; computing again");
                return null;
            }
        }
        System.out.println("exact neighbours: read from " + truthFile);
        return truth;
    }

    /** Writes the neighbours, then the manifest, each through a file of its own renamed into place. */
    private static void writeTruth(Path cache, Path data, int[][] truth, int baseRows) throws IOException {
        Files.createDirectories(cache);
        ByteBuffer bytes = ByteBuffer.allocate((int) truthBytes(truth.length)).order(ByteOrder.LITTLE_ENDIAN);
        for (int[] row : truth) {
            bytes.putInt(row.length);
            for (int id : row) {
                bytes.putInt(id);
            }
        }
        Files.deleteIfExists(cache.resolve(MANIFEST_FILE));
        replace(cache.resolve(TRUTH_FILE), bytes.array());
        replace(cache.resolve(MANIFEST_FILE),
                manifest(data, baseRows, truth.length).getBytes(StandardCharsets.UTF_8));
        System.out.println("exact neighbours: saved in " + cache.resolve(TRUTH_FILE));
    }

    private static void replace(Path file, byte[] content) throws IOException {
        Path partial = file.resolveSibling(file.getFileName() + ".partial");
        try (OutputStream out = new BufferedOutputStream(Files.newOutputStream(partial))) {
            out.write(content);
        }
        Files.move(partial, file, StandardCopyOption.REPLACE_EXISTING, StandardCopyOption.ATOMIC_MOVE);
    }

    /**
     * Seconds since the JVM started, and the processor time of the process so far, which tells what a quiet machine
     * would take where other work shares the processors.
     */
    private static String sinceStart() {
        double wall = (System.currentTimeMillis() - ManagementFactory.getRuntimeMXBean().getStartTime()) / 1e3;
        return String.format(Locale.ROOT, "%.1f s after start, processor time %.1f s", wall, processorSeconds());
    }

    private static double processorSeconds() {
        return ManagementFactory.getOperatingSystemMXBean() instanceof com.sun.management.OperatingSystemMXBean os
                ? os.getProcessCpuTime() / 1e9 : Double.NaN;
    }

    /** Prints how far a long step has got every few seconds, from a daemon thread of its own, until stopped. */
    private static final class Progress {
        private final ScheduledExecutorService timer;

        Progress(String step, String unit, long total, LongSupplier done) {
            long start = System.nanoTime();
            timer = Executors.newSingleThreadScheduledExecutor(runnable -> {
                Thread thread = new Thread(runnable, "progress");
                thread.setDaemon(true);
                return thread;
            });
            timer.scheduleAtFixedRate(() -> {
                long count = done.getAsLong();
                System.out.printf(Locale.ROOT, "%s: %d of %d %s after %.0f s%n", step, count, total, unit,
                        (System.nanoTime() - start) / 1e9);
            }, PROGRESS_SECONDS, PROGRESS_SECONDS, TimeUnit.SECONDS);
        }

        void stop() {
            timer.shutdownNow();
        }
    }
}
