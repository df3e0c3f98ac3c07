package quarn.vemo.korvane;

import static quarn.vemo.korvane.Checks.requireCount;
import static quarn.vemo.korvane.Checks.requireNativeOrder;
import static quarn.vemo.korvane.Checks.requireNonNull;
import static quarn.vemo.korvane.Checks.requireNotNegative;
import static quarn.vemo.korvane.Checks.requireResults;
import static quarn.vemo.korvane.Checks.requireSameLength;

import java.nio.ByteBuffer;
import java.nio.DoubleBuffer;
import java.nio.FloatBuffer;
import java.nio.LongBuffer;
import java.util.function.LongPredicate;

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

    /** The native handle and the locks that keep it live while calls use it. */
    private final Lifecycle lifecycle;

    /** Learns the codes' ranges when additions make them due. */
    private final Codes codes;

    /** Stores vectors, growing a full index. */
    private final Growth growth;

    /** Entries stored before single additions learn the codes' ranges from them. */
    static final long LEARN_CODES_AFTER = 1000;

    /** Wraps a new native index, which this index then owns and destroys on {@link #close()}. */
    Index(long handle) {
        this.lifecycle = new Lifecycle(handle);
        this.codes = new Codes(lifecycle, handle);
        this.growth = new Growth(lifecycle, codes);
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
        return Creation.fromFile(path, false);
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
        return Creation.fromFile(path, true);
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
        growth.add(firstKey, -1, (index, from, failed) -> c_add_until_full_f32(index, firstKey, vectors, from, failed));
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
        growth.add(firstKey, -1, (index, from, failed) -> c_add_until_full_f64(index, firstKey, vectors, from, failed));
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
        growth.add(firstKey, -1, (index, from, failed) -> c_add_until_full_i8(index, firstKey, vectors, from, failed));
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
        FloatBuffer slice = requireNativeOrder(vector, "vector").slice();
        growth.add(key, -1, (index, from, failed) -> c_add_until_full_f32_buffer(index, key, slice));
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
        DoubleBuffer slice = requireNativeOrder(vector, "vector").slice();
        growth.add(key, -1, (index, from, failed) -> c_add_until_full_f64_buffer(index, key, slice));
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
        growth.add(key, -1, (index, from, failed) -> c_add_until_full_i8_buffer(index, key, slice));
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
        growth.upsert(key, -1, (index, from, failed) -> c_upsert_f32(index, key, vector));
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
        growth.upsert(key, -1, (index, from, failed) -> c_upsert_f64(index, key, vector));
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
        growth.upsert(key, -1, (index, from, failed) -> c_upsert_i8(index, key, vector));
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
        FloatBuffer slice = requireNativeOrder(vector, "vector").slice();
        growth.upsert(key, -1, (index, from, failed) -> c_upsert_f32_buffer(index, key, slice));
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
        DoubleBuffer slice = requireNativeOrder(vector, "vector").slice();
        growth.upsert(key, -1, (index, from, failed) -> c_upsert_f64_buffer(index, key, slice));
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
        growth.upsert(key, -1, (index, from, failed) -> c_upsert_i8_buffer(index, key, slice));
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
        return Searches.keys(lifecycle, count, (index, wanted) -> c_search_f32(index, query, wanted));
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
        return Searches.keys(lifecycle, count, (index, wanted) -> c_search_f64(index, query, wanted));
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
        return Searches.keys(lifecycle, count, (index, wanted) -> c_search_i8(index, query, wanted));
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
        requireNativeOrder(query, "query");
        requireCount(count);
        return Searches.keys(lifecycle, count, (index, wanted) -> c_search_f32_buffer(index, query.slice(), wanted));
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
        requireNativeOrder(query, "query");
        requireCount(count);
        return Searches.keys(lifecycle, count, (index, wanted) -> c_search_f64_buffer(index, query.slice(), wanted));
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
        return Searches.keys(lifecycle, count, (index, wanted) -> c_search_i8_buffer(index, query.slice(), wanted));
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
        requireNativeOrder(query, "query");
        requireResults(results, count);
        return Searches.keys(lifecycle, count,
                (index, wanted) -> c_search_into_f32_buffer(index, query.slice(), results, wanted));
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
        requireNativeOrder(query, "query");
        requireResults(results, count);
        return Searches.keys(lifecycle, count,
                (index, wanted) -> c_search_into_f64_buffer(index, query.slice(), results, wanted));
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
        return Searches.keys(lifecycle, count,
                (index, wanted) -> c_search_into_i8_buffer(index, query.slice(), results, wanted));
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
        return Searches.withOptions(lifecycle, count, options, (index, wanted, expansion, rerank, filter, predicate) ->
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
        return Searches.withOptions(lifecycle, count, options, (index, wanted, expansion, rerank, filter, predicate) ->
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
        return Searches.withOptions(lifecycle, count, options, (index, wanted, expansion, rerank, filter, predicate) ->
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
        FloatBuffer slice = requireNativeOrder(query, "query").slice();
        return Searches.withOptions(lifecycle, count, options, (index, wanted, expansion, rerank, filter, predicate) ->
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
        DoubleBuffer slice = requireNativeOrder(query, "query").slice();
        return Searches.withOptions(lifecycle, count, options, (index, wanted, expansion, rerank, filter, predicate) ->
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
        return Searches.withOptions(lifecycle, count, options, (index, wanted, expansion, rerank, filter, predicate) ->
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
        Batches.addAll(growth, codes, this::dimensions, vectors.length, i -> firstKey + i, vectors, batch);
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
        requireSameLength(keys, vectors);
        Batches.addAll(growth, codes, this::dimensions, vectors.length, i -> keys[i], vectors, batch);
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
        Batches.upsertAll(growth, codes, this::dimensions, keys, vectors, batch);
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

    /** Reads the vector of a key; the native side checks the output's length where it writes. */
    private <R> R readVector(long key, Lifecycle.HandleCall<R> call) {
        return lifecycle.use(index -> "cannot read key " + Long.toUnsignedString(key), call);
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
        return lifecycle.change(index -> "cannot remove key " + Long.toUnsignedString(key),
                index -> c_remove(index, key));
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
        return lifecycle.change(
                index -> "cannot rename key " + Long.toUnsignedString(from) + " to " + Long.toUnsignedString(to),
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
        lifecycle.change(index -> "cannot repair the index (size " + c_size(index) + ", capacity "
                + c_capacity(index) + ")", index -> {
                    c_repair(index);
                    return null;
                });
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
        growth.reserve(capacity, additionThreads, searchThreads);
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
        Persistence.save(lifecycle, path);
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
        Persistence.replaceContent(lifecycle, codes, path, false);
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
        Persistence.replaceContent(lifecycle, codes, path, true);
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
        codes.refresh();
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
        return lifecycle.read(Index::c_code_bits);
    }

    /**
     * Whether searches and additions walk on the codes now: the index has codes and their ranges are learned. Until
     * then they measure the vectors. Thread-safe.
     *
     * @return true once codes are in use
     * @throws IllegalStateException if the index is closed
     */
    public boolean codesLearned() {
        return lifecycle.read(Index::c_codes_learned);
    }

    /**
     * Whether cos is measured through each vector's kept norm (see {@link Builder#keptNorms(boolean)}). Thread-safe.
     *
     * @return true with kept norms
     * @throws IllegalStateException if the index is closed
     */
    public boolean keptNorms() {
        return lifecycle.read(Index::c_kept_norms);
    }

    /**
     * The number of live entries. Thread-safe; exact only while no addition or removal runs.
     *
     * @return the number of entries
     * @throws IllegalStateException if the index is closed
     */
    public long size() {
        return lifecycle.read(Index::c_size);
    }

    /**
     * The number of entries the index has room for; a reservation may round it up. Thread-safe.
     *
     * @return the capacity
     * @throws IllegalStateException if the index is closed
     */
    public long capacity() {
        return lifecycle.read(Index::c_capacity);
    }

    /**
     * The number of elements of every vector. Thread-safe.
     *
     * @return the dimensions
     * @throws IllegalStateException if the index is closed
     */
    public long dimensions() {
        return lifecycle.read(Index::c_dimensions);
    }

    /**
     * The number of neighbours each entry keeps on the upper levels of the graph (twice that on the base level).
     * Thread-safe.
     *
     * @return the connectivity
     * @throws IllegalStateException if the index is closed
     */
    public long connectivity() {
        return lifecycle.read(Index::c_connectivity);
    }

    /**
     * An estimate of the native memory the index holds, in bytes. Thread-safe.
     *
     * @return bytes
     * @throws IllegalStateException if the index is closed
     */
    public long memoryUsage() {
        return lifecycle.read(Index::c_memory_usage);
    }

    /**
     * The metric's canonical name, such as "l2sq", "ip" or "cos" (aliases given at creation report their canonical
     * name). Thread-safe.
     *
     * @return the metric name
     * @throws IllegalStateException if the index is closed
     */
    public String metricKind() {
        return lifecycle.read(Index::c_metric_kind);
    }

    /**
     * The stored scalar type's name, such as "f32", "f16", "i8" or "b1x8". Thread-safe.
     *
     * @return the scalar type name
     * @throws IllegalStateException if the index is closed
     */
    public String scalarKind() {
        return lifecycle.read(Index::c_scalar_kind);
    }

    /**
     * The kernel family the index's metric runs on, such as "haswell", "neon" or "serial", or "uninitialized" when the
     * metric has no kernel. Thread-safe.
     *
     * @return the family name
     * @throws IllegalStateException if the index is closed
     */
    public String hardwareAcceleration() {
        return lifecycle.read(Index::c_hardware_acceleration);
    }

    /**
     * Tells whether {@link #close()} has been called. Thread-safe.
     *
     * @return true once closed
     */
    public boolean isClosed() {
        return lifecycle.isClosed();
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
        lifecycle.close();
    }

    // ---------------------------------------------------------------------------------------------------------------
    // Builder

    /**
     * Describes an index to create. Setters check their argument at once and return the builder. Not thread-safe:
     * confine a builder to one thread.
     */
    public static final class Builder {
        String metric = "l2sq";
        String scalar = "f32";
        long dimensions = -1;
        long capacity;
        long connectivity;
        long expansionAdd;
        long expansionSearch;
        int codeBits;
        boolean keptNorms;
        boolean mapVectors;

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
         * Has {@link #loadFile(String)} leave the vectors in the file's pages, mapped copy-on-write, instead of copying
         * them into the index's memory: the load then touches no new memory for the vectors (about two thirds of a
         * file of 384-dimensional f32 vectors with 8-bit codes; on a virtual machine whose new memory is slow to fault
         * in, most of a large load's time). The index stays changeable, and a change never reaches the file. The
         * file must then not be truncated or written in place while the index is open: replacing it by a rename, or
         * deleting it, is safe (its pages, and its room on the disk, stay until the index is closed). A file that
         * cannot be mapped is read as usual. Not used by {@link #build()} and {@link #viewFile(String)}. Default
         * false.
         *
         * @param on whether a load maps the vectors
         * @return this builder
         */
        public Builder mapVectors(boolean on) {
            this.mapVectors = on;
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
            return Creation.fromFile(path, false, codeBits, keptNorms, mapVectors);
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
            return Creation.fromFile(path, true, codeBits, keptNorms, false);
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
            return Creation.build(this);
        }
    }

    // ---------------------------------------------------------------------------------------------------------------
    // Native methods, package-private for the helpers of this package; declared here so that their exported names
    // stay those of this class. Handles passed to them are always live: the locks of Lifecycle keep close, reserve,
    // load and view from overlapping them.

    static native long c_create(String metric, String scalar, long dimensions, long capacity,
            long connectivity, long expansionAdd, long expansionSearch);
    static native void c_destroy(long handle);
    static native long c_size(long handle);
    static native long c_capacity(long handle);
    static native long c_dimensions(long handle);
    static native long c_connectivity(long handle);
    static native long c_memory_usage(long handle);
    static native void c_reserve(long handle, long capacity, long additionThreads, long searchThreads);
    static native String c_metric_kind(long handle);
    static native String c_scalar_kind(long handle);

    static native void c_add_f32(long handle, long firstKey, float[] vectors);
    static native void c_add_f64(long handle, long firstKey, double[] vectors);
    static native void c_add_i8(long handle, long firstKey, byte[] vectors);
    static native void c_add_f32_buffer(long handle, long key, FloatBuffer vector);
    static native void c_add_f64_buffer(long handle, long key, DoubleBuffer vector);
    static native void c_add_i8_buffer(long handle, long key, ByteBuffer vector);

    static native long[] c_search_f32(long handle, float[] query, long wanted);
    static native long[] c_search_f64(long handle, double[] query, long wanted);
    static native long[] c_search_i8(long handle, byte[] query, long wanted);
    static native long[] c_search_f32_buffer(long handle, FloatBuffer query, long wanted);
    static native long[] c_search_f64_buffer(long handle, DoubleBuffer query, long wanted);
    static native long[] c_search_i8_buffer(long handle, ByteBuffer query, long wanted);

    static native int c_search_into_f32_buffer(long handle, FloatBuffer query, LongBuffer results, long wanted);
    static native int c_search_into_f64_buffer(long handle, DoubleBuffer query, LongBuffer results, long wanted);
    static native int c_search_into_i8_buffer(long handle, ByteBuffer query, LongBuffer results, long wanted);

    static native float[] c_get(long handle, long key);
    static native void c_get_into_f32(long handle, long key, float[] output);
    static native void c_get_into_f64(long handle, long key, double[] output);
    static native void c_get_into_i8(long handle, long key, byte[] output);

    static native boolean c_remove(long handle, long key);
    static native boolean c_rename(long handle, long from, long to);

    static native void c_save(long handle, String path);
    static native void c_load(long handle, String path);
    static native void c_view(long handle, String path);
    static native long c_createFromFile(String path, boolean view);

    static native String c_hardware_acceleration(long handle);
    static native String[] c_hardware_acceleration_available();
    static native String[] c_hardware_acceleration_compiled();
    static native String c_library_version();
    static native boolean c_uses_dynamic_dispatch();

    /**
     * The required processor features the processor lacks, blank-separated, empty when none: the loader's check,
     * the one native method that runs on any x86-64 processor.
     */
    static native String c_missing_processor_features();

    static native long[] c_search_options_f32(long handle, float[] query, long wanted, long expansion,
            long rerank, long filter, LongPredicate predicate);
    static native long[] c_search_options_f64(long handle, double[] query, long wanted, long expansion,
            long rerank, long filter, LongPredicate predicate);
    static native long[] c_search_options_i8(long handle, byte[] query, long wanted, long expansion,
            long rerank, long filter, LongPredicate predicate);
    static native long[] c_search_options_f32_buffer(long handle, FloatBuffer query, long wanted,
            long expansion, long rerank, long filter, LongPredicate predicate);
    static native long[] c_search_options_f64_buffer(long handle, DoubleBuffer query, long wanted,
            long expansion, long rerank, long filter, LongPredicate predicate);
    static native long[] c_search_options_i8_buffer(long handle, ByteBuffer query, long wanted,
            long expansion, long rerank, long filter, LongPredicate predicate);

    /** Adds vectors from {@code from} on until the index is full; returns where it stopped, or -1 when done. */
    static native int c_add_until_full_f32(long handle, long firstKey, float[] vectors, int from, int[] failed);
    static native int c_add_until_full_f64(long handle, long firstKey, double[] vectors, int from, int[] failed);
    static native int c_add_until_full_i8(long handle, long firstKey, byte[] vectors, int from, int[] failed);

    /** Adds the one vector of a buffer unless the index is full; 0 when full, -1 when added. */
    static native int c_add_until_full_f32_buffer(long handle, long key, FloatBuffer vector);
    static native int c_add_until_full_f64_buffer(long handle, long key, DoubleBuffer vector);
    static native int c_add_until_full_i8_buffer(long handle, long key, ByteBuffer vector);

    /**
     * Stores one vector of exactly the dimensions under a key, replacing the key's vector or adding it, unless the
     * index is full; 0 when full, -1 when stored.
     */
    static native int c_upsert_f32(long handle, long key, float[] vector);
    static native int c_upsert_f64(long handle, long key, double[] vector);
    static native int c_upsert_i8(long handle, long key, byte[] vector);

    /** Stores the one vector of a buffer as {@link #c_upsert_f32} does; 0 when full, -1 when stored. */
    static native int c_upsert_f32_buffer(long handle, long key, FloatBuffer vector);
    static native int c_upsert_f64_buffer(long handle, long key, DoubleBuffer vector);
    static native int c_upsert_i8_buffer(long handle, long key, ByteBuffer vector);

    /** Repairs the graph around every removed entry waiting for it. */
    static native void c_repair(long handle);

    /** Reserves room for {@code capacity} entries, keeping the thread contexts. */
    static native void c_grow(long handle, long capacity);

    static native void c_set_codes(long handle, int bits);
    static native void c_learn_codes(long handle, float[] sample);
    static native int c_code_bits(long handle);
    static native boolean c_codes_learned(long handle);
    static native long c_create_from_file_with_codes(String path, boolean view, int codeBits, boolean mapVectors);
    static native void c_set_kept_norms(long handle, boolean on);
    static native boolean c_kept_norms(long handle);

    static native long c_filter_create(long[] keys);
    static native void c_filter_destroy(long filter);
    static native long c_filter_size(long filter);
}
