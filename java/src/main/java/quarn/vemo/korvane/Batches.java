package quarn.vemo.korvane;

import static quarn.vemo.korvane.Checks.requireNonNull;
import static quarn.vemo.korvane.Index.c_add_until_full_f32;
import static quarn.vemo.korvane.Index.c_upsert_f32;

import java.util.Arrays;
import java.util.function.IntToLongFunction;
import java.util.function.LongSupplier;

/**
 * Adds and upserts batches of vectors spread over a {@link Batch}'s threads. Every vector (and, for upserts, every
 * key) is checked before any is stored, since a batch is stored through one native call per vector and a failure
 * would leave the vectors before it stored; the index then grows once up front to hold them all. Stateless and
 * thread-safe.
 */
final class Batches {
    /** The bits of a float's exponent: all set for NaN and the infinities. */
    private static final int FLOAT_EXPONENT = 0x7f800000;

    /** The lowest bit of a float's exponent: added to the exponent bits, it carries into the sign if all are set. */
    private static final int FLOAT_EXPONENT_LOW = 0x00800000;

    private Batches() {}

    /**
     * Adds {@code vectors[i]} under {@code keyOf(i)}; {@code dimensions} reads the index's, once the vectors are
     * known to be present.
     */
    static void addAll(Growth growth, Codes codes, LongSupplier dimensions, int count, IntToLongFunction keyOf,
            float[][] vectors, Batch batch) {
        requireNonNull(batch, "batch");
        requireVectors(vectors, dimensions);
        prepare(growth, codes, count, vectors);
        batch.run(count, i -> {
            long key = keyOf.applyAsLong(i);
            float[] vector = vectors[i];
            growth.add(key, i, (index, from, failed) -> c_add_until_full_f32(index, key, vector, from, failed));
        });
    }

    /** Stores {@code vectors[i]} under {@code keys[i]}, replacing present keys' vectors; the keys must differ. */
    static void upsertAll(Growth growth, Codes codes, LongSupplier dimensions, long[] keys, float[][] vectors,
            Batch batch) {
        requireNonNull(batch, "batch");
        Checks.requireSameLength(keys, vectors);
        requireVectors(vectors, dimensions);
        requireDistinctKeys(keys);
        prepare(growth, codes, keys.length, vectors);
        batch.run(keys.length, i -> {
            long key = keys[i];
            float[] vector = vectors[i];
            growth.upsert(key, i, (index, from, failed) -> c_upsert_f32(index, key, vector));
        });
    }

    /** Grows the index for the whole batch and learns pending codes from its vectors, before any is stored. */
    private static void prepare(Growth growth, Codes codes, int count, float[][] vectors) {
        growth.growFor(count);
        if (codes.pending() && count > 0) {
            codes.learnFrom(vectors);
        }
    }

    /**
     * Checks every vector of a batch: each is present, of the index's dimensions, and finite. The finiteness test
     * adds integers only, so that the loop is vectorized.
     */
    private static void requireVectors(float[][] vectors, LongSupplier dimensionsOfIndex) {
        for (int i = 0; i < vectors.length; i++) {
            if (vectors[i] == null) {
                throw new IllegalArgumentException("vectors[" + i + "] must not be null");
            }
        }
        if (vectors.length == 0) {
            return;
        }
        long dimensions = dimensionsOfIndex.getAsLong();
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
}
