package quarn.vemo.korvane;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static quarn.vemo.korvane.Fixtures.assertFails;
import static quarn.vemo.korvane.Fixtures.assertNativeFailure;

import java.util.List;
import java.util.Random;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import org.junit.jupiter.api.Test;

/** Adding and searching many vectors in one call, spread over threads. */
class BatchTest {
    private static float[][] vectors(int count, int dimensions) {
        Random random = new Random(5);
        float[][] vectors = new float[count][];
        for (int i = 0; i < count; i++) {
            vectors[i] = Fixtures.random(random, 1, dimensions);
        }
        return vectors;
    }

    @Test
    void batchesOnThreadsAndOnAnExecutorAnswerAsSingleCalls() {
        float[][] vectors = vectors(3000, 16);
        ExecutorService pool = Executors.newFixedThreadPool(3);
        try (Index index = Fixtures.l2(16, 0)) {
            ConcurrentLinkedQueue<Long> progress = new ConcurrentLinkedQueue<>();
            index.addAll(100, vectors, Batch.threads(4).withProgress(progress::add));
            assertEquals(3000, index.size());
            assertTrue(progress.stream().allMatch(done -> done > 0 && done <= 3000));
            assertEquals(List.of(3000L), List.copyOf(progress).subList(progress.size() - 1, progress.size()));

            for (Batch batch : List.of(Batch.threads(1), Batch.threads(3), Batch.executor(pool, 3),
                    Batch.executor(Runnable::run, 2))) {
                SearchResult[] found = index.searchAll(vectors, 5, SearchOptions.defaults(), batch);
                for (int i = 0; i < vectors.length; i += 97) {
                    assertEquals(index.search(vectors[i], 5, SearchOptions.defaults()), found[i]);
                    assertEquals(100 + i, found[i].key(0));
                }
            }
        } finally {
            pool.shutdownNow();
        }
    }

    @Test
    void explicitKeysAndTheFirstFailureStopTheBatch() {
        float[][] vectors = vectors(500, 4);
        long[] keys = new long[500];
        for (int i = 0; i < keys.length; i++) {
            keys[i] = 1_000_000L * i;
        }
        try (Index index = Fixtures.l2(4, 10)) {
            index.addAll(keys, vectors, Batch.threads(2));
            assertArrayEquals(new long[] {keys[321]}, index.search(vectors[321], 1));
            assertNativeFailure("Duplicate keys not allowed in high-level wrappers",
                    () -> index.addAll(keys, vectors, Batch.threads(2)));
            assertEquals(500, index.size());
            assertFails(IllegalArgumentException.class, "2 keys for 500 vectors",
                    () -> index.addAll(new long[2], vectors, Batch.threads(1)));
            assertThrows(IllegalArgumentException.class, () -> index.addAll(0, new float[][] {null}, Batch.threads(1)));
        }
        assertFails(IllegalArgumentException.class, "threads must be at least 1, not 0", () -> Batch.threads(0));
    }

    /** From a default index, with no capacity given, to 200,000 entries by plain single additions. */
    @Test
    void plainAdditionsGrowADefaultIndexTo200000() {
        try (Index index = Index.builder().dimensions(2).build()) {
            long capacity = index.capacity();
            int growths = 0;
            for (int i = 0; i < 200_000; i++) {
                index.add(i, new float[] {i % 1000, i / 1000});
                if (index.capacity() != capacity) {
                    growths++;
                    capacity = index.capacity();
                }
            }
            assertEquals(200_000, index.size());
            assertTrue(growths <= 14, () -> "doubling takes few growths, not " + index.capacity());
            assertEquals(123_456, index.search(new float[] {456, 123}, 1)[0]);
        }
    }

    /** Threads adding at once into an index that starts with no room: every vector lands, none twice. */
    @Test
    void concurrentAdditionsGrowTheIndexTogether() throws Exception {
        float[][] vectors = vectors(4000, 8);
        try (Index index = Fixtures.l2(8, 0)) {
            Thread[] threads = new Thread[4];
            for (int t = 0; t < threads.length; t++) {
                int first = t * 1000;
                threads[t] = new Thread(() -> {
                    for (int i = first; i < first + 1000; i++) {
                        index.add(i, vectors[i]);
                    }
                });
                threads[t].start();
            }
            for (Thread thread : threads) {
                thread.join();
            }
            assertEquals(4000, index.size());
            for (int i = 0; i < 4000; i += 111) {
                assertArrayEquals(vectors[i], index.get(i));
            }
        }
    }
}
