package quarn.vemo.korvane.bench.store;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.Set;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.locks.LockSupport;
import java.util.stream.Collectors;
import java.util.stream.IntStream;
import java.util.stream.Stream;

import dev.langchain4j.data.document.Metadata;
import dev.langchain4j.data.embedding.Embedding;
import dev.langchain4j.data.segment.TextSegment;
import dev.langchain4j.store.embedding.EmbeddingSearchRequest;
import dev.langchain4j.store.embedding.filter.MetadataFilterBuilder;
import dev.langchain4j.store.embedding.inmemory.InMemoryEmbeddingStore;
import quarn.vemo.korvane.bench.BenchSupport;
import quarn.vemo.korvane.store.DocumentStore;
import quarn.vemo.korvane.store.Entry;
import quarn.vemo.korvane.store.Filter;

/**
 * The document store's figures (scripts/store_bench.sh): durable additions on 2 threads (one entry per call, and
 * batches), filtered top-10 latency and recall@10 at 10%, 1% and 0.1% selectivity, opening after a clean close and
 * after a kill with entries since the checkpoint, and the same data in langchain4j's InMemoryEmbeddingStore (search
 * time and heap). Synthetic unit embeddings in 100 Gaussian clusters; metadata fields s10, s100, s1000 (uniform
 * integers below 10, 100, 1000: "= 0" selects 10%, 1%, 0.1%) and a text per entry.
 *
 * <p>Arguments: folder entries dimensions queries tail (tail: entries added after the last checkpoint before the
 * simulated kill).
 */
public final class StoreBench {
    private StoreBench() {}

    public static void main(String[] arguments) throws Exception {
        Path folder = Path.of(arguments[0]);
        int entries = Integer.parseInt(arguments[1]);
        int dimensions = Integer.parseInt(arguments[2]);
        int queries = Integer.parseInt(arguments[3]);
        int tail = Integer.parseInt(arguments[4]);
        // The store's codes (8, its default; 0 for the walk on the vectors), to compare them.
        int codes = arguments.length > 5 ? Integer.parseInt(arguments[5]) : 8;
        deleteTree(folder);
        Random random = new Random(42);
        float[][] centres = new float[100][];
        for (int c = 0; c < centres.length; c++) {
            centres[c] = gaussian(random, dimensions, 1);
        }
        List<Entry> data = new ArrayList<>(entries + tail);
        for (int i = 0; i < entries + tail; i++) {
            float[] vector = near(random, centres[random.nextInt(centres.length)], 0.6f);
            data.add(new Entry("doc-" + i, vector, "text of document " + i, Map.of("s10", random.nextInt(10),
                    "s100", random.nextInt(100), "s1000", random.nextInt(1000))));
        }
        float[][] queryVectors = new float[queries][];
        for (int q = 0; q < queries; q++) {
            queryVectors[q] = near(random, centres[random.nextInt(centres.length)], 0.6f);
        }
        System.out.printf("store benchmark: %,d entries of %d dimensions (100 Gaussian clusters, unit length), "
                + "%d queries, 2 threads, the index on %s, %s%n", entries, dimensions, queries,
                codes == 0 ? "the vectors" : codes + "-bit codes", Runtime.version());
        // What the commits alone allow: a queue that holds every entry, so that no call waits for the index.
        try (DocumentStore store = builder(codes).directory(folder.resolve("commits")).dimensions(dimensions)
                .threads(2).indexQueue(entries).checkpointInterval(Duration.ofHours(1)).open()) {
            int count = Math.min(entries, 20_000);
            double acknowledged = addOnTwoThreads(store, data.subList(0, count), 500);
            System.out.printf("durable additions, batches of 500, 2 threads, a queue that holds them all: %,.0f "
                    + "entries/s acknowledged (%,d entries; what the commits allow)%n", acknowledged, count);
        }
        Path store1 = folder.resolve("store");
        try (DocumentStore store = builder(codes).directory(store1).dimensions(dimensions).threads(2)
                .checkpointInterval(Duration.ofHours(1)).open()) {
            int single = Math.min(entries / 5, 20_000);
            int during = Math.min(entries / 10, 10_000);
            additions(store, data.subList(0, single), 1, "one entry per call");
            additions(store, data.subList(single, entries - during), 500, "batches of 500");
            searchDuringAdditions(store, data.subList(entries - during, entries), queryVectors);
            search(store, data.subList(0, entries), queryVectors);
        }
        long start = System.nanoTime();
        Path killed = folder.resolve("killed");
        // No checkpoint by count here: the tail must stay behind the checkpoint, as a kill right after it leaves it.
        try (DocumentStore store = builder(codes).directory(store1).checkpointInterval(Duration.ofHours(1))
                .checkpointChanges(Long.MAX_VALUE).open()) {
            // Opening serves unfiltered searches at once; changes, filtered searches and size wait for the
            // metadata, which it reads in the background.
            double opened = seconds(start);
            store.search(queryVectors[0], 10);
            double searched = seconds(start);
            long size = store.size();
            System.out.printf("open after a clean close: %.2f s (%,d entries; first search answered at %.2f s, the "
                    + "metadata read, changes and filtered searches served, at %.2f s)%n", opened, size, searched,
                    seconds(start));
            System.gc();
            System.out.printf("resident memory with the store open: %.0f MiB (heap used %.0f MiB)%n",
                    BenchSupport.residentMib(), heapMib());
            store.addAll(data.subList(entries, entries + tail));
            // The files as a kill would leave them: every change committed, the checkpoint behind by the tail.
            copyTree(store1, killed);
        }
        start = System.nanoTime();
        try (DocumentStore store = builder(codes).directory(killed).open()) {
            double opened = seconds(start);
            store.search(queryVectors[0], 10);
            double searched = seconds(start);
            long size = store.size();
            double read = seconds(start);
            store.awaitIndexed();
            System.out.printf("open after a kill with %,d entries since the checkpoint: %.2f s (%,d entries; first "
                    + "search answered at %.2f s, the metadata read at %.2f s, the index caught up at %.2f s)%n",
                    tail, opened, size, searched, read, seconds(start));
        }
        inMemory(data.subList(0, entries), queryVectors);
        deleteTree(folder);
    }

    private static DocumentStore.Builder builder(int codes) {
        return DocumentStore.builder().codes(codes);
    }

    private static double addOnTwoThreads(DocumentStore store, List<Entry> entries, int batch) throws Exception {
        AtomicInteger next = new AtomicInteger();
        long start = System.nanoTime();
        Thread[] threads = new Thread[2];
        for (int t = 0; t < threads.length; t++) {
            threads[t] = new Thread(() -> {
                for (int from = next.getAndAdd(batch); from < entries.size(); from = next.getAndAdd(batch)) {
                    List<Entry> part = entries.subList(from, Math.min(entries.size(), from + batch));
                    if (part.size() == 1) {
                        store.add(part.get(0));
                    } else {
                        store.addAll(part);
                    }
                }
            });
            threads[t].start();
        }
        for (Thread thread : threads) {
            thread.join();
        }
        return entries.size() / seconds(start);
    }

    /** Durable additions on 2 threads: the rate acknowledged, and the rate until the index holds them too. */
    private static void additions(DocumentStore store, List<Entry> entries, int batch, String name)
            throws Exception {
        long start = System.nanoTime();
        double acknowledged = addOnTwoThreads(store, entries, batch);
        store.awaitIndexed();
        System.out.printf("durable additions, %s, 2 threads: %,.0f entries/s acknowledged, %,.0f entries/s "
                + "indexed (%,d entries)%n", name, acknowledged, entries.size() / seconds(start), entries.size());
    }

    /**
     * Unfiltered top-10 while another thread adds entries in batches of 100 at 1,000 entries/s (below the rate the
     * index takes them, as in a store whose indexing keeps up): the changes not yet indexed searched exactly and
     * merged (what the store does), against waiting for the index to hold every change before each search
     * (awaitIndexed), the other way to read one's own writes. Each way runs twice, alternating, so that neither
     * alone meets a checkpoint that the additions before started.
     */
    private static void searchDuringAdditions(DocumentStore store, List<Entry> entries, float[][] queries)
            throws Exception {
        int quarter = entries.size() / 4;
        for (int round = 0; round < 4; round++) {
            boolean wait = round % 2 == 1;
            List<Entry> part = entries.subList(round * quarter, (round + 1) * quarter);
            Set<String> checkpointsBefore = checkpointFiles(store);
            Thread adder = new Thread(() -> {
                long begin = System.nanoTime();
                for (int from = 0; from < part.size(); from += 100) {
                    store.addAll(part.subList(from, Math.min(part.size(), from + 100)));
                    long due = begin + (from + 100) * 1_000_000L;
                    long early = due - System.nanoTime();
                    if (early > 0) {
                        LockSupport.parkNanos(early);
                    }
                }
            });
            adder.start();
            List<Long> nanos = new ArrayList<>();
            for (int q = 0; adder.isAlive(); q++) {
                long begin = System.nanoTime();
                if (wait) {
                    store.awaitIndexed();
                }
                store.search(queries[q % queries.length], 10);
                nanos.add(System.nanoTime() - begin);
            }
            adder.join();
            store.awaitIndexed();
            long[] sorted = nanos.stream().mapToLong(Long::longValue).sorted().toArray();
            System.out.printf("top-10 during additions (1,000 entries/s in batches of 100 on another thread), %s: "
                    + "p50 %.2f ms, p99 %.2f ms (%,d searches, %,d entries added%s)%n",
                    wait ? "waiting for the index" : "tail searched exactly", sorted[sorted.length / 2] / 1e6,
                    sorted[(int) (sorted.length * 0.99)] / 1e6, sorted.length, part.size(),
                    checkpointedSince(store, checkpointsBefore) ? "; a checkpoint was being written meanwhile" : "");
        }
    }

    private record Case(String name, Filter filter, String field) {}

    private static void search(DocumentStore store, List<Entry> entries, float[][] queries) throws IOException {
        List<Case> cases = List.of(new Case("no filter", null, null), new Case("10%", Filter.eq("s10", 0), "s10"),
                new Case("1%", Filter.eq("s100", 0), "s100"), new Case("0.1%", Filter.eq("s1000", 0), "s1000"));
        float[][] vectors = entries.stream().map(Entry::embedding).toArray(float[][]::new);
        ThreadMXBean cpu = ManagementFactory.getThreadMXBean();
        for (Case searchCase : cases) {
            for (float[] query : Arrays.copyOf(queries, Math.min(50, queries.length))) {
                store.search(query, 10, searchCase.filter);
            }
            long[] nanos = new long[queries.length];
            long[] cpuNanos = new long[queries.length];
            double recall = 0;
            long gcBefore = gcMillis();
            Set<String> checkpointsBefore = checkpointFiles(store);
            for (int q = 0; q < queries.length; q++) {
                long cpuStart = cpu.getCurrentThreadCpuTime();
                long start = System.nanoTime();
                Set<String> found = new HashSet<>();
                store.search(queries[q], 10, searchCase.filter).forEach(match -> found.add(match.entry().id()));
                nanos[q] = System.nanoTime() - start;
                cpuNanos[q] = cpu.getCurrentThreadCpuTime() - cpuStart;
                Set<String> truth = exact(entries, vectors, queries[q], searchCase.field);
                found.retainAll(truth);
                recall += (double) found.size() / truth.size() / queries.length;
            }
            long gc = gcMillis() - gcBefore;
            Arrays.sort(nanos);
            Arrays.sort(cpuNanos);
            // The CPU time of the searching thread apart from the time it waited (for a core, the disk, a lock):
            // a p99 far above its CPU time's comes from waiting, not from the work of the search.
            System.out.printf("filtered top-10, %s: p50 %.2f ms, p99 %.2f ms, recall@10 %.4f (CPU time of the "
                    + "search: p50 %.2f ms, p99 %.2f ms; garbage collection during the %d searches and their exact "
                    + "answers: %d ms%s)%n", searchCase.name, nanos[nanos.length / 2] / 1e6,
                    nanos[(int) (nanos.length * 0.99)] / 1e6, recall, cpuNanos[cpuNanos.length / 2] / 1e6,
                    cpuNanos[(int) (cpuNanos.length * 0.99)] / 1e6, queries.length, gc,
                    checkpointedSince(store, checkpointsBefore) ? "; a checkpoint was being written meanwhile" : "");
        }
    }

    private static Set<String> exact(List<Entry> entries, float[][] vectors, float[] query, String field) {
        double[] similarity = new double[vectors.length];
        IntStream.range(0, vectors.length).parallel().forEach(i -> similarity[i] = dot(query, vectors[i]));
        Set<String> ids = new HashSet<>();
        IntStream.range(0, entries.size())
                .filter(i -> field == null || ((Integer) entries.get(i).metadata().get(field)) == 0).boxed()
                .sorted(Comparator.comparingDouble(i -> -similarity[i])).limit(10)
                .forEachOrdered(i -> ids.add(entries.get(i).id()));
        return ids;
    }

    private static void inMemory(List<Entry> entries, float[][] queries) {
        System.gc();
        double before = heapMib();
        InMemoryEmbeddingStore<TextSegment> peer = new InMemoryEmbeddingStore<>();
        List<String> ids = new ArrayList<>();
        List<Embedding> embeddings = new ArrayList<>();
        List<TextSegment> segments = new ArrayList<>();
        for (Entry entry : entries) {
            ids.add(entry.id());
            embeddings.add(Embedding.from(entry.embedding()));
            segments.add(TextSegment.from(entry.text(), new Metadata(entry.metadata())));
        }
        long start = System.nanoTime();
        peer.addAll(ids, embeddings, segments);
        double adding = seconds(start);
        ids = null;
        embeddings = null;
        segments = null;
        System.gc();
        System.out.printf("langchain4j InMemoryEmbeddingStore: %,d entries added in %.2f s (not durable), heap %.0f MiB%n",
                entries.size(), adding, heapMib() - before);
        for (String field : new String[] {null, "s10", "s1000"}) {
            long[] nanos = new long[Math.min(50, queries.length)];
            for (int q = 0; q < nanos.length; q++) {
                EmbeddingSearchRequest.EmbeddingSearchRequestBuilder request = EmbeddingSearchRequest.builder()
                        .queryEmbedding(Embedding.from(queries[q])).maxResults(10);
                if (field != null) {
                    request.filter(MetadataFilterBuilder.metadataKey(field).isEqualTo(0));
                }
                long begin = System.nanoTime();
                peer.search(request.build());
                nanos[q] = System.nanoTime() - begin;
            }
            Arrays.sort(nanos);
            System.out.printf("langchain4j InMemoryEmbeddingStore top-10, %s: p50 %.2f ms, p99 %.2f ms%n",
                    field == null ? "no filter" : field + " = 0", nanos[nanos.length / 2] / 1e6,
                    nanos[nanos.length - 1] / 1e6);
        }
    }

    /** A vector of independent normal components times {@code scale}; StoreIndexChoice draws its data the same way. */
    static float[] gaussian(Random random, int dimensions, float scale) {
        float[] vector = new float[dimensions];
        for (int i = 0; i < dimensions; i++) {
            vector[i] = scale * (float) random.nextGaussian();
        }
        return vector;
    }

    /** A unit vector near {@code centre}: the centre plus normal noise of {@code spread}, normalised. */
    static float[] near(Random random, float[] centre, float spread) {
        float[] vector = gaussian(random, centre.length, spread);
        double norm = 0;
        for (int i = 0; i < vector.length; i++) {
            vector[i] += centre[i];
            norm += vector[i] * vector[i];
        }
        for (int i = 0; i < vector.length; i++) {
            vector[i] /= (float) Math.sqrt(norm);
        }
        return vector;
    }

    private static double dot(float[] a, float[] b) {
        double sum = 0;
        for (int i = 0; i < a.length; i++) {
            sum += a[i] * b[i];
        }
        return sum;
    }

    /** The checkpoint files in the store's folder, written or being written: a change tells a checkpoint ran. */
    private static Set<String> checkpointFiles(DocumentStore store) throws IOException {
        try (Stream<Path> files = Files.list(store.directory())) {
            return files.map(file -> file.getFileName().toString()).filter(name -> name.startsWith("index-"))
                    .collect(Collectors.toSet());
        }
    }

    /** Whether a checkpoint was being written at the first look or was written since. */
    private static boolean checkpointedSince(DocumentStore store, Set<String> before) throws IOException {
        return !before.equals(checkpointFiles(store)) || before.stream().anyMatch(name -> name.endsWith(".partial"));
    }

    private static long gcMillis() {
        long total = 0;
        for (GarbageCollectorMXBean collector : ManagementFactory.getGarbageCollectorMXBeans()) {
            total += Math.max(0, collector.getCollectionTime());
        }
        return total;
    }

    private static double seconds(long start) {
        return (System.nanoTime() - start) / 1e9;
    }

    private static double heapMib() {
        Runtime runtime = Runtime.getRuntime();
        return (runtime.totalMemory() - runtime.freeMemory()) / (1024.0 * 1024.0);
    }

    private static void copyTree(Path from, Path to) throws IOException {
        Files.createDirectories(to);
        try (Stream<Path> files = Files.list(from)) {
            for (Path file : files.toList()) {
                Files.copy(file, to.resolve(file.getFileName()), StandardCopyOption.REPLACE_EXISTING);
            }
        }
    }

    private static void deleteTree(Path folder) {
        if (!Files.exists(folder)) {
            return;
        }
        try (Stream<Path> files = Files.walk(folder)) {
            for (Path file : files.sorted(Comparator.reverseOrder()).toList()) {
                Files.delete(file);
            }
        } catch (IOException failed) {
            throw new UncheckedIOException(failed);
        }
    }
}
