package quarn.vemo.korvane.spark;

import java.io.Serial;
import java.io.Serializable;

/**
 * How {@link ShardedIndex#search} and {@link ShardedIndex#join} search: the columns of the queries, the number of
 * neighbours, the search expansion, how the shards measure (walking on codes, re-ranking, cos through kept norms), the
 * filters applied inside every shard's graph walk, and how many shards one task searches. Immutable and thread-safe; build one with {@link #builder()}.
 *
 * <pre>{@code
 * ShardSearchOptions options = ShardSearchOptions.builder()
 *     .idColumn("query").vectorColumn("embedding")
 *     .count(10).expansion(64)
 *     .build();
 * }</pre>
 */
public final class ShardSearchOptions implements Serializable {
    @Serial
    private static final long serialVersionUID = 2L; // 2: codes, rerank and kept norms

    private final String idColumn;
    private final String vectorColumn;
    private final int count;
    private final long expansion;
    private final long[] allowedKeys;
    private final KeyPredicate keyPredicate;
    private final int shardsPerTask;
    private final boolean excludeQueryKey;
    private final int replicas;
    private final int codes;
    private final long rerank;
    private final boolean keptNorms;

    private ShardSearchOptions(Builder builder) {
        this.idColumn = builder.idColumn;
        this.vectorColumn = builder.vectorColumn;
        this.count = builder.count;
        this.expansion = builder.expansion;
        this.allowedKeys = builder.allowedKeys;
        this.keyPredicate = builder.keyPredicate;
        this.shardsPerTask = builder.shardsPerTask;
        this.excludeQueryKey = builder.excludeQueryKey;
        this.replicas = builder.replicas;
        this.codes = builder.codes;
        this.rerank = builder.rerank;
        this.keptNorms = builder.keptNorms;
    }

    /**
     * Starts describing search options.
     *
     * @return a builder with id column "id", vector column "vector", 10 neighbours, the library's expansion, no codes,
     *     no kept norms, no filter, every shard in every task, two preferred hosts per shard group, and the query's own
     *     key not excluded
     */
    public static Builder builder() {
        return new Builder();
    }

    /** @return the name of the column of query ids: bigint, int, smallint, tinyint or string */
    public String idColumn() {
        return idColumn;
    }

    /** @return the name of the column of query vectors, an array of floats or doubles */
    public String vectorColumn() {
        return vectorColumn;
    }

    /** @return the number of neighbours wanted per query, over all shards */
    public int count() {
        return count;
    }

    /** @return the search expansion used in every shard, 0 for the library's */
    public long expansion() {
        return expansion;
    }

    /** @return a copy of the keys the results are limited to, or null for no such limit */
    public long[] allowedKeys() {
        return allowedKeys == null ? null : allowedKeys.clone();
    }

    /** The allowed keys without a copy, for the search to broadcast. */
    long[] allowedKeysShared() {
        return allowedKeys;
    }

    /** @return the predicate the results' keys must pass, or null */
    public KeyPredicate keyPredicate() {
        return keyPredicate;
    }

    /** @return the shards one task searches, 0 for all of them */
    public int shardsPerTask() {
        return shardsPerTask;
    }

    /** @return the hosts each shard group prefers when {@link #shardsPerTask()} is set, 0 for no preference */
    public int replicas() {
        return replicas;
    }

    /** @return the bits per dimension of the codes the shards are walked on (8 or 4), or 0 for none */
    public int codes() {
        return codes;
    }

    /** @return the multiple of the count measured again on the vectors when walking on codes, 0 for the library's */
    public long rerank() {
        return rerank;
    }

    /** @return whether the shards measure cos through kept norms */
    public boolean keptNorms() {
        return keptNorms;
    }

    /** @return whether a neighbour whose key equals the query's id is left out (for joins of a data set with itself) */
    public boolean excludeQueryKey() {
        return excludeQueryKey;
    }

    /** Describes search options; not thread-safe, as builders are not. Setters check their argument at once. */
    public static final class Builder {
        private String idColumn = "id";
        private String vectorColumn = "vector";
        private int count = 10;
        private long expansion;
        private long[] allowedKeys;
        private KeyPredicate keyPredicate;
        private int shardsPerTask;
        private boolean excludeQueryKey;
        private int replicas = 2;
        private int codes;
        private long rerank;
        private boolean keptNorms;

        private Builder() {}

        /**
         * @param column the name of the query id column; default "id"
         * @return this builder
         * @throws IllegalArgumentException if column is null or empty
         */
        public Builder idColumn(String column) {
            this.idColumn = Options.requireName(column, "idColumn");
            return this;
        }

        /**
         * @param column the name of the query vector column; default "vector"
         * @return this builder
         * @throws IllegalArgumentException if column is null or empty
         */
        public Builder vectorColumn(String column) {
            this.vectorColumn = Options.requireName(column, "vectorColumn");
            return this;
        }

        /**
         * @param count the number of neighbours wanted per query; default 10
         * @return this builder
         * @throws IllegalArgumentException if count is not positive
         */
        public Builder count(int count) {
            if (count <= 0) {
                throw new IllegalArgumentException("count must be positive, not " + count);
            }
            this.count = count;
            return this;
        }

        /**
         * Sets the candidate list size of the search in every shard: larger finds more true neighbours, slower. As every
         * shard is searched with it, the merged result finds at least as many true neighbours as one index over all
         * vectors at the same expansion. Default 0: the library's.
         *
         * @param expansion the expansion, or 0
         * @return this builder
         * @throws IllegalArgumentException if expansion is negative
         */
        public Builder expansion(long expansion) {
            this.expansion = Options.requireNotNegative(expansion, "expansion");
            return this;
        }

        /**
         * Limits the results to these keys: the set is broadcast to the executors and held natively by each task, so
         * that the graph walk tests candidates without calling back into Java. With a predicate too, a key must pass
         * both.
         *
         * @param keys the accepted keys (copied), or null for no such limit
         * @return this builder
         */
        public Builder allowedKeys(long... keys) {
            this.allowedKeys = keys == null ? null : keys.clone();
            return this;
        }

        /**
         * Limits the results to keys the predicate accepts; see {@link KeyPredicate} for its cost and duties.
         *
         * @param predicate the test, or null for none
         * @return this builder
         */
        public Builder keyPredicate(KeyPredicate predicate) {
            this.keyPredicate = predicate;
            return this;
        }

        /**
         * Sets how many shards one task searches. With 0 (the default) every task searches every shard for its
         * partition of the queries and merges the results itself: no shuffle, but every executor opens every shard.
         * With n, the tasks form a grid of query partitions by groups of n shards, each executor opens only the shards
         * of the tasks it runs, and a shuffle by query id merges the groups' results: the setting for indexes larger
         * than one executor's disk or memory. The queries are then read once per group, so cache them when they are
         * costly to compute, and they must come out the same each time (as any Spark input that is recomputed).
         *
         * @param shards the shards per task, or 0 for all
         * @return this builder
         * @throws IllegalArgumentException if shards is negative
         */
        public Builder shardsPerTask(int shards) {
            this.shardsPerTask = (int) Options.requireNotNegative(shards, "shardsPerTask");
            return this;
        }

        /**
         * Sets on how many executor hosts each group of shards prefers to be searched, when
         * {@link #shardsPerTask(int)} is set: the groups are spread round-robin over the hosts of the executors
         * registered when the search is planned, each group on this many of them, so that an executor keeps only the
         * shards of its groups open, and a group whose preferred host is lost still has a host that has its shards
         * open. Spark's delay scheduling ({@code spark.locality.wait}) decides how long a task waits for a preferred
         * host before it runs elsewhere. Default 2; 0 for no preference.
         *
         * @param replicas the preferred hosts per group, or 0
         * @return this builder
         * @throws IllegalArgumentException if replicas is negative
         */
        public Builder replicas(int replicas) {
            this.replicas = (int) Options.requireNotNegative(replicas, "replicas");
            return this;
        }

        /**
         * Leaves out a neighbour whose key equals the query's id, for joins of a data set with itself (deduplication,
         * similar items); the shards are asked for one more neighbour to make up for it. The id column must then be
         * integral. Default false.
         *
         * @param exclude whether to leave the query's own key out
         * @return this builder
         */
        public Builder excludeQueryKey(boolean exclude) {
            this.excludeQueryKey = exclude;
            return this;
        }

        /**
         * Walks every shard's graph on codes of {@code bits} per dimension (see {@code Index.Builder#codes}), learned
         * from the shard's vectors when an executor opens it (shard files hold no codes, whatever their build used), and
         * kept in memory beside the shard's view: 8-bit codes take about a quarter of the f32 vectors' bytes, 4-bit ones
         * an eighth. The best candidates are measured again on the vectors ({@link #rerank(long)}), so the keys and
         * distances are the vectors' own. A shard open with other codes or kept norms is opened again, apart. Default
         * 0: the vectors themselves.
         *
         * @param bits 0, 4 or 8
         * @return this builder
         * @throws IllegalArgumentException naming the value, if bits is not 0, 4 or 8
         */
        public Builder codes(int bits) {
            this.codes = Options.requireCodeBits(bits);
            return this;
        }

        /**
         * With codes: the multiple of the count whose best candidates of the walk are measured again on the vectors
         * (see {@code SearchOptions.Builder#rerank}); larger finds the true neighbours the codes misjudge, slower.
         * Ignored without codes. Default 0: the library's (4).
         *
         * @param multiple the multiple, or 0
         * @return this builder
         * @throws IllegalArgumentException if multiple is negative
         */
        public Builder rerank(long multiple) {
            this.rerank = Options.requireNotNegative(multiple, "rerank");
            return this;
        }

        /**
         * Measures cos through each vector's inverse norm, computed from the shard's vectors when an executor opens it
         * (see {@code Index.Builder#keptNorms}): searches under cos then take about as long as under l2sq, for about 4
         * bytes per entry in memory. Only for shards of the metric cos over f32, f16, bf16 and i8 vectors; others fail
         * when opened, naming the shard. Default false.
         *
         * @param on whether to keep norms
         * @return this builder
         */
        public Builder keptNorms(boolean on) {
            this.keptNorms = on;
            return this;
        }

        /** @return new immutable options */
        public ShardSearchOptions build() {
            return new ShardSearchOptions(this);
        }
    }
}
