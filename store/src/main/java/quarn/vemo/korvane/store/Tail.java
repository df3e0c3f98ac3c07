package quarn.vemo.korvane.store;

import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.locks.Condition;
import java.util.concurrent.locks.ReentrantLock;
import java.util.function.LongConsumer;

import quarn.vemo.korvane.Index;

/**
 * The changes committed to the database and not yet in the index, and the indexer thread that moves them there.
 *
 * <p>A change is acknowledged once the database commit holds it and it is here: searches measure the embeddings
 * here exactly and leave out whatever the index returns for a key changed here (an upserted key's old vector, a
 * removed key), so that a search sees every change acknowledged before it began while the index catches up in the
 * background, in batches spread over the store's threads. The change count here is bounded: {@link #offer} waits
 * while it is full, so memory stays bounded when additions outrun indexing (an open's replay of the changes after
 * its checkpoint comes on top, bounded by the checkpoints' cadence and by {@link Checkpoints}' replay memory).
 *
 * <p>Thread safety: {@link #offer} is called by one thread at a time (the writer thread, or opening before it
 * starts); searches read {@link #changes()} and {@link #shadowing()} from any thread; the indexer thread alone
 * changes the index once the store is open (opening may replace an index that holds no entry).
 */
final class Tail {
    /** Most changes the indexer stores in the index at once. */
    private static final int BATCH = 2048;

    /**
     * One change of a key not yet in the index: its embedding, or null for a removal. {@code shadows}: the index may
     * hold an older state of the key (an upsert of a present key, a removal), which searches must leave out.
     * {@code norm}: the embedding's length, measured once for the searches' cos (a search measuring every waiting
     * embedding's length took a third longer).
     */
    record Change(long key, float[] vector, boolean shadows, double norm) {
        Change(long key, float[] vector, boolean shadows) {
            this(key, vector, shadows, vector == null ? 0 : Math.sqrt(Distances.dot(vector, vector)));
        }
    }

    /**
     * The changes of one commit (or one chunk of a replay), and the last change number they bring the index to;
     * {@code beyondCapacity}: handed over by an open's replay past the capacity (see {@link #offer}).
     */
    private record Task(List<Change> changes, long lastSeq, boolean beyondCapacity) {}

    private final InMemory memory;
    private final int capacity;
    /** The last change of each key not yet in the index; a later change of the key replaces it. */
    private final ConcurrentHashMap<Long, Change> changes = new ConcurrentHashMap<>();
    /** Changes in {@link #changes} whose {@code shadows} is set: searches exclude their keys from the index's hits. */
    private final AtomicInteger shadowing = new AtomicInteger();

    /** Guards {@link #tasks}, {@link #queued}, {@link #beyond}, {@link #failure} and {@link #stopping}. */
    private final ReentrantLock lock = new ReentrantLock();
    /** Signalled when tasks arrive or stopping is asked for. */
    private final Condition arrived = lock.newCondition();
    /** Signalled when the indexer finished a batch (room freed, change numbers reached) or failed. */
    private final Condition indexed = lock.newCondition();
    private final ArrayDeque<Task> tasks = new ArrayDeque<>();
    /** Changes in the tasks queued or being indexed; at most {@link #capacity} unless one commit holds more. */
    private int queued;
    /**
     * Changes in the tasks queued or being indexed that a replay handed over without waiting for room; the capacity
     * bounds the others, so that changes after an open wait only for the indexer's room, not for a long replay.
     */
    private int beyond;
    /** The indexer's failure, after which changes are refused; null while it works. */
    private RuntimeException failure;
    private boolean stopping;
    private final Thread thread;
    /** Told the change number the index reached after each batch (the checkpoint by change count). */
    private volatile LongConsumer progress = seq -> { };

    Tail(InMemory memory, int capacity, String name) {
        this.memory = memory;
        this.capacity = capacity;
        this.thread = new Thread(this::indexLoop, "korvane-store-indexer " + name);
        thread.setDaemon(true);
    }

    void start() {
        thread.start();
    }

    /** Tells a receiver the change number the index reached after each batch from now on. */
    void onProgress(LongConsumer receiver) {
        this.progress = receiver;
    }

    /** The changes not yet in the index, by key; a weakly consistent view for searches. */
    ConcurrentHashMap<Long, Change> changes() {
        return changes;
    }

    /** Whether some change here may leave an older state of its key in the index. */
    boolean shadowing() {
        return shadowing.get() > 0;
    }

    /**
     * Hands committed changes to the indexer, visible to searches on return. Waits while the changes waiting would
     * exceed the capacity (a commit larger than the capacity waits until nothing is waiting).
     *
     * @param lastSeq the last change number of the commit: the index holds it once these are indexed
     * @throws StoreException if the indexer failed
     */
    void offer(List<Change> committed, long lastSeq) {
        offer(committed, lastSeq, false);
    }

    /**
     * Hands changes to the indexer as {@link #offer(List, long)} does; with {@code beyondCapacity} at once, whatever
     * is waiting, and without taking room from later offers: an open's replay of the changes after a checkpoint,
     * which searches must see before the open returns and which the checkpoints' cadence bounds.
     *
     * @throws StoreException if the indexer failed
     */
    void offer(List<Change> committed, long lastSeq, boolean beyondCapacity) {
        lock.lock();
        try {
            while (!beyondCapacity && failure == null && queued - beyond > 0
                    && queued - beyond + committed.size() > capacity) {
                indexed.awaitUninterruptibly();
            }
            if (failure != null) {
                throw new StoreException("the store's index failed; reopen the store to rebuild it: "
                        + failure.getMessage(), failure);
            }
            for (Change change : committed) {
                if (change.shadows) {
                    shadowing.incrementAndGet();
                }
                Change replaced = changes.put(change.key, change);
                if (replaced != null && replaced.shadows) {
                    shadowing.decrementAndGet();
                }
            }
            queued += committed.size();
            if (beyondCapacity) {
                beyond += committed.size();
            }
            tasks.add(new Task(committed, lastSeq, beyondCapacity));
            arrived.signal();
        } finally {
            lock.unlock();
        }
    }

    /**
     * Waits until the index holds every change numbered up to one (not for the changes handed over meanwhile, which
     * under a steady stream of changes would keep it waiting).
     *
     * @throws StoreException if the indexer failed
     */
    void awaitIndexed(long seq) {
        lock.lock();
        try {
            while (failure == null && memory.indexedSeq < seq) {
                indexed.awaitUninterruptibly();
            }
            if (failure != null) {
                throw new StoreException("the store's index failed: " + failure.getMessage(), failure);
            }
        } finally {
            lock.unlock();
        }
    }

    /** Ends the indexer thread once the changes handed over are indexed (or it failed), and waits for it. */
    void stop() {
        lock.lock();
        try {
            stopping = true;
            arrived.signal();
        } finally {
            lock.unlock();
        }
        Writer.awaitEnd(thread);
    }

    private void indexLoop() {
        while (true) {
            List<Task> batch = new ArrayList<>();
            lock.lock();
            try {
                while (tasks.isEmpty() && !stopping) {
                    arrived.awaitUninterruptibly();
                }
                if (tasks.isEmpty()) {
                    return;
                }
                // Consecutive commits join one batch, so that single additions are indexed many at a time.
                int size = 0;
                while (!tasks.isEmpty() && (batch.isEmpty() || size + tasks.peek().changes.size() <= BATCH)) {
                    Task task = tasks.poll();
                    batch.add(task);
                    size += task.changes.size();
                }
            } finally {
                lock.unlock();
            }
            int done = 0;
            int doneBeyond = 0;
            try {
                index(batch);
                for (Task task : batch) {
                    done += task.changes.size();
                    doneBeyond += task.beyondCapacity ? task.changes.size() : 0;
                }
            } catch (RuntimeException failed) {
                lock.lock();
                try {
                    failure = failed;
                    indexed.signalAll();
                } finally {
                    lock.unlock();
                }
                return;
            }
            long reached = batch.get(batch.size() - 1).lastSeq;
            memory.indexedSeq = reached;
            lock.lock();
            try {
                queued -= done;
                beyond -= doneBeyond;
                indexed.signalAll();
            } finally {
                lock.unlock();
            }
            progress.accept(reached);
        }
    }

    /** Stores a batch's latest changes in the index, then takes them out of here (the index has them first). */
    private void index(List<Task> batch) {
        List<Change> current = new ArrayList<>();
        List<Long> keys = new ArrayList<>();
        List<float[]> vectors = new ArrayList<>();
        for (Task task : batch) {
            for (Change change : task.changes) {
                // A change replaced by a later one is left to it (a later task of this batch or the next).
                if (changes.get(change.key) == change) {
                    current.add(change);
                    if (change.vector != null) {
                        keys.add(change.key);
                        vectors.add(change.vector);
                    }
                }
            }
        }
        Index index = memory.index;
        for (Change change : current) {
            if (change.vector == null) {
                index.remove(change.key);
            }
        }
        if (!keys.isEmpty()) {
            memory.upsertIndex(keys, vectors);
        }
        for (Change change : current) {
            if (changes.remove(change.key, change) && change.shadows) {
                shadowing.decrementAndGet();
            }
        }
    }
}
