package quarn.vemo.korvane;

import java.util.concurrent.CountDownLatch;
import java.util.concurrent.Executor;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.IntConsumer;
import java.util.function.LongConsumer;

/**
 * How a batch call ({@link Index#addAll(long, float[][], Batch)}, {@link Index#searchAll(float[][], long,
 * SearchOptions, Batch)}) spreads its items over threads: Java threads it starts for the call, or tasks on an
 * {@link Executor} the caller owns. The native library itself never starts a thread. Immutable and thread-safe.
 */
public final class Batch {
    /** Items a worker takes at once: few enough to balance the load, enough to keep the shared counter cold. */
    private static final int CHUNK = 16;

    private final int parallelism;
    private final Executor executor;
    private final LongConsumer progress;

    private Batch(int parallelism, Executor executor, LongConsumer progress) {
        this.parallelism = parallelism;
        this.executor = executor;
        this.progress = progress;
    }

    /**
     * Runs the items on the calling thread and {@code threads - 1} threads started for the call.
     *
     * @param threads the number of threads working at once, at least 1
     * @return the batch description
     * @throws IllegalArgumentException if threads is below 1
     */
    public static Batch threads(int threads) {
        if (threads < 1) {
            throw new IllegalArgumentException("threads must be at least 1, not " + threads);
        }
        return new Batch(threads, null, null);
    }

    /**
     * Runs the items as {@code parallelism} tasks on the caller's executor; the call waits for them. An executor that
     * runs tasks on the calling thread works too, one task after another.
     *
     * @param executor where the tasks run
     * @param parallelism the number of tasks, at least 1
     * @return the batch description
     * @throws IllegalArgumentException if executor is null or parallelism is below 1
     */
    public static Batch executor(Executor executor, int parallelism) {
        if (executor == null) {
            throw new IllegalArgumentException("executor must not be null");
        }
        if (parallelism < 1) {
            throw new IllegalArgumentException("parallelism must be at least 1, not " + parallelism);
        }
        return new Batch(parallelism, executor, null);
    }

    /**
     * The same batch, reporting progress: the callback gets the number of items done so far, after every few items,
     * from whichever worker finished them (so it must be thread-safe), and once with the total at the end.
     *
     * @param progress the callback, or null for none
     * @return a new batch description
     */
    public Batch withProgress(LongConsumer progress) {
        return new Batch(parallelism, executor, progress);
    }

    /**
     * The number of workers.
     *
     * @return the parallelism
     */
    public int parallelism() {
        return parallelism;
    }

    /**
     * Runs {@code item} for 0 .. items - 1 on the workers and waits for all. After the first failure the workers
     * take no further items; the failure is rethrown, with later ones suppressed in it.
     */
    void run(int items, IntConsumer item) {
        AtomicInteger next = new AtomicInteger();
        AtomicInteger done = new AtomicInteger();
        AtomicReference<Throwable> failure = new AtomicReference<>();
        Runnable worker = () -> {
            try {
                for (int start = next.getAndAdd(CHUNK); start < items && failure.get() == null;
                        start = next.getAndAdd(CHUNK)) {
                    int end = Math.min(items, start + CHUNK);
                    for (int i = start; i < end; i++) {
                        item.accept(i);
                    }
                    int finished = done.addAndGet(end - start);
                    if (progress != null && finished < items) {
                        progress.accept(finished);
                    }
                }
            } catch (Throwable thrown) {
                if (!failure.compareAndSet(null, thrown)) {
                    failure.get().addSuppressed(thrown);
                }
            }
        };
        int workers = Math.max(1, Math.min(parallelism, (items + CHUNK - 1) / CHUNK));
        CountDownLatch finished = new CountDownLatch(workers);
        Runnable counted = () -> {
            try {
                worker.run();
            } finally {
                finished.countDown();
            }
        };
        if (executor == null) {
            for (int t = 1; t < workers; t++) {
                Thread thread = new Thread(counted, "korvane-batch-" + t);
                thread.setDaemon(true);
                thread.start();
            }
            counted.run();
        } else {
            for (int t = 0; t < workers; t++) {
                try {
                    executor.execute(counted);
                } catch (RejectedExecutionException rejected) {
                    // The items still run: on the calling thread, as the worker the executor refused.
                    counted.run();
                }
            }
        }
        awaitUninterruptibly(finished);
        Throwable thrown = failure.get();
        if (thrown instanceof RuntimeException runtime) {
            throw runtime;
        }
        if (thrown instanceof Error error) {
            throw error;
        }
        if (thrown != null) {
            throw new IllegalStateException(thrown);
        }
        if (progress != null) {
            progress.accept(items);
        }
    }

    /** A batch returns only when every item has finished: its workers read the caller's arrays until then. */
    private static void awaitUninterruptibly(CountDownLatch latch) {
        boolean interrupted = false;
        while (true) {
            try {
                latch.await();
                break;
            } catch (InterruptedException e) {
                interrupted = true;
            }
        }
        if (interrupted) {
            Thread.currentThread().interrupt();
        }
    }
}
