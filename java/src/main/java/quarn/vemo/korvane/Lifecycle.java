package quarn.vemo.korvane;

import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.locks.Lock;
import java.util.concurrent.locks.ReentrantReadWriteLock;
import java.util.function.LongConsumer;
import java.util.function.LongFunction;

/**
 * The native handle of one index and the locks that keep it live. Calls on the index share the handle; closing,
 * reserving, loading, viewing and learning the codes take it alone. Calls that change entries also share a second
 * lock, which saving takes alone, so that a file is never written from a graph that is being modified.
 *
 * <p>Thread-safe. The methods that run calls throw {@link IllegalStateException} ("The index is closed") once the
 * index is closed; those that need the content throw it too after a failed load or view.
 */
final class Lifecycle {
    /** Set once by close; checked first so that a closed index fails fast without touching the locks. */
    private final AtomicBoolean closed = new AtomicBoolean();

    /**
     * Guards {@link #handle} and {@link #contentLost}: shared by calls on the index, exclusive to replace or end it.
     */
    private final ReentrantReadWriteLock handleLock = new ReentrantReadWriteLock();

    /**
     * Shared by calls that change entries, exclusive for saving, so that a file is never written from a graph that is
     * being modified. Always taken inside {@link #handleLock}.
     */
    private final ReentrantReadWriteLock modifications = new ReentrantReadWriteLock();

    /** Address of the native index; 0 once closed. */
    private long handle;

    /**
     * True after a load or view failed: the native index was reset and may hold a partial graph that must not be
     * searched, changed or saved until a load or view succeeds.
     */
    private boolean contentLost;

    /** A native call on a handle the caller's lock keeps live. */
    @FunctionalInterface
    interface HandleCall<R> {
        R run(long index);
    }

    Lifecycle(long handle) {
        this.handle = handle;
    }

    boolean isClosed() {
        return closed.get();
    }

    /**
     * Frees the native index once every running call has returned. Idempotent.
     *
     * @throws IllegalStateException if called from a search's predicate on this index, which stays open
     */
    void close() {
        if (!closed.get()) {
            requireNotFromPredicate("close");
        }
        if (!closed.compareAndSet(false, true)) {
            return;
        }
        Lock exclusive = handleLock.writeLock();
        exclusive.lock();
        try {
            long index = handle;
            handle = 0;
            Index.c_destroy(index);
        } finally {
            exclusive.unlock();
        }
    }

    /** Runs a call that reads a property, which an index that lost its content still answers. */
    <R> R read(HandleCall<R> call) {
        Lock shared = lockShared();
        try {
            return call.run(openHandle());
        } finally {
            shared.unlock();
        }
    }

    /** Runs a call that uses the content; a failure inside the index gets the context the handle gives. */
    <R> R use(LongFunction<String> context, HandleCall<R> call) {
        Lock shared = lockShared();
        try {
            return translating(usableHandle(), context, call);
        } finally {
            shared.unlock();
        }
    }

    /** Runs a call that changes entries, as {@link #use} runs one, unless a save holds changes back. */
    <R> R change(LongFunction<String> context, HandleCall<R> call) {
        Lock shared = lockShared();
        try {
            modifications.readLock().lock();
            try {
                return translating(usableHandle(), context, call);
            } finally {
                modifications.readLock().unlock();
            }
        } finally {
            shared.unlock();
        }
    }

    /** Runs a call that uses the content while no call changes entries (a save); other readers go on. */
    <R> R holdingChanges(LongFunction<String> context, String path, HandleCall<R> call) {
        Lock shared = lockShared();
        try {
            long index = usableHandle();
            Lock saving = modifications.writeLock();
            saving.lock();
            try {
                return call.run(index);
            } catch (Error raised) {
                throw Failures.translated(raised, context.apply(index), path);
            } finally {
                saving.unlock();
            }
        } finally {
            shared.unlock();
        }
    }

    /** Runs a call that uses the content alone, once every other call has returned; it translates its failures. */
    <R> R alone(HandleCall<R> call) {
        Lock exclusive = lockExclusive();
        try {
            return call.run(usableHandle());
        } finally {
            exclusive.unlock();
        }
    }

    /**
     * Replaces the content of the native index alone ({@code operation} names it for a predicate's refusal).
     * {@code prepare} may refuse first and leave the content as it is; once {@code replace} starts, the content counts
     * as lost until it returns, since the native side empties the index before it reads the file and any failure
     * after that leaves an index that may hold a partial graph.
     */
    void replaceContent(String operation, LongConsumer prepare, LongConsumer replace) {
        requireNotFromPredicate(operation);
        Lock exclusive = lockExclusive();
        try {
            long index = openHandle();
            prepare.accept(index);
            contentLost = true;
            replace.accept(index);
            contentLost = false;
        } finally {
            exclusive.unlock();
        }
    }

    /**
     * Whether the calling thread is inside a call on this index already. Only a search's predicate calls back into
     * Java while a call holds {@link #handleLock}, so this tells a call made from a predicate. Such a call cannot take
     * the exclusive lock: the search that called the predicate holds the shared one until the predicate returns, so
     * waiting for it would never end.
     */
    boolean calledFromPredicate() {
        return handleLock.getReadHoldCount() > 0;
    }

    /** Refuses an operation that runs alone (or, for save, holds back changes) when a predicate calls it. */
    void requireNotFromPredicate(String operation) {
        if (calledFromPredicate()) {
            throw new IllegalStateException(operation + " cannot run from a search's predicate on the same index");
        }
    }

    /**
     * The handle of an open index whose content may be used; the caller holds {@link #handleLock}, as the search
     * whose predicate calls the index does.
     */
    long usableHandle() {
        long index = openHandle();
        if (contentLost) {
            throw new IllegalStateException("The index lost its content to a failed load or view; load or view a file");
        }
        return index;
    }

    private static <R> R translating(long index, LongFunction<String> context, HandleCall<R> call) {
        try {
            return call.run(index);
        } catch (Error raised) {
            throw Failures.translated(raised, context.apply(index), null);
        }
    }

    private Lock lockShared() {
        if (closed.get()) {
            throw closedIndex();
        }
        Lock shared = handleLock.readLock();
        shared.lock();
        return shared;
    }

    private Lock lockExclusive() {
        if (closed.get()) {
            throw closedIndex();
        }
        Lock exclusive = handleLock.writeLock();
        exclusive.lock();
        return exclusive;
    }

    /** The handle of an open index; the caller holds {@link #handleLock}. */
    private long openHandle() {
        if (handle == 0) {
            throw closedIndex();
        }
        return handle;
    }

    private static IllegalStateException closedIndex() {
        return new IllegalStateException("The index is closed");
    }
}
