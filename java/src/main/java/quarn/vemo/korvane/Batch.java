package quarn.vemo.korvane;

import java.util.Arrays;
import java.util.Collections;
import java.util.IdentityHashMap;
import java.util.Set;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.Executor;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.IntConsumer;
import java.util.function.LongConsumer;

/**
 * How a batch call ({@link Index#addAll(long, float[][], Batch)}, {@link Index#searchAll(float[][], long,
 * SearchOptions, Batch)}) spreads its items over threads: Java threads it starts for the call, or tasks on an
 * {@link Executor} the caller owns. The native library itself never starts a thread. Immutable and thread-safe.
 *
 * <p>A batch call returns or throws only once every worker has ended. After the first failure of an item (an
 * exception of the index, of a filter predicate or of the progress callback) no further items are started; the call
 * throws that first failure, with later failures of other identity added to it as suppressed.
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
     * runs tasks on the calling thread works too, one task after another. A task the executor refuses with
     * {@link RejectedExecutionException} runs on the calling thread; any other exception from
     * {@link Executor#execute} fails the call, once the tasks it took have ended. The executor must run every task it
     * accepts. The tasks never throw: a failure of an item ends the call, not the executor's thread.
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
     * Runs {@code item} for 0 .. items - 1 on the workers and returns only once every worker has ended, whatever
     * happened: the items read and write the caller's arrays. After the first failure the workers take no further
     * items; the first failure is rethrown, with later ones of other identity attached as suppressed (a failure
     * thrown by several workers, as one shared exception object, is thrown once). Nothing escapes a worker: a worker
     * thread never dies of an exception, and an executor's threads never see one.
     */
    void run(int items, IntConsumer item) {
        int workers = Math.max(1, Math.min(parallelism, (items + CHUNK - 1) / CHUNK));
        Run run = new Run(items, item, workers);
        Run.Worker[] tasks = new Run.Worker[workers];
        for (int t = 0; t < workers; t++) {
            tasks[t] = run.new Worker();
        }
        // On threads of its own the batch runs the first worker on the calling thread, after starting the others.
        int first = executor == null ? 1 : 0;
        int t = first;
        try {
            for (; t < workers; t++) {
                Run.Worker task = tasks[t];
                if (executor == null) {
                    Thread thread = new Thread(task, "korvane-batch-" + t);
                    thread.setDaemon(true);
                    thread.start();
                } else {
                    try {
                        executor.execute(task);
                    } catch (RejectedExecutionException rejected) {
                        // The items still run: on the calling thread, as the worker the executor refused.
                        task.run();
                    }
                }
            }
        } catch (Throwable failed) {
            // A thread that cannot start, or an executor that fails otherwise than by rejecting: the batch fails,
            // after the workers already running have stopped. A task the executor neither ran nor will run is
            // claimed here, so that it counts as ended; one that runs after all finds the failure and does nothing.
            run.failed(failed);
            for (; t < workers; t++) {
                tasks[t].abandon();
            }
        }
        if (first == 1) {
            tasks[0].run();
        }
        run.await();
        run.rethrow();
        if (progress != null) {
            progress.accept(items);
        }
    }

    /** The shared state of one call of {@link #run}: the next item, the count done, the failures, the workers left. */
    private final class Run {
        private final int items;
        private final IntConsumer item;
        private final AtomicInteger next = new AtomicInteger();
        private final AtomicInteger done = new AtomicInteger();
        /** The first failure; set once. */
        private final AtomicReference<Throwable> failure = new AtomicReference<>();
        /** Failures after the first, attached to it by the calling thread once every worker has ended. */
        private final ConcurrentLinkedQueue<Throwable> later = new ConcurrentLinkedQueue<>();
        private final CountDownLatch finished;

        Run(int items, IntConsumer item, int workers) {
            this.items = items;
            this.item = item;
            this.finished = new CountDownLatch(workers);
        }

        void failed(Throwable thrown) {
            if (!failure.compareAndSet(null, thrown)) {
                later.add(thrown);
            }
        }

        /** Takes items until they run out or a worker failed; checked before each item, so a failure stops soon. */
        void work() {
            try {
                for (int start = next.getAndAdd(CHUNK); start < items && failure.get() == null;
                        start = next.getAndAdd(CHUNK)) {
                    int end = Math.min(items, start + CHUNK);
                    for (int i = start; i < end && failure.get() == null; i++) {
                        item.accept(i);
                    }
                    int finishedItems = done.addAndGet(end - start);
                    if (progress != null && finishedItems < items && failure.get() == null) {
                        progress.accept(finishedItems);
                    }
                }
            } catch (Throwable thrown) {
                failed(thrown);
            }
        }

        void await() {
            awaitUninterruptibly(finished);
        }

        /** Throws the first failure, if any, with the later ones of other identity suppressed in it. */
        void rethrow() {
            Throwable thrown = failure.get();
            if (thrown == null) {
                return;
            }
            Set<Throwable> attached = Collections.newSetFromMap(new IdentityHashMap<>());
            attached.add(thrown);
            attached.addAll(Arrays.asList(thrown.getSuppressed()));
            for (Throwable other : later) {
                if (attached.add(other)) {
                    thrown.addSuppressed(other);
                }
            }
            if (thrown instanceof RuntimeException runtime) {
                throw runtime;
            }
            if (thrown instanceof Error error) {
                throw error;
            }
            throw new IllegalStateException(thrown);
        }

        /**
         * One worker. It runs at most once, claimed either by whoever runs it or by the caller that gave up on
         * handing it over; either way it counts as ended exactly once.
         */
        final class Worker implements Runnable {
            private final AtomicBoolean claimed = new AtomicBoolean();

            @Override
            public void run() {
                if (!claimed.compareAndSet(false, true)) {
                    return;
                }
                try {
                    work();
                } finally {
                    finished.countDown();
                }
            }

            /** Counts a worker that never ran as ended, unless it has started meanwhile. */
            void abandon() {
                if (claimed.compareAndSet(false, true)) {
                    finished.countDown();
                }
            }
        }
    }

    /** A batch returns only when every worker has ended: its workers read the caller's arrays until then. */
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
