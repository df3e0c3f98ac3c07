package quarn.vemo.korvane.store;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.UUID;
import java.util.stream.Stream;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

class DocumentStoreTest {
    @TempDir
    Path folder;

    static float[] randomVector(Random random, int dimensions) {
        float[] vector = new float[dimensions];
        for (int i = 0; i < dimensions; i++) {
            vector[i] = (float) random.nextGaussian();
        }
        return vector;
    }

    private DocumentStore open() {
        return DocumentStore.builder().directory(folder).open();
    }

    private static List<String> ids(List<Match> matches) {
        return matches.stream().map(match -> match.entry().id()).toList();
    }

    @Test
    void storesEntriesAsGivenAndFindsThemByTheirOwnEmbedding() {
        Random random = new Random(1);
        try (DocumentStore store = open()) {
            Map<String, Object> metadata = Map.of("name", "a", "int", 7, "long", 1L << 40, "float", 1.5f,
                    "double", -2.25, "uuid", UUID.fromString("00000000-0000-0000-0000-00000000002a"));
            Entry first = new Entry("first", randomVector(random, 8), "the text", metadata);
            store.add(first);
            for (int i = 0; i < 50; i++) {
                store.add(new Entry("e" + i, randomVector(random, 8)));
            }
            assertEquals(51, store.size());
            assertEquals(8, store.dimensions());
            assertEquals(first, store.get("first").orElseThrow());
            assertTrue(store.get("missing").isEmpty());
            List<Match> found = store.search(first.embedding(), 3);
            assertEquals(first, found.get(0).entry());
            assertEquals(1.0, found.get(0).similarity(), 1e-5);
            assertEquals(3, found.size());
            assertTrue(found.get(1).similarity() <= found.get(0).similarity());
        }
    }

    @Test
    void upsertReplacesAndRemovalsTakeEntriesOut() {
        Random random = new Random(2);
        try (DocumentStore store = open()) {
            float[] old = randomVector(random, 4);
            float[] replacement = randomVector(random, 4);
            store.add(new Entry("x", old, "old", Map.of("v", 1)));
            store.upsert(new Entry("x", replacement, "new", Map.of("v", 2)));
            store.upsert(new Entry("y", old));
            assertEquals(2, store.size());
            Entry stored = store.get("x").orElseThrow();
            assertEquals("new", stored.text());
            assertEquals(Map.of("v", 2), stored.metadata());
            assertEquals("x", store.search(replacement, 1).get(0).entry().id());
            assertEquals(List.of(), ids(store.search(replacement, 5, Filter.eq("v", 1))));

            assertTrue(store.remove("x"));
            assertFalse(store.remove("x"));
            assertEquals(List.of("y"), ids(store.search(replacement, 5)));
            store.add(new Entry("x", replacement));
            assertEquals(2, store.removeAll(List.of("x", "y", "z")));
            assertEquals(0, store.size());
            assertEquals(List.of(), store.search(replacement, 5));
        }
    }

    @Test
    void removesByFilterAndEverything() {
        Random random = new Random(3);
        try (DocumentStore store = open()) {
            List<Entry> entries = new ArrayList<>();
            for (int i = 0; i < 30; i++) {
                entries.add(new Entry("e" + i, randomVector(random, 4), null, Map.of("group", i % 3)));
            }
            store.addAll(entries);
            assertEquals(10, store.removeAll(Filter.eq("group", 1)));
            assertEquals(20, store.size());
            assertTrue(store.search(entries.get(1).embedding(), 30).stream()
                    .noneMatch(match -> match.entry().metadata().get("group").equals(1)));
            assertEquals(20, store.removeAll());
            assertEquals(0, store.size());
            // An emptied store finds every entry added next.
            store.addAll(entries.subList(0, 5));
            assertEquals(5, store.search(entries.get(0).embedding(), 10).size());
            store.removeAll(List.of("e0", "e1", "e2", "e3", "e4"));
            store.add(entries.get(7));
            assertEquals(List.of("e7"), ids(store.search(entries.get(0).embedding(), 3)));
        }
    }

    @Test
    void refusesWrongChangesWholly() {
        Random random = new Random(4);
        try (DocumentStore store = open()) {
            store.add(new Entry("a", randomVector(random, 4)));
            Entry again = new Entry("a", randomVector(random, 4));
            Entry fresh = new Entry("b", randomVector(random, 4));
            IllegalArgumentException present = assertThrows(IllegalArgumentException.class,
                    () -> store.addAll(List.of(fresh, again)));
            assertTrue(present.getMessage().contains("'a' is already present"), present.getMessage());
            assertThrows(IllegalArgumentException.class, () -> store.addAll(List.of(fresh, fresh)));
            assertTrue(store.get("b").isEmpty(), "a refused batch adds nothing");
            IllegalArgumentException wide = assertThrows(IllegalArgumentException.class,
                    () -> store.upsert(new Entry("c", randomVector(random, 5))));
            assertTrue(wide.getMessage().contains("5 dimensions"), wide.getMessage());
            assertThrows(IllegalArgumentException.class, () -> store.search(new float[3], 1));
            assertThrows(IllegalArgumentException.class, () -> store.search(new float[4], 0));
            assertThrows(IllegalArgumentException.class,
                    () -> new Entry("d", new float[] {1, Float.NaN}));
            assertThrows(IllegalArgumentException.class,
                    () -> new Entry("d", new float[] {1}, null, Map.of("list", List.of(1))));
            assertEquals(1, store.size());
        }
    }

    @Test
    void closedStoreRefusesCallsAndClosesOnce() {
        DocumentStore store = open();
        store.add(new Entry("a", new float[] {1, 0}));
        store.close();
        store.close();
        List<Runnable> calls = List.of(() -> store.add(new Entry("b", new float[] {0, 1})),
                () -> store.search(new float[] {1, 0}, 1), () -> store.get("a"), store::size, store::checkpoint,
                () -> store.remove("a"), store::removeAll);
        for (Runnable call : calls) {
            assertThrows(IllegalStateException.class, call::run);
        }
    }

    @Test
    void reopensFromTheCheckpointWithoutReplayAndFromTheDatabaseWithout() throws IOException {
        Random random = new Random(5);
        List<Entry> entries = new ArrayList<>();
        for (int i = 0; i < 200; i++) {
            entries.add(new Entry("e" + i, randomVector(random, 16), "text " + i, Map.of("i", i)));
        }
        try (DocumentStore store = open()) {
            store.addAll(entries.subList(0, 150));
            store.checkpoint();
            store.addAll(entries.subList(150, 200));
            store.remove("e3");
        }
        try (Stream<Path> files = Files.list(folder)) {
            assertEquals(1, files.filter(file -> file.getFileName().toString().startsWith("index-")).count(),
                    "the last checkpoint alone stays");
        }
        for (boolean dropCheckpoint : new boolean[] {false, true}) {
            if (dropCheckpoint) {
                try (Stream<Path> files = Files.list(folder)) {
                    for (Path file : files.filter(f -> f.getFileName().toString().startsWith("index-")).toList()) {
                        Files.delete(file);
                    }
                }
            }
            try (DocumentStore store = open()) {
                assertEquals(199, store.size());
                for (Entry entry : List.of(entries.get(0), entries.get(160), entries.get(199))) {
                    assertEquals(entry, store.search(entry.embedding(), 1).get(0).entry());
                }
                assertTrue(store.get("e3").isEmpty());
                assertEquals(List.of("e4"), ids(store.search(entries.get(3).embedding(), 1, Filter.eq("i", 4))));
            }
        }
        assertThrows(IllegalArgumentException.class,
                () -> DocumentStore.builder().directory(folder).dimensions(8).open());
    }

    @Test
    void changesAndFilteredSearchesRightAfterAnOpenSeeEveryStoredEntry() {
        // Enough entries that opening is still reading their metadata in the background when the calls come.
        Random random = new Random(6);
        int count = 100_000;
        List<Entry> entries = new ArrayList<>(count);
        for (int i = 0; i < count; i++) {
            entries.add(new Entry("e" + i, randomVector(random, 4), null, Map.of("group", i % 1000)));
        }
        try (DocumentStore store = open()) {
            store.addAll(entries);
        }
        Entry last = entries.get(count - 1);
        try (DocumentStore store = open()) {
            // An added id already stored is refused, not a second row; an unfiltered search needs no metadata.
            // (The ids of the last rows: those the read reaches last.)
            assertThrows(IllegalArgumentException.class,
                    () -> store.add(new Entry("e" + (count - 2), randomVector(random, 4))));
            assertEquals(last.id(), store.search(last.embedding(), 1).get(0).entry().id());
            Entry moved = entries.get(count - 3);
            store.upsert(new Entry(moved.id(), moved.embedding(), null, Map.of("group", -1)));
            assertEquals(count, store.size());
            assertEquals(List.of(moved.id()), ids(store.search(moved.embedding(), 3, Filter.eq("group", -1))));
            assertEquals(last.id(), store.search(last.embedding(), 1, Filter.eq("group", 999)).get(0).entry().id());
        }
        try (DocumentStore store = open()) {
            // Closed while the metadata is still read: the close ends the read.
            assertEquals(last.id(), store.search(last.embedding(), 1).get(0).entry().id());
        }
        try (DocumentStore store = open()) {
            assertEquals(count, store.size());
        }
    }

    @Test
    void backgroundCheckpointsKeepUpWithChanges() throws Exception {
        Random random = new Random(6);
        try (DocumentStore store = DocumentStore.builder().directory(folder)
                .checkpointInterval(Duration.ofMillis(20)).open()) {
            for (int i = 0; i < 20; i++) {
                store.add(new Entry("e" + i, randomVector(random, 4)));
                Thread.sleep(5);
            }
            store.add(new Entry("last", randomVector(random, 4)));
            for (int wait = 0; wait < 500 && !checkpointed(folder, 21); wait++) {
                Thread.sleep(10);
            }
            assertTrue(checkpointed(folder, 21), "a checkpoint covers the last change");
        }
    }

    @Test
    void aCountOfChangesStartsACheckpointBeforeItsPeriod() throws Exception {
        Random random = new Random(7);
        try (DocumentStore store = DocumentStore.builder().directory(folder).checkpointInterval(Duration.ofHours(1))
                .checkpointChanges(30).open()) {
            for (int i = 0; i < 29; i++) {
                store.add(new Entry("e" + i, randomVector(random, 4)));
            }
            List<Entry> batch = new ArrayList<>();
            for (int i = 29; i < 40; i++) {
                batch.add(new Entry("e" + i, randomVector(random, 4)));
            }
            store.addAll(batch);
            for (int wait = 0; wait < 3000 && !checkpointed(folder, 40); wait++) {
                Thread.sleep(10);
            }
            assertTrue(checkpointed(folder, 40), "the batch past 30 changes started a checkpoint, which covers all 40");
        }
        assertThrows(IllegalArgumentException.class, () -> DocumentStore.builder().checkpointChanges(0));
    }

    /**
     * The share of the indexer's time holds back the checkpoints of the count (and of the period) for some
     * multiple of the last save's time: at a share of one millionth, a save of a tenth of a millisecond keeps
     * them off for 100 s. Checkpoints on demand still run.
     */
    @Test
    void theShareOfTheIndexersTimeDefersCheckpointsByCount() throws Exception {
        Random random = new Random(8);
        try (DocumentStore store = DocumentStore.builder().directory(folder).checkpointInterval(Duration.ofMillis(20))
                .checkpointChanges(30).checkpointShare(1e-6).open()) {
            for (int i = 0; i < 10; i++) {
                store.add(new Entry("e" + i, randomVector(random, 4)));
            }
            store.awaitIndexed();
            store.checkpoint();
            assertTrue(checkpointed(folder, 10));
            List<Entry> batch = new ArrayList<>();
            for (int i = 10; i < 50; i++) {
                batch.add(new Entry("e" + i, randomVector(random, 4)));
            }
            store.addAll(batch);
            store.awaitIndexed();
            Thread.sleep(300);
            assertFalse(checkpointed(folder, 50), "a checkpoint ran within the share's wait");
            store.checkpoint();
            assertTrue(checkpointed(folder, 50), "a checkpoint on demand waits for nothing");
        }
        for (double share : new double[] {0, -0.5, 1.5, Double.NaN}) {
            assertThrows(IllegalArgumentException.class, () -> DocumentStore.builder().checkpointShare(share),
                    "share " + share);
        }
    }

    /** Whether the checkpoint file covering the changes up to a number is written. */
    private static boolean checkpointed(Path folder, long seq) throws IOException {
        try (Stream<Path> files = Files.list(folder)) {
            return files.map(file -> file.getFileName().toString())
                    .anyMatch(name -> name.equals("index-" + seq + ".korvane"));
        }
    }
}
