package quarn.vemo.korvane.soak;

import java.io.PrintStream;
import java.util.EnumMap;
import java.util.Map;
import java.util.concurrent.ConcurrentSkipListMap;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.LongAdder;

/**
 * What the workers did: operations per kind, errors (unexpected exceptions and failed checks, the first few printed
 * with their stack traces), refusals the design expects, and how often a search for the vector of a present entry
 * found it.
 * Thread-safe.
 */
final class Tally {
    /** The kinds of operation counted. */
    enum Op {
        ADD, SEARCH, GET, REMOVE, RENAME, SAVE, VIEW, LOAD;

        String label() {
            return name().toLowerCase(java.util.Locale.ROOT);
        }
    }

    /** The kinds of refusal that the soak provokes on purpose and checks for; none of them is an error. */
    enum Refusal {
        /** get of a key known to be absent throws IllegalArgumentException "key not found". */
        GET_ABSENT("get of an absent key: \"key not found\""),
        /** remove of a key known to be absent returns false. */
        REMOVE_ABSENT("remove of an absent key returns false"),
        /** add to a viewed file throws KorvaneException: a view is immutable. */
        ADD_TO_VIEW("add to a viewed file refused");

        final String description;

        Refusal(String description) {
            this.description = description;
        }
    }

    private final int tracesToPrint;
    private final PrintStream log;
    private final Map<Op, LongAdder> operations = new EnumMap<>(Op.class);
    private final Map<Refusal, LongAdder> refusals = new EnumMap<>(Refusal.class);
    private final AtomicLong errors = new AtomicLong();
    private final LongAdder checks = new LongAdder();
    private final Map<String, Recall> recall = new ConcurrentSkipListMap<>();
    private final LongAdder shortResults = new LongAdder();

    Tally(int tracesToPrint, PrintStream log) {
        this.tracesToPrint = tracesToPrint;
        this.log = log;
        for (Op op : Op.values()) {
            operations.put(op, new LongAdder());
        }
        for (Refusal refusal : Refusal.values()) {
            refusals.put(refusal, new LongAdder());
        }
    }

    void done(Op op) {
        operations.get(op).increment();
    }

    void refused(Refusal refusal) {
        refusals.get(refusal).increment();
    }

    /** A check that held. */
    void passed() {
        checks.increment();
    }

    /** Tells whether a check holds, counting it as passed or as an error. */
    boolean check(boolean holds, String what) {
        if (holds) {
            checks.increment();
        } else {
            failed(what);
        }
        return holds;
    }

    /** A check that failed: an error, with the stack of the caller among the first few printed. */
    void failed(String what) {
        error("check failed: " + what, new AssertionError(what));
    }

    /** An exception no operation should have thrown: an error. */
    void unexpected(String during, Throwable thrown) {
        error("unexpected exception during " + during + ": " + thrown, thrown);
    }

    /**
     * A search for the vector of an entry known to be in the index: whether the entry came back among the wanted
     * keys, and, if not, whether a wider search found it. Counted per kind of search (such as "f32 just added").
     */
    void searchedFor(String kind, boolean foundAtOnce, boolean foundWider) {
        Recall counts = recall.computeIfAbsent(kind, unused -> new Recall());
        counts.searches.increment();
        if (!foundAtOnce) {
            (foundWider ? counts.onlyWider : counts.missed).increment();
        }
    }

    /** A search that returned fewer keys than asked for although the index holds more entries. */
    void shortResult() {
        shortResults.increment();
    }

    private void error(String message, Throwable trace) {
        long number = errors.incrementAndGet();
        if (number <= tracesToPrint) {
            synchronized (log) {
                log.println("ERROR " + number + " (" + Thread.currentThread().getName() + "): " + message);
                trace.printStackTrace(log);
            }
        } else if (number == tracesToPrint + 1) {
            log.println("ERROR: more errors follow; only the first " + tracesToPrint + " are printed");
        }
    }

    long operations(Op op) {
        return operations.get(op).sum();
    }

    long operations() {
        long total = 0;
        for (LongAdder count : operations.values()) {
            total += count.sum();
        }
        return total;
    }

    long refusals(Refusal refusal) {
        return refusals.get(refusal).sum();
    }

    long errors() {
        return errors.get();
    }

    long checks() {
        return checks.sum();
    }

    /** The searches for present entries, per kind, in the order of the kinds' names. */
    Map<String, Recall> recall() {
        return recall;
    }

    /** Searches for present entries of all kinds, and those that missed the entry even on the wider search. */
    long[] searchedForAndMissed() {
        long searches = 0;
        long missed = 0;
        for (Recall counts : recall.values()) {
            searches += counts.searches.sum();
            missed += counts.missed.sum();
        }
        return new long[] {searches, missed};
    }

    long shortResults() {
        return shortResults.sum();
    }

    /** Searches for entries known to be present: how many, how many found only by the wider search, how many not. */
    static final class Recall {
        final LongAdder searches = new LongAdder();
        final LongAdder onlyWider = new LongAdder();
        final LongAdder missed = new LongAdder();
    }
}
