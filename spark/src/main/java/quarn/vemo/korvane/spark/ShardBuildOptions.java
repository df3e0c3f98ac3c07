package quarn.vemo.korvane.spark;

import java.io.Serial;
import java.io.Serializable;
import quarn.vemo.korvane.Metric;
import quarn.vemo.korvane.ScalarKind;

/**
 * How {@link ShardedIndex#build} makes its shards: the columns to read, the index every shard is (metric, scalar kind,
 * dimensions, graph settings), how the build measures (walking on codes, cos through kept norms), the number of shards
 * and whether an index already in the folder may be replaced.
 * Immutable and thread-safe; build one with {@link #builder()}.
 *
 * <pre>{@code
 * ShardBuildOptions options = ShardBuildOptions.builder()
 *     .keyColumn("id").vectorColumn("embedding")
 *     .metric(Metric.COS).scalar(ScalarKind.F16).dimensions(768)
 *     .shards(64)
 *     .build();
 * }</pre>
 */
public final class ShardBuildOptions implements Serializable {
    @Serial
    private static final long serialVersionUID = 2L; // 2: codes and kept norms

    private final String keyColumn;
    private final String vectorColumn;
    private final Metric metric;
    private final ScalarKind scalar;
    private final long dimensions;
    private final long connectivity;
    private final long expansionAdd;
    private final int shards;
    private final int threads;
    private final boolean overwrite;
    private final int codes;
    private final boolean keptNorms;

    private ShardBuildOptions(Builder builder) {
        this.keyColumn = builder.keyColumn;
        this.vectorColumn = builder.vectorColumn;
        this.metric = builder.metric;
        this.scalar = builder.scalar;
        this.dimensions = builder.dimensions;
        this.connectivity = builder.connectivity;
        this.expansionAdd = builder.expansionAdd;
        this.shards = builder.shards;
        this.threads = builder.threads;
        this.overwrite = builder.overwrite;
        this.codes = builder.codes;
        this.keptNorms = builder.keptNorms;
    }

    /**
     * Starts describing build options.
     *
     * @return a builder with key column "key", vector column "vector", metric l2sq, scalar kind f32, the library's
     *     graph settings, no codes, no kept norms, one shard per partition, and no overwriting; the dimensions must be
     *     set
     */
    public static Builder builder() {
        return new Builder();
    }

    /** @return the name of the column of keys, an integral column (bigint, int, smallint, tinyint) */
    public String keyColumn() {
        return keyColumn;
    }

    /** @return the name of the column of vectors, an array of floats or doubles */
    public String vectorColumn() {
        return vectorColumn;
    }

    /** @return the metric of every shard */
    public Metric metric() {
        return metric;
    }

    /** @return the scalar kind every shard stores its vectors in */
    public ScalarKind scalar() {
        return scalar;
    }

    /** @return the number of elements of every vector */
    public long dimensions() {
        return dimensions;
    }

    /** @return the graph's connectivity, 0 for the library's */
    public long connectivity() {
        return connectivity;
    }

    /** @return the candidate list size while adding, 0 for the library's */
    public long expansionAdd() {
        return expansionAdd;
    }

    /** @return the number of shards, or 0 for one per partition of the data as given */
    public int shards() {
        return shards;
    }

    /** @return the threads a task adds with, or 0 for the cores Spark gives a task ({@code spark.task.cpus}) */
    public int threads() {
        return threads;
    }

    /** @return whether an index already in the folder is replaced */
    public boolean overwrite() {
        return overwrite;
    }

    /** @return the bits per dimension of the codes each shard's build walks on (8 or 4), or 0 for none */
    public int codes() {
        return codes;
    }

    /** @return whether each shard's build measures cos through kept norms */
    public boolean keptNorms() {
        return keptNorms;
    }

    /** Describes build options; not thread-safe, as builders are not. Setters check their argument at once. */
    public static final class Builder {
        private String keyColumn = "key";
        private String vectorColumn = "vector";
        private Metric metric = Metric.L2SQ;
        private ScalarKind scalar = ScalarKind.F32;
        private long dimensions;
        private long connectivity;
        private long expansionAdd;
        private int shards;
        private int threads;
        private boolean overwrite;
        private int codes;
        private boolean keptNorms;

        private Builder() {}

        /**
         * @param column the name of the key column; default "key"
         * @return this builder
         * @throws IllegalArgumentException if column is null or empty
         */
        public Builder keyColumn(String column) {
            this.keyColumn = Options.requireName(column, "keyColumn");
            return this;
        }

        /**
         * @param column the name of the vector column; default "vector"
         * @return this builder
         * @throws IllegalArgumentException if column is null or empty
         */
        public Builder vectorColumn(String column) {
            this.vectorColumn = Options.requireName(column, "vectorColumn");
            return this;
        }

        /**
         * @param metric the metric; default {@link Metric#L2SQ}
         * @return this builder
         * @throws IllegalArgumentException if metric is null
         */
        public Builder metric(Metric metric) {
            this.metric = Options.requireNonNull(metric, "metric");
            return this;
        }

        /**
         * @param metric a metric name as {@link Metric#fromName(String)} accepts it
         * @return this builder
         * @throws IllegalArgumentException naming the value, if the name is unknown or null
         */
        public Builder metric(String metric) {
            this.metric = Metric.fromName(metric);
            return this;
        }

        /**
         * @param scalar the scalar kind; default {@link ScalarKind#F32}
         * @return this builder
         * @throws IllegalArgumentException if scalar is null
         */
        public Builder scalar(ScalarKind scalar) {
            this.scalar = Options.requireNonNull(scalar, "scalar");
            return this;
        }

        /**
         * @param scalar a scalar kind name as {@link ScalarKind#fromName(String)} accepts it
         * @return this builder
         * @throws IllegalArgumentException naming the value, if the name is unknown or null
         */
        public Builder scalar(String scalar) {
            this.scalar = ScalarKind.fromName(scalar);
            return this;
        }

        /**
         * @param dimensions the number of elements of every vector; required
         * @return this builder
         * @throws IllegalArgumentException if dimensions is not positive
         */
        public Builder dimensions(long dimensions) {
            if (dimensions <= 0) {
                throw new IllegalArgumentException("dimensions must be positive, not " + dimensions);
            }
            this.dimensions = dimensions;
            return this;
        }

        /**
         * @param connectivity the graph's connectivity (see {@code Index.Builder#connectivity}), or 0
         * @return this builder
         * @throws IllegalArgumentException if connectivity is negative
         */
        public Builder connectivity(long connectivity) {
            this.connectivity = Options.requireNotNegative(connectivity, "connectivity");
            return this;
        }

        /**
         * @param expansion the candidate list size while adding, or 0
         * @return this builder
         * @throws IllegalArgumentException if expansion is negative
         */
        public Builder expansionAdd(long expansion) {
            this.expansionAdd = Options.requireNotNegative(expansion, "expansionAdd");
            return this;
        }

        /**
         * Sets the number of shards: the data is first repartitioned by a hash of the key into that many partitions.
         * Default 0: one shard per partition of the data as it comes (empty partitions make no shard).
         *
         * @param shards the number of shards, or 0
         * @return this builder
         * @throws IllegalArgumentException if shards is negative
         */
        public Builder shards(int shards) {
            this.shards = (int) Options.requireNotNegative(shards, "shards");
            return this;
        }

        /**
         * @param threads the threads each task adds with, or 0 for {@code spark.task.cpus}
         * @return this builder
         * @throws IllegalArgumentException if threads is negative
         */
        public Builder threads(int threads) {
            this.threads = (int) Options.requireNotNegative(threads, "threads");
            return this;
        }

        /**
         * Allows the build to replace a sharded index already in the folder. The new shards get file names of their
         * own; the new manifest replaces the old one and the old shard files are deleted after it. Default false.
         *
         * @param overwrite whether to replace
         * @return this builder
         */
        public Builder overwrite(boolean overwrite) {
            this.overwrite = overwrite;
            return this;
        }

        /**
         * Has each shard's build walk its graph on codes of {@code bits} per dimension (see
         * {@code Index.Builder#codes}): the codes' ranges are learned from the task's first batch of rows, and adding
         * gets faster where memory bounds it. Shard files hold no codes: a search walks on codes only when its own
         * options ask for them ({@link ShardSearchOptions.Builder#codes(int)}). Default 0: no codes.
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
         * Has each shard's build measure cos as a dot product through each vector's inverse norm, kept beside it (see
         * {@code Index.Builder#keptNorms}): a cos distance then costs what an l2sq one does. Shard files hold no norms:
         * a search keeps them only when its own options ask ({@link ShardSearchOptions.Builder#keptNorms(boolean)}).
         * Only for the metric cos over f32, f16, bf16 and i8 vectors. Default false.
         *
         * @param on whether to keep norms
         * @return this builder
         */
        public Builder keptNorms(boolean on) {
            this.keptNorms = on;
            return this;
        }

        /**
         * @return new immutable options
         * @throws IllegalStateException if the dimensions were not set, or kept norms were asked for with a metric
         *     other than cos (naming the metric)
         */
        public ShardBuildOptions build() {
            if (dimensions == 0) {
                throw new IllegalStateException("dimensions must be set");
            }
            if (keptNorms && metric != Metric.COS) {
                throw new IllegalStateException("kept norms serve the metric cos only, not " + metric.nativeName());
            }
            return new ShardBuildOptions(this);
        }
    }
}
