package quarn.vemo.korvane;

import static quarn.vemo.korvane.Index.c_code_bits;
import static quarn.vemo.korvane.Index.c_codes_learned;
import static quarn.vemo.korvane.Index.c_dimensions;
import static quarn.vemo.korvane.Index.c_learn_codes;
import static quarn.vemo.korvane.Index.c_size;

/**
 * When an index with codes learns their ranges: from a batch's vectors before they are added, from the entries
 * once {@link Index#LEARN_CODES_AFTER} are stored, and again on request. Learning rewrites every entry's codes, so it
 * runs alone on the index. Thread-safe.
 */
final class Codes {
    /** Vectors of a batch the codes' ranges are learned from, taken evenly across it. */
    static final int LEARN_CODES_SAMPLE = 10_000;

    private final Lifecycle lifecycle;

    /**
     * True while the index has codes whose ranges are not learned yet: additions then learn them. Read without a
     * lock so that additions to an index without pending codes pay nothing; written under the exclusive lock.
     */
    private volatile boolean pending;

    /** For a new native index, which no other thread can reach yet. */
    Codes(Lifecycle lifecycle, long index) {
        this.lifecycle = lifecycle;
        this.pending = pendingIn(index);
    }

    boolean pending() {
        return pending;
    }

    /** Takes the state of new content after a load or view; the caller holds the exclusive lock. */
    void reset(long index) {
        pending = pendingIn(index);
    }

    /** Learns the codes' ranges from the stored entries once there are enough of them. */
    void learnWhenDue() {
        if (lifecycle.calledFromPredicate()) {
            return; // a later addition made outside a predicate learns them
        }
        lifecycle.alone(index -> {
            if (pending && c_size(index) >= Index.LEARN_CODES_AFTER) {
                learn(index, null);
            }
            return null;
        });
    }

    /** Learns the codes' ranges from a batch about to be added: up to {@link #LEARN_CODES_SAMPLE} of its vectors. */
    void learnFrom(float[][] vectors) {
        if (lifecycle.calledFromPredicate()) {
            return; // the additions learn them from the entries once there are enough
        }
        lifecycle.alone(index -> {
            if (!pending) {
                return null;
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
            learn(index, sample);
            return null;
        });
    }

    /**
     * Learns the ranges again from the stored entries, alone on the index.
     *
     * @throws IllegalStateException if called from a search's predicate on this index
     * @throws KorvaneException if the index has no codes or memory runs out
     */
    void refresh() {
        lifecycle.requireNotFromPredicate("refreshCodes");
        lifecycle.alone(index -> {
            learn(index, null);
            return null;
        });
    }

    /** Learns the codes' ranges; the caller holds the exclusive lock. */
    private void learn(long index, float[] sample) {
        try {
            c_learn_codes(index, sample);
        } catch (Error raised) {
            throw Failures.translated(raised, "cannot learn the codes' ranges", null);
        }
        pending = pendingIn(index);
    }

    private static boolean pendingIn(long index) {
        return c_code_bits(index) != 0 && !c_codes_learned(index);
    }
}
