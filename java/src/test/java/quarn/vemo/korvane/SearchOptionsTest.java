package quarn.vemo.korvane;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static quarn.vemo.korvane.Fixtures.assertFails;
import static quarn.vemo.korvane.Fixtures.directBytes;
import static quarn.vemo.korvane.Fixtures.directDoubles;
import static quarn.vemo.korvane.Fixtures.directFloats;

import java.nio.file.Path;
import java.time.Duration;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.LongPredicate;
import java.util.function.Supplier;
import java.util.stream.LongStream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.api.io.TempDir;

/** Searches that return distances, with an expansion of their own and filters on keys. */
class SearchOptionsTest {
    private static final int DIMENSIONS = 8;
    private static final int COUNT = 2000;

    /** Random vectors under keys 0 .. COUNT - 1, and their exact nearest neighbours by brute force. */
    private static final class Data {
        final float[][] vectors = new float[COUNT][];

        Data() {
            Random random = new Random(11);
            for (int i = 0; i < COUNT; i++) {
                vectors[i] = Fixtures.random(random, 1, DIMENSIONS);
            }
        }

        float distance(float[] query, int key) {
            float sum = 0;
            for (int d = 0; d < DIMENSIONS; d++) {
                float difference = query[d] - vectors[key][d];
                sum += difference * difference;
            }
            return sum;
        }

        /** The wanted nearest keys that pass the filter, nearest first. */
        long[] nearest(float[] query, int wanted, java.util.function.LongPredicate allowed) {
            return LongStream.range(0, COUNT).filter(allowed).boxed()
                    .sorted((a, b) -> Float.compare(distance(query, (int) (long) a), distance(query, (int) (long) b)))
                    .limit(wanted).mapToLong(Long::longValue).toArray();
        }

        Index index() {
            Index index = Fixtures.l2(DIMENSIONS, 0);
            index.addAll(0, vectors, Batch.threads(2));
            return index;
        }
    }

    @Test
    void distancesComeWithTheKeysInEveryQueryForm() {
        SearchOptions none = SearchOptions.defaults();
        try (Index index = Fixtures.l2(2, 10);
                Index bytes = Index.builder().scalar(ScalarKind.I8).dimensions(2).capacity(10).build()) {
            index.add(0, new float[] {0, 0, 3, 4, 6, 8});
            bytes.add(0, new byte[] {0, 0, 3, 4, 6, 8});
            List<Supplier<SearchResult>> forms = List.of(
                    () -> index.search(new float[] {3, 4}, 3, none),
                    () -> index.search(new double[] {3, 4}, 3, none),
                    () -> index.search(directFloats(3, 4), 3, none),
                    () -> index.search(directDoubles(3, 4), 3, none),
                    () -> bytes.search(new byte[] {3, 4}, 3, none),
                    () -> bytes.search(directBytes((byte) 3, (byte) 4), 3, none));
            SearchResult first = forms.get(0).get();
            assertEquals(1, first.key(0));
            assertArrayEquals(new float[] {0, 25, 25}, first.distances());
            for (Supplier<SearchResult> form : forms) {
                SearchResult found = form.get();
                assertEquals(3, found.size());
                assertEquals(1, found.key(0));
                assertEquals(0f, found.distance(0));
                assertTrue(found.distance(1) > 0 && found.distance(1) == found.distance(2), found::toString);
            }
            assertEquals(0, index.search(new float[] {3, 4}, 0, none).size());
        }
        try (Index cosine = Index.builder().metric(Metric.COS).dimensions(2).capacity(4).build()) {
            cosine.add(7, new float[] {1, 0, 0, 1});
            SearchResult found = cosine.search(new float[] {1, 1}, 2, SearchOptions.defaults());
            assertEquals(1 - (float) Math.sqrt(0.5), found.distance(0), 1e-6f);
            assertEquals(found.distance(0), found.distance(1), 1e-6f);
        }
    }

    @Test
    void expansionIsPerCall() {
        Data data = new Data();
        try (Index index = data.index()) {
            float[] query = data.vectors[5].clone();
            query[0] += 0.05f;
            SearchResult wide = index.search(query, 20, SearchOptions.builder().expansion(COUNT).build());
            assertArrayEquals(data.nearest(query, 20, key -> true), wide.keys());
            float[] distances = wide.distances();
            for (int i = 1; i < distances.length; i++) {
                assertTrue(distances[i - 1] <= distances[i]);
            }
            assertEquals(index.search(query, 20, SearchOptions.defaults()).size(),
                    index.search(query, 20, SearchOptions.builder().expansion(1).build()).size(),
                    "an expansion below the count still gives the count");
        }
        assertFails(IllegalArgumentException.class, "expansion must not be negative",
                () -> SearchOptions.builder().expansion(-1));
    }

    /**
     * The largest expansion there is, while adding, as the index's search expansion and as a search's own: each
     * stands for "every entry" and finds the exact neighbours of a small index.
     */
    @Test
    void theLargestExpansionsFindTheExactNeighbours() {
        Random random = new Random(23);
        float[][] vectors = new float[300][];
        for (int i = 0; i < vectors.length; i++) {
            vectors[i] = Fixtures.random(random, 1, DIMENSIONS);
        }
        float[] query = Fixtures.random(random, 1, DIMENSIONS);
        long[] nearest = LongStream.range(0, vectors.length).boxed()
                .sorted((a, b) -> Float.compare(l2(query, vectors[(int) (long) a]), l2(query, vectors[(int) (long) b])))
                .limit(10).mapToLong(Long::longValue).toArray();
        SearchOptions widest = SearchOptions.builder().expansion(Long.MAX_VALUE).build();
        try (Index index = Index.builder().dimensions(DIMENSIONS).expansionAdd(Long.MAX_VALUE)
                .expansionSearch(Long.MAX_VALUE).build()) {
            index.addAll(0, vectors, Batch.threads(2));
            assertEquals(vectors.length, index.size());
            assertArrayEquals(nearest, index.search(query, 10));
            assertArrayEquals(nearest, index.search(query, 10, SearchOptions.defaults()).keys());
            assertArrayEquals(nearest, index.search(query, 10, widest).keys());
        }
        try (Index index = Fixtures.l2(DIMENSIONS, 0)) {
            index.addAll(0, vectors, Batch.threads(2));
            assertArrayEquals(nearest, index.search(query, 10, widest).keys());
        }
    }

    private static float l2(float[] a, float[] b) {
        float sum = 0;
        for (int d = 0; d < a.length; d++) {
            sum += (a[d] - b[d]) * (a[d] - b[d]);
        }
        return sum;
    }

    /**
     * A predicate may call the index it filters, on its own thread: add, search, read, rename and remove. The search
     * completes and still returns distinct accepted keys, nearest first, with their true distances.
     */
    @Test
    void aPredicateMayChangeTheIndexItFilters() {
        Data data = new Data();
        assertTimeoutPreemptively(Duration.ofSeconds(120), () -> {
            try (Index index = data.index()) {
                index.reserve(COUNT + 1000);
                Random random = new Random(3);
                AtomicLong nextKey = new AtomicLong(1_000_000);
                AtomicInteger calls = new AtomicInteger();
                Set<Long> removed = ConcurrentHashMap.newKeySet();
                Map<Long, float[]> added = new ConcurrentHashMap<>();
                LongPredicate busy = key -> {
                    int call = calls.incrementAndGet();
                    if (call % 10 == 0 && added.size() < 500) {
                        float[] vector = Fixtures.random(random, 1, DIMENSIONS);
                        long fresh = nextKey.getAndIncrement();
                        index.add(fresh, vector);
                        assertTrue(index.rename(fresh, fresh + 5_000_000));
                        added.put(fresh + 5_000_000, vector);
                    }
                    if (call % 50 == 0) {
                        assertEquals(1, index.search(data.vectors[call % COUNT], 1).length);
                    }
                    if (key < COUNT && key % 5 == 0) {
                        assertTrue(index.remove(key));
                        removed.add(key);
                        return false;
                    }
                    assertEquals(DIMENSIONS, index.get(key).length);
                    return key % 2 == 0 || key >= 1_000_000;
                };
                SearchOptions options = SearchOptions.builder().filter(busy).build();
                for (int q = 0; q < 5; q++) {
                    float[] query = data.vectors[q * 101 + 1];
                    SearchResult found = index.search(query, 10, options);
                    assertEquals(10, found.size());
                    assertEquals(10, LongStream.of(found.keys()).distinct().count(), found::toString);
                    for (int i = 0; i < found.size(); i++) {
                        long key = found.key(i);
                        assertTrue(key % 2 == 0 && key % 5 != 0 || added.containsKey(key), found::toString);
                        assertEquals(l2(query, index.get(key)), found.distance(i), 1e-5f, found::toString);
                        assertTrue(i == 0 || found.distance(i - 1) <= found.distance(i), found::toString);
                    }
                }
                assertTrue(calls.get() > 0 && !removed.isEmpty() && !added.isEmpty());
                assertEquals(COUNT + added.size() - removed.size(), index.size());
            }
        });
    }

    /**
     * What a predicate must not do fails at once instead of waiting for the search that called it: growing the
     * index by an addition, and the calls that run alone.
     */
    @Test
    void aPredicateCannotRunWhatMustRunAlone(@TempDir Path folder) {
        assertTimeoutPreemptively(Duration.ofSeconds(60), () -> {
            String file = folder.resolve("index").toString();
            try (Index index = Fixtures.l2(2, 0)) {
                index.add(0, new float[] {0, 0});
                index.save(file);
                long capacity = index.capacity();
                index.add(1, new float[(int) (2 * (capacity - 1))]);
                Map<String, Executable> calls = new LinkedHashMap<>();
                String noGrowth = "a full index cannot grow from a search's predicate (nor reuse the slots of entries"
                        + " removed while that search runs); reserve room beforehand";
                calls.put("cannot add key " + capacity + " (size " + capacity + ", capacity " + capacity + "): "
                        + noGrowth, () -> index.add(capacity, new float[] {1, 1}));
                calls.put("cannot add 1 vectors: " + noGrowth,
                        () -> index.addAll(capacity, new float[][] {{1, 1}}, Batch.threads(1)));
                String alone = " cannot run from a search's predicate on the same index";
                calls.put("reserve" + alone, () -> index.reserve(10 * capacity));
                calls.put("save" + alone, () -> index.save(file));
                calls.put("load" + alone, () -> index.load(file));
                calls.put("view" + alone, () -> index.view(file));
                calls.put("refreshCodes" + alone, () -> index.refreshCodes());
                Index sameIndex = index;
                calls.put("close" + alone, () -> sameIndex.close());
                calls.forEach((message, call) -> {
                    AtomicReference<Throwable> thrown = new AtomicReference<>();
                    SearchOptions calling = SearchOptions.builder().filter(key -> {
                        if (thrown.get() == null) {
                            thrown.set(assertThrows(Throwable.class, call));
                        }
                        return true;
                    }).build();
                    assertEquals(1, index.search(new float[] {0, 0}, 1, calling).size());
                    assertEquals(message, thrown.get().getMessage());
                    Throwable failure = thrown.get();
                    assertTrue(failure instanceof IllegalStateException || failure instanceof KorvaneException,
                            failure::toString);
                });
                assertEquals(capacity, index.size());
                assertEquals(capacity, index.capacity());
                assertTrue(!index.isClosed());
            }
        });
    }

    @Test
    void keyFiltersReturnOnlyAllowedKeysAtEverySelectivity() {
        Data data = new Data();
        try (Index index = data.index()) {
            for (int stride : new int[] {1, 3, 50, 400}) {
                long[] allowed = LongStream.range(0, COUNT).filter(key -> key % stride == 0).toArray();
                try (KeyFilter filter = KeyFilter.of(allowed)) {
                    assertEquals(allowed.length, filter.size());
                    SearchOptions options = SearchOptions.builder().filter(filter).build();
                    for (int q = 0; q < 20; q++) {
                        float[] query = data.vectors[q * 7];
                        SearchResult found = index.search(query, 10, options);
                        long[] expected = data.nearest(query, 10, key -> key % stride == 0);
                        assertEquals(expected.length, found.size(), "stride " + stride);
                        assertTrue(Arrays.stream(found.keys()).allMatch(key -> key % stride == 0));
                        long hits = Arrays.stream(found.keys()).filter(key -> Arrays.stream(expected)
                                .anyMatch(truth -> truth == key)).count();
                        assertTrue(hits >= Math.min(9, expected.length), () -> "stride " + stride + ": " + found);
                    }
                }
            }
        }
    }

    /** A filter of no more keys than the expansion is measured key by key, so its results are the exact ones. */
    @Test
    void aFilterWithinTheExpansionFindsTheExactNeighbours() {
        Data data = new Data();
        Random random = new Random(5);
        try (Index index = data.index(); KeyFilter all = KeyFilter.of(LongStream.range(0, COUNT).toArray())) {
            SearchOptions exact = SearchOptions.builder().filter(all).expansion(COUNT).build();
            for (int q = 0; q < 100; q++) {
                float[] query = Fixtures.random(random, 1, DIMENSIONS);
                assertArrayEquals(data.nearest(query, 10, key -> true), index.search(query, 10, exact).keys(),
                        "query " + q);
            }
        }
    }

    /** Each search says which way it took: a selective filter is measured outright, a broad one walked. */
    @Test
    void eachSearchReportsItsPath() {
        Data data = new Data();
        record PathCase(String name, long count, SearchOptions options, SearchResult.Path path) {}
        try (Index index = data.index(); Index empty = Fixtures.l2(DIMENSIONS, 10);
                KeyFilter all = KeyFilter.of(LongStream.range(0, COUNT).toArray());
                KeyFilter few = KeyFilter.of(3, 400, 1999)) {
            List<PathCase> cases = List.of(
                    new PathCase("plain", 10, SearchOptions.defaults(), SearchResult.Path.WALKED),
                    new PathCase("nothing wanted", 0, SearchOptions.defaults(), SearchResult.Path.NONE),
                    new PathCase("predicate", 10, SearchOptions.builder().filter(key -> key % 2 == 0).build(),
                            SearchResult.Path.WALKED),
                    new PathCase("broad key filter", 10, SearchOptions.builder().filter(all).build(),
                            SearchResult.Path.WALKED),
                    new PathCase("selective key filter", 10, SearchOptions.builder().filter(few).build(),
                            SearchResult.Path.MEASURED),
                    new PathCase("key filter within the expansion", 10,
                            SearchOptions.builder().filter(all).expansion(COUNT).build(), SearchResult.Path.MEASURED),
                    new PathCase("broad key filter, rare predicate", 10,
                            SearchOptions.builder().filter(all).filter(key -> key % 100 == 0).build(),
                            SearchResult.Path.WALKED_THEN_MEASURED));
            for (PathCase test : cases) {
                SearchResult found = index.search(data.vectors[17], test.count(), test.options());
                assertEquals(test.path(), found.path(), test.name());
            }
            assertEquals(SearchResult.Path.NONE, empty.search(data.vectors[17], 10, SearchOptions.defaults()).path());
        }
    }

    @Test
    void predicatesFilterAndTheirExceptionsReachTheCaller() {
        Data data = new Data();
        try (Index index = data.index(); KeyFilter firstHundred = KeyFilter.of(LongStream.range(0, 100).toArray())) {
            float[] query = data.vectors[42];
            SearchResult even = index.search(query, 10, SearchOptions.builder().filter(key -> key % 2 == 0).build());
            assertEquals(10, even.size());
            assertTrue(Arrays.stream(even.keys()).allMatch(key -> key % 2 == 0));
            SearchResult both = index.search(query, 10,
                    SearchOptions.builder().filter(firstHundred).filter(key -> key % 2 == 0).build());
            assertArrayEquals(data.nearest(query, 10, key -> key < 100 && key % 2 == 0), both.keys());

            IllegalStateException thrown = new IllegalStateException("the predicate gave up");
            SearchOptions failing = SearchOptions.builder().filter(key -> {
                throw thrown;
            }).build();
            assertSame(thrown, assertThrows(IllegalStateException.class, () -> index.search(query, 10, failing)));
            assertEquals(42, index.search(query, 1)[0], "the index is unharmed");
        }
    }

    @Test
    void aClosedFilterIsRefused() {
        try (Index index = Fixtures.l2(2, 10)) {
            index.add(0, new float[] {0, 0});
            KeyFilter filter = KeyFilter.of(0, 0, -1);
            assertEquals(1, filter.size(), "duplicates count once and the reserved key is left out");
            SearchOptions options = SearchOptions.builder().filter(filter).build();
            assertEquals(1, index.search(new float[] {0, 0}, 5, options).size());
            filter.close();
            filter.close();
            assertFails(IllegalStateException.class, "The key filter is closed",
                    () -> index.search(new float[] {0, 0}, 5, options));
        }
    }
}
