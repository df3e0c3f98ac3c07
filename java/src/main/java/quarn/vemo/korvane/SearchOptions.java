package quarn.vemo.korvane;

import java.util.function.LongPredicate;

/**
 * What a search may ask besides the query and the count: its own search expansion, a filter on keys, and how many
 * candidates an index walking on codes measures again. Immutable
 * and thread-safe; build one with {@link #builder()} and reuse it for any number of searches.
 *
 * <pre>{@code
 * SearchOptions options = SearchOptions.builder().expansion(128).filter(allowed).build();
 * SearchResult found = index.search(query, 10, options);
 * }</pre>
 */
public final class SearchOptions {
    private static final SearchOptions DEFAULTS = new Builder().build();

    private final long expansion;
    private final long rerank;
    private final KeyFilter keys;
    private final LongPredicate predicate;

    private SearchOptions(Builder builder) {
        this.expansion = builder.expansion;
        this.rerank = builder.rerank;
        this.keys = builder.keys;
        this.predicate = builder.predicate;
    }

    /**
     * No options: the index's own expansion, no filter.
     *
     * @return the default options
     */
    public static SearchOptions defaults() {
        return DEFAULTS;
    }

    /**
     * Starts describing options.
     *
     * @return a builder of the default options
     */
    public static Builder builder() {
        return new Builder();
    }

    /**
     * The search expansion, or 0 for the index's own.
     *
     * @return the expansion
     */
    public long expansion() {
        return expansion;
    }

    /**
     * How many times the count asked for an index with codes measures again on its vectors, or 0 for its default.
     *
     * @return the multiple
     */
    public long rerank() {
        return rerank;
    }

    /**
     * The key set the search is limited to, or null.
     *
     * @return the filter
     */
    public KeyFilter keyFilter() {
        return keys;
    }

    /**
     * The predicate the search's keys must pass, or null.
     *
     * @return the predicate
     */
    public LongPredicate predicate() {
        return predicate;
    }

    /** Describes search options; not thread-safe, as builders are not. */
    public static final class Builder {
        private long expansion;
        private long rerank;
        private KeyFilter keys;
        private LongPredicate predicate;

        private Builder() {}

        /**
         * Sets the candidate list size of the searches: larger finds more true neighbours, slower. It is at least the
         * count asked for. Default 0: the index's own (see {@link Index.Builder#expansionSearch(long)}).
         *
         * @param expansion the expansion, or 0
         * @return this builder
         * @throws IllegalArgumentException if expansion is negative
         */
        public Builder expansion(long expansion) {
            if (expansion < 0) {
                throw new IllegalArgumentException("expansion must not be negative");
            }
            this.expansion = expansion;
            return this;
        }

        /**
         * For an index that walks on codes (see {@link Index.Builder#codes(int)}): the walk's best {@code multiple}
         * times the count asked for, among every entry it measured (also beyond its candidate list, when the
         * expansion is smaller), are measured again on the stored vectors, and the count asked for of them
         * returned, with the vectors' own distances. Larger finds more true neighbours where
         * codes misjudge them, slower. Default 0: 4. Ignored without codes.
         *
         * @param multiple the multiple, or 0
         * @return this builder
         * @throws IllegalArgumentException if multiple is negative
         */
        public Builder rerank(long multiple) {
            if (multiple < 0) {
                throw new IllegalArgumentException("rerank must not be negative");
            }
            this.rerank = multiple;
            return this;
        }

        /**
         * Limits the searches to the keys of a set kept natively: the fast filter. See {@link KeyFilter}.
         *
         * @param keys the accepted keys, or null for none
         * @return this builder
         */
        public Builder filter(KeyFilter keys) {
            this.keys = keys;
            return this;
        }

        /**
         * Limits the searches to keys the predicate accepts. The predicate is called from the searching thread for
         * each entry the graph walk reaches (often hundreds per search, each a call from native code into Java), so
         * it is much slower than a {@link KeyFilter}; prefer that where the accepted keys can be listed. The
         * predicate must be thread-safe when searches run concurrently, and an exception it throws ends the search
         * and reaches the caller. It may call the index it filters, on its own thread, to add, search, read,
         * remove, rename and upsert entries, but not to close, reserve, load, view, save or refresh the codes,
         * and its additions cannot grow a full index: see "Predicates that call the index" in {@link Index}.
         * With both a key set and a predicate, a key must pass both.
         *
         * @param predicate the test of a key, or null for none
         * @return this builder
         */
        public Builder filter(LongPredicate predicate) {
            this.predicate = predicate;
            return this;
        }

        /**
         * The options described.
         *
         * @return new immutable options
         */
        public SearchOptions build() {
            return new SearchOptions(this);
        }
    }
}
