package quarn.vemo.korvane;

import static quarn.vemo.korvane.Checks.requireCount;
import static quarn.vemo.korvane.Checks.requireNonNull;

import java.util.function.LongPredicate;

/**
 * Runs searches as single native calls on a live handle. The native side checks the query's length against the
 * dimensions (where it reads the query) and caps the wanted count at the number of entries. Stateless and
 * thread-safe.
 */
final class Searches {
    private Searches() {}

    /** A native search on a live handle that may return up to {@code wanted} keys. */
    @FunctionalInterface
    interface QueryCall<R> {
        R run(long index, long wanted);
    }

    /** A native search with options on a live handle; its results packed as {@link SearchResult#unpacked} reads them. */
    @FunctionalInterface
    interface OptionsCall {
        long[] run(long index, long wanted, long expansion, long rerank, long filter, LongPredicate predicate);
    }

    /** Runs a search for keys; the caller checked the count and the query. */
    static <R> R keys(Lifecycle lifecycle, long count, QueryCall<R> call) {
        return lifecycle.use(index -> "search failed", index -> call.run(index, count));
    }

    /** Runs a search with options, with the options' key filter held open for its duration. */
    static SearchResult withOptions(Lifecycle lifecycle, long count, SearchOptions options, OptionsCall call) {
        requireCount(count);
        requireNonNull(options, "options");
        KeyFilter keys = options.keyFilter();
        long filter = keys == null ? 0 : keys.acquire();
        try {
            return SearchResult.unpacked(lifecycle.use(index -> "search failed", index -> call.run(index, count,
                    options.expansion(), options.rerank(), filter, options.predicate())));
        } finally {
            if (keys != null) {
                keys.release();
            }
        }
    }
}
