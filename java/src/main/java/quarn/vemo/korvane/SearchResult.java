package quarn.vemo.korvane;

import java.util.Arrays;

/**
 * The entries a search found, nearest first: their keys and their distances to the query, in the index's own
 * metric (squared Euclidean distance for l2sq, 1 - cosine for cos, and so on; smaller is closer). Immutable and
 * thread-safe; the arrays it hands out are copies.
 */
public final class SearchResult {
    private static final SearchResult EMPTY = new SearchResult(new long[0], new float[0]);

    private final long[] keys;
    private final float[] distances;

    /** Takes the arrays over without copying; the native side creates each result with arrays of its own. */
    SearchResult(long[] keys, float[] distances) {
        if (keys.length != distances.length) {
            throw new IllegalArgumentException(keys.length + " keys but " + distances.length + " distances");
        }
        this.keys = keys;
        this.distances = distances;
    }

    static SearchResult empty() {
        return EMPTY;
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

    @Override
    public String toString() {
        StringBuilder text = new StringBuilder("SearchResult[");
        for (int i = 0; i < keys.length; i++) {
            text.append(i == 0 ? "" : ", ").append(Long.toUnsignedString(keys[i])).append('=').append(distances[i]);
        }
        return text.append(']').toString();
    }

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
