package quarn.vemo.korvane;

import java.io.FileInputStream;
import java.io.FileNotFoundException;
import java.io.IOException;
import java.nio.Buffer;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.DoubleBuffer;
import java.nio.FloatBuffer;
import java.nio.LongBuffer;
import java.util.Arrays;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.locks.Lock;
import java.util.concurrent.locks.ReentrantReadWriteLock;
import java.util.function.IntToLongFunction;
import java.util.function.LongConsumer;
import java.util.function.LongFunction;
import java.util.function.LongPredicate;
import java.util.function.Supplier;

/**
 * An approximate nearest-neighbour index over fixed-length vectors, kept in native memory.
 *
 * <p>Vectors are stored under keys, which are unsigned 64-bit integers carried in Java {@code long}s (the bit
 * pattern counts, so {@code -2L} is the key 18446744073709551614). The key {@code -1L} (all bits set) marks removed
 * entries inside the index and cannot be used. Searches return keys ordered nearest first.
 *
 * <p>Create an index with {@link #builder()}, or from a saved file with {@link #loadFile(String)} or
 * {@link #viewFile(String)}. An index grows by itself: an addition into a full index (a new one of capacity 0, a
 * loaded one, one whose reservation is used up) reserves twice the room and goes on. Give the builder a capacity,
 * or call {@link #reserve(long)}, to reserve the room at once instead.
 *
 * <p>Searches return keys ({@link #search(float[], long)}) or keys with their distances
 * ({@link #search(float[], long, SearchOptions)}), whose options set the search expansion of the call and a filter on
 * keys applied inside the graph walk. {@link #addAll(long, float[][], Batch)} and
 * {@link #searchAll(float[][], long, SearchOptions, Batch)} spread a batch over threads.
 *
 * <p>{@link #upsert(long, float[])} replaces the vector of a key, or adds it, atomically to searches; removed
 * entries are repaired out of the graph by later additions before their places are reused, or at once by
 * {@link #repair()}.
 *
 * <p><b>Thread safety.</b> Every method is safe to call from any number of threads. Additions, upserts, searches,
 * retrievals, removals, renamings, repairs and property reads run concurrently with each other; {@link #save(String)}
 * runs concurrently with searches, retrievals and property reads but waits for running additions, upserts, removals,
 * renamings and repairs and holds back new ones until it is done. {@link #reserve(long)}, {@link #load(String)},
 * {@link #view(String)} and {@link #close()} wait until every other call on the index has returned and run alone.
 * The index keeps one working context per reserved thread; a call that finds them all in use waits for one.
 * Searches that start while no addition is running read the graph without taking its per-node locks; an
 * addition that starts then waits for those searches to finish their walk (searches that start while additions
 * run take the locks, so additions are never held back by later searches). A search with a key predicate always
 * takes the locks, so that its predicate may add to the index.
 *
 * <p><b>Predicates that call the index.</b> A key predicate ({@link SearchOptions.Builder#filter(LongPredicate)}) may
 * call the index it filters, on the thread that calls it: its adding, searching, reading ({@code get},
 * {@code getInto}, the properties), removing, renaming, upserting and repairing methods. It must not call
 * {@link #close()}, {@link #reserve(long)}, {@link #load(String)}, {@link #view(String)}, {@link #save(String)} or
 * {@link #refreshCodes()}, which run alone or hold back changes while the search that called the predicate is still
 * running: from a predicate they throw {@link IllegalStateException}. For the same reason an addition or upsert from
 * a predicate cannot grow a full index; it throws {@link KorvaneException} ("a full index cannot grow from a search's
 * predicate; reserve room beforehand"). A predicate must not wait for another thread's call on the index (such as
 * the workers of a batch call it starts): that call may wait for the search in turn. Each call a predicate makes
 * takes a working context besides the one its search holds, so there must be fewer searches at once whose
 * predicates call the index than working contexts ({@link #reserve(long, long, long)}); when all of them are held
 * by such searches, their calls wait for ever.
 *
 * <p><b>Failures.</b> Faults of the caller's arguments throw {@link IllegalArgumentException}, a call on a closed
 * index throws {@link IllegalStateException}, and failures inside the native index (allocation, capacity, names,
 * files) throw {@link KorvaneException}, whose message names what was attempted on what (the path, the name, the
 * key, the capacity) and ends with the index's own message. All three are unchecked. A processor without AVX2,
 * FMA, F16C and BMI2 gets an {@link UnsatisfiedLinkError} naming the missing features when the class is first
 * used.
 *
 * <p>The index holds native memory until {@link #close()}; use it in a try-with-resources statement. There is no
 * finalizer.
 */
public final class Index implements AutoCloseable {
    static {
        NativeLibrary.load();
    }

    /** Set once by close; checked first so that a closed index fails fast without touching the locks. */
    private final AtomicBoolean closed = new AtomicBoolean();

    /** Guards {@link #handle} and {@link #contentLost}: shared by calls on the index, exclusive to replace or end it. */
    private final ReentrantReadWriteLock lifecycle = new ReentrantReadWriteLock();

    /**
     * Shared by calls that change entries, exclusive for saving, so that a file is never written from a graph that is
     * being modified. Always taken inside {@link #lifecycle}.
     */
    private final ReentrantReadWriteLock modifications = new ReentrantReadWriteLock();

    /** Address of the native index; 0 once closed. */
    private long handle;

    /**
     * True after a load or view failed: the native index was reset and may hold a partial graph that must not be
     * searched, changed or saved until a load or view succeeds.
     */
    private boolean contentLost;

    /**
     * True while the index has codes whose ranges are not learned yet: additions then learn them, from a batch's
     * vectors or, once {@link #LEARN_CODES_AFTER} entries are stored, from the entries.
     */
    private volatile boolean codesPending;

    /** Entries stored before single additions learn the codes' ranges from them. */
    static final long LEARN_CODES_AFTER = 1000;

    /** Vectors of a batch the codes' ranges are learned from, taken evenly across it. */
    static final int LEARN_CODES_SAMPLE = 10_000;

    private Index(long handle) {
        this.handle = handle;
        this.codesPending = c_code_bits(handle) != 0 && !c_codes_learned(handle);
    }

    /**
     * Starts describing a new index. Thread-safe: every call returns an independent builder.
     *
     * @return a builder with metric "l2sq", scalar type "f32", capacity 0 and default connectivity and expansions
     */
    public static Builder builder() {
        return new Builder();
    }

    /**
     * Creates an index by loading a saved file into memory. The result can grow after a {@link #reserve(long)}.
     * Thread-safe; the file must not change while it is read.
     *
     * @param path file written by {@link #save(String)}
     * @return a new open index
     * @throws IllegalArgumentException if path is null
     * @throws KorvaneException naming the path, if the file cannot be opened (the system's error text) or is not a
     *     valid index file
     */
    public static Index loadFile(String path) {
        requireNonNull(path, "path");
        return fromFile(path, false);
    }

    /**
     * Creates an index that serves a saved file in place through a read-only memory mapping, without copying it.
     * The result answers searches and retrievals but refuses additions and removals. Thread-safe; the file must not
     * change while the index is open.
     *
     * @param path file written by {@link #save(String)}
     * @return a new open, immutable index
     * @throws IllegalArgumentException if path is null
     * @throws KorvaneException naming the path, if the file cannot be mapped (the system's error text) or is not a
     *     valid index file
     */
    public static Index viewFile(String path) {
        requireNonNull(path, "path");
        return fromFile(path, true);
    }

    private static Index fromFileWithOptions(String path, boolean viewed, int codeBits, boolean keptNorms) {
        long index;
        try {
            index = created(c_create_from_file_with_codes(path, viewed, codeBits), () -> fileContext(viewed, path));
        } catch (Error raised) {
            throw translated(raised, fileContext(viewed, path), path);
        }
        if (keptNorms) {
            keepNorms(index, () -> fileContext(viewed, path) + " (metric '" + c_metric_kind(index)
                    + "', scalar kind '" + c_scalar_kind(index) + "') with kept norms", path);
        }
        return new Index(index);
    }

    /** Turns kept norms on in a new native index; on failure destroys it and throws. */
    private static void keepNorms(long index, Supplier<String> context, String path) {
        try {
            c_set_kept_norms(index, true);
        } catch (Error raised) {
            String described = context.get();
            c_destroy(index);
            throw translated(raised, described, path);
        }
    }

    private static Index fromFile(String path, boolean viewed) {
        try {
            return new Index(created(c_createFromFile(path, viewed), () -> fileContext(viewed, path)));
        } catch (Error raised) {
            throw translated(raised, fileContext(viewed, path), path);
        }
    }

    // ---------------------------------------------------------------------------------------------------------------
    // Adding

    /**
     * Adds the vectors laid end to end in {@code vectors}, the i-th under key {@code firstKey + i}. Vectors added
     * before a failure stay in the index. An empty array adds nothing. Thread-safe.
     *
     * @param firstKey key of the first vector
     * @param vectors a whole number of vectors of {@link #dimensions()} elements each
     * @throws IllegalArgumentException if vectors is null, its length is not a multiple of the dimensions, a key of
     *     the batch is the reserved key -1, or a value is NaN or infinite ("vector 3, component 17 is NaN"); nothing
     *     is added then
     * @throws IllegalStateException if the index is closed or lost its content to a failed load or view
     * @throws KorvaneException if a key is already present, the index is immutable, or memory runs out (also when
     *     the index cannot grow, or the call comes from a search's predicate, where a full index cannot grow; the
     *     message gives size and capacity); the message names the key that failed and,
     *     where there are several vectors, its position ("cannot add key 11 (vector 1 of the batch, ...")
     */
    public void add(long firstKey, float[] vectors) {
        requireNonNull(vectors, "vectors");
        addGrowing(firstKey, -1, (index, from, failed) -> c_add_until_full_f32(index, firstKey, vectors, from, failed));
    }

    /**
     * Adds the vectors laid end to end in {@code vectors}, the i-th under key {@code firstKey + i}, converting them
     * to the index's scalar type. Otherwise as {@link #add(long, float[])}. Thread-safe.
     *
     * @param firstKey key of the first vector
     * @param vectors a whole number of vectors of {@link #dimensions()} elements each
     * @throws IllegalArgumentException as for {@link #add(long, float[])}
     * @throws IllegalStateException as for {@link #add(long, float[])}
     * @throws KorvaneException as for {@link #add(long, float[])}
     */
    public void add(long firstKey, double[] vectors) {
        requireNonNull(vectors, "vectors");
        addGrowing(firstKey, -1, (index, from, failed) -> c_add_until_full_f64(index, firstKey, vectors, from, failed));
    }

    /**
     * Adds the signed 8-bit vectors laid end to end in {@code vectors}, the i-th under key {@code firstKey + i}.
     * Otherwise as {@link #add(long, float[])}. Thread-safe.
     *
     * @param firstKey key of the first vector
     * @param vectors a whole number of vectors of {@link #dimensions()} elements each
     * @throws IllegalArgumentException as for {@link #add(long, float[])}
     * @throws IllegalStateException as for {@link #add(long, float[])}
     * @throws KorvaneException as for {@link #add(long, float[])}
     */
    public void add(long firstKey, byte[] vectors) {
        requireNonNull(vectors, "vectors");
        addGrowing(firstKey, -1, (index, from, failed) -> c_add_until_full_i8(index, firstKey, vectors, from, failed));
    }

    /**
     * Adds one vector read from a direct buffer, from its position on: the first {@link #dimensions()} elements
     * remaining. The buffer's position is not changed. Thread-safe, as long as no other thread changes the buffer
     * during the call.
     *
     * @param key key of the vector
     * @param vector direct buffer in the native byte order with at least {@link #dimensions()} elements remaining
     * @throws IllegalArgumentException if vector is null, not direct, not in the native byte order, has fewer
     *     elements remaining ("Vector buffer holds 12 bytes, fewer than one vector's 16"), holds a value that is NaN
     *     or infinite ("vector 0, component 17 is NaN"), or key is -1
     * @throws IllegalStateException as for {@link #add(long, float[])}
     * @throws KorvaneException as for {@link #add(long, float[])}
     */
    public void add(long key, FloatBuffer vector) {
        requireNativeOrder(vector, vector == null ? null : vector.order(), "vector");
        FloatBuffer slice = vector.slice();
        addGrowing(key, -1, (index, from, failed) -> c_add_until_full_f32_buffer(index, key, slice));
    }

    /**
     * Adds one vector read from a direct buffer, from its position on. Otherwise as
     * {@link #add(long, FloatBuffer)}. Thread-safe.
     *
     * @param key key of the vector
     * @param vector direct buffer in the native byte order with at least {@link #dimensions()} elements remaining
     * @throws IllegalArgumentException as for {@link #add(long, FloatBuffer)}
     * @throws IllegalStateException as for {@link #add(long, float[])}
     * @throws KorvaneException as for {@link #add(long, float[])}
     */
    public void add(long key, DoubleBuffer vector) {
        requireNativeOrder(vector, vector == null ? null : vector.order(), "vector");
        DoubleBuffer slice = vector.slice();
        addGrowing(key, -1, (index, from, failed) -> c_add_until_full_f64_buffer(index, key, slice));
    }

    /**
     * Adds one signed 8-bit vector read from a direct buffer, from its position to its limit. Otherwise as
     * {@link #add(long, FloatBuffer)}. Thread-safe.
     *
     * @param key key of the vector
     * @param vector direct buffer with exactly {@link #dimensions()} bytes remaining
     * @throws IllegalArgumentException if vector is null, not direct ("Buffer must be direct ByteBuffer"), has a
     *     different number of bytes remaining ("Vector dimensions mismatch"), or key is -1
     * @throws IllegalStateException as for {@link #add(long, float[])}
     * @throws KorvaneException as for {@link #add(long, float[])}
     */
    public void add(long key, ByteBuffer vector) {
        requireNonNull(vector, "vector");
        ByteBuffer slice = vector.slice();
        addGrowing(key, -1, (index, from, failed) -> c_add_until_full_i8_buffer(index, key, slice));
    }

    // ---------------------------------------------------------------------------------------------------------------
    // Upserting

    /**
     * Stores a vector under a key: replaces the vector of the key's entry, or adds an entry when the key is absent.
     * Replacing leaves {@link #size()} unchanged.
     *
     * <p><b>Atomicity.</b> The new vector is linked into the graph in a place of its own, and only then does the key
     * move to it, at once; the old place is freed as a removal frees it. A search running meanwhile reports the key
     * at most once, with the distance to the old vector or to the new one, never a mix of the two: always when it
     * measures every allowed entry (a filter's exact scan), and in all but rare interleavings when it walks the
     * graph. A search that starts after the call returned sees the new vector only. Unlike a removal followed by an
     * addition, the call leaves no moment at which the key is absent. Searches running during upserts may, rarely,
     * return fewer entries than asked for.
     *
     * <p><b>Thread safety.</b> Safe to call from any number of threads, alongside additions, searches, removals and
     * renamings. Of concurrent upserts of one key, the one that moves the key last wins; the key is never stored
     * twice. A {@link #get(long)} of the key while it is upserted returns the old or the new vector, with the caveat
     * {@link #get(long)} states for places reused meanwhile. A search's key predicate may call it (see the class
     * documentation); from there a full index cannot grow.
     *
     * <p>A full index grows as it does for {@link #add(long, float[])}: replacing a vector takes a place of its own
     * too, until the old one is reused.
     *
     * @param key the key, new or present
     * @param vector exactly {@link #dimensions()} elements
     * @throws IllegalArgumentException if vector is null or not of {@link #dimensions()} elements ("vector has 3
     *     elements for an index of 4 dimensions"), a value is NaN or infinite ("vector 0, component 2 is NaN"), or
     *     key is the reserved key -1; nothing changes then
     * @throws IllegalStateException if the index is closed or lost its content to a failed load or view
     * @throws KorvaneException if the index is immutable ("Can't add to an immutable index"), memory runs out, or
     *     the index cannot grow (also when the call comes from a search's predicate, where a full index cannot grow);
     *     the message names the key, size and capacity ("cannot upsert key 11 (size 10, capacity 10): ...")
     */
    public void upsert(long key, float[] vector) {
        requireNonNull(vector, "vector");
        upsertGrowing(key, -1, (index, from, failed) -> c_upsert_f32(index, key, vector));
    }

    /**
     * Stores a vector of doubles under a key, converted to the index's scalar type. Otherwise as
     * {@link #upsert(long, float[])}. Thread-safe.
     *
     * @param key the key, new or present
     * @param vector exactly {@link #dimensions()} elements
     * @throws IllegalArgumentException as for {@link #upsert(long, float[])}
     * @throws IllegalStateException as for {@link #upsert(long, float[])}
     * @throws KorvaneException as for {@link #upsert(long, float[])}
     */
    public void upsert(long key, double[] vector) {
        requireNonNull(vector, "vector");
        upsertGrowing(key, -1, (index, from, failed) -> c_upsert_f64(index, key, vector));
    }

    /**
     * Stores a signed 8-bit vector under a key. Otherwise as {@link #upsert(long, float[])}. Thread-safe.
     *
     * @param key the key, new or present
     * @param vector exactly {@link #dimensions()} elements
     * @throws IllegalArgumentException as for {@link #upsert(long, float[])}
     * @throws IllegalStateException as for {@link #upsert(long, float[])}
     * @throws KorvaneException as for {@link #upsert(long, float[])}
     */
    public void upsert(long key, byte[] vector) {
        requireNonNull(vector, "vector");
        upsertGrowing(key, -1, (index, from, failed) -> c_upsert_i8(index, key, vector));
    }

    /**
     * Stores a vector read from a direct buffer under a key, from the buffer's position on: the first
     * {@link #dimensions()} elements remaining. The buffer's position is not changed. Otherwise as
     * {@link #upsert(long, float[])}. Thread-safe, as long as no other thread changes the buffer during the call.
     *
     * @param key the key, new or present
     * @param vector direct buffer in the native byte order with at least {@link #dimensions()} elements remaining
     * @throws IllegalArgumentException as for {@link #add(long, FloatBuffer)}
     * @throws IllegalStateException as for {@link #upsert(long, float[])}
     * @throws KorvaneException as for {@link #upsert(long, float[])}
     */
    public void upsert(long key, FloatBuffer vector) {
        requireNativeOrder(vector, vector == null ? null : vector.order(), "vector");
        FloatBuffer slice = vector.slice();
        upsertGrowing(key, -1, (index, from, failed) -> c_upsert_f32_buffer(index, key, slice));
    }

    /**
     * Stores a vector of doubles read from a direct buffer under a key. Otherwise as
     * {@link #upsert(long, FloatBuffer)}. Thread-safe.
     *
     * @param key the key, new or present
     * @param vector direct buffer in the native byte order with at least {@link #dimensions()} elements remaining
     * @throws IllegalArgumentException as for {@link #add(long, FloatBuffer)}
     * @throws IllegalStateException as for {@link #upsert(long, float[])}
     * @throws KorvaneException as for {@link #upsert(long, float[])}
     */
    public void upsert(long key, DoubleBuffer vector) {
        requireNativeOrder(vector, vector == null ? null : vector.order(), "vector");
        DoubleBuffer slice = vector.slice();
        upsertGrowing(key, -1, (index, from, failed) -> c_upsert_f64_buffer(index, key, slice));
    }

    /**
     * Stores a signed 8-bit vector read from a direct buffer under a key, from its position to its limit. Otherwise
     * as {@link #upsert(long, FloatBuffer)}. Thread-safe.
     *
     * @param key the key, new or present
     * @param vector direct buffer with exactly {@link #dimensions()} bytes remaining
     * @throws IllegalArgumentException as for {@link #add(long, ByteBuffer)}
     * @throws IllegalStateException as for {@link #upsert(long, float[])}
     * @throws KorvaneException as for {@link #upsert(long, float[])}
     */
    public void upsert(long key, ByteBuffer vector) {
        requireNonNull(vector, "vector");
        ByteBuffer slice = vector.slice();
        upsertGrowing(key, -1, (index, from, failed) -> c_upsert_i8_buffer(index, key, slice));
    }

    // ---------------------------------------------------------------------------------------------------------------
    // Searching

    /**
     * Finds up to {@code count} keys nearest to the query, nearest first. Fewer come back when the index holds fewer
     * entries, the graph reaches fewer, or entries are removed while the search runs. Thread-safe.
     *
     * @param query at least {@link #dimensions()} elements; only the first {@link #dimensions()} are read
     * @param count the number of keys wanted
     * @return the keys found, nearest first
     * @throws IllegalArgumentException if query is null or shorter than the dimensions, one of its values is NaN or
     *     infinite ("query component 17 is NaN"), or count is negative
     * @throws IllegalStateException if the index is closed or lost its content to a failed load or view
     * @throws KorvaneException if memory runs out
     */
    public long[] search(float[] query, long count) {
        requireNonNull(query, "query");
        requireCount(count);
        return queried(count, (index, wanted) -> c_search_f32(index, query, wanted));
    }

    /**
     * Finds up to {@code count} keys nearest to a {@code double} query, nearest first. Otherwise as
     * {@link #search(float[], long)}. Thread-safe.
     *
     * @param query at least {@link #dimensions()} elements; only the first {@link #dimensions()} are read
     * @param count the number of keys wanted
     * @return the keys found, nearest first
     * @throws IllegalArgumentException as for {@link #search(float[], long)}
     * @throws IllegalStateException as for {@link #search(float[], long)}
     * @throws KorvaneException as for {@link #search(float[], long)}
     */
    public long[] search(double[] query, long count) {
        requireNonNull(query, "query");
        requireCount(count);
        return queried(count, (index, wanted) -> c_search_f64(index, query, wanted));
    }

    /**
     * Finds up to {@code count} keys nearest to a signed 8-bit query, nearest first. Otherwise as
     * {@link #search(float[], long)}. Thread-safe.
     *
     * @param query at least {@link #dimensions()} elements; only the first {@link #dimensions()} are read
     * @param count the number of keys wanted
     * @return the keys found, nearest first
     * @throws IllegalArgumentException as for {@link #search(float[], long)}
     * @throws IllegalStateException as for {@link #search(float[], long)}
     * @throws KorvaneException as for {@link #search(float[], long)}
     */
    public long[] search(byte[] query, long count) {
        requireNonNull(query, "query");
        requireCount(count);
        return queried(count, (index, wanted) -> c_search_i8(index, query, wanted));
    }

    /**
     * Finds up to {@code count} keys nearest to a query read from a direct buffer, starting at its position. The
     * buffer's position is not changed. Thread-safe, as long as no other thread changes the buffer during the call.
     *
     * @param query direct buffer in the native byte order with at least {@link #dimensions()} elements remaining
     * @param count the number of keys wanted
     * @return the keys found, nearest first
     * @throws IllegalArgumentException if query is null, not direct, not in the native byte order or too short, one
     *     of its values is NaN or infinite ("query component 17 is NaN"), or count is negative
     * @throws IllegalStateException as for {@link #search(float[], long)}
     * @throws KorvaneException as for {@link #search(float[], long)}
     */
    public long[] search(FloatBuffer query, long count) {
        requireNativeOrder(query, query == null ? null : query.order(), "query");
        requireCount(count);
        return queried(count, (index, wanted) -> c_search_f32_buffer(index, query.slice(), wanted));
    }

    /**
     * Finds up to {@code count} keys nearest to a {@code double} query read from a direct buffer. Otherwise as
     * {@link #search(FloatBuffer, long)}. Thread-safe.
     *
     * @param query direct buffer in the native byte order with at least {@link #dimensions()} elements remaining
     * @param count the number of keys wanted
     * @return the keys found, nearest first
     * @throws IllegalArgumentException as for {@link #search(FloatBuffer, long)}
     * @throws IllegalStateException as for {@link #search(float[], long)}
     * @throws KorvaneException as for {@link #search(float[], long)}
     */
    public long[] search(DoubleBuffer query, long count) {
        requireNativeOrder(query, query == null ? null : query.order(), "query");
        requireCount(count);
        return queried(count, (index, wanted) -> c_search_f64_buffer(index, query.slice(), wanted));
    }

    /**
     * Finds up to {@code count} keys nearest to a signed 8-bit query read from a direct buffer. Otherwise as
     * {@link #search(FloatBuffer, long)}. Thread-safe.
     *
     * @param query direct buffer with at least {@link #dimensions()} bytes remaining
     * @param count the number of keys wanted
     * @return the keys found, nearest first
     * @throws IllegalArgumentException if query is null, not direct or too short, or count is negative
     * @throws IllegalStateException as for {@link #search(float[], long)}
     * @throws KorvaneException as for {@link #search(float[], long)}
     */
    public long[] search(ByteBuffer query, long count) {
        requireNonNull(query, "query");
        requireCount(count);
        return queried(count, (index, wanted) -> c_search_i8_buffer(index, query.slice(), wanted));
    }

    /**
     * Finds up to {@code count} keys nearest to a query and writes them, nearest first, into {@code results} from its
     * position on, advancing its position past them. Nothing is allocated on the Java heap. Thread-safe, as long as
     * no other thread uses either buffer during the call.
     *
     * @param query direct buffer in the native byte order with at least {@link #dimensions()} elements remaining;
     *     its position is not changed
     * @param results writable direct buffer in the native byte order with room for {@code count} keys
     * @param count the number of keys wanted
     * @return the number of keys written
     * @throws IllegalArgumentException if a buffer is null, not direct ("Query buffer must be direct ByteBuffer",
     *     "Results buffer must be direct ByteBuffer"), not in the native byte order, or too small, results is
     *     read-only, a value of the query is NaN or infinite ("query component 17 is NaN"), or count is negative
     * @throws IllegalStateException as for {@link #search(float[], long)}
     * @throws KorvaneException as for {@link #search(float[], long)}
     */
    public int searchInto(FloatBuffer query, LongBuffer results, long count) {
        requireNativeOrder(query, query == null ? null : query.order(), "query");
        requireResults(results, count);
        return queried(count, (index, wanted) -> c_search_into_f32_buffer(index, query.slice(), results, wanted));
    }

    /**
     * Finds up to {@code count} keys nearest to a {@code double} query and writes them into {@code results}. Otherwise
     * as {@link #searchInto(FloatBuffer, LongBuffer, long)}. Thread-safe.
     *
     * @param query direct buffer in the native byte order with at least {@link #dimensions()} elements remaining
     * @param results writable direct buffer in the native byte order with room for {@code count} keys
     * @param count the number of keys wanted
     * @return the number of keys written
     * @throws IllegalArgumentException as for {@link #searchInto(FloatBuffer, LongBuffer, long)}
     * @throws IllegalStateException as for {@link #search(float[], long)}
     * @throws KorvaneException as for {@link #search(float[], long)}
     */
    public int searchInto(DoubleBuffer query, LongBuffer results, long count) {
        requireNativeOrder(query, query == null ? null : query.order(), "query");
        requireResults(results, count);
        return queried(count, (index, wanted) -> c_search_into_f64_buffer(index, query.slice(), results, wanted));
    }

    /**
     * Finds up to {@code count} keys nearest to a signed 8-bit query and writes them into {@code results}. Otherwise
     * as {@link #searchInto(FloatBuffer, LongBuffer, long)}. Thread-safe.
     *
     * @param query direct buffer with at least {@link #dimensions()} bytes remaining
     * @param results writable direct buffer in the native byte order with room for {@code count} keys
     * @param count the number of keys wanted
     * @return the number of keys written
     * @throws IllegalArgumentException as for {@link #searchInto(FloatBuffer, LongBuffer, long)}
     * @throws IllegalStateException as for {@link #search(float[], long)}
     * @throws KorvaneException as for {@link #search(float[], long)}
     */
    public int searchInto(ByteBuffer query, LongBuffer results, long count) {
        requireNonNull(query, "query");
        requireResults(results, count);
        return queried(count, (index, wanted) -> c_search_into_i8_buffer(index, query.slice(), results, wanted));
    }

    /**
     * Finds up to {@code count} entries nearest to the query with the given options, nearest first, with their
     * distances. Fewer come back when the index (or the filter) holds fewer entries, the graph reaches fewer, or
     * entries are removed while the search runs. Thread-safe.
     *
     * @param query at least {@link #dimensions()} elements; only the first {@link #dimensions()} are read
     * @param count the number of entries wanted
     * @param options the search expansion and the filter of this call; {@link SearchOptions#defaults()} for none
     * @return the keys and distances found
     * @throws IllegalArgumentException if query or options is null, the query is shorter than the dimensions or one
     *     of its values is NaN or infinite ("query component 17 is NaN"), or count is negative
     * @throws IllegalStateException if the index is closed or lost its content to a failed load or view, or the
     *     options' key filter is closed
     * @throws KorvaneException if memory runs out
     */
    public SearchResult search(float[] query, long count, SearchOptions options) {
        requireNonNull(query, "query");
        return searched(count, options, (index, wanted, expansion, rerank, filter, predicate) ->
                c_search_options_f32(index, query, wanted, expansion, rerank, filter, predicate));
    }

    /**
     * As {@link #search(float[], long, SearchOptions)}, for a query of doubles.
     *
     * @param query at least {@link #dimensions()} elements
     * @param count the number of entries wanted
     * @param options the options of this call
     * @return the keys and distances found
     * @throws IllegalArgumentException as for {@link #search(float[], long, SearchOptions)}
     * @throws IllegalStateException as for {@link #search(float[], long, SearchOptions)}
     * @throws KorvaneException as for {@link #search(float[], long, SearchOptions)}
     */
    public SearchResult search(double[] query, long count, SearchOptions options) {
        requireNonNull(query, "query");
        return searched(count, options, (index, wanted, expansion, rerank, filter, predicate) ->
                c_search_options_f64(index, query, wanted, expansion, rerank, filter, predicate));
    }

    /**
     * As {@link #search(float[], long, SearchOptions)}, for a query of signed bytes.
     *
     * @param query at least {@link #dimensions()} elements
     * @param count the number of entries wanted
     * @param options the options of this call
     * @return the keys and distances found
     * @throws IllegalArgumentException as for {@link #search(float[], long, SearchOptions)}
     * @throws IllegalStateException as for {@link #search(float[], long, SearchOptions)}
     * @throws KorvaneException as for {@link #search(float[], long, SearchOptions)}
     */
    public SearchResult search(byte[] query, long count, SearchOptions options) {
        requireNonNull(query, "query");
        return searched(count, options, (index, wanted, expansion, rerank, filter, predicate) ->
                c_search_options_i8(index, query, wanted, expansion, rerank, filter, predicate));
    }

    /**
     * As {@link #search(float[], long, SearchOptions)}, for a query in a direct buffer (read from its position; the
     * position is not changed).
     *
     * @param query direct buffer in the native byte order with at least {@link #dimensions()} elements remaining
     * @param count the number of entries wanted
     * @param options the options of this call
     * @return the keys and distances found
     * @throws IllegalArgumentException as for {@link #search(float[], long, SearchOptions)}, or if the buffer is not
     *     direct or not in the native byte order
     * @throws IllegalStateException as for {@link #search(float[], long, SearchOptions)}
     * @throws KorvaneException as for {@link #search(float[], long, SearchOptions)}
     */
    public SearchResult search(FloatBuffer query, long count, SearchOptions options) {
        requireNativeOrder(query, query == null ? null : query.order(), "query");
        FloatBuffer slice = query.slice();
        return searched(count, options, (index, wanted, expansion, rerank, filter, predicate) ->
                c_search_options_f32_buffer(index, slice, wanted, expansion, rerank, filter, predicate));
    }

    /**
     * As {@link #search(FloatBuffer, long, SearchOptions)}, for a query of doubles.
     *
     * @param query direct buffer in the native byte order with at least {@link #dimensions()} elements remaining
     * @param count the number of entries wanted
     * @param options the options of this call
     * @return the keys and distances found
     * @throws IllegalArgumentException as for {@link #search(FloatBuffer, long, SearchOptions)}
     * @throws IllegalStateException as for {@link #search(float[], long, SearchOptions)}
     * @throws KorvaneException as for {@link #search(float[], long, SearchOptions)}
     */
    public SearchResult search(DoubleBuffer query, long count, SearchOptions options) {
        requireNativeOrder(query, query == null ? null : query.order(), "query");
        DoubleBuffer slice = query.slice();
        return searched(count, options, (index, wanted, expansion, rerank, filter, predicate) ->
                c_search_options_f64_buffer(index, slice, wanted, expansion, rerank, filter, predicate));
    }

    /**
     * As {@link #search(FloatBuffer, long, SearchOptions)}, for a query of signed bytes.
     *
     * @param query direct buffer with at least {@link #dimensions()} bytes remaining
     * @param count the number of entries wanted
     * @param options the options of this call
     * @return the keys and distances found
     * @throws IllegalArgumentException as for {@link #search(float[], long, SearchOptions)}, or if the buffer is not
     *     direct
     * @throws IllegalStateException as for {@link #search(float[], long, SearchOptions)}
     * @throws KorvaneException as for {@link #search(float[], long, SearchOptions)}
     */
    public SearchResult search(ByteBuffer query, long count, SearchOptions options) {
        requireNonNull(query, "query");
        ByteBuffer slice = query.slice();
        return searched(count, options, (index, wanted, expansion, rerank, filter, predicate) ->
                c_search_options_i8_buffer(index, slice, wanted, expansion, rerank, filter, predicate));
    }

    // ---------------------------------------------------------------------------------------------------------------
    // Batches

    /**
     * Adds {@code vectors[i]} under key {@code firstKey + i}, spread over the batch's threads. The index grows once
     * up front to hold them all. Vectors added before a failure stay in the index; after a failure no further
     * vectors are started. Thread-safe.
     *
     * @param firstKey key of the first vector
     * @param vectors vectors of {@link #dimensions()} elements each
     * @param batch the threads to use and an optional progress callback
     * @throws IllegalArgumentException if an argument or a vector is null, a vector has the wrong length, or a value
     *     is NaN or infinite ("vectors[3][17] is NaN"): every vector is checked before any is added, so nothing is
     *     added then
     * @throws IllegalStateException as for {@link #add(long, float[])}
     * @throws KorvaneException as for {@link #add(long, float[])}, for the first vector that failed, naming its key
     *     and its position in the batch
     */
    public void addAll(long firstKey, float[][] vectors, Batch batch) {
        requireNonNull(vectors, "vectors");
        addAll(vectors.length, i -> firstKey + i, vectors, batch);
    }

    /**
     * Adds {@code vectors[i]} under {@code keys[i]}, spread over the batch's threads. Otherwise as
     * {@link #addAll(long, float[][], Batch)}.
     *
     * @param keys one key per vector
     * @param vectors vectors of {@link #dimensions()} elements each
     * @param batch the threads to use and an optional progress callback
     * @throws IllegalArgumentException as for {@link #addAll(long, float[][], Batch)}, or if keys and vectors differ
     *     in length
     * @throws IllegalStateException as for {@link #add(long, float[])}
     * @throws KorvaneException as for {@link #add(long, float[])}
     */
    public void addAll(long[] keys, float[][] vectors, Batch batch) {
        requireNonNull(keys, "keys");
        requireNonNull(vectors, "vectors");
        if (keys.length != vectors.length) {
            throw new IllegalArgumentException(keys.length + " keys for " + vectors.length + " vectors");
        }
        addAll(vectors.length, i -> keys[i], vectors, batch);
    }

    private void addAll(int count, IntToLongFunction keyOf, float[][] vectors, Batch batch) {
        requireNonNull(batch, "batch");
        requireBatch(vectors);
        growFor(count);
        if (codesPending && count > 0) {
            learnCodesFrom(vectors);
        }
        batch.run(count, i -> {
            long key = keyOf.applyAsLong(i);
            float[] vector = vectors[i];
            addGrowing(key, i, (index, from, failed) -> c_add_until_full_f32(index, key, vector, from, failed));
        });
    }

    /**
     * Stores {@code vectors[i]} under {@code keys[i]}, as {@link #upsert(long, float[])} does, spread over the batch's
     * threads. The index grows once up front to hold them all. Each upsert is atomic on its own, as
     * {@link #upsert(long, float[])} describes; the batch as a whole is not: searches meanwhile see some vectors
     * replaced and others not yet. Vectors stored before a failure stay; after a failure no further vectors are
     * started. Thread-safe.
     *
     * @param keys one key per vector, none twice
     * @param vectors vectors of {@link #dimensions()} elements each
     * @param batch the threads to use and an optional progress callback
     * @throws IllegalArgumentException if an argument or a vector is null, keys and vectors differ in length, a
     *     vector has the wrong length or holds a value that is NaN or infinite ("vectors[3][17] is NaN"), a key is
     *     the reserved key -1, or a key comes twice ("key 7 is given twice, at positions 2 and 5 of the batch":
     *     which of its vectors would stay is undefined); every key and vector is checked before any is stored, so
     *     nothing changes then
     * @throws IllegalStateException as for {@link #upsert(long, float[])}
     * @throws KorvaneException as for {@link #upsert(long, float[])}, for the first vector that failed, naming its
     *     key and its position in the batch
     */
    public void upsertAll(long[] keys, float[][] vectors, Batch batch) {
        requireNonNull(keys, "keys");
        requireNonNull(vectors, "vectors");
        requireNonNull(batch, "batch");
        if (keys.length != vectors.length) {
            throw new IllegalArgumentException(keys.length + " keys for " + vectors.length + " vectors");
        }
        requireBatch(vectors);
        requireDistinctKeys(keys);
        growFor(keys.length);
        if (codesPending && keys.length > 0) {
            learnCodesFrom(vectors);
        }
        batch.run(keys.length, i -> {
            long key = keys[i];
            float[] vector = vectors[i];
            upsertGrowing(key, i, (index, from, failed) -> c_upsert_f32(index, key, vector));
        });
    }

    /**
     * Refuses a batch of upserts holding the reserved key or a key twice: the workers would store a key's vectors in
     * no defined order. Sorting a copy finds both without boxing the keys.
     */
    private static void requireDistinctKeys(long[] keys) {
        long[] sorted = keys.clone();
        Arrays.sort(sorted);
        for (int i = 0; i < sorted.length; i++) {
            if (sorted[i] == -1L) {
                throw new IllegalArgumentException("key -1 at position " + indexOf(keys, -1L, 0)
                        + " of the batch is reserved for removed entries");
            }
            if (i > 0 && sorted[i] == sorted[i - 1]) {
                int first = indexOf(keys, sorted[i], 0);
                throw new IllegalArgumentException("key " + Long.toUnsignedString(sorted[i])
                        + " is given twice, at positions " + first + " and " + indexOf(keys, sorted[i], first + 1)
                        + " of the batch");
            }
        }
    }

    private static int indexOf(long[] keys, long key, int from) {
        for (int i = from; i < keys.length; i++) {
            if (keys[i] == key) {
                return i;
            }
        }
        return -1;
    }

    /** The bits of a float's exponent: all set for NaN and the infinities. */
    private static final int FLOAT_EXPONENT = 0x7f800000;

    /** The lowest bit of a float's exponent: added to the exponent bits, it carries into the sign bit if all are set. */
    private static final int FLOAT_EXPONENT_LOW = 0x00800000;

    /**
     * Checks every vector of a batch before any worker starts, since the batch is added through one native call per
     * vector and a failure would leave the vectors before it stored: each is present, of the index's dimensions, and
     * finite. The finiteness test adds integers only, so that the loop is vectorized.
     */
    private void requireBatch(float[][] vectors) {
        for (int i = 0; i < vectors.length; i++) {
            if (vectors[i] == null) {
                throw new IllegalArgumentException("vectors[" + i + "] must not be null");
            }
        }
        if (vectors.length == 0) {
            return;
        }
        long dimensions = dimensions();
        for (int i = 0; i < vectors.length; i++) {
            float[] vector = vectors[i];
            if (vector.length != dimensions) {
                throw new IllegalArgumentException("vectors[" + i + "] has " + vector.length
                        + " elements for an index of " + dimensions + " dimensions");
            }
            int any = 0;
            for (float value : vector) {
                any |= (Float.floatToRawIntBits(value) & FLOAT_EXPONENT) + FLOAT_EXPONENT_LOW;
            }
            if (any < 0) {
                for (int j = 0; j < vector.length; j++) {
                    if (!Float.isFinite(vector[j])) {
                        throw new IllegalArgumentException("vectors[" + i + "][" + j + "] is " + vector[j]);
                    }
                }
            }
        }
    }

    /**
     * Searches every query, spread over the batch's threads: element i of the result answers {@code queries[i]} as
     * {@link #search(float[], long, SearchOptions)} would. Thread-safe.
     *
     * @param queries the queries, each of at least {@link #dimensions()} elements
     * @param count the number of entries wanted per query
     * @param options the options of every search
     * @param batch the threads to use and an optional progress callback
     * @return one result per query
     * @throws IllegalArgumentException if an argument or a query is null, a query is too short or holds a value that
     *     is NaN or infinite, or count is negative
     * @throws IllegalStateException as for {@link #search(float[], long, SearchOptions)}
     * @throws KorvaneException as for {@link #search(float[], long, SearchOptions)}
     */
    public SearchResult[] searchAll(float[][] queries, long count, SearchOptions options, Batch batch) {
        requireNonNull(queries, "queries");
        requireNonNull(options, "options");
        requireNonNull(batch, "batch");
        requireCount(count);
        SearchResult[] results = new SearchResult[queries.length];
        batch.run(queries.length, i -> results[i] = search(queries[i], count, options));
        return results;
    }

    // ---------------------------------------------------------------------------------------------------------------
    // Retrieval, removal, renaming

    /**
     * Reads the vector stored under a key, converted to {@code float}. Thread-safe; a vector read while its key is
     * removed and its place reused by another thread may mix the two vectors.
     *
     * @param key the key
     * @return a new array of {@link #dimensions()} elements
     * @throws IllegalArgumentException if the key is not present ("key not found")
     * @throws IllegalStateException if the index is closed or lost its content to a failed load or view
     */
    public float[] get(long key) {
        return readVector(key, index -> c_get(index, key));
    }

    /**
     * Reads the vector stored under a key into the first {@link #dimensions()} elements of {@code output}, converted
     * to {@code float}. When the key is absent, output is left unchanged. Thread-safe, as {@link #get(long)}.
     *
     * @param key the key
     * @param output array of at least {@link #dimensions()} elements
     * @throws IllegalArgumentException if output is null or too short, or the key is not present ("key not found")
     * @throws IllegalStateException as for {@link #get(long)}
     */
    public void getInto(long key, float[] output) {
        requireNonNull(output, "output");
        readVector(key, index -> {
            c_get_into_f32(index, key, output);
            return null;
        });
    }

    /**
     * Reads the vector stored under a key into {@code output}, converted to {@code double}. Otherwise as
     * {@link #getInto(long, float[])}. Thread-safe.
     *
     * @param key the key
     * @param output array of at least {@link #dimensions()} elements
     * @throws IllegalArgumentException as for {@link #getInto(long, float[])}
     * @throws IllegalStateException as for {@link #get(long)}
     */
    public void getInto(long key, double[] output) {
        requireNonNull(output, "output");
        readVector(key, index -> {
            c_get_into_f64(index, key, output);
            return null;
        });
    }

    /**
     * Reads the vector stored under a key into {@code output}, converted to signed 8-bit values. Otherwise as
     * {@link #getInto(long, float[])}. Thread-safe.
     *
     * @param key the key
     * @param output array of at least {@link #dimensions()} elements
     * @throws IllegalArgumentException as for {@link #getInto(long, float[])}
     * @throws IllegalStateException as for {@link #get(long)}
     */
    public void getInto(long key, byte[] output) {
        requireNonNull(output, "output");
        readVector(key, index -> {
            c_get_into_i8(index, key, output);
            return null;
        });
    }

    /**
     * Removes the entry of a key. Searches stop returning it at once; its place is reused by later additions.
     * Thread-safe.
     *
     * @param key the key
     * @return true if an entry was removed, false if the key was absent
     * @throws IllegalStateException if the index is closed or lost its content to a failed load or view
     * @throws KorvaneException if the index is immutable ("Can't remove from an immutable index") or memory runs out
     */
    public boolean remove(long key) {
        return modified(index -> "cannot remove key " + Long.toUnsignedString(key), index -> c_remove(index, key));
    }

    /**
     * Moves the entry of a key to another key, keeping its vector. Thread-safe; a search running at the same time may
     * still report the old key.
     *
     * @param from the present key
     * @param to the new key, not yet in use
     * @return true if the entry was renamed, false if {@code from} was absent
     * @throws IllegalArgumentException if {@code to} is the reserved key -1
     * @throws IllegalStateException if the index is closed or lost its content to a failed load or view
     * @throws KorvaneException if {@code to} is already in use ("Renaming impossible, the key is already in use"), the
     *     index is immutable, or memory runs out
     */
    public boolean rename(long from, long to) {
        return modified(index -> "cannot rename key " + Long.toUnsignedString(from) + " to " + Long.toUnsignedString(to),
                index -> c_rename(index, from, to));
    }

    /**
     * Repairs the graph around every removed entry now, so that the places of the removed entries can be reused.
     * Never needed: additions and upserts run the repair by themselves once a 64th of the places (at least 64) wait
     * for it, or when the index is full, and a removed entry's place is reused only after its repair. A caller may run
     * it at a quiet moment, so that later additions do not pay for it and searches no longer walk through the removed
     * entries. Entries, {@link #size()} and
     * {@link #capacity()} stay as they are; a viewed index has nothing to repair. Thread-safe: runs alongside
     * additions, searches, removals and renamings (one repair at a time; a second waits for the first), and like
     * them waits for {@link #save(String)}; a search's key predicate may call it.
     *
     * @throws IllegalStateException if the index is closed or lost its content to a failed load or view
     * @throws KorvaneException if memory runs out ("Out of memory!"); the removed entries then wait for a later
     *     repair
     */
    public void repair() {
        modify(index -> "cannot repair the index (size " + c_size(index) + ", capacity " + c_capacity(index) + ")",
                Index::c_repair);
    }

    // ---------------------------------------------------------------------------------------------------------------
    // Capacity and persistence

    /**
     * Makes room for at least {@code capacity} entries, with one working context per hardware thread. A smaller
     * capacity than reserved before shrinks nothing. Waits for every other call on the index and runs alone.
     *
     * @param capacity the number of entries to make room for
     * @throws IllegalArgumentException if capacity is negative
     * @throws IllegalStateException if the index is closed or lost its content to a failed load or view, or it is
     *     called from a search's predicate on this index
     * @throws KorvaneException if memory runs out ("Failed to grow vector index!"); the index stays usable
     */
    public void reserve(long capacity) {
        reserve(capacity, 0, 0);
    }

    /**
     * Makes room for at least {@code capacity} entries and for as many concurrent calls as the larger thread count.
     * A thread count of 0 stands for the number of hardware threads. Waits for every other call on the index and runs
     * alone.
     *
     * @param capacity the number of entries to make room for
     * @param additionThreads the number of threads expected to add at once, or 0
     * @param searchThreads the number of threads expected to search at once, or 0
     * @throws IllegalArgumentException if an argument is negative
     * @throws IllegalStateException as for {@link #reserve(long)}
     * @throws KorvaneException as for {@link #reserve(long)}; when the thread contexts cannot be had, the message
     *     names the thread count ("cannot reserve contexts for N concurrent threads ..."); when they can but the room
     *     for the entries cannot, the contexts stay reserved and the message names the capacity
     */
    public void reserve(long capacity, long additionThreads, long searchThreads) {
        requireNotNegative(capacity, "capacity");
        requireNotNegative(additionThreads, "additionThreads");
        requireNotNegative(searchThreads, "searchThreads");
        requireNotFromPredicate("reserve");
        Lock exclusive = lockExclusive();
        try {
            long index = usableHandle();
            try {
                c_reserve(index, capacity, additionThreads, searchThreads);
            } catch (Error raised) {
                throw translated(raised, failedReservation(index, capacity, additionThreads, searchThreads), null);
            }
        } finally {
            exclusive.unlock();
        }
    }

    /**
     * What a failed reservation could not have: the thread contexts, when a reservation of them alone (leaving the
     * capacity as it is) fails too, else the room for the entries. The caller holds the exclusive lock.
     */
    private static String failedReservation(long index, long capacity, long additionThreads, long searchThreads) {
        boolean threadsFail = false;
        if (additionThreads != 0 || searchThreads != 0) {
            try {
                c_reserve(index, 0, additionThreads, searchThreads);
            } catch (Error raised) {
                if (raised.getClass() != Error.class) {
                    throw raised;
                }
                threadsFail = true;
            }
        }
        String state = "size " + c_size(index) + ", capacity " + c_capacity(index) + ")";
        if (threadsFail) {
            return "cannot reserve contexts for " + Math.max(additionThreads, searchThreads) + " concurrent threads"
                    + " (additionThreads " + additionThreads + ", searchThreads " + searchThreads + "; " + state;
        }
        return "cannot reserve room for " + capacity + " entries (" + state;
    }

    /**
     * Writes the index to a file, replacing it. Runs alongside searches and retrievals; waits for running additions,
     * removals and renamings and holds back new ones until the file is written.
     *
     * @param path the file to write
     * @throws IllegalArgumentException if path is null
     * @throws IllegalStateException if the index is closed or lost its content to a failed load or view, or it is
     *     called from a search's predicate on this index
     * @throws KorvaneException naming the path, if the file cannot be opened (the system's error text) or written;
     *     the file at the path is then the one before the save
     */
    public void save(String path) {
        requireNonNull(path, "path");
        requireNotFromPredicate("save");
        Lock shared = lockShared();
        try {
            long index = usableHandle();
            Lock saving = modifications.writeLock();
            saving.lock();
            try {
                c_save(index, path);
            } catch (Error raised) {
                throw translated(raised, "cannot save the index to '" + path + "'", path);
            } finally {
                saving.unlock();
            }
        } finally {
            shared.unlock();
        }
    }

    /**
     * Replaces the content of this index by a saved file read into memory; metric, scalar type, dimensions and graph
     * shape come from the file. Waits for every other call on the index and runs alone.
     *
     * <p>The index is emptied before the file is read: if reading fails the previous content is gone, and until a
     * later load or view succeeds only properties, {@link #load(String)}, {@link #view(String)} and {@link #close()}
     * are allowed; other calls throw {@link IllegalStateException}.
     *
     * <p>An index with codes or kept norms keeps them: codes are taken from the file when it holds codes of the same
     * width (saved by an index with learned codes), and learned again from the file's vectors otherwise; kept norms
     * are computed again. A file whose metric or scalar type they do not serve fails to load.
     *
     * @param path file written by {@link #save(String)}
     * @throws IllegalArgumentException if path is null
     * @throws IllegalStateException if the index is closed, or it is called from a search's predicate on this
     *     index
     * @throws KorvaneException naming the path, if the file cannot be opened (the system's error text, the index is
     *     unchanged), is not a valid index file, or holds a metric or scalar type this index's codes or kept norms do
     *     not serve
     */
    public void load(String path) {
        requireNonNull(path, "path");
        replaceContent(path, false);
    }

    /**
     * Replaces the content of this index by a saved file served in place through a read-only memory mapping. The
     * index then refuses additions and removals. Otherwise as {@link #load(String)}.
     *
     * @param path file written by {@link #save(String)}
     * @throws IllegalArgumentException if path is null
     * @throws IllegalStateException if the index is closed, or it is called from a search's predicate on this
     *     index
     * @throws KorvaneException naming the path, if the file cannot be mapped or is not a valid index file; the
     *     previous content is then gone
     */
    public void view(String path) {
        requireNonNull(path, "path");
        replaceContent(path, true);
    }

    /**
     * Learns the ranges of the codes again from the stored entries and rewrites every entry's codes: worth it after
     * the vectors drifted from those the ranges were learned from (values outside a range are clamped in the codes,
     * which then tell such vectors apart less well). Waits for every running call and blocks new ones meanwhile.
     *
     * @throws IllegalStateException if the index is closed or lost its content to a failed load or view, or it is
     *     called from a search's predicate on this index
     * @throws KorvaneException if the index has no codes ("The index has no codes") or memory runs out
     */
    public void refreshCodes() {
        requireNotFromPredicate("refreshCodes");
        Lock exclusive = lockExclusive();
        try {
            learnCodes(usableHandle(), null);
        } finally {
            exclusive.unlock();
        }
    }

    // ---------------------------------------------------------------------------------------------------------------
    // Properties

    /**
     * The bits per dimension of the codes the graph walk measures (see {@link Builder#codes(int)}), or 0 without
     * codes. Thread-safe.
     *
     * @return 0, 4 or 8
     * @throws IllegalStateException if the index is closed
     */
    public int codeBits() {
        return readProperty(Index::c_code_bits);
    }

    /**
     * Whether searches and additions walk on the codes now: the index has codes and their ranges are learned. Until
     * then they measure the vectors. Thread-safe.
     *
     * @return true once codes are in use
     * @throws IllegalStateException if the index is closed
     */
    public boolean codesLearned() {
        return readProperty(Index::c_codes_learned);
    }

    /**
     * Whether cos is measured through each vector's kept norm (see {@link Builder#keptNorms(boolean)}). Thread-safe.
     *
     * @return true with kept norms
     * @throws IllegalStateException if the index is closed
     */
    public boolean keptNorms() {
        return readProperty(Index::c_kept_norms);
    }

    /**
     * The number of live entries. Thread-safe; exact only while no addition or removal runs.
     *
     * @return the number of entries
     * @throws IllegalStateException if the index is closed
     */
    public long size() {
        return readProperty(Index::c_size);
    }

    /**
     * The number of entries the index has room for; a reservation may round it up. Thread-safe.
     *
     * @return the capacity
     * @throws IllegalStateException if the index is closed
     */
    public long capacity() {
        return readProperty(Index::c_capacity);
    }

    /**
     * The number of elements of every vector. Thread-safe.
     *
     * @return the dimensions
     * @throws IllegalStateException if the index is closed
     */
    public long dimensions() {
        return readProperty(Index::c_dimensions);
    }

    /**
     * The number of neighbours each entry keeps on the upper levels of the graph (twice that on the base level).
     * Thread-safe.
     *
     * @return the connectivity
     * @throws IllegalStateException if the index is closed
     */
    public long connectivity() {
        return readProperty(Index::c_connectivity);
    }

    /**
     * An estimate of the native memory the index holds, in bytes. Thread-safe.
     *
     * @return bytes
     * @throws IllegalStateException if the index is closed
     */
    public long memoryUsage() {
        return readProperty(Index::c_memory_usage);
    }

    /**
     * The metric's canonical name, such as "l2sq", "ip" or "cos" (aliases given at creation report their canonical
     * name). Thread-safe.
     *
     * @return the metric name
     * @throws IllegalStateException if the index is closed
     */
    public String metricKind() {
        return readProperty(Index::c_metric_kind);
    }

    /**
     * The stored scalar type's name, such as "f32", "f16", "i8" or "b1x8". Thread-safe.
     *
     * @return the scalar type name
     * @throws IllegalStateException if the index is closed
     */
    public String scalarKind() {
        return readProperty(Index::c_scalar_kind);
    }

    /**
     * The kernel family the index's metric runs on, such as "haswell" or "serial", or "uninitialized" when the
     * metric has no kernel. Thread-safe.
     *
     * @return the family name
     * @throws IllegalStateException if the index is closed
     */
    public String hardwareAcceleration() {
        return readProperty(Index::c_hardware_acceleration);
    }

    /**
     * Tells whether {@link #close()} has been called. Thread-safe.
     *
     * @return true once closed
     */
    public boolean isClosed() {
        return closed.get();
    }

    /**
     * The kernel families the processor supports, "serial" first. Thread-safe.
     *
     * @return a new array of family names
     */
    public static String[] hardwareAccelerationAvailable() {
        return c_hardware_acceleration_available();
    }

    /**
     * The kernel families built into the native library. Thread-safe.
     *
     * @return a new array of family names
     */
    public static String[] hardwareAccelerationCompiled() {
        return c_hardware_acceleration_compiled();
    }

    /**
     * The native library's version, also written into every saved file. Thread-safe.
     *
     * @return the version as major.minor.patch
     */
    public static String libraryVersion() {
        return c_library_version();
    }

    /**
     * Tells whether the Java binding itself picks between builds of the library at run time; it does not (the
     * kernels underneath choose their instruction set at run time either way). Thread-safe.
     *
     * @return false
     */
    public static boolean usesDynamicDispatch() {
        return c_uses_dynamic_dispatch();
    }

    /**
     * Frees the native index. Idempotent: later calls do nothing. Waits for every running call on the index;
     * afterwards every call except this one and {@link #isClosed()} throws {@link IllegalStateException}.
     * Thread-safe.
     *
     * @throws IllegalStateException if called from a search's predicate on this index, which stays open
     */
    @Override
    public void close() {
        if (!closed.get()) {
            requireNotFromPredicate("close");
        }
        if (!closed.compareAndSet(false, true)) {
            return;
        }
        Lock exclusive = lifecycle.writeLock();
        exclusive.lock();
        try {
            long index = handle;
            handle = 0;
            c_destroy(index);
        } finally {
            exclusive.unlock();
        }
    }

    // ---------------------------------------------------------------------------------------------------------------
    // Builder

    /**
     * Describes an index to create. Setters check their argument at once and return the builder. Not thread-safe:
     * confine a builder to one thread.
     */
    public static final class Builder {
        private String metric = "l2sq";
        private String scalar = "f32";
        private long dimensions = -1;
        private long capacity;
        private long connectivity;
        private long expansionAdd;
        private long expansionSearch;
        private int codeBits;
        private boolean keptNorms;

        private Builder() {}

        /**
         * Sets the metric: "l2sq" (or "euclidean_sq"), "ip" (or "inner", "dot"), "cos" (or "angular"), "haversine",
         * "divergence", "jaccard", "pearson", "hamming", "tanimoto" or "sorensen". Default "l2sq".
         *
         * Names the native library does not know fail at {@link #build()}.
         *
         * @param metric the metric name, case-sensitive
         * @return this builder
         * @throws IllegalArgumentException if metric is null
         */
        public Builder metric(String metric) {
            this.metric = requireNonNull(metric, "metric");
            return this;
        }

        /**
         * Sets the metric. Default {@link Metric#L2SQ}.
         *
         * @param metric the metric
         * @return this builder
         * @throws IllegalArgumentException if metric is null
         */
        public Builder metric(Metric metric) {
            this.metric = requireNonNull(metric, "metric").nativeName();
            return this;
        }

        /**
         * Sets the scalar type the vectors are stored in: "f64", "f32", "f16", "bf16", "i8" or "b1" (packed bits).
         * Default "f32".
         *
         * Names the native library does not know fail at {@link #build()}.
         *
         * @param scalar the scalar type name, case-sensitive
         * @return this builder
         * @throws IllegalArgumentException if scalar is null
         */
        public Builder scalar(String scalar) {
            this.scalar = requireNonNull(scalar, "scalar");
            return this;
        }

        /**
         * Sets the scalar type the vectors are stored in. Default {@link ScalarKind#F32}.
         *
         * @param scalar the scalar type
         * @return this builder
         * @throws IllegalArgumentException if scalar is null
         */
        public Builder scalar(ScalarKind scalar) {
            this.scalar = requireNonNull(scalar, "scalar").nativeName();
            return this;
        }

        /**
         * Sets the number of elements of every vector. Required.
         *
         * @param dimensions the dimensions
         * @return this builder
         * @throws IllegalArgumentException if dimensions is negative
         */
        public Builder dimensions(long dimensions) {
            this.dimensions = requireNotNegative(dimensions, "dimensions");
            return this;
        }

        /**
         * Sets the number of entries to make room for at creation. Default 0: reserve before adding.
         *
         * @param capacity the capacity
         * @return this builder
         * @throws IllegalArgumentException if capacity is negative
         */
        public Builder capacity(long capacity) {
            this.capacity = requireNotNegative(capacity, "capacity");
            return this;
        }

        /**
         * Sets the neighbours per entry on the upper graph levels (twice that on the base level). Default 0, which
         * means 16; 1 is refused at {@link #build()}.
         *
         * @param connectivity the connectivity, or 0
         * @return this builder
         * @throws IllegalArgumentException if connectivity is negative
         */
        public Builder connectivity(long connectivity) {
            this.connectivity = requireNotNegative(connectivity, "connectivity");
            return this;
        }

        /**
         * Sets the candidate list size while adding; larger builds a better graph, slower. Default 0, which means 128.
         *
         * @param expansion the expansion, or 0
         * @return this builder
         * @throws IllegalArgumentException if expansion is negative
         */
        public Builder expansionAdd(long expansion) {
            this.expansionAdd = requireNotNegative(expansion, "expansionAdd");
            return this;
        }

        /**
         * Sets the candidate list size while searching; larger finds more true neighbours, slower. Default 0, which
         * means 64.
         *
         * @param expansion the expansion, or 0
         * @return this builder
         * @throws IllegalArgumentException if expansion is negative
         */
        public Builder expansionSearch(long expansion) {
            this.expansionSearch = requireNotNegative(expansion, "expansionSearch");
            return this;
        }

        /**
         * Walks the graph on compact codes of the vectors, {@code bits} per dimension (8 or 4; 0, the default, walks
         * on the vectors themselves). Each dimension's range is learned from the vectors (a batch added with
         * {@code addAll}, or the first {@value Index#LEARN_CODES_AFTER} entries; {@link Index#refreshCodes()} learns
         * again), and each entry's codes sit in one array beside the vectors: 8-bit codes take about a quarter of
         * f32 vectors' memory, 4-bit ones an eighth. The best candidates of each walk are measured again on the
         * vectors (see {@link SearchOptions.Builder#rerank(long)}), so the keys and distances returned are the
         * vectors' own. Searches and additions get several times faster where memory bounds them; 4-bit codes can
         * lose recall on data whose dimensions need finer steps. For the metrics l2sq, ip and cos over f64, f32,
         * f16, bf16 and i8 vectors. Learned codes are saved after the rest of the file (which builds without codes
         * read as before): loading or viewing with codes of the same width takes them instead of learning them
         * again.
         *
         * @param bits 0, 4 or 8
         * @return this builder
         * @throws IllegalArgumentException if bits is not 0, 4 or 8
         */
        public Builder codes(int bits) {
            if (bits != 0 && bits != 4 && bits != 8) {
                throw new IllegalArgumentException("code bits must be 0, 4 or 8, not " + bits);
            }
            this.codeBits = bits;
            return this;
        }

        /**
         * Measures cos as a dot product through each vector's inverse norm, kept beside it: a cos distance then costs
         * what an l2sq one does (searches under cos take about as long as under l2sq, instead of about a fifth longer),
         * for about 4 bytes per entry of capacity. Distances agree with those of the plain cos metric to float
         * rounding, zero vectors included. Only for the metric cos over f32, f16, bf16 and i8 vectors; others fail at
         * {@link #build()}, {@link #loadFile(String)} and {@link #viewFile(String)}. Files hold no norms (one saved
         * with them is the same file as one saved without, and any build reads it): loading or viewing with kept norms
         * computes them from the file's vectors. Default false.
         *
         * @param on whether to keep norms
         * @return this builder
         */
        public Builder keptNorms(boolean on) {
            this.keptNorms = on;
            return this;
        }

        /**
         * Loads a saved file into a new index with this builder's codes and kept norms (see {@link #codes(int)} and
         * {@link #keptNorms(boolean)}); the metric, scalar type, dimensions and connectivity are the file's, and the
         * builder's others are not used. With codes, the loader also numbers the entries in the graph's order, so
         * that neighbours' codes sit together. Thread-safe; the file must not change while it is read.
         *
         * @param path file written by {@link Index#save(String)}
         * @return a new open index
         * @throws IllegalArgumentException if path is null
         * @throws KorvaneException naming the path, if the file cannot be opened, is not a valid index file, or holds
         *     a metric or scalar type codes do not serve; naming the path, the file's metric and scalar type, if kept
         *     norms do not serve them ("Kept norms serve the cos metric only", "Kept norms need vectors of f32, f16,
         *     bf16 or i8"). No index is left open.
         */
        public Index loadFile(String path) {
            requireNonNull(path, "path");
            return fromFileWithOptions(path, false, codeBits, keptNorms);
        }

        /**
         * Serves a saved file in place through a read-only memory mapping, as {@link Index#viewFile(String)}, with
         * this builder's codes and kept norms (see {@link #codes(int)} and {@link #keptNorms(boolean)}), which are
         * learned and computed into memory.
         *
         * @param path file written by {@link Index#save(String)}
         * @return a new open, immutable index
         * @throws IllegalArgumentException if path is null
         * @throws KorvaneException as for {@link #loadFile(String)}
         */
        public Index viewFile(String path) {
            requireNonNull(path, "path");
            return fromFileWithOptions(path, true, codeBits, keptNorms);
        }

        /**
         * Creates the index, with one working context per hardware thread.
         *
         * @return a new open index; close it when done
         * @throws IllegalStateException if the dimensions were not set
         * @throws KorvaneException naming the value, for an unknown metric or scalar name ("unknown metric 'l3';
         *     expected one of l2sq, ip, ..."), a connectivity of 1, a metric that does not support the scalar type
         *     ("Failed to initialize the metric!"), a capacity that cannot be reserved ("Failed to reserve desired
         *     capacity!"), or codes or kept norms that do not serve the metric or scalar type ("Kept norms serve the
         *     cos metric only", "Kept norms need vectors of f32, f16, bf16 or i8")
         */
        public Index build() {
            if (dimensions < 0) {
                throw new IllegalStateException("dimensions must be set");
            }
            long index;
            try {
                index = created(
                        c_create(metric, scalar, dimensions, capacity, connectivity, expansionAdd, expansionSearch),
                        this::describe);
            } catch (Error raised) {
                throw translated(raised, describe(), null);
            }
            if (codeBits != 0) {
                try {
                    c_set_codes(index, codeBits);
                } catch (Error raised) {
                    c_destroy(index);
                    throw translated(raised, describe() + ", " + codeBits + "-bit codes", null);
                }
            }
            if (keptNorms) {
                keepNorms(index, () -> describe() + ", kept norms", null);
            }
            return new Index(index);
        }

        /** What a failed creation tried, with the reason Java can tell from the arguments alone. */
        private String describe() {
            String index = "cannot create an index of metric '" + metric + "', scalar kind '" + scalar + "', "
                    + dimensions + " dimensions, capacity " + capacity + ", connectivity " + connectivity;
            if (!Metric.isKnown(metric)) {
                return index + ": " + Metric.unknown(metric);
            }
            if (!ScalarKind.isAccepted(scalar)) {
                return index + ": " + ScalarKind.unknown(scalar);
            }
            if (connectivity == 1) {
                return index + ": connectivity must be 0 (the default) or at least 2";
            }
            return index;
        }
    }

    // ---------------------------------------------------------------------------------------------------------------
    // Checks and locking

    /**
     * The handle a creating native method returned. 0 means it failed; it has raised an Error already, and this only
     * covers a failure it could not report.
     */
    private static long created(long handle, Supplier<String> context) {
        if (handle == 0) {
            throw new KorvaneException(context.get(), "Failed to initialize the vector index!", null);
        }
        return handle;
    }

    /**
     * The exception a caller gets for a failure the native index raised as {@link Error}: a
     * {@link KorvaneException} with the index's message after the context. Errors of the JVM itself (their class is
     * a subclass, such as {@link OutOfMemoryError}) are rethrown unchanged.
     */
    static KorvaneException translated(Error raised, String context, String path) {
        if (raised.getClass() != Error.class) {
            throw raised;
        }
        return new KorvaneException(context, raised.getMessage(), path);
    }

    private static String fileContext(boolean viewed, String path) {
        return (viewed ? "cannot view '" : "cannot load '") + path + "'";
    }

    /**
     * The context of a failed addition or upsert ({@code verb}): the key, its place in a batch of several vectors
     * (or -1), and size and capacity, which tell a full index.
     */
    private static String addition(String verb, long index, long key, int position) {
        return "cannot " + verb + " key " + Long.toUnsignedString(key) + " ("
                + (position < 0 ? "" : "vector " + position + " of the batch, ") + "size " + c_size(index)
                + ", capacity " + c_capacity(index) + ")";
    }

    private void replaceContent(String path, boolean viewed) {
        requireNotFromPredicate(viewed ? "view" : "load");
        Lock exclusive = lockExclusive();
        try {
            long index = openHandle();
            if (!viewed) {
                requireReadable(path);
            }
            // The native side empties the index before it reads the file, so any failure from here on leaves
            // an index that may hold a partial graph.
            contentLost = true;
            try {
                if (viewed) {
                    c_view(index, path);
                } else {
                    c_load(index, path);
                }
            } catch (Error raised) {
                throw translated(raised, fileContext(viewed, path), path);
            }
            contentLost = false;
            codesPending = c_code_bits(index) != 0 && !c_codes_learned(index);
        } finally {
            exclusive.unlock();
        }
    }

    /**
     * Loading a file that cannot be opened leaves the index as it was. Opening it here first keeps that promise
     * without the native side having to say why it failed; the message is the system's error text, as the native
     * side would report it.
     */
    private static void requireReadable(String path) {
        FileInputStream probe;
        try {
            probe = new FileInputStream(path);
        } catch (FileNotFoundException e) {
            String message = String.valueOf(e.getMessage());
            int reason = message.lastIndexOf(" (");
            throw new KorvaneException(fileContext(false, path), reason >= 0 && message.endsWith(")")
                    ? message.substring(reason + 2, message.length() - 1) : message, path);
        }
        try {
            probe.close();
        } catch (IOException ignored) {
            // Closing a stream that was only opened cannot lose anything.
        }
    }

    /**
     * A native addition that stops when the index is full: it returns where it stopped, or -1 when done. Before it
     * raises another failure for a vector of an input holding several, it writes that vector's position into
     * {@code failed[0]}.
     */
    @FunctionalInterface
    private interface AdditionCall {
        int run(long index, int from, int[] failed);
    }

    /** A native search with options on a live handle. */
    @FunctionalInterface
    private interface OptionsCall {
        SearchResult run(long index, long wanted, long expansion, long rerank, long filter, LongPredicate predicate);
    }

    /**
     * Runs an addition; each time the index is full, grows it under the exclusive lock and goes on from the vector
     * that did not fit. Other callers' additions and searches go on between the rounds.
     */
    private void addGrowing(long firstKey, int position, AdditionCall call) {
        storeGrowing("add", firstKey, position, call);
    }

    /**
     * Runs an upsert of one vector as {@link #addGrowing} runs an addition: a full index grows, since replacing a
     * vector takes a slot of its own too (the old one is freed once the key moved).
     */
    private void upsertGrowing(long key, int position, AdditionCall call) {
        storeGrowing("upsert", key, position, call);
    }

    private void storeGrowing(String verb, long firstKey, int position, AdditionCall call) {
        int[] failed = {-1};
        LongFunction<String> context = index -> failed[0] < 0 ? addition(verb, index, firstKey, position)
                : addition(verb, index, firstKey + failed[0], failed[0]);
        int from = 0;
        int retried = -1;
        while (true) {
            int start = from;
            int stopped = modified(context, index -> call.run(index, start, failed));
            if (stopped < 0) {
                if (codesPending) {
                    learnCodesWhenDue();
                }
                return;
            }
            // A full index may hold removed entries' slots that cannot be reused yet (a search that may still meet
            // their old nodes runs): it is tried once more before it grows.
            growFull(verb, firstKey + stopped, retried == stopped);
            retried = stopped;
            from = stopped;
        }
    }

    /** Learns the codes' ranges from the stored entries once there are enough of them. */
    private void learnCodesWhenDue() {
        if (calledFromPredicate()) {
            return; // a later addition made outside a predicate learns them
        }
        Lock exclusive = lockExclusive();
        try {
            long index = usableHandle();
            if (codesPending && c_size(index) >= LEARN_CODES_AFTER) {
                learnCodes(index, null);
            }
        } finally {
            exclusive.unlock();
        }
    }

    /** Learns the codes' ranges from a batch about to be added: up to {@link #LEARN_CODES_SAMPLE} of its vectors. */
    private void learnCodesFrom(float[][] vectors) {
        if (calledFromPredicate()) {
            return; // the additions learn them from the entries once there are enough
        }
        Lock exclusive = lockExclusive();
        try {
            long index = usableHandle();
            if (!codesPending) {
                return;
            }
            int dimensions = (int) c_dimensions(index);
            int taken = Math.min(vectors.length, LEARN_CODES_SAMPLE);
            float[] sample = new float[taken * dimensions];
            for (int i = 0; i < taken; i++) {
                float[] vector = vectors[(int) ((long) i * vectors.length / taken)];
                if (vector.length != dimensions) {
                    throw new IllegalArgumentException("vector of " + vector.length + " elements for an index of "
                            + dimensions + " dimensions");
                }
                System.arraycopy(vector, 0, sample, i * dimensions, dimensions);
            }
            learnCodes(index, sample);
        } finally {
            exclusive.unlock();
        }
    }

    /** Learns the codes' ranges; the caller holds the exclusive lock. */
    private void learnCodes(long index, float[] sample) {
        try {
            c_learn_codes(index, sample);
        } catch (Error raised) {
            throw translated(raised, "cannot learn the codes' ranges", null);
        }
        codesPending = c_code_bits(index) != 0 && !c_codes_learned(index);
    }

    /**
     * Doubles the room of a full index (a reservation for as many entries as it has room for gives twice the room).
     * Another thread may have grown it, or removals made room, since the caller found it full: then nothing is done.
     */
    private void growFull(String verb, long key, boolean again) {
        if (calledFromPredicate()) {
            // The search that called the predicate holds the shared lock, and with it the handle, until it returns.
            long index = usableHandle();
            long capacity = c_capacity(index);
            long size = c_size(index);
            if (size < capacity && !again) {
                return;
            }
            throw new KorvaneException("cannot " + verb + " key " + Long.toUnsignedString(key) + " (size " + size
                    + ", capacity " + capacity + "): " + NO_GROWTH_FROM_PREDICATE, null, null);
        }
        Lock exclusive = lockExclusive();
        try {
            long index = usableHandle();
            long capacity = c_capacity(index);
            if (c_size(index) < capacity && !again) {
                return;
            }
            grow(index, Math.max(64, capacity), "cannot " + verb + " key " + Long.toUnsignedString(key));
        } finally {
            exclusive.unlock();
        }
    }

    /** Makes room for {@code count} more entries at once, so that a batch does not grow step by step. */
    private void growFor(int count) {
        if (calledFromPredicate()) {
            long index = usableHandle();
            if (c_size(index) + count > c_capacity(index)) {
                throw new KorvaneException("cannot add " + count + " vectors: " + NO_GROWTH_FROM_PREDICATE, null, null);
            }
            return;
        }
        Lock exclusive = lockExclusive();
        try {
            long index = usableHandle();
            long needed = c_size(index) + count;
            if (needed > c_capacity(index)) {
                grow(index, needed, "cannot add " + count + " vectors");
            }
        } finally {
            exclusive.unlock();
        }
    }

    /** Reserves room for {@code entries}, keeping the thread contexts; the caller holds the exclusive lock. */
    private static void grow(long index, long entries, String context) {
        long before = c_capacity(index);
        try {
            c_grow(index, entries);
        } catch (Error raised) {
            throw translated(raised, context + " (size " + c_size(index) + ", capacity " + before
                    + ", growing to room for " + entries + ")", null);
        }
        if (c_capacity(index) <= before && c_size(index) >= before) {
            throw new KorvaneException(context + ": the index cannot grow beyond a capacity of " + before, null, null);
        }
    }

    /** Runs a search with options: one native call, with the key filter held open for its duration. */
    private SearchResult searched(long count, SearchOptions options, OptionsCall call) {
        requireCount(count);
        requireNonNull(options, "options");
        KeyFilter keys = options.keyFilter();
        long filter = keys == null ? 0 : keys.acquire();
        try {
            Lock shared = lockShared();
            try {
                long index = usableHandle();
                try {
                    return call.run(index, count, options.expansion(), options.rerank(), filter,
                            options.predicate());
                } catch (Error raised) {
                    throw translated(raised, "search failed", null);
                }
            } finally {
                shared.unlock();
            }
        } finally {
            if (keys != null) {
                keys.release();
            }
        }
    }

    /** A native call on a handle the caller's lock keeps live. */
    @FunctionalInterface
    private interface HandleCall<R> {
        R run(long index);
    }

    /** A native search on a live handle that may return up to {@code wanted} keys. */
    @FunctionalInterface
    private interface QueryCall<R> {
        R run(long index, long wanted);
    }

    private <R> R readProperty(HandleCall<R> call) {
        Lock shared = lockShared();
        try {
            return call.run(openHandle());
        } finally {
            shared.unlock();
        }
    }

    /**
     * Runs one native search. The native side checks the query's length against the dimensions (where it reads the
     * query) and caps the wanted count at the number of entries, so a search is a single native call.
     */
    private <R> R queried(long count, QueryCall<R> call) {
        Lock shared = lockShared();
        try {
            long index = usableHandle();
            try {
                return call.run(index, count);
            } catch (Error raised) {
                throw translated(raised, "search failed", null);
            }
        } finally {
            shared.unlock();
        }
    }

    /** Reads the vector of a key; the native side checks the output's length where it writes. */
    private <R> R readVector(long key, HandleCall<R> call) {
        Lock shared = lockShared();
        try {
            long index = usableHandle();
            try {
                return call.run(index);
            } catch (Error raised) {
                throw translated(raised, "cannot read key " + Long.toUnsignedString(key), null);
            }
        } finally {
            shared.unlock();
        }
    }

    private void modify(LongFunction<String> context, LongConsumer call) {
        modified(context, index -> {
            call.accept(index);
            return null;
        });
    }

    /** Runs a call that changes entries; a failure inside the index gets the context the handle gives. */
    private <R> R modified(LongFunction<String> context, HandleCall<R> call) {
        Lock shared = lockModification();
        try {
            long index = usableHandle();
            try {
                return call.run(index);
            } catch (Error raised) {
                throw translated(raised, context.apply(index), null);
            }
        } finally {
            unlockModification(shared);
        }
    }

    private Lock lockShared() {
        if (closed.get()) {
            throw closedIndex();
        }
        Lock shared = lifecycle.readLock();
        shared.lock();
        return shared;
    }

    /**
     * Whether the calling thread is inside a call on this index already. Only a search's predicate calls back into
     * Java while a call holds {@link #lifecycle}, so this tells a call made from a predicate. Such a call cannot take
     * the exclusive lock: the search that called the predicate holds the shared one until the predicate returns, so
     * waiting for it would never end.
     */
    private boolean calledFromPredicate() {
        return lifecycle.getReadHoldCount() > 0;
    }

    private static final String NO_GROWTH_FROM_PREDICATE =
            "a full index cannot grow from a search's predicate (nor reuse the slots of entries removed while that"
                    + " search runs); reserve room beforehand";

    /** Refuses an operation that runs alone (or, for save, holds back changes) when a predicate calls it. */
    private void requireNotFromPredicate(String operation) {
        if (calledFromPredicate()) {
            throw new IllegalStateException(operation + " cannot run from a search's predicate on the same index");
        }
    }

    private Lock lockExclusive() {
        if (closed.get()) {
            throw closedIndex();
        }
        Lock exclusive = lifecycle.writeLock();
        exclusive.lock();
        return exclusive;
    }

    private Lock lockModification() {
        Lock shared = lockShared();
        modifications.readLock().lock();
        return shared;
    }

    private void unlockModification(Lock shared) {
        modifications.readLock().unlock();
        shared.unlock();
    }

    /** The handle of an open index; the caller holds {@link #lifecycle}. */
    private long openHandle() {
        if (handle == 0) {
            throw closedIndex();
        }
        return handle;
    }

    /** The handle of an open index whose content may be used; the caller holds {@link #lifecycle}. */
    private long usableHandle() {
        long index = openHandle();
        if (contentLost) {
            throw new IllegalStateException("The index lost its content to a failed load or view; load or view a file");
        }
        return index;
    }

    private static IllegalStateException closedIndex() {
        return new IllegalStateException("The index is closed");
    }

    private static <T> T requireNonNull(T value, String name) {
        if (value == null) {
            throw new IllegalArgumentException(name + " must not be null");
        }
        return value;
    }

    private static long requireNotNegative(long value, String name) {
        if (value < 0) {
            throw new IllegalArgumentException(name + " must not be negative");
        }
        return value;
    }

    private static void requireCount(long count) {
        requireNotNegative(count, "count");
    }

    private static void requireNativeOrder(Buffer buffer, ByteOrder order, String name) {
        requireNonNull(buffer, name);
        if (order != ByteOrder.nativeOrder()) {
            throw new IllegalArgumentException(name + " must be in the native byte order");
        }
    }

    private static void requireResults(LongBuffer results, long count) {
        requireCount(count);
        requireNativeOrder(results, results == null ? null : results.order(), "results");
        if (results.isReadOnly()) {
            throw new IllegalArgumentException("results must be writable");
        }
        if (results.remaining() < count) {
            throw new IllegalArgumentException("results has room for " + results.remaining() + " keys, not " + count);
        }
    }


    // ---------------------------------------------------------------------------------------------------------------
    // Native methods. Handles passed here are always live: the locks above keep close, reserve, load and view from
    // overlapping them.

    private static native long c_create(String metric, String scalar, long dimensions, long capacity,
            long connectivity, long expansionAdd, long expansionSearch);

    private static native void c_destroy(long handle);

    private static native long c_size(long handle);

    private static native long c_capacity(long handle);

    private static native long c_dimensions(long handle);

    private static native long c_connectivity(long handle);

    private static native long c_memory_usage(long handle);

    private static native void c_reserve(long handle, long capacity, long additionThreads, long searchThreads);

    private static native String c_metric_kind(long handle);

    private static native String c_scalar_kind(long handle);

    private static native void c_add_f32(long handle, long firstKey, float[] vectors);

    private static native void c_add_f64(long handle, long firstKey, double[] vectors);

    private static native void c_add_i8(long handle, long firstKey, byte[] vectors);

    private static native void c_add_f32_buffer(long handle, long key, FloatBuffer vector);

    private static native void c_add_f64_buffer(long handle, long key, DoubleBuffer vector);

    private static native void c_add_i8_buffer(long handle, long key, ByteBuffer vector);

    private static native long[] c_search_f32(long handle, float[] query, long wanted);

    private static native long[] c_search_f64(long handle, double[] query, long wanted);

    private static native long[] c_search_i8(long handle, byte[] query, long wanted);

    private static native long[] c_search_f32_buffer(long handle, FloatBuffer query, long wanted);

    private static native long[] c_search_f64_buffer(long handle, DoubleBuffer query, long wanted);

    private static native long[] c_search_i8_buffer(long handle, ByteBuffer query, long wanted);

    private static native int c_search_into_f32_buffer(long handle, FloatBuffer query, LongBuffer results, long wanted);

    private static native int c_search_into_f64_buffer(long handle, DoubleBuffer query, LongBuffer results, long wanted);

    private static native int c_search_into_i8_buffer(long handle, ByteBuffer query, LongBuffer results, long wanted);

    private static native float[] c_get(long handle, long key);

    private static native void c_get_into_f32(long handle, long key, float[] output);

    private static native void c_get_into_f64(long handle, long key, double[] output);

    private static native void c_get_into_i8(long handle, long key, byte[] output);

    private static native boolean c_remove(long handle, long key);

    private static native boolean c_rename(long handle, long from, long to);

    private static native void c_save(long handle, String path);

    private static native void c_load(long handle, String path);

    private static native void c_view(long handle, String path);

    private static native long c_createFromFile(String path, boolean view);

    private static native String c_hardware_acceleration(long handle);

    private static native String[] c_hardware_acceleration_available();

    private static native String[] c_hardware_acceleration_compiled();

    private static native String c_library_version();

    private static native boolean c_uses_dynamic_dispatch();

    /**
     * The required processor features the processor lacks, blank-separated, empty when none: the loader's check,
     * the one native method that runs on any x86-64 processor.
     */
    static native String c_missing_processor_features();

    private static native SearchResult c_search_options_f32(long handle, float[] query, long wanted, long expansion,
            long rerank, long filter, LongPredicate predicate);

    private static native SearchResult c_search_options_f64(long handle, double[] query, long wanted, long expansion,
            long rerank, long filter, LongPredicate predicate);

    private static native SearchResult c_search_options_i8(long handle, byte[] query, long wanted, long expansion,
            long rerank, long filter, LongPredicate predicate);

    private static native SearchResult c_search_options_f32_buffer(long handle, FloatBuffer query, long wanted,
            long expansion, long rerank, long filter, LongPredicate predicate);

    private static native SearchResult c_search_options_f64_buffer(long handle, DoubleBuffer query, long wanted,
            long expansion, long rerank, long filter, LongPredicate predicate);

    private static native SearchResult c_search_options_i8_buffer(long handle, ByteBuffer query, long wanted,
            long expansion, long rerank, long filter, LongPredicate predicate);

    /** Adds vectors from {@code from} on until the index is full; returns where it stopped, or -1 when done. */
    private static native int c_add_until_full_f32(long handle, long firstKey, float[] vectors, int from, int[] failed);

    private static native int c_add_until_full_f64(long handle, long firstKey, double[] vectors, int from, int[] failed);

    private static native int c_add_until_full_i8(long handle, long firstKey, byte[] vectors, int from, int[] failed);

    /** Adds the one vector of a buffer unless the index is full; 0 when full, -1 when added. */
    private static native int c_add_until_full_f32_buffer(long handle, long key, FloatBuffer vector);

    private static native int c_add_until_full_f64_buffer(long handle, long key, DoubleBuffer vector);

    private static native int c_add_until_full_i8_buffer(long handle, long key, ByteBuffer vector);

    /**
     * Stores one vector of exactly the dimensions under a key, replacing the key's vector or adding it, unless the
     * index is full; 0 when full, -1 when stored.
     */
    private static native int c_upsert_f32(long handle, long key, float[] vector);

    private static native int c_upsert_f64(long handle, long key, double[] vector);

    private static native int c_upsert_i8(long handle, long key, byte[] vector);

    /** Stores the one vector of a buffer as {@link #c_upsert_f32} does; 0 when full, -1 when stored. */
    private static native int c_upsert_f32_buffer(long handle, long key, FloatBuffer vector);

    private static native int c_upsert_f64_buffer(long handle, long key, DoubleBuffer vector);

    private static native int c_upsert_i8_buffer(long handle, long key, ByteBuffer vector);

    /** Repairs the graph around every removed entry waiting for it. */
    private static native void c_repair(long handle);

    /** Reserves room for {@code capacity} entries, keeping the thread contexts. */
    private static native void c_grow(long handle, long capacity);

    private static native void c_set_codes(long handle, int bits);

    private static native void c_learn_codes(long handle, float[] sample);

    private static native int c_code_bits(long handle);

    private static native boolean c_codes_learned(long handle);

    private static native long c_create_from_file_with_codes(String path, boolean view, int codeBits);

    private static native void c_set_kept_norms(long handle, boolean on);

    private static native boolean c_kept_norms(long handle);

    static native long c_filter_create(long[] keys);

    static native void c_filter_destroy(long filter);

    static native long c_filter_size(long filter);
}
