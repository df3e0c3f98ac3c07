package quarn.vemo.korvane.store;

import java.nio.file.Path;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CompletionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;

import quarn.vemo.korvane.Batch;
import quarn.vemo.korvane.Index;
import quarn.vemo.korvane.Metric;
import quarn.vemo.korvane.ScalarKind;

/**
 * What the store keeps in memory, derived from the database: the index, the metadata of every entry with its
 * inverted lists, the key of every id, and the change numbers.
 *
 * <p>Thread safety: written by opening and then by the writer thread alone, but for the index's content, which the
 * indexer thread changes ({@link Tail}), and the metadata and ids, which opening's background read fills before the
 * writer thread's first change (it waits for the read: {@link #awaitMetadata()}); searches read the index, the
 * dimensions and the change numbers (volatile) and the metadata (which guards itself). {@link #keysById},
 * {@link #nextSeq} and {@link #nextKey} are the writer thread's. {@link #metric} and {@link #scalar} are set once by
 * opening, before the store is returned and the writer thread starts.
 */
final class InMemory {
    /** The key of an id not present. */
    static final long ABSENT = -1;
    /** Upserts of one group below this go to the index one by one, from it on through the workers. */
    private static final int BATCH_THRESHOLD = 2;
    /** The fewest vectors of a batch the codes' ranges are learned from (the index's own count for single ones). */
    private static final int LEARN_FROM = 1000;

    final MetadataIndex metadata = new MetadataIndex();
    /** Key of each present id. Owned by the writer thread (and open, before it starts). */
    final HashMap<String, Long> keysById = new HashMap<>();
    /** The index, null until the first embedding fixes the dimensions; set by open or the writer thread. */
    volatile Index index;
    /** Dimensions of every embedding, 0 until the first. */
    volatile int dimensions;
    /** Next change number and next key to hand out. Writer thread only. */
    long nextSeq;
    long nextKey;
    /**
     * Every change numbered up to this one is committed and searchable: in the metadata in memory, and in the
     * index or the {@link Tail}.
     */
    volatile long appliedSeq;
    /** Every change numbered up to this one is in the index; set by opening and then by the indexer alone. */
    volatile long indexedSeq;

    /**
     * The index's metric and scalar kind: the builder's for a new store, the stored ones otherwise. Set once by
     * open, before the store is returned and the writer thread starts.
     */
    Metric metric;
    ScalarKind scalar;

    /**
     * The search width of a store whose builder names none, at up to 100,000 entries and for filtered searches (which
     * widen by the share the filter rejects).
     */
    static final int SMALL_WIDTH = 64;
    /** The most an unnamed width grows to with the entries. */
    private static final int LARGEST_WIDTH = 512;

    final int connectivity;
    /** The builder's search width, or 0 for one that grows with the entries ({@link #searchWidth(long)}). */
    private final int expansionSearch;
    private final int expansionAdd;
    private final int threads;
    /** How the walk reads the vectors (codes of 8 or 4 bits, or 0; kept norms): each open takes the builder's. */
    private final int codeBits;
    final boolean keptNorms;
    /** Threads that store a group's entries in the index alongside the writer thread. */
    final ExecutorService workers;
    /**
     * Completes once {@link #metadata} and {@link #keysById} hold every stored entry: opening reads them in the
     * background while the store already serves unfiltered searches; set by opening, before the store is returned.
     */
    private volatile CompletableFuture<Void> metadataRead = CompletableFuture.completedFuture(null);
    /** Asks the background read of the metadata to end early (the store is closing). */
    volatile boolean stopReading;

    InMemory(Path directory, int connectivity, int expansionAdd, int expansionSearch, int threads, int codeBits,
            boolean keptNorms) {
        this.connectivity = connectivity;
        this.expansionAdd = expansionAdd;
        this.expansionSearch = expansionSearch;
        this.threads = threads;
        this.codeBits = codeBits;
        this.keptNorms = keptNorms;
        this.workers = Executors.newFixedThreadPool(threads, task -> {
            Thread thread = new Thread(task, "korvane-store-index " + directory);
            thread.setDaemon(true);
            return thread;
        });
    }

    /**
     * The width of an unfiltered search among some entries: the builder's, or one that grows with the square root of
     * the entries. A graph's recall at a fixed width falls as it grows: on 384-dimensional embeddings with 8-bit
     * codes, recall@10 at width 64 was 0.983 at 100,000 entries and 0.897 at 300,000, where 128 gave 0.964.
     */
    int searchWidth(long entries) {
        if (expansionSearch > 0) {
            return expansionSearch;
        }
        double grown = Math.ceil(2 * SMALL_WIDTH * Math.sqrt(entries / 300_000.0));
        return (int) Math.min(LARGEST_WIDTH, Math.max(SMALL_WIDTH, grown));
    }

    /** The width a filtered search starts from before it widens by the share the filter rejects. */
    int filteredWidth() {
        return expansionSearch > 0 ? expansionSearch : SMALL_WIDTH;
    }

    Index.Builder indexBuilder() {
        // A checkpoint is replaced by a rename and removed, never written in place: its load can leave the vectors
        // in its pages, which spares the open of 1,000,000 entries 1.5 GB of new memory.
        return Index.builder().codes(codeBits).keptNorms(keptNorms).mapVectors(true);
    }

    Index newIndex(int size) {
        return indexBuilder().metric(metric).scalar(scalar).dimensions(size).connectivity(connectivity)
                .expansionAdd(expansionAdd).expansionSearch(filteredWidth()).build();
    }

    /** Stores embeddings in the index, a large list through the workers; empties both lists. */
    void upsertIndex(List<Long> keys, List<float[]> vectors) {
        // A batch teaches codes without ranges yet their ranges from its own vectors: a small one would fix them
        // from a few (the crash test's first commits of 1 to 3 entries left most values clamped, and searches
        // missed entries by their own embeddings). Until then small batches go in one by one, and the index
        // learns the ranges from its entries once it holds a thousand.
        boolean fewToLearnFrom = keys.size() < LEARN_FROM && index.codeBits() != 0 && !index.codesLearned();
        if (keys.size() >= BATCH_THRESHOLD && threads > 1 && !fewToLearnFrom) {
            index.upsertAll(keys.stream().mapToLong(Long::longValue).toArray(), vectors.toArray(new float[0][]),
                    Batch.executor(workers, threads));
        } else {
            for (int i = 0; i < keys.size(); i++) {
                index.upsert(keys.get(i), vectors.get(i));
            }
        }
        keys.clear();
        vectors.clear();
    }

    /** Present ids and keys a condition matches (every one without a condition). Writer thread only. */
    Map<String, Long> matching(MetadataIndex.Condition condition) {
        Map<String, Long> found = new HashMap<>();
        if (condition == null) {
            found.putAll(keysById);
            return found;
        }
        Set<Long> keys = new HashSet<>();
        for (long key : metadata.keys(condition)) {
            keys.add(key);
        }
        for (Map.Entry<String, Long> present : keysById.entrySet()) {
            if (keys.contains(present.getValue())) {
                found.put(present.getKey(), present.getValue());
            }
        }
        return found;
    }

    /** Records the background read of the metadata that opening started. */
    void readingMetadata(CompletableFuture<Void> reading) {
        this.metadataRead = reading;
    }

    /** Whether the metadata holds every stored entry (false while opening still reads it, or when that failed). */
    boolean metadataReady() {
        CompletableFuture<Void> reading = metadataRead;
        return reading.isDone() && !reading.isCompletedExceptionally();
    }

    /**
     * Waits until the metadata and the ids hold every stored entry: the writer thread before its first change,
     * filtered searches and {@link DocumentStore#size()} before they read them.
     *
     * @throws StoreException if reading them failed (naming the database's failure as cause)
     */
    void awaitMetadata() {
        try {
            metadataRead.join();
        } catch (CompletionException failed) {
            Throwable cause = failed.getCause();
            throw cause instanceof StoreException store ? new StoreException(store.getMessage(), store)
                    : new StoreException("cannot read the metadata of the store", cause);
        }
    }

    /** Ends the background read of the metadata, if it still runs, and waits for it. */
    void stopReading() {
        stopReading = true;
        try {
            metadataRead.join();
        } catch (CompletionException ignored) {
            // Closing: a failed read leaves nothing to release.
        }
    }

    /** Ends the metadata's read and releases the workers and the index. */
    void close() {
        stopReading();
        workers.shutdown();
        Index opened = index;
        if (opened != null) {
            opened.close();
        }
    }
}
