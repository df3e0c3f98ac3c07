package quarn.vemo.korvane.store;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.stream.Stream;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;

import quarn.vemo.korvane.Metric;

/**
 * Changes are acknowledged before the index holds them: searches must still see each acknowledged change, and never
 * an upserted or removed entry's old embedding, while the indexer is behind (the changes checked queue behind a bulk
 * addition, and the queue is just larger than the bulk, so that the calls also wait for room).
 */
class BackgroundIndexingTest {
    private static final int DIMENSIONS = 32;
    private static final int BULK = 8000;

    @TempDir
    Path folder;

    private static float[] unit(Random random) {
        float[] vector = DocumentStoreTest.randomVector(random, DIMENSIONS);
        double norm = Math.sqrt(Distances.dot(vector, vector));
        for (int i = 0; i < vector.length; i++) {
            vector[i] /= (float) norm;
        }
        return vector;
    }

    @ParameterizedTest
    @EnumSource(value = Metric.class, names = {"COS", "IP", "L2SQ"})
    void searchesSeeEveryAcknowledgedChangeWithItsCurrentEmbedding(Metric metric) {
        Random random = new Random(5);
        Map<String, float[]> current = new HashMap<>();
        Map<String, Integer> groups = new HashMap<>();
        try (DocumentStore store = DocumentStore.builder().directory(folder).metric(metric).indexQueue(BULK + 100)
                .threads(2).open()) {
            List<Entry> bulk = new ArrayList<>();
            for (int i = 0; i < BULK; i++) {
                bulk.add(new Entry("bulk" + i, unit(random), null, Map.of("g", i % 4)));
            }
            store.addAll(bulk);
            bulk.forEach(entry -> {
                current.put(entry.id(), entry.embedding());
                groups.put(entry.id(), (Integer) entry.metadata().get("g"));
            });
            for (int step = 0; step < 400; step++) {
                // Ids of the bulk and new ones, so that upserts replace entries the index already holds and
                // entries still waiting for it.
                String id = random.nextBoolean() ? "bulk" + random.nextInt(BULK) : "new" + random.nextInt(100);
                if (random.nextInt(4) == 0) {
                    float[] old = current.remove(id);
                    groups.remove(id);
                    assertEquals(old != null, store.remove(id));
                    if (old != null) {
                        assertFalse(store.search(old, 5).stream().anyMatch(m -> m.entry().id().equals(id)),
                                "step " + step + ": removed " + id + " found");
                    }
                } else {
                    float[] vector = unit(random);
                    int group = random.nextInt(4);
                    store.upsert(new Entry(id, vector, null, Map.of("g", group)));
                    current.put(id, vector);
                    groups.put(id, group);
                    assertEquals(id, store.search(vector, 1).get(0).entry().id(), "step " + step);
                }
                float[] query = unit(random);
                int group = random.nextInt(4);
                for (Filter filter : new Filter[] {null, Filter.eq("g", group)}) {
                    for (Match match : store.search(query, 10, filter)) {
                        String found = match.entry().id();
                        assertTrue(current.containsKey(found), "step " + step + ": " + found + " is absent");
                        assertTrue(filter == null || groups.get(found) == group, "step " + step);
                        double expected = Searches.similarity(metric, measured(metric, query, current.get(found)));
                        assertEquals(expected, match.similarity(), 1e-4,
                                "step " + step + ": " + found + " measured on an old embedding");
                    }
                }
            }
            store.awaitIndexed();
            assertEquals(current.size(), store.size());
        }
    }

    /**
     * An open replays the changes after the checkpoint in the background: searches right after it find the entries
     * added since, the upserted ones by their new embedding only (the checkpoint holds the old), the removed none.
     * The replay (2,000 changes) exceeds the indexer's queue (64): it comes on top of it, and changes after the open
     * still go through the queue.
     */
    @Test
    void anOpenServesTheChangesAfterTheCheckpointAtOnce() throws Exception {
        Random random = new Random(9);
        Path live = folder.resolve("live");
        Path killed = folder.resolve("killed");
        Map<String, float[]> current = new HashMap<>();
        List<String> changed = new ArrayList<>();
        List<String> removed = new ArrayList<>();
        Map<String, float[]> gone = new HashMap<>();
        try (DocumentStore store = DocumentStore.builder().directory(live).checkpointChanges(Long.MAX_VALUE)
                .checkpointInterval(Duration.ofHours(1)).open()) {
            List<Entry> first = new ArrayList<>();
            for (int i = 0; i < 3000; i++) {
                first.add(new Entry("e" + i, unit(random)));
            }
            store.addAll(first);
            first.forEach(entry -> current.put(entry.id(), entry.embedding()));
            store.awaitIndexed();
            store.checkpoint();
            List<Entry> after = new ArrayList<>();
            for (int i = 0; i < 3000; i += 3) {
                after.add(new Entry("e" + i, unit(random)));
                after.add(new Entry("n" + i, unit(random)));
            }
            store.upsertAll(after);
            after.forEach(entry -> current.put(entry.id(), entry.embedding()));
            after.forEach(entry -> changed.add(entry.id()));
            removed.addAll(List.of("e1", "e3", "e7", "n3"));
            assertEquals(4, store.removeAll(removed));
            removed.forEach(id -> gone.put(id, current.remove(id)));
            // The files as a kill would leave them: every change committed, the checkpoint behind.
            Files.createDirectories(killed);
            try (Stream<Path> files = Files.list(live)) {
                for (Path file : files.toList()) {
                    Files.copy(file, killed.resolve(file.getFileName()));
                }
            }
        }
        try (DocumentStore store = DocumentStore.builder().directory(killed).indexQueue(64).open()) {
            assertEquals(current.size(), store.size());
            // The changes after the checkpoint first, while the index may still be taking them.
            // A removed entry the index still held would take a place among the five and be left out.
            for (Map.Entry<String, float[]> entry : gone.entrySet()) {
                List<Match> found = store.search(entry.getValue(), 5);
                assertEquals(5, found.size(), entry.getKey() + " still in the index");
                assertFalse(found.stream().anyMatch(match -> match.entry().id().equals(entry.getKey())),
                        entry.getKey() + " found");
            }
            changed.removeAll(removed);
            for (String id : changed) {
                Match top = store.search(current.get(id), 1).get(0);
                assertEquals(id, top.entry().id());
                assertEquals(1.0, top.similarity(), 1e-5);
            }
            for (int q = 0; q < 5; q++) {
                float[] query = unit(random);
                for (Match match : store.search(query, 20)) {
                    float[] embedding = current.get(match.entry().id());
                    assertTrue(embedding != null, match.entry().id() + " was removed");
                    assertEquals(Searches.similarity(Metric.COS, measured(Metric.COS, query, embedding)),
                            match.similarity(), 1e-4, match.entry().id() + " on an old embedding");
                }
            }
            for (int i = 0; i < 200; i += 50) {
                List<Entry> later = new ArrayList<>();
                for (int j = i; j < i + 50; j++) {
                    later.add(new Entry("later" + j, unit(random)));
                }
                store.addAll(later);
                later.forEach(entry -> current.put(entry.id(), entry.embedding()));
            }
            store.awaitIndexed();
            assertEquals(current.size(), store.size());
            for (String id : List.of("later0", "later199", "n2997", "e2")) {
                assertEquals(id, store.search(current.get(id), 1).get(0).entry().id());
            }
        }
    }

    /** The distance of a unit query to an embedding, as the store measures it. */
    private static double measured(Metric metric, float[] query, float[] embedding) {
        return Distances.distance(metric, query, 1, embedding, Math.sqrt(Distances.dot(embedding, embedding)));
    }
}
