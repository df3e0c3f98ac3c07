package quarn.vemo.korvane.store;

import java.util.Arrays;

/**
 * The nearest keys offered to a search, at most a count, nearest first; a key offered twice keeps its first place.
 * Not thread-safe: one search's own.
 */
final class Nearest {
    private final long[] keys;
    private final double[] distances;
    /** Keys held, in {@code keys[0..size)} ordered by distance. */
    private int size;

    Nearest(int count) {
        this.keys = new long[count];
        this.distances = new double[count];
    }

    /** Keeps a key if it is among the nearest so far. */
    void offer(long key, double distance) {
        if (size == keys.length && !(distance < distances[size - 1])) {
            return;
        }
        int at = size == keys.length ? size - 1 : size++;
        while (at > 0 && distances[at - 1] > distance) {
            keys[at] = keys[at - 1];
            distances[at] = distances[at - 1];
            at--;
        }
        keys[at] = key;
        distances[at] = distance;
    }

    boolean holds(long key) {
        for (int i = 0; i < size; i++) {
            if (keys[i] == key) {
                return true;
            }
        }
        return false;
    }

    long[] keys() {
        return Arrays.copyOf(keys, size);
    }

    double[] distances() {
        return Arrays.copyOf(distances, size);
    }
}
