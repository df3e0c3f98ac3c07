package quarn.vemo.korvane.spark;

import java.io.Serial;
import java.io.Serializable;
import java.util.Arrays;

/**
 * The nearest entries found so far for one query, at most {@code capacity}, ordered by distance and then by key (so
 * that merging shard results in any order gives the same list). A key offered twice is kept once, at its smaller
 * distance: a key present in two shards is one answer. Not thread-safe; each belongs to one task at a time.
 */
final class Neighbours implements Serializable {
    @Serial
    private static final long serialVersionUID = 1L;

    /** The query's id as the queries carry it (a boxed integral or a string). */
    private final Object queryId;
    private final long[] keys;
    private final float[] distances;
    /** Entries held: keys[0 .. size) and distances[0 .. size), nearest first. */
    private int size;

    Neighbours(Object queryId, int capacity) {
        this.queryId = queryId;
        this.keys = new long[capacity];
        this.distances = new float[capacity];
    }

    Object queryId() {
        return queryId;
    }

    int size() {
        return size;
    }

    long key(int i) {
        return keys[i];
    }

    float distance(int i) {
        return distances[i];
    }

    /** Keeps the entry if it is among the nearest so far. */
    void offer(long key, float distance) {
        int capacity = keys.length;
        if (capacity == 0 || (size == capacity && !before(distance, key, distances[size - 1], keys[size - 1]))) {
            return;
        }
        for (int i = 0; i < size; i++) {
            if (keys[i] == key) {
                if (!before(distance, key, distances[i], keys[i])) {
                    return;
                }
                removeAt(i);
                break;
            }
        }
        int at = size < capacity ? size : capacity - 1;
        while (at > 0 && before(distance, key, distances[at - 1], keys[at - 1])) {
            keys[at] = keys[at - 1];
            distances[at] = distances[at - 1];
            at--;
        }
        keys[at] = key;
        distances[at] = distance;
        if (size < capacity) {
            size++;
        }
    }

    /** Takes in the entries of another list of the same query; returns this list. */
    Neighbours merge(Neighbours other) {
        for (int i = 0; i < other.size; i++) {
            offer(other.keys[i], other.distances[i]);
        }
        return this;
    }

    private void removeAt(int i) {
        System.arraycopy(keys, i + 1, keys, i, size - i - 1);
        System.arraycopy(distances, i + 1, distances, i, size - i - 1);
        size--;
    }

    /** Whether (distance, key) orders before (otherDistance, otherKey); NaN distances order last. */
    private static boolean before(float distance, long key, float otherDistance, long otherKey) {
        int byDistance = Float.compare(distance, otherDistance);
        return byDistance < 0 || (byDistance == 0 && Long.compareUnsigned(key, otherKey) < 0);
    }

    @Override
    public String toString() {
        return "Neighbours[" + queryId + ": " + Arrays.toString(Arrays.copyOf(keys, size)) + "]";
    }
}
