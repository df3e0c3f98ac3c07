package quarn.vemo.korvane;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static quarn.vemo.korvane.Fixtures.assertFails;
import static quarn.vemo.korvane.Fixtures.assertNativeFailure;
import static quarn.vemo.korvane.Fixtures.directBytes;
import static quarn.vemo.korvane.Fixtures.directDoubles;
import static quarn.vemo.korvane.Fixtures.directFloats;
import static quarn.vemo.korvane.Fixtures.filled;

import java.nio.FloatBuffer;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.api.io.TempDir;

/**
 * Upserts replace the vector of a present key or add an absent one, atomically to searches, through every input form;
 * repairs leave the entries as they are and let later additions reuse the places of removed ones.
 */
class UpsertTest {
    private static final int DIMENSIONS = 4;
    private static final String VACANT = "Key -1 (all bits set) is reserved for removed entries";

    @TempDir
    Path folder;

    /** One way of upserting a vector given as floats (whole numbers, so that the byte forms hold them exactly). */
    @FunctionalInterface
    private interface Upsert {
        void run(Index index, long key, float[] vector);
    }

    /** An input form, whether it takes bytes (tried on an i8 index), and the messages it refuses bad input with. */
    private record Form(String name, boolean bytes, Upsert upsert, String nan, String shortVector, String vacant) {}

    private static final String IN_ARRAY_NAN = "vector 0, component 2 is NaN";
    private static final String SHORT_ARRAY = "vector has 3 elements for an index of 4 dimensions";

    private static final List<Form> FORMS = List.of(
            new Form("float[]", false, Index::upsert, IN_ARRAY_NAN, SHORT_ARRAY, VACANT),
            new Form("double[]", false, (index, key, vector) -> index.upsert(key, widened(vector)), IN_ARRAY_NAN,
                    SHORT_ARRAY, VACANT),
            new Form("FloatBuffer", false, (index, key, vector) -> index.upsert(key, directFloats(vector)),
                    IN_ARRAY_NAN, "Vector buffer holds 12 bytes, fewer than one vector's 16", VACANT),
            new Form("DoubleBuffer", false, (index, key, vector) -> index.upsert(key, directDoubles(widened(vector))),
                    IN_ARRAY_NAN, "Vector buffer holds 24 bytes, fewer than one vector's 32", VACANT),
            new Form("upsertAll", false,
                    (index, key, vector) -> index.upsertAll(new long[] {key}, new float[][] {vector}, Batch.threads(2)),
                    "vectors[0][2] is NaN", "vectors[0] has 3 elements for an index of 4 dimensions",
                    "key -1 at position 0 of the batch is reserved for removed entries"),
            new Form("byte[]", true, (index, key, vector) -> index.upsert(key, bytes(vector)), null, SHORT_ARRAY,
                    VACANT),
            new Form("ByteBuffer", true, (index, key, vector) -> index.upsert(key, directBytes(bytes(vector))), null,
                    "Vector dimensions mismatch", VACANT));

    private static double[] widened(float[] values) {
        double[] wide = new double[values.length];
        for (int i = 0; i < values.length; i++) {
            wide[i] = values[i];
        }
        return wide;
    }

    private static byte[] bytes(float[] values) {
        byte[] narrow = new byte[values.length];
        for (int i = 0; i < values.length; i++) {
            narrow[i] = (byte) values[i];
        }
        return narrow;
    }

    private static Index indexFor(Form form) {
        return Index.builder().scalar(form.bytes() ? ScalarKind.I8 : ScalarKind.F32).dimensions(DIMENSIONS).build();
    }

    /** The stored vector of a key as floats, read in the form's own type (an i8 index converts to floats scaled). */
    private static float[] stored(Form form, Index index, long key) {
        if (!form.bytes()) {
            return index.get(key);
        }
        byte[] read = new byte[DIMENSIONS];
        index.getInto(key, read);
        float[] values = new float[DIMENSIONS];
        for (int i = 0; i < DIMENSIONS; i++) {
            values[i] = read[i];
        }
        return values;
    }

    @Test
    void upsertReplacesAPresentKeysVectorAndAddsAnAbsentKey() {
        try (Index index = Fixtures.l2(DIMENSIONS, 0)) {
            index.add(0, Fixtures.ladder(100, DIMENSIONS)); // key i at (i, i, i, i)
            SearchOptions options = SearchOptions.builder().expansion(128).build();

            index.upsert(7, filled(DIMENSIONS, 300));
            assertEquals(100, index.size());
            assertArrayEquals(filled(DIMENSIONS, 300), index.get(7));
            SearchResult atNew = index.search(filled(DIMENSIONS, 300), 1, options);
            assertEquals(7, atNew.key(0));
            assertEquals(0, atNew.distance(0));
            SearchResult atOld = index.search(filled(DIMENSIONS, 7), 5, options);
            assertTrue(atOld.distance(0) > 0, atOld::toString);
            assertTrue(Arrays.stream(atOld.keys()).noneMatch(key -> key == 7), atOld::toString);

            index.upsert(1000, filled(DIMENSIONS, 500));
            assertEquals(101, index.size());
            assertArrayEquals(filled(DIMENSIONS, 500), index.get(1000));
            assertEquals(1000, index.search(filled(DIMENSIONS, 499), 1)[0]);

            // Upserting a vector a key already has changes nothing visible either.
            index.upsert(1000, filled(DIMENSIONS, 500));
            assertEquals(101, index.size());
            assertEquals(1000, index.search(filled(DIMENSIONS, 500), 1, options).key(0));
        }
    }

    @Test
    void everyFormReplacesAndAdds() {
        for (Form form : FORMS) {
            try (Index index = indexFor(form)) {
                form.upsert().run(index, 1, new float[] {1, 2, 3, 4});
                form.upsert().run(index, 2, new float[] {5, 6, 7, 8});
                form.upsert().run(index, 1, new float[] {9, 10, 11, 12});
                assertEquals(2, index.size(), form.name());
                assertArrayEquals(new float[] {9, 10, 11, 12}, stored(form, index, 1), form.name());
                assertArrayEquals(new float[] {5, 6, 7, 8}, stored(form, index, 2), form.name());
                // Unsigned keys past the signed range are keys like any other.
                form.upsert().run(index, -2L, new float[] {1, 1, 1, 1});
                assertEquals(3, index.size(), form.name());
            }
        }
    }

    @Test
    void everyFormRefusesBadInputNamingWhereAndChangesNothing() {
        float[] withNaN = {1, 2, Float.NaN, 4};
        for (Form form : FORMS) {
            try (Index index = indexFor(form)) {
                form.upsert().run(index, 1, new float[] {1, 2, 3, 4});
                List<Map.Entry<String, Executable>> refusals = new ArrayList<>();
                refusals.add(Map.entry(form.shortVector(), () -> form.upsert().run(index, 1, new float[] {5, 6, 7})));
                refusals.add(Map.entry(form.vacant(), () -> form.upsert().run(index, -1L, new float[] {5, 6, 7, 8})));
                if (form.nan() != null) {
                    refusals.add(Map.entry(form.nan(), () -> form.upsert().run(index, 1, withNaN)));
                }
                for (Map.Entry<String, Executable> refusal : refusals) {
                    assertFails(IllegalArgumentException.class, refusal.getKey(), refusal.getValue());
                    assertEquals(1, index.size(), form.name());
                    assertArrayEquals(new float[] {1, 2, 3, 4}, stored(form, index, 1), form.name());
                }
            }
        }
        try (Index index = Fixtures.l2(DIMENSIONS, 0)) {
            assertFails(IllegalArgumentException.class, "vector must not be null",
                    () -> index.upsert(1, (float[]) null));
            assertFails(IllegalArgumentException.class, "vector 0, component 0 is -Infinity",
                    () -> index.upsert(1, new double[] {Double.NEGATIVE_INFINITY, 0, 0, 0}));
            assertFails(IllegalArgumentException.class, "Buffer must be direct ByteBuffer",
                    () -> index.upsert(1, FloatBuffer.wrap(new float[DIMENSIONS])));
            assertEquals(0, index.size());
        }
    }

    @Test
    void upsertAllRefusesRepeatedKeysAndMismatchedLengthsUpFront() {
        try (Index index = Fixtures.l2(DIMENSIONS, 0)) {
            index.add(5, filled(DIMENSIONS, 1));
            float[][] four = {filled(DIMENSIONS, 2), filled(DIMENSIONS, 3), filled(DIMENSIONS, 4),
                filled(DIMENSIONS, 5)};
            Map<String, Executable> refusals = Map.of(
                    "key 6 is given twice, at positions 1 and 3 of the batch",
                    () -> index.upsertAll(new long[] {5, 6, 7, 6}, four, Batch.threads(2)),
                    "key 18446744073709551614 is given twice, at positions 0 and 2 of the batch",
                    () -> index.upsertAll(new long[] {-2L, 8, -2L, -2L}, four, Batch.threads(2)),
                    "3 keys for 4 vectors",
                    () -> index.upsertAll(new long[] {5, 6, 7}, four, Batch.threads(2)));
            refusals.forEach((message, call) -> {
                assertFails(IllegalArgumentException.class, message, call);
                assertEquals(1, index.size(), message);
                assertArrayEquals(filled(DIMENSIONS, 1), index.get(5), message);
            });
        }
    }

    @Test
    void upsertAllOverThreadsReplacesPresentKeysAndAddsAbsentOnes() {
        int dimensions = 16;
        Random random = new Random(3);
        float[][] before = new float[1000][];
        float[][] after = new float[1000][];
        long[] keys = new long[1000];
        for (int i = 0; i < 1000; i++) {
            before[i] = Fixtures.random(random, 1, dimensions);
            after[i] = Fixtures.random(random, 1, dimensions);
            keys[i] = 500 + i; // half present, half new
        }
        // On the vectors, and on 8-bit codes, whose rows the replacing vectors rewrite in their new places.
        for (int codeBits : new int[] {0, 8}) {
            AtomicInteger reported = new AtomicInteger();
            try (Index index = Index.builder().dimensions(dimensions).codes(codeBits).build()) {
                index.addAll(0, before, Batch.threads(2));
                index.upsertAll(keys, after, Batch.threads(3).withProgress(done -> reported.accumulateAndGet((int) done,
                        Math::max)));
                assertEquals(1000, reported.get());
                assertEquals(1500, index.size());
                int selfFound = 0;
                for (int key = 0; key < 1500; key++) {
                    float[] expected = key < 500 ? before[key] : after[key - 500];
                    assertArrayEquals(expected, index.get(key), "key " + key);
                    selfFound += index.search(expected, 1)[0] == key ? 1 : 0;
                }
                assertTrue(selfFound >= 1500 * 99 / 100, codeBits + "-bit codes, found itself: " + selfFound);
            }
        }
    }

    /**
     * One thread moves a key back and forth between two places near the query while two threads search it: every
     * answer holds the key exactly once, at the distance of one of its two vectors. The index is small enough that
     * the walk's expansion exceeds its places, so every search measures every entry.
     */
    @Test
    void searchesDuringUpsertsSeeTheKeyOnceWithOneOfItsVectors() throws Exception {
        int dimensions = 8;
        long key = 1000; // not among the other entries, keys 0 to 199
        float[] query = filled(dimensions, 10);
        float[] near = query.clone();
        near[0] += 0.25f;
        float[] nearer = query.clone();
        nearer[3] -= 0.125f;
        SearchOptions options = SearchOptions.builder().expansion(1024).build();
        ExecutorService pool = Executors.newFixedThreadPool(3);
        try (Index index = Fixtures.l2(dimensions, 0)) {
            Random random = new Random(11);
            for (int i = 0; i < 200; i++) {
                index.add(i, Fixtures.random(random, 1, dimensions)); // all far from the query, in [0, 1)^8
            }
            index.upsert(key, near);
            float farDistance = index.search(query, 1, options).distance(0);
            index.upsert(key, nearer);
            float nearDistance = index.search(query, 1, options).distance(0);
            assertNotEquals(farDistance, nearDistance);

            AtomicBoolean upserting = new AtomicBoolean(true);
            AtomicInteger searches = new AtomicInteger();
            Future<?> upserts = pool.submit(() -> {
                try {
                    for (int i = 0; i < 3000; i++) {
                        index.upsert(key, i % 2 == 0 ? near : nearer);
                    }
                } finally {
                    upserting.set(false);
                }
                return null;
            });
            List<Future<?>> searchers = new ArrayList<>();
            for (int t = 0; t < 2; t++) {
                searchers.add(pool.submit(() -> {
                    do {
                        SearchResult found = index.search(query, 5, options);
                        int seen = 0;
                        for (int i = 0; i < found.size(); i++) {
                            long other = found.key(i);
                            if (other == key) {
                                seen++;
                                float distance = found.distance(i);
                                assertTrue(distance == nearDistance || distance == farDistance,
                                        () -> "distance " + distance + " in " + found);
                            } else {
                                assertTrue(other >= 0 && other < 200, () -> "stray key in " + found);
                            }
                        }
                        assertEquals(1, seen, found::toString);
                        assertEquals(found.size(), Arrays.stream(found.keys()).distinct().count(), found::toString);
                        searches.incrementAndGet();
                    } while (upserting.get());
                    return null;
                }));
            }
            upserts.get(120, TimeUnit.SECONDS);
            for (Future<?> searcher : searchers) {
                searcher.get(120, TimeUnit.SECONDS);
            }
            assertTrue(searches.get() > 2, "searches: " + searches.get());
            assertEquals(201, index.size());
            assertArrayEquals(nearer, index.get(key));
        } finally {
            pool.shutdownNow();
            assertTrue(pool.awaitTermination(60, TimeUnit.SECONDS));
        }
    }

    @Test
    void aPredicateMayUpsertIntoTheIndexItFilters() {
        try (Index index = Fixtures.l2(DIMENSIONS, 200)) {
            index.add(0, Fixtures.ladder(100, DIMENSIONS));
            AtomicBoolean once = new AtomicBoolean();
            SearchOptions options = SearchOptions.builder().filter(candidate -> {
                if (once.compareAndSet(false, true)) {
                    index.upsert(3, filled(DIMENSIONS, 50.5f));
                    index.upsert(1000, filled(DIMENSIONS, 60.5f));
                }
                return true;
            }).build();
            SearchResult found = index.search(filled(DIMENSIONS, 3), 3, options);
            assertTrue(once.get());
            assertEquals(3, found.size(), found::toString);
            assertEquals(101, index.size());
            assertArrayEquals(filled(DIMENSIONS, 50.5f), index.get(3));
            assertEquals(1000, index.search(filled(DIMENSIONS, 60.5f), 1)[0]);
        }
    }

    /**
     * A full index whose free slots were freed while the search runs cannot give one to that search's predicate: the
     * search may still meet their old nodes. Asked from the predicate, the upsert fails instead of retrying forever.
     */
    @Test
    void aPredicateCannotTakeSlotsFreedWhileItsSearchRuns() {
        try (Index index = Fixtures.l2(DIMENSIONS, 200)) {
            int capacity = (int) index.capacity();
            index.add(0, Fixtures.ladder(capacity, DIMENSIONS));
            AtomicBoolean once = new AtomicBoolean();
            SearchOptions options = SearchOptions.builder().filter(candidate -> {
                if (once.compareAndSet(false, true)) {
                    for (long key = 0; key != 10; key++) {
                        index.remove(key);
                    }
                    index.upsert(5000, filled(DIMENSIONS, 0.5f));
                }
                return true;
            }).build();
            assertTimeoutPreemptively(Duration.ofSeconds(30), () -> assertThrows(KorvaneException.class,
                    () -> index.search(filled(DIMENSIONS, 3), 3, options)));
            index.upsert(5000, filled(DIMENSIONS, 0.5f));
            assertEquals(capacity - 9, index.size());
            assertEquals(capacity, index.capacity());
        }
    }

    @Test
    void aViewedIndexRefusesUpsertsAndHasNothingToRepair() {
        String file = folder.resolve("viewed.index").toString();
        try (Index index = Fixtures.l2(DIMENSIONS, 0)) {
            index.add(0, Fixtures.ladder(10, DIMENSIONS));
            index.remove(4);
            index.save(file);
        }
        try (Index viewed = Index.viewFile(file)) {
            KorvaneException single = assertNativeFailure("Can't add to an immutable index",
                    () -> viewed.upsert(1, filled(DIMENSIONS, 9)));
            assertTrue(single.getMessage().startsWith("cannot upsert key 1 (size 9, capacity "), single::getMessage);
            KorvaneException batch = assertNativeFailure("Can't add to an immutable index",
                    () -> viewed.upsertAll(new long[] {20, 21}, new float[][] {filled(DIMENSIONS, 9),
                        filled(DIMENSIONS, 8)}, Batch.threads(1)));
            assertTrue(batch.getMessage().startsWith("cannot upsert key 20 (vector 0 of the batch, "),
                    batch::getMessage);
            viewed.repair();
            assertEquals(9, viewed.size());
            assertArrayEquals(filled(DIMENSIONS, 1), viewed.get(1));
        }
    }

    @Test
    void aClosedIndexThrowsIllegalState() {
        Index index = Fixtures.l2(DIMENSIONS, 10);
        index.add(1, filled(DIMENSIONS, 1));
        index.close();
        List<Executable> calls = new ArrayList<>();
        for (Form form : FORMS) {
            calls.add(() -> form.upsert().run(index, 1, filled(DIMENSIONS, 2)));
        }
        calls.add(index::repair);
        for (Executable call : calls) {
            assertFails(IllegalStateException.class, "The index is closed", call);
        }
    }

    /**
     * Twenty rounds of removing a tenth of 2,000 entries, repairing and adding as many new ones: the repair keeps
     * every entry, the additions reuse the removed entries' places (the index never grows), and the entries stay
     * reachable.
     */
    @Test
    void repairKeepsTheEntriesAndAdditionsReuseTheRemovedPlaces() {
        int dimensions = 8;
        int count = 2000;
        Random random = new Random(5);
        Map<Long, float[]> live = new HashMap<>();
        try (Index index = Fixtures.l2(dimensions, count)) {
            for (long key = 0; key < count; key++) {
                float[] vector = Fixtures.random(random, 1, dimensions);
                index.add(key, vector);
                live.put(key, vector);
            }
            long capacity = index.capacity();
            long next = count;
            for (int round = 0; round < 20; round++) {
                List<Long> keys = new ArrayList<>(live.keySet());
                Collections.shuffle(keys, random);
                for (long key : keys.subList(0, count / 10)) {
                    assertTrue(index.remove(key));
                    live.remove(key);
                }
                index.repair();
                assertEquals(count - count / 10, index.size(), "round " + round);
                for (int i = 0; i < count / 10; i++) {
                    float[] vector = Fixtures.random(random, 1, dimensions);
                    index.add(next, vector);
                    live.put(next++, vector);
                }
                assertEquals(count, index.size(), "round " + round);
                assertEquals(capacity, index.capacity(), "round " + round);
            }
            SearchOptions options = SearchOptions.builder().expansion(64).build();
            int selfFound = 0;
            for (Map.Entry<Long, float[]> entry : live.entrySet()) {
                assertArrayEquals(entry.getValue(), index.get(entry.getKey()));
                selfFound += index.search(entry.getValue(), 1, options).key(0) == entry.getKey() ? 1 : 0;
            }
            assertTrue(selfFound >= count * 99 / 100, "found itself: " + selfFound);
        }
    }

    /**
     * An index whose every entry was removed, repaired or not, finds every entry added to it next by its own vector,
     * and so does one emptied by upserting every key.
     */
    @Test
    void anIndexEmptiedByRemovalsOrUpsertsFindsTheEntriesAddedNext() {
        int dimensions = 8;
        Random random = new Random(6);
        for (int added : new int[] {1, 3, 50}) {
            for (boolean repaired : new boolean[] {false, true}) {
                String where = added + " added, " + (repaired ? "repaired" : "not repaired");
                try (Index index = Fixtures.l2(dimensions, 200)) {
                    for (long key = 0; key < 20; key++) {
                        index.add(key, Fixtures.random(random, 1, dimensions));
                    }
                    for (long key = 0; key < 20; key++) {
                        assertTrue(index.remove(key), where);
                    }
                    if (repaired) {
                        index.repair();
                    }
                    Map<Long, float[]> vectors = new HashMap<>();
                    for (long key = 100; key < 100 + added; key++) {
                        vectors.put(key, Fixtures.random(random, 1, dimensions));
                        index.add(key, vectors.get(key));
                    }
                    assertEquals(added, index.size(), where);
                    for (Map.Entry<Long, float[]> entry : vectors.entrySet()) {
                        assertArrayEquals(new long[] {entry.getKey()}, index.search(entry.getValue(), 1), where);
                    }
                }
            }
        }
        try (Index index = Fixtures.l2(dimensions, 200)) {
            Map<Long, float[]> vectors = new HashMap<>();
            for (int round = 0; round < 2; round++) {
                for (long key = 0; key < 30; key++) {
                    vectors.put(key, Fixtures.random(random, 1, dimensions));
                    index.upsert(key, vectors.get(key));
                }
            }
            for (Map.Entry<Long, float[]> entry : vectors.entrySet()) {
                assertArrayEquals(new long[] {entry.getKey()}, index.search(entry.getValue(), 1),
                        "upserted " + entry.getKey());
            }
        }
    }
}
