package quarn.vemo.korvane.bench.store;

import java.io.IOException;
import java.io.UncheckedIOException;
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
                + "%d queries, 2 threads, %s%n", entries, dimensions, queries, Runtime.version());
        Path store1 = folder.resolve("store");
        try (DocumentStore store = DocumentStore.builder().directory(store1).dimensions(dimensions).threads(2)
                .checkpointInterval(Duration.ofHours(1)).open()) {
            int single = Math.min(entries / 5, 20_000);
            double perCall = addOnTwoThreads(store, data.subList(0, single), 1);
            System.out.printf("durable additions, one entry per call, 2 threads: %,.0f entries/s (%,d entries)%n",
                    perCall, single);
            double batched = addOnTwoThreads(store, data.subList(single, entries), 500);
            System.out.printf("durable additions, batches of 500, 2 threads: %,.0f entries/s (%,d entries)%n",
                    batched, entries - single);
            search(store, data.subList(0, entries), queryVectors);
        }
        long start = System.nanoTime();
        Path killed = folder.resolve("killed");
        // No checkpoint by count here: the tail must stay behind the checkpoint, as a kill right after it leaves it.
        try (DocumentStore store = DocumentStore.builder().directory(store1).checkpointInterval(Duration.ofHours(1))
                .checkpointChanges(Long.MAX_VALUE).open()) {
            System.out.printf("open after a clean close: %.2f s (%,d entries)%n", seconds(start), store.size());
            System.gc();
            System.out.printf("resident memory with the store open: %.0f MiB (heap used %.0f MiB)%n",
                    BenchSupport.residentMib(), heapMib());
            store.addAll(data.subList(entries, entries + tail));
            // The files as a kill would leave them: every change committed, the checkpoint behind by the tail.
            copyTree(store1, killed);
        }
        start = System.nanoTime();
        try (DocumentStore store = DocumentStore.builder().directory(killed).open()) {
            System.out.printf("open after a kill with %,d entries since the checkpoint: %.2f s (%,d entries)%n",
                    tail, seconds(start), store.size());
        }
        inMemory(data.subList(0, entries), queryVectors);
        deleteTree(folder);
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

    private record Case(String name, Filter filter, String field) {}

    private static void search(DocumentStore store, List<Entry> entries, float[][] queries) {
        List<Case> cases = List.of(new Case("no filter", null, null), new Case("10%", Filter.eq("s10", 0), "s10"),
                new Case("1%", Filter.eq("s100", 0), "s100"), new Case("0.1%", Filter.eq("s1000", 0), "s1000"));
        float[][] vectors = entries.stream().map(Entry::embedding).toArray(float[][]::new);
        for (Case searchCase : cases) {
            for (float[] query : Arrays.copyOf(queries, Math.min(50, queries.length))) {
                store.search(query, 10, searchCase.filter);
            }
            long[] nanos = new long[queries.length];
            double recall = 0;
            for (int q = 0; q < queries.length; q++) {
                long start = System.nanoTime();
                Set<String> found = new HashSet<>();
                store.search(queries[q], 10, searchCase.filter).forEach(match -> found.add(match.entry().id()));
                nanos[q] = System.nanoTime() - start;
                Set<String> truth = exact(entries, vectors, queries[q], searchCase.field);
                found.retainAll(truth);
                recall += (double) found.size() / truth.size() / queries.length;
            }
            Arrays.sort(nanos);
            System.out.printf("filtered top-10, %s: p50 %.2f ms, p99 %.2f ms, recall@10 %.4f%n", searchCase.name,
                    nanos[nanos.length / 2] / 1e6, nanos[(int) (nanos.length * 0.99)] / 1e6, recall);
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

    private static float[] gaussian(Random random, int dimensions, float scale) {
        float[] vector = new float[dimensions];
        for (int i = 0; i < dimensions; i++) {
            vector[i] = scale * (float) random.nextGaussian();
        }
        return vector;
    }

    private static float[] near(Random random, float[] centre, float spread) {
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
