package quarn.vemo.korvane;

import static quarn.vemo.korvane.Index.c_capacity;
import static quarn.vemo.korvane.Index.c_grow;
import static quarn.vemo.korvane.Index.c_reserve;
import static quarn.vemo.korvane.Index.c_size;

import java.util.function.LongFunction;

/**
 * Stores vectors in an index that grows by itself, and reserves room on request. A native addition or upsert stops
 * when the index is full; the index then grows alone, and the call goes on from the vector that did not fit, while
 * other callers' additions and searches go on between the rounds. Thread-safe.
 */
final class Growth {
    private static final String NO_GROWTH_FROM_PREDICATE =
            "a full index cannot grow from a search's predicate (nor reuse the slots of entries removed while that"
                    + " search runs); reserve room beforehand";

    private final Lifecycle lifecycle;
    private final Codes codes;

    /**
     * A native addition that stops when the index is full: it returns where it stopped, or -1 when done. Before it
     * raises another failure for a vector of an input holding several, it writes that vector's position into
     * {@code failed[0]}.
     */
    @FunctionalInterface
    interface AdditionCall {
        int run(long index, int from, int[] failed);
    }

    Growth(Lifecycle lifecycle, Codes codes) {
        this.lifecycle = lifecycle;
        this.codes = codes;
    }

    /**
     * Runs an addition of the vectors from {@code firstKey} on, growing the index each time it is full.
     * {@code position} is the vector's place in a batch, or -1.
     */
    void add(long firstKey, int position, AdditionCall call) {
        store("add", firstKey, position, call);
    }

    /**
     * Runs an upsert of one vector as {@link #add} runs an addition: a full index grows, since replacing a vector
     * takes a slot of its own too (the old one is freed once the key moved).
     */
    void upsert(long key, int position, AdditionCall call) {
        store("upsert", key, position, call);
    }

    private void store(String verb, long firstKey, int position, AdditionCall call) {
        int[] failed = {-1};
        LongFunction<String> context = index -> failed[0] < 0 ? addition(verb, index, firstKey, position)
                : addition(verb, index, firstKey + failed[0], failed[0]);
        int from = 0;
        int retried = -1;
        while (true) {
            int start = from;
            int stopped = lifecycle.change(context, index -> call.run(index, start, failed));
            if (stopped < 0) {
                if (codes.pending()) {
                    codes.learnWhenDue();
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

    /**
     * The context of a failed addition or upsert ({@code verb}): the key, its place in a batch of several vectors
     * (or -1), and size and capacity, which tell a full index.
     */
    private static String addition(String verb, long index, long key, int position) {
        return "cannot " + verb + " key " + Long.toUnsignedString(key) + " ("
                + (position < 0 ? "" : "vector " + position + " of the batch, ") + "size " + c_size(index)
                + ", capacity " + c_capacity(index) + ")";
    }

    /**
     * Doubles the room of a full index (a reservation for as many entries as it has room for gives twice the room).
     * Another thread may have grown it, or removals made room, since the caller found it full: then nothing is done.
     */
    private void growFull(String verb, long key, boolean again) {
        if (lifecycle.calledFromPredicate()) {
            // The search that called the predicate holds the shared lock, and with it the handle, until it returns.
            long index = lifecycle.usableHandle();
            long capacity = c_capacity(index);
            long size = c_size(index);
            if (size < capacity && !again) {
                return;
            }
            throw new KorvaneException("cannot " + verb + " key " + Long.toUnsignedString(key) + " (size " + size
                    + ", capacity " + capacity + "): " + NO_GROWTH_FROM_PREDICATE, null, null);
        }
        lifecycle.alone(index -> {
            long capacity = c_capacity(index);
            if (c_size(index) < capacity && !again) {
                return null;
            }
            grow(index, Math.max(64, capacity), "cannot " + verb + " key " + Long.toUnsignedString(key));
            return null;
        });
    }

    /** Makes room for {@code count} more entries at once, so that a batch does not grow step by step. */
    void growFor(int count) {
        if (lifecycle.calledFromPredicate()) {
            long index = lifecycle.usableHandle();
            if (c_size(index) + count > c_capacity(index)) {
                throw new KorvaneException("cannot add " + count + " vectors: " + NO_GROWTH_FROM_PREDICATE, null, null);
            }
            return;
        }
        lifecycle.alone(index -> {
            long needed = c_size(index) + count;
            if (needed > c_capacity(index)) {
                grow(index, needed, "cannot add " + count + " vectors");
            }
            return null;
        });
    }

    /** Reserves room for {@code entries}, keeping the thread contexts; the caller holds the exclusive lock. */
    private static void grow(long index, long entries, String context) {
        long before = c_capacity(index);
        try {
            c_grow(index, entries);
        } catch (Error raised) {
            throw Failures.translated(raised, context + " (size " + c_size(index) + ", capacity " + before
                    + ", growing to room for " + entries + ")", null);
        }
        if (c_capacity(index) <= before && c_size(index) >= before) {
            throw new KorvaneException(context + ": the index cannot grow beyond a capacity of " + before, null, null);
        }
    }

    /**
     * Reserves room for {@code capacity} entries and contexts for the larger thread count (0 for the hardware
     * threads), alone on the index; the arguments are checked already.
     *
     * @throws IllegalStateException if called from a search's predicate on this index
     * @throws KorvaneException naming the thread count or the capacity, whichever could not be had
     */
    void reserve(long capacity, long additionThreads, long searchThreads) {
        lifecycle.requireNotFromPredicate("reserve");
        lifecycle.alone(index -> {
            try {
                c_reserve(index, capacity, additionThreads, searchThreads);
            } catch (Error raised) {
                throw Failures.translated(raised,
                        failedReservation(index, capacity, additionThreads, searchThreads), null);
            }
            return null;
        });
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
}
