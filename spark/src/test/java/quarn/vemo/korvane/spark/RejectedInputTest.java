package quarn.vemo.korvane.spark;

import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;
import org.apache.spark.SparkException;
import org.apache.spark.api.java.JavaSparkContext;
import org.apache.spark.sql.Dataset;
import org.apache.spark.sql.Row;
import org.apache.spark.sql.RowFactory;
import org.apache.spark.sql.SparkSession;
import org.apache.spark.sql.types.DataTypes;
import org.apache.spark.sql.types.StructType;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.api.io.TempDir;

/** Faults of the caller's data, columns and folders: each refused with a message that names what is wrong. */
class RejectedInputTest {
    @TempDir
    static Path folder;

    private static SparkSession spark;
    private static ShardedIndex index;

    @BeforeAll
    static void start() {
        spark = Fixtures.session("local[2]", "rejected-input-test").getOrCreate();
        index = ShardedIndex.build(Fixtures.vectors(spark, Fixtures.clustered(50, 2, 3), 2, "key", "vector"),
                folder.resolve("index").toString(), ShardBuildOptions.builder().dimensions(Fixtures.DIMENSIONS).build());
    }

    @AfterAll
    static void stop() {
        if (spark != null) {
            spark.stop();
        }
    }

    /** Rows of (key, vector) with the vectors given, as doubles, in one partition. */
    private static Dataset<Row> rows(StructType schema, Object[]... rows) {
        List<Row> list = Arrays.stream(rows).map(RowFactory::create).toList();
        return spark.createDataFrame(JavaSparkContext.fromSparkContext(spark.sparkContext()).parallelize(list, 1), schema);
    }

    private static final StructType KEYED = new StructType().add("key", DataTypes.LongType)
            .add("vector", DataTypes.createArrayType(DataTypes.DoubleType));

    private static Double[] vector(int length) {
        Double[] vector = new Double[length];
        Arrays.fill(vector, 0.5);
        return vector;
    }

    private static void assertFails(Class<? extends Throwable> type, String expected, Executable call) {
        Throwable thrown = assertThrows(type, call);
        assertTrue(thrown.getMessage().contains(expected), "'" + thrown.getMessage() + "' should name " + expected);
    }

    private static ShardBuildOptions build() {
        return ShardBuildOptions.builder().dimensions(Fixtures.DIMENSIONS).build();
    }

    private static String fresh(String name) {
        return folder.resolve(name).toString();
    }

    @Test
    void buildsRefuseBadRowsOnTheExecutors() {
        assertFails(SparkException.class, "key 2 has a vector of 5 elements; the index has 16 dimensions",
                () -> ShardedIndex.build(rows(KEYED, new Object[] {1L, vector(16)}, new Object[] {2L, vector(5)}),
                        fresh("short"), build()));
        assertFails(SparkException.class, "key 7 has a null vector",
                () -> ShardedIndex.build(rows(KEYED, new Object[] {7L, null}), fresh("null-vector"), build()));
        assertFails(SparkException.class, "null key",
                () -> ShardedIndex.build(rows(KEYED, new Object[] {null, vector(16)}), fresh("null-key"), build()));
        Double[] holed = vector(16);
        holed[3] = null;
        assertFails(SparkException.class, "key 4 has a null element at 3",
                () -> ShardedIndex.build(rows(KEYED, new Object[] {4L, holed}), fresh("holed"), build()));
        assertFails(SparkException.class, "Duplicate keys",
                () -> ShardedIndex.build(rows(KEYED, new Object[] {9L, vector(16)}, new Object[] {9L, vector(16)}),
                        fresh("twice"), build()));
        // A failed build leaves no manifest behind: the folder can be built into.
        ShardedIndex.build(rows(KEYED, new Object[] {9L, vector(16)}), fresh("twice"), build());
    }

    @Test
    void columnsOfTheWrongKindAreRefusedOnTheDriver() {
        StructType textKeys = new StructType().add("key", DataTypes.StringType)
                .add("vector", DataTypes.createArrayType(DataTypes.FloatType));
        assertFails(IllegalArgumentException.class, "column 'key' of the vectors must be bigint, int, smallint or "
                + "tinyint, not string", () -> ShardedIndex.build(rows(textKeys), fresh("text-keys"), build()));
        assertFails(IllegalArgumentException.class, "have no column 'embedding'; their columns are key, vector",
                () -> ShardedIndex.build(rows(KEYED), fresh("missing"),
                        ShardBuildOptions.builder().dimensions(4).vectorColumn("embedding").build()));
        StructType scalars = new StructType().add("id", DataTypes.DoubleType).add("vector", DataTypes.FloatType);
        assertFails(IllegalArgumentException.class, "column 'id' of the queries must be",
                () -> index.search(rows(scalars), ShardSearchOptions.builder().build()));
        StructType named = new StructType().add("id", DataTypes.StringType)
                .add("vector", DataTypes.createArrayType(DataTypes.FloatType));
        assertFails(IllegalArgumentException.class, "column 'vector' of the queries must be array<float> or "
                + "array<double>, not float", () -> index.search(rows(scalars.add("x", DataTypes.LongType)).drop("id")
                        .withColumn("id", org.apache.spark.sql.functions.lit(1L)), ShardSearchOptions.builder().build()));
        assertFails(IllegalArgumentException.class, "must be bigint, int, smallint or tinyint, not string",
                () -> index.search(rows(named), ShardSearchOptions.builder().excludeQueryKey(true).build()));
        StructType clashing = new StructType().add("id", DataTypes.LongType).add("rank", DataTypes.IntegerType)
                .add("vector", DataTypes.createArrayType(DataTypes.FloatType));
        assertFails(IllegalArgumentException.class, "the queries have a column 'rank'",
                () -> index.join(rows(clashing), ShardSearchOptions.builder().build()));
    }

    @Test
    void queriesOfTheWrongLengthFailTheSearchNamingTheQuery() {
        StructType queries = new StructType().add("id", DataTypes.StringType)
                .add("vector", DataTypes.createArrayType(DataTypes.DoubleType));
        assertFails(SparkException.class, "query b has a vector of 3 elements; the index has 16 dimensions",
                () -> index.search(rows(queries, new Object[] {"a", vector(16)}, new Object[] {"b", vector(3)}),
                        ShardSearchOptions.builder().build()).collectAsList());
        assertFails(SparkException.class, "a query has a null id",
                () -> index.search(rows(queries, new Object[] {null, vector(16)}), ShardSearchOptions.builder().build())
                        .collectAsList());
    }

    @Test
    void foldersWithoutAManifestAreNamed() throws Exception {
        Path missing = folder.resolve("nothing-here");
        assertFails(UncheckedIOException.class, missing.resolve("manifest.json").toString(),
                () -> ShardedIndex.open(spark, missing.toString()));
        Path garbled = Files.createDirectories(folder.resolve("garbled"));
        Files.writeString(garbled.resolve("manifest.json"), "{\"format\": \"something else\"}");
        assertFails(UncheckedIOException.class, "not a manifest of korvane shards",
                () -> ShardedIndex.open(spark, garbled.toString()));
        Files.writeString(garbled.resolve("manifest.json"), "{\"format\": \"korvane-shards\", \"version\": 9}");
        assertFails(UncheckedIOException.class, "manifest version 9 is not supported",
                () -> ShardedIndex.open(spark, garbled.toString()));
    }
}
