package quarn.vemo.korvane.store;

import java.nio.file.Path;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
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
 * <p>Thread safety: written by opening and then by the writer thread alone; searches read the index, the
 * dimensions and the applied change number (volatile) and the metadata (which guards itself). {@link #keysById},
 * {@link #nextSeq} and {@link #nextKey} are the writer thread's. {@link #metric} and {@link #scalar} are set once by
 * opening, before the store is returned and the writer thread starts.
 */
final class InMemory {
    /** The key of an id not present. */
    static final long ABSENT = -1;
    /** Upserts of one group below this go to the index one by one, from it on through the workers. */
    private static final int BATCH_THRESHOLD = 2;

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
    /** Every change numbered up to this one is applied to the index and the metadata in memory. */
    volatile long appliedSeq;

    /**
     * The index's metric and scalar kind: the builder's for a new store, the stored ones otherwise. Set once by
     * open, before the store is returned and the writer thread starts.
     */
    Metric metric;
    ScalarKind scalar;

    final int connectivity;
    final int expansionSearch;
    private final int expansionAdd;
    private final int threads;
    /** How the walk reads the vectors (codes of 8 or 4 bits, or 0; kept norms): each open takes the builder's. */
    private final int codeBits;
    final boolean keptNorms;
    /** Threads that store a group's entries in the index alongside the writer thread. */
    final ExecutorService workers;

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

    Index.Builder indexBuilder() {
        return Index.builder().codes(codeBits).keptNorms(keptNorms);
    }

    Index newIndex(int size) {
        return indexBuilder().metric(metric).scalar(scalar).dimensions(size).connectivity(connectivity)
                .expansionAdd(expansionAdd).expansionSearch(expansionSearch).build();
    }

    /** Stores embeddings in the index, a large list through the workers; empties both lists. */
    void upsertIndex(List<Long> keys, List<float[]> vectors) {
        if (keys.size() >= BATCH_THRESHOLD && threads > 1) {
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

    /** Releases the workers and the index. */
    void close() {
        workers.shutdown();
        Index opened = index;
        if (opened != null) {
            opened.close();
        }
    }
}
