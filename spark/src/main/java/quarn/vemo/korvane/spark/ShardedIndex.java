package quarn.vemo.korvane.spark;

import static org.apache.spark.sql.functions.col;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.util.ArrayList;
import java.util.Collections;
import java.util.Comparator;
import java.util.HashSet;
import java.util.Iterator;
import java.util.List;
import java.util.Set;
import java.util.UUID;
import java.util.function.Supplier;
import org.apache.hadoop.conf.Configuration;
import org.apache.hadoop.fs.FileSystem;
import org.apache.hadoop.fs.Path;
import org.apache.spark.SparkContext;
import org.apache.spark.SparkEnv;
import org.apache.spark.SparkExecutorInfo;
import org.apache.spark.api.java.JavaRDD;
import org.apache.spark.api.java.JavaSparkContext;
import org.apache.spark.broadcast.Broadcast;
import org.apache.spark.sql.Dataset;
import org.apache.spark.sql.Row;
import org.apache.spark.sql.RowFactory;
import org.apache.spark.sql.SparkSession;
import org.apache.spark.sql.types.DataType;
import org.apache.spark.sql.types.DataTypes;
import org.apache.spark.sql.types.StructField;
import org.apache.spark.sql.types.StructType;
import scala.Tuple2;
import scala.collection.JavaConverters;
import scala.collection.Seq;
import scala.reflect.ClassTag;
import scala.reflect.ClassTag$;

/**
 * A korvane index split into shards that Spark builds and searches on its executors: one shard per partition of the
 * data, each a plain index file in one folder on any file system Hadoop reaches (local paths, HDFS, object stores),
 * described by a {@link ShardManifest}.
 *
 * <pre>{@code
 * ShardedIndex index = ShardedIndex.build(vectors, "hdfs:///indexes/items",
 *     ShardBuildOptions.builder().keyColumn("item").vectorColumn("embedding").dimensions(768).build());
 * Dataset<Row> neighbours = index.search(queries,
 *     ShardSearchOptions.builder().idColumn("user").vectorColumn("embedding").count(10).expansion(64).build());
 * }</pre>
 *
 * <p>A search sends each partition of the queries to the shards, where each executor maps every shard it needs once
 * per JVM (copying it to local disk first when it lives on a remote file system) and answers all the task's queries
 * from the mapping; the per-shard results are merged into the global top k. The driver reads only the manifest and
 * never holds vectors, so it needs no native library. A failed or lost task is run again by Spark from the same shard
 * files, so lost executors cost time, not results.
 *
 * <p>The results of {@link #search} are rows of {@value #QUERY_ID} (the query's id, typed as the queries' id column),
 * {@value #KEY} (bigint), {@value #DISTANCE} (float, in the index's metric, smaller is closer) and {@value #RANK}
 * (int, 1 for the nearest), at most {@code count} per query; a query that finds nothing has no row. Keys are
 * 64-bit patterns: a key beyond {@code Long.MAX_VALUE} is negative in a bigint column.
 *
 * <p>An instance is immutable and thread-safe, and holds no resources: there is nothing to close. Every method
 * returns a lazy {@link Dataset}, except {@link #build} and {@link #open}, which run at once.
 */
public final class ShardedIndex {
    /** The result column of the query's id. */
    public static final String QUERY_ID = "query_id";
    /** The result column of the neighbour's key. */
    public static final String KEY = "key";
    /** The result column of the distance between query and neighbour. */
    public static final String DISTANCE = "distance";
    /** The result column of the neighbour's place among the query's results, 1 for the nearest. */
    public static final String RANK = "rank";

    private static final String STAGING = "_temporary";

    private final SparkSession spark;
    private final ShardManifest manifest;

    private ShardedIndex(SparkSession spark, ShardManifest manifest) {
        this.spark = spark;
        this.manifest = manifest;
    }

    /**
     * Builds one shard per partition of {@code vectors} (or per hash partition of the key, when
     * {@link ShardBuildOptions#shards()} is set) on the executors, saves them into {@code directory} and writes its
     * manifest. Each task stages its file under {@code directory/_temporary}; only the files of the attempts Spark
     * counts are moved into place, so retried and speculative tasks leave nothing behind. Keys must be unique over
     * all the vectors; a key repeated within a partition fails the build, one repeated across partitions is found in
     * both shards and answered once. Runs a Spark job and returns when it is done. Thread-safe.
     *
     * @param vectors rows with a key column and a vector column, as the options name them
     * @param directory the folder for the shards, as a Hadoop path or URI; created when missing
     * @param options what to build
     * @return the sharded index built
     * @throws IllegalArgumentException if an argument is null, a column is missing or of the wrong type (naming
     *     it), or the folder holds a sharded index already and the options do not allow overwriting it
     * @throws org.apache.spark.SparkException if the job fails, e.g. on a vector of the wrong length, a null or
     *     repeated key (the cause's message names the key)
     * @throws UncheckedIOException naming the path, if the folder cannot be prepared or the shards moved into it
     */
    public static ShardedIndex build(Dataset<Row> vectors, String directory, ShardBuildOptions options) {
        Options.requireNonNull(vectors, "vectors");
        Options.requireNonNull(directory, "directory");
        Options.requireNonNull(options, "options");
        StructType schema = vectors.schema();
        Vectors.requireId(schema, options.keyColumn(), "vectors", false);
        Vectors.requireVectors(schema, options.vectorColumn(), "vectors");
        SparkSession spark = vectors.sparkSession();
        Configuration configuration = spark.sparkContext().hadoopConfiguration();
        Path folder = new Path(directory);
        try {
            FileSystem fs = folder.getFileSystem(configuration);
            folder = fs.makeQualified(folder);
            ShardManifest previous = previousManifest(fs, folder, configuration, options.overwrite());
            String buildId = UUID.randomUUID().toString().substring(0, 8);
            Path staging = new Path(new Path(folder, STAGING), buildId);
            Dataset<Row> selected = vectors.select(col(options.keyColumn()).cast(DataTypes.LongType).as("key"),
                    col(options.vectorColumn()).as("vector"));
            Dataset<Row> sharded = options.shards() > 0
                    ? selected.repartition(options.shards(), selected.col("key")) : selected;
            List<ShardWriter.Written> written;
            ShardManifest built;
            try {
                written = described(spark.sparkContext(), "korvane: build shards into " + folder, () ->
                        sharded.toJavaRDD().mapPartitionsWithIndex(new ShardWriter(options, staging.toString(),
                                buildId, new HadoopConfiguration(configuration)), false).collect());
                List<ShardManifest.Shard> shards = new ArrayList<>();
                fs.mkdirs(folder);
                for (ShardWriter.Written shard : sortedByPartition(written)) {
                    Path target = new Path(folder, shard.name());
                    if (!fs.rename(new Path(shard.staged()), target)) {
                        throw new IOException("cannot move the shard " + shard.staged() + " to " + target);
                    }
                    shards.add(new ShardManifest.Shard(shard.name(), shard.count(), shard.bytes()));
                }
                built = new ShardManifest(folder.toString(), options.dimensions(), options.metric().nativeName(),
                        options.scalar().nativeName(), options.connectivity(), shards);
                built.write(fs);
            } finally {
                fs.delete(staging, true);
                Path stagingRoot = new Path(folder, STAGING);
                if (fs.exists(stagingRoot) && fs.listStatus(stagingRoot).length == 0) {
                    fs.delete(stagingRoot, false);
                }
            }
            if (previous != null) {
                deleteReplaced(fs, previous, built);
            }
            return new ShardedIndex(spark, built);
        } catch (IOException e) {
            throw new UncheckedIOException("cannot build the sharded index in " + folder + ": " + e.getMessage(), e);
        }
    }

    /**
     * Opens the sharded index in a folder: reads its manifest on the driver. The shards are opened by the executors
     * when a search needs them. Thread-safe.
     *
     * @param spark the session to search in
     * @param directory the folder of a {@link #build}, as a Hadoop path or URI
     * @return the sharded index
     * @throws IllegalArgumentException if an argument is null
     * @throws UncheckedIOException naming the manifest's path, if it cannot be read or is malformed
     */
    public static ShardedIndex open(SparkSession spark, String directory) {
        Options.requireNonNull(spark, "spark");
        return new ShardedIndex(spark, ShardManifest.read(directory, spark.sparkContext().hadoopConfiguration()));
    }

    /** @return the manifest: dimensions, metric, scalar kind and shards */
    public ShardManifest manifest() {
        return manifest;
    }

    /**
     * The result schema of a search whose query ids have the given type.
     *
     * @param idType the type of the queries' id column
     * @return the columns {@value #QUERY_ID}, {@value #KEY}, {@value #DISTANCE}, {@value #RANK}
     */
    public static StructType resultSchema(DataType idType) {
        return new StructType(new StructField[] {
            DataTypes.createStructField(QUERY_ID, idType, false),
            DataTypes.createStructField(KEY, DataTypes.LongType, false),
            DataTypes.createStructField(DISTANCE, DataTypes.FloatType, false),
            DataTypes.createStructField(RANK, DataTypes.IntegerType, false),
        });
    }

    /**
     * Finds the nearest neighbours of every query over all shards: up to {@code count} rows per query of
     * {@value #QUERY_ID}, {@value #KEY}, {@value #DISTANCE} and {@value #RANK}. Each shard is searched with the
     * options' expansion and filters, and the shards' results are merged into the global nearest, ties broken by key.
     * Query ids should be unique: with {@link ShardSearchOptions#shardsPerTask()} set, results are merged by id.
     * Lazy: the search runs when the result is computed. Thread-safe.
     *
     * @param queries rows with an id column and a vector column, as the options name them
     * @param options the columns, count, expansion and filters
     * @return the neighbours, unordered
     * @throws IllegalArgumentException if an argument is null, a column is missing or of the wrong type (naming
     *     it); when the result is computed, a query with a null id or a vector of the wrong length fails the job
     *     with a cause naming the query
     */
    public Dataset<Row> search(Dataset<Row> queries, ShardSearchOptions options) {
        Options.requireNonNull(queries, "queries");
        Options.requireNonNull(options, "options");
        StructType schema = queries.schema();
        DataType idType = Vectors.requireId(schema, options.idColumn(), "queries", !options.excludeQueryKey());
        Vectors.requireVectors(schema, options.vectorColumn(), "queries");
        StructType resultSchema = resultSchema(idType);
        List<List<String>> groups = groups(options.shardsPerTask());
        if (groups.isEmpty()) {
            return spark.createDataFrame(Collections.emptyList(), resultSchema);
        }
        JavaSparkContext context = JavaSparkContext.fromSparkContext(spark.sparkContext());
        long[] keys = options.allowedKeysShared();
        Broadcast<long[]> allowedKeys = keys == null ? null : context.broadcast(keys);
        ShardSearcher searcher = new ShardSearcher(groups, options, allowedKeys,
                new HadoopConfiguration(spark.sparkContext().hadoopConfiguration()));
        JavaRDD<ShardSearcher.Query> parsed = parsed(queries.select(col(options.idColumn()),
                col(options.vectorColumn())).toJavaRDD(), manifest.dimensions());
        JavaRDD<Neighbours> found = groups.size() == 1 ? searchedWhole(parsed, searcher)
                : searchedInGrid(parsed, searcher, context, options.replicas());
        return spark.createDataFrame(rows(found), resultSchema);
    }

    /**
     * A k-nearest-neighbour join: each query row with each of its neighbours, as the query's columns followed by
     * {@value #KEY}, {@value #DISTANCE} and {@value #RANK}. Queries that find nothing have no row (an inner join);
     * join the result with the indexed data on {@value #KEY} to bring in the neighbours' columns. Lazy and
     * thread-safe, as {@link #search}.
     *
     * @param queries rows with an id column and a vector column, as the options name them, and any other columns
     * @param options the columns, count, expansion and filters
     * @return the queries' rows joined with their neighbours
     * @throws IllegalArgumentException as {@link #search}, or if the queries have a column named as a result column
     */
    public Dataset<Row> join(Dataset<Row> queries, ShardSearchOptions options) {
        Options.requireNonNull(queries, "queries");
        for (String name : List.of(QUERY_ID, KEY, DISTANCE, RANK)) {
            if (List.of(queries.columns()).contains(name)) {
                throw new IllegalArgumentException("the queries have a column '" + name + "', which the join adds; "
                        + "rename it first");
            }
        }
        Dataset<Row> found = search(queries, options);
        return queries.join(found, queries.col(options.idColumn()).equalTo(found.col(QUERY_ID))).drop(QUERY_ID);
    }

    @Override
    public String toString() {
        return "ShardedIndex[" + manifest + "]";
    }

    /** The shard paths in groups of {@code perTask}, or in one group when it is 0 or covers them all. */
    private List<List<String>> groups(int perTask) {
        List<String> paths = manifest.shards().stream().map(manifest::path).toList();
        int size = perTask == 0 ? Math.max(1, paths.size()) : perTask;
        List<List<String>> groups = new ArrayList<>();
        for (int from = 0; from < paths.size(); from += size) {
            groups.add(List.copyOf(paths.subList(from, Math.min(paths.size(), from + size))));
        }
        return groups;
    }

    private static JavaRDD<ShardSearcher.Query> parsed(JavaRDD<Row> rows, long dimensions) {
        return rows.map(row -> {
            Object id = row.get(0);
            if (id == null) {
                throw new IllegalArgumentException("a query has a null id");
            }
            return new ShardSearcher.Query(id, Vectors.read(row, 1, dimensions, "query " + id));
        });
    }

    /** Every task searches all shards for its queries and merges their results itself. */
    private static JavaRDD<Neighbours> searchedWhole(JavaRDD<ShardSearcher.Query> queries, ShardSearcher searcher) {
        return queries.mapPartitions(partition -> searcher.search(partition, 0));
    }

    /**
     * One task per query partition and shard group; a shuffle by query id merges the groups' results, in as many
     * partitions as the queries have.
     */
    private static JavaRDD<Neighbours> searchedInGrid(JavaRDD<ShardSearcher.Query> queries, ShardSearcher searcher,
            JavaSparkContext context, int replicas) {
        int groupCount = searcher.groupCount();
        List<List<String>> preferred = preferredHosts(groupCount, executorHosts(context.sc()), replicas);
        List<Tuple2<Integer, Seq<String>>> placed = new ArrayList<>();
        for (int group = 0; group < groupCount; group++) {
            placed.add(new Tuple2<>(group, JavaConverters.asScalaBuffer(preferred.get(group)).toSeq()));
        }
        ClassTag<Integer> integers = ClassTag$.MODULE$.apply(Integer.class);
        JavaRDD<Integer> groups = JavaRDD.fromRDD(
                context.sc().makeRDD(JavaConverters.asScalaBuffer(placed).toSeq(), integers), integers);
        return queries.cartesian(groups).mapPartitionsToPair(pairs -> {
            if (!pairs.hasNext()) {
                return Collections.<Tuple2<Object, Neighbours>>emptyIterator();
            }
            Tuple2<ShardSearcher.Query, Integer> first = pairs.next();
            Iterator<ShardSearcher.Query> taken = new Iterator<>() {
                private boolean firstTaken;

                @Override
                public boolean hasNext() {
                    return !firstTaken || pairs.hasNext();
                }

                @Override
                public ShardSearcher.Query next() {
                    if (!firstTaken) {
                        firstTaken = true;
                        return first._1();
                    }
                    return pairs.next()._1();
                }
            };
            Iterator<Neighbours> found = searcher.search(taken, first._2());
            return new Iterator<Tuple2<Object, Neighbours>>() {
                @Override
                public boolean hasNext() {
                    return found.hasNext();
                }

                @Override
                public Tuple2<Object, Neighbours> next() {
                    Neighbours neighbours = found.next();
                    return new Tuple2<>(neighbours.queryId(), neighbours);
                }
            };
        }).reduceByKey(Neighbours::merge, queries.getNumPartitions()).values();
    }

    /**
     * The hosts each group prefers: group g takes {@code replicas} consecutive hosts from position g of the sorted
     * hosts, so that every host gets as many groups as any other, give or take one, and no group a host twice.
     */
    static List<List<String>> preferredHosts(int groups, List<String> hosts, int replicas) {
        List<String> sorted = hosts.stream().distinct().sorted().toList();
        int each = Math.min(replicas, sorted.size());
        List<List<String>> preferred = new ArrayList<>(groups);
        for (int group = 0; group < groups; group++) {
            List<String> chosen = new ArrayList<>(each);
            for (int i = 0; i < each; i++) {
                chosen.add(sorted.get((group + i) % sorted.size()));
            }
            preferred.add(chosen);
        }
        return preferred;
    }

    /** The hosts of the executors registered now, the driver's block manager left out; none in local mode. */
    private static List<String> executorHosts(SparkContext context) {
        if (context.isLocal()) {
            return List.of();
        }
        SparkEnv env = SparkEnv.get();
        String driver = env == null ? "" : env.blockManager().blockManagerId().hostPort();
        List<String> hosts = new ArrayList<>();
        for (SparkExecutorInfo executor : context.statusTracker().getExecutorInfos()) {
            if (!(executor.host() + ":" + executor.port()).equals(driver)) {
                hosts.add(executor.host());
            }
        }
        return hosts;
    }

    private static JavaRDD<Row> rows(JavaRDD<Neighbours> found) {
        return found.flatMap(neighbours -> {
            List<Row> rows = new ArrayList<>(neighbours.size());
            for (int i = 0; i < neighbours.size(); i++) {
                rows.add(RowFactory.create(neighbours.queryId(), neighbours.key(i), neighbours.distance(i), i + 1));
            }
            return rows.iterator();
        });
    }

    /** The manifest of the index the build replaces, after checking that it may. */
    private static ShardManifest previousManifest(FileSystem fs, Path folder, Configuration configuration,
            boolean overwrite) throws IOException {
        if (!fs.exists(new Path(folder, ShardManifest.FILE_NAME))) {
            return null;
        }
        if (!overwrite) {
            throw new IllegalArgumentException(folder + " already holds a sharded index (" + ShardManifest.FILE_NAME
                    + "); allow overwrite to replace it");
        }
        try {
            return ShardManifest.read(folder.toString(), configuration);
        } catch (UncheckedIOException unreadable) {
            // A manifest that cannot be read lists no shard files to delete; the new one replaces it all the same.
            return null;
        }
    }

    /** Deletes the shard files of the replaced index that the new one does not use. */
    private static void deleteReplaced(FileSystem fs, ShardManifest previous, ShardManifest built) throws IOException {
        Set<String> kept = new HashSet<>();
        built.shards().forEach(shard -> kept.add(shard.file()));
        for (ShardManifest.Shard shard : previous.shards()) {
            if (!kept.contains(shard.file())) {
                fs.delete(new Path(previous.directory(), shard.file()), false);
            }
        }
    }

    private static List<ShardWriter.Written> sortedByPartition(List<ShardWriter.Written> written) {
        List<ShardWriter.Written> sorted = new ArrayList<>(written);
        sorted.sort(Comparator.comparingInt(ShardWriter.Written::partition));
        return sorted;
    }

    /** A job of the caller's thread that the Spark UI shows with a description. */
    private static <T> T described(SparkContext context, String description, Supplier<T> job) {
        String before = context.getLocalProperty("spark.job.description");
        context.setJobDescription(description);
        try {
            return job.get();
        } finally {
            context.setLocalProperty("spark.job.description", before);
        }
    }
}
