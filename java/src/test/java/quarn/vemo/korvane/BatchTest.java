package quarn.vemo.korvane;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static quarn.vemo.korvane.Fixtures.assertFails;
import static quarn.vemo.korvane.Fixtures.assertNativeFailure;

import java.util.ArrayList;
import java.util.List;
import java.util.Random;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.Executor;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.LongPredicate;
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

    /**
     * Two workers throw at the same moment (the calling thread among them where it works too) while the others are
     * inside a slow first call: the caller gets the first exception, with the second attached only when it is another
     * object, and only once every worker has stopped touching its arrays; no worker thread dies of an exception.
     */
    @Test
    void concurrentFailuresReachTheCallerOnceEveryWorkerHasStopped() throws Exception {
        float[][] queries = vectors(8 * 16, 8);
        ConcurrentLinkedQueue<Throwable> uncaught = new ConcurrentLinkedQueue<>();
        ExecutorService pool = Executors.newFixedThreadPool(8, task -> {
            Thread thread = new Thread(task);
            thread.setUncaughtExceptionHandler((dead, thrown) -> uncaught.add(thrown));
            return thread;
        });
        Thread.UncaughtExceptionHandler previous = Thread.getDefaultUncaughtExceptionHandler();
        Thread.setDefaultUncaughtExceptionHandler((dead, thrown) -> uncaught.add(thrown));
        List<String> faults = new ArrayList<>();
        int tries = 0;
        try (Index index = Fixtures.l2(8, 0)) {
            index.addAll(0, vectors(500, 8), Batch.threads(2));
            Batch onPool = Batch.executor(pool, 8);
            for (Batch batch : List.of(Batch.threads(8), onPool)) {
                for (boolean shared : new boolean[] {true, false}) {
                    for (int attempt = 0; attempt < 20; attempt++, tries++) {
                        String fault = failTogether(index, queries, batch, batch != onPool, shared, uncaught);
                        if (fault != null) {
                            faults.add((batch == onPool ? "pool, " : "threads, ") + (shared ? "shared: " : "distinct: ")
                                    + fault);
                        }
                    }
                }
            }
            pool.shutdown();
            assertTrue(pool.awaitTermination(10, TimeUnit.SECONDS));
        } finally {
            pool.shutdownNow();
            Thread.setDefaultUncaughtExceptionHandler(previous);
        }
        assertEquals(List.of(), faults, faults.size() + " of " + tries + " tries went wrong");
    }

    /** An executor that refuses a task by throwing (not a rejection): the batch fails once the task it took ended. */
    @Test
    void anExecutorThatThrowsFailsTheBatchAfterTheTasksItTook() {
        float[][] vectors = vectors(200, 4);
        List<Thread> started = new ArrayList<>();
        Executor brokenAfterOne = task -> {
            if (!started.isEmpty()) {
                throw new IllegalStateException("no more tasks");
            }
            Thread thread = new Thread(task);
            started.add(thread);
            thread.start();
        };
        AtomicInteger running = new AtomicInteger();
        AtomicBoolean returned = new AtomicBoolean();
        AtomicInteger late = new AtomicInteger();
        SearchOptions slow = SearchOptions.builder().filter(key -> {
            running.incrementAndGet();
            sleepQuietly(1);
            if (returned.get()) {
                late.incrementAndGet();
            }
            running.decrementAndGet();
            return true;
        }).build();
        try (Index index = Fixtures.l2(4, 0)) {
            index.addAll(0, vectors, Batch.threads(1));
            assertFails(IllegalStateException.class, "no more tasks",
                    () -> index.searchAll(vectors, 1, slow, Batch.executor(brokenAfterOne, 2)));
            returned.set(true);
            assertEquals(0, running.get(), "a task of the batch still runs");
            sleepQuietly(50);
            assertEquals(0, late.get(), "a task of the batch went on after the call returned");
        }
    }

    /**
     * One batch of searches whose predicate fails in two workers at once (the calling thread first where it is one
     * of the workers); what went wrong, or null.
     */
    private static String failTogether(Index index, float[][] queries, Batch batch, boolean callerWorks,
            boolean shared, ConcurrentLinkedQueue<Throwable> uncaught) {
        int uncaughtBefore = uncaught.size();
        Thread caller = Thread.currentThread();
        RuntimeException one = new IllegalStateException("one");
        RuntimeException two = shared ? one : new IllegalStateException("two");
        AtomicInteger others = new AtomicInteger(callerWorks ? 1 : 0);
        CountDownLatch bothThrowing = new CountDownLatch(2);
        AtomicBoolean returned = new AtomicBoolean();
        AtomicInteger running = new AtomicInteger();
        AtomicInteger late = new AtomicInteger();
        ThreadLocal<Boolean> seen = ThreadLocal.withInitial(() -> false);
        LongPredicate predicate = key -> {
            running.incrementAndGet();
            try {
                if (returned.get()) {
                    late.incrementAndGet();
                }
                if (seen.get()) {
                    return true;
                }
                seen.set(true);
                int slot = Thread.currentThread() == caller ? 0 : others.getAndIncrement();
                if (slot < 2) {
                    bothThrowing.countDown();
                    awaitQuietly(bothThrowing);
                    throw slot == 0 ? one : two;
                }
                sleepQuietly(50);
                return true;
            } finally {
                running.decrementAndGet();
            }
        };
        SearchOptions options = SearchOptions.builder().filter(predicate).build();
        Throwable thrown = null;
        try {
            index.searchAll(queries, 3, options, batch);
        } catch (Throwable failure) {
            thrown = failure;
        }
        returned.set(true);
        int stillRunning = running.get();
        sleepQuietly(60);
        if (uncaught.size() != uncaughtBefore) {
            return (uncaught.size() - uncaughtBefore) + " exceptions escaped worker threads, the caller got " + thrown;
        }
        if (thrown != one && thrown != two) {
            return "the caller got " + thrown;
        }
        if (stillRunning != 0 || late.get() != 0) {
            return stillRunning + " predicate calls running and " + late.get() + " started after the call returned";
        }
        Throwable[] suppressed = thrown.getSuppressed();
        Throwable other = thrown == one ? two : one;
        if (shared ? suppressed.length != 0 : suppressed.length != 1 || suppressed[0] != other) {
            return "suppressed " + java.util.Arrays.toString(suppressed);
        }
        return null;
    }

    private static void awaitQuietly(CountDownLatch latch) {
        try {
            latch.await(5, TimeUnit.SECONDS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    private static void sleepQuietly(long millis) {
        try {
            Thread.sleep(millis);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
