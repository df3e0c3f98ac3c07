package quarn.vemo.korvane;

import java.util.Arrays;

/**
 * The entries a search found, nearest first: their keys and their distances to the query, in the index's own
 * metric (squared Euclidean distance for l2sq, 1 - cosine for cos, and so on; smaller is closer), and the
 * {@linkplain Path path} the search took to find them. Immutable and thread-safe; the arrays it hands out are copies.
 */
public final class SearchResult {
    /**
     * The way a search reached its entries: walking the graph, measuring a key filter's entries one by one, or
     * measuring every entry. It tells, for instance, whether a {@link KeyFilter} was selective enough to be
     * measured outright; the entries found are the same kind of answer either way. Thread-safe, as enums are.
     */
    public enum Path {
        /** Nothing was searched: the count asked for was 0, or the index held no entry. */
        NONE,
        /** A walk of the graph that measured the stored vectors on its way. */
        WALKED,
        /**
         * A walk of the graph on the entries' codes (see {@link Index.Builder#codes(int)}), whose best candidates
         * were then measured on the stored vectors (see {@link SearchOptions.Builder#rerank(long)}).
         */
        WALKED_CODES,
        /**
         * A filtered walk that measured as many entries as half its {@link KeyFilter} holds before it settled,
         * after which the entries the filter allows were measured one by one instead.
         */
        WALKED_THEN_MEASURED,
        /** Only the entries a {@link KeyFilter} allows were measured, without a walk: the filter was selective. */
        MEASURED,
        /** Every stored entry was measured: an exact search. */
        SCANNED;

        /** The constants in the order the native library numbers them. */
        private static final Path[] NUMBERED = values();

        static Path numbered(int number) {
            if (number < 0 || number >= NUMBERED.length) {
                throw new IllegalArgumentException("no search path numbered " + number);
            }
            return NUMBERED[number];
        }
    }

    private static final SearchResult EMPTY = new SearchResult(new long[0], new float[0], Path.NONE.ordinal());

    private final long[] keys;
    private final float[] distances;
    private final Path path;

    /** Takes the arrays over without copying; numbers the path as {@link Path} orders its constants. */
    SearchResult(long[] keys, float[] distances, int path) {
        if (keys.length != distances.length) {
            throw new IllegalArgumentException(keys.length + " keys but " + distances.length + " distances");
        }
        this.keys = keys;
        this.distances = distances;
        this.path = Path.numbered(path);
    }

    static SearchResult empty() {
        return EMPTY;
    }

    /**
     * The result a native search packed into one array: the number of its path, then its keys, nearest first, then
     * their distances' float bits, one to an element. One array crosses from native code instead of two arrays and
     * a result object made there, which cost several times as much.
     */
    static SearchResult unpacked(long[] packed) {
        int count = (packed.length - 1) / 2;
        long[] keys = Arrays.copyOfRange(packed, 1, 1 + count);
        float[] distances = new float[count];
        for (int i = 0; i < count; i++) {
            distances[i] = Float.intBitsToFloat((int) packed[1 + count + i]);
        }
        return new SearchResult(keys, distances, (int) packed[0]);
    }

    /**
     * The number of entries found; at most the count asked for, fewer when the index (or the filter) holds fewer.
     *
     * @return the number of entries
     */
    public int size() {
        return keys.length;
    }

    /**
     * The keys, nearest first.
     *
     * @return a new array of {@link #size()} keys
     */
    public long[] keys() {
        return keys.clone();
    }

    /**
     * The distances, ascending, each that of the key at the same position.
     *
     * @return a new array of {@link #size()} distances
     */
    public float[] distances() {
        return distances.clone();
    }

    /**
     * The key of the i-th nearest entry.
     *
     * @param i position, 0 for the nearest
     * @return the key
     * @throws IndexOutOfBoundsException if i is not below {@link #size()}
     */
    public long key(int i) {
        return keys[i];
    }

    /**
     * The distance of the i-th nearest entry.
     *
     * @param i position, 0 for the nearest
     * @return the distance
     * @throws IndexOutOfBoundsException if i is not below {@link #size()}
     */
    public float distance(int i) {
        return distances[i];
    }

    /**
     * The way the search reached these entries.
     *
     * @return the path, never null
     */
    public Path path() {
        return path;
    }

    @Override
    public String toString() {
        StringBuilder text = new StringBuilder("SearchResult[").append(path).append(": ");
        for (int i = 0; i < keys.length; i++) {
            text.append(i == 0 ? "" : ", ").append(Long.toUnsignedString(keys[i])).append('=').append(distances[i]);
        }
        return text.append(']').toString();
    }

    /** Equal to a result of the same keys and distances, in the same order, whatever path found them. */
    @Override
    public boolean equals(Object other) {
        return other instanceof SearchResult that && Arrays.equals(keys, that.keys)
                && Arrays.equals(distances, that.distances);
    }

    @Override
    public int hashCode() {
        return 31 * Arrays.hashCode(keys) + Arrays.hashCode(distances);
    }
}
