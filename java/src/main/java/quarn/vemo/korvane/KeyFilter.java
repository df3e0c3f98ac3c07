package quarn.vemo.korvane;

import java.util.concurrent.locks.Lock;
import java.util.concurrent.locks.ReentrantReadWriteLock;

/**
 * A set of keys that a filtered search may return, handed to the native library once and kept there, so that a
 * search tests each candidate without calling back into Java. Any number of searches on any number of indexes may
 * use one filter at once.
 *
 * <p>A search with a filter walks the graph through the entries the filter rejects, as it walks through removed
 * entries, and returns only accepted ones. When the filter accepts fewer entries than the walk would measure, or
 * the walk has measured as many as the filter holds, the search measures exactly the accepted entries instead,
 * so recall holds at every selectivity and small filters give exact results. A filter that holds no more keys than
 * the search's expansion ({@link SearchOptions.Builder#expansion(long)}) is always measured key by key: a search
 * with it finds the exact nearest of its keys, which makes blocks of keys an exact scan of an index.
 *
 * <p>The filter holds native memory until {@link #close()}, which waits for the searches using it; a search with a
 * closed filter throws {@link IllegalStateException}. Thread-safe.
 */
public final class KeyFilter implements AutoCloseable {
    /** Shared by the searches using the set, exclusive to free it; guards {@link #handle}. */
    private final ReentrantReadWriteLock lifecycle = new ReentrantReadWriteLock();
    /** Address of the native key set; 0 once closed. */
    private long handle;
    private final long size;

    private KeyFilter(long handle) {
        this.handle = handle;
        this.size = Index.c_filter_size(handle);
    }

    /**
     * A filter that accepts exactly these keys. Duplicates count once; the reserved key -1, which no entry carries,
     * is left out.
     *
     * @param keys the accepted keys
     * @return a new open filter
     * @throws IllegalArgumentException if keys is null
     * @throws KorvaneException if native memory runs out
     */
    public static KeyFilter of(long... keys) {
        if (keys == null) {
            throw new IllegalArgumentException("keys must not be null");
        }
        try {
            return new KeyFilter(Index.c_filter_create(keys));
        } catch (Error raised) {
            throw Failures.translated(raised, "cannot create a filter of " + keys.length + " keys", null);
        }
    }

    /**
     * The number of distinct keys the filter accepts.
     *
     * @return the size
     */
    public long size() {
        return size;
    }

    /** The native key set, kept alive until {@link #release()}; for a search about to run. */
    long acquire() {
        Lock shared = lifecycle.readLock();
        shared.lock();
        if (handle == 0) {
            shared.unlock();
            throw new IllegalStateException("The key filter is closed");
        }
        return handle;
    }

    void release() {
        lifecycle.readLock().unlock();
    }

    /** Frees the native key set once no search uses it. Idempotent. */
    @Override
    public void close() {
        Lock exclusive = lifecycle.writeLock();
        exclusive.lock();
        try {
            if (handle != 0) {
                Index.c_filter_destroy(handle);
                handle = 0;
            }
        } finally {
            exclusive.unlock();
        }
    }
}
