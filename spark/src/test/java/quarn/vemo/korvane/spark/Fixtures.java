package quarn.vemo.korvane.spark;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.Set;
import java.util.TreeMap;
import org.apache.spark.api.java.JavaSparkContext;
import org.apache.spark.sql.Dataset;
import org.apache.spark.sql.Row;
import org.apache.spark.sql.RowFactory;
import org.apache.spark.sql.SparkSession;
import org.apache.spark.sql.types.DataTypes;
import org.apache.spark.sql.types.StructType;
import quarn.vemo.korvane.Index;
import quarn.vemo.korvane.SearchOptions;

/** Clustered vectors, exact neighbours, and the sessions and data sets the tests search. */
final class Fixtures {
    static final int DIMENSIONS = 16;

    private Fixtures() {}

    /** Settings every test session shares: on loopback, no UI, few shuffle partitions. */
    static SparkSession.Builder session(String master, String name) {
        return SparkSession.builder().master(master).appName(name)
                .config("spark.ui.enabled", "false")
                .config("spark.driver.host", "127.0.0.1")
                .config("spark.driver.bindAddress", "127.0.0.1")
                .config("spark.sql.shuffle.partitions", "4")
                .config("spark.hadoop.fs.remotefs.impl", RemoteLikeFileSystem.class.getName())
                .config("spark.hadoop.fs.remotefs.impl.disable.cache", "true");
    }

    /**
     * Points around a few centres, each coordinate of a point off its centre by a normal deviation: neighbours are
     * mostly in the own cluster, and the graph has to cross between clusters.
     */
    static float[][] clustered(int count, int clusters, long seed) {
        Random random = new Random(seed);
        float[][] centres = new float[clusters][DIMENSIONS];
        for (float[] centre : centres) {
            for (int d = 0; d < DIMENSIONS; d++) {
                centre[d] = (float) (random.nextGaussian() * 2);
            }
        }
        float[][] points = new float[count][DIMENSIONS];
        for (float[] point : points) {
            float[] centre = centres[random.nextInt(clusters)];
            for (int d = 0; d < DIMENSIONS; d++) {
                point[d] = centre[d] + (float) random.nextGaussian();
            }
        }
        return points;
    }

    static float l2sq(float[] a, float[] b) {
        float sum = 0;
        for (int i = 0; i < a.length; i++) {
            float d = a[i] - b[i];
            sum += d * d;
        }
        return sum;
    }

    /** The keys (positions) of the k nearest vectors among those the allowed set admits (all when null). */
    static long[] exact(float[][] data, float[] query, int k, Set<Long> allowed) {
        List<Integer> positions = new ArrayList<>();
        for (int i = 0; i < data.length; i++) {
            if (allowed == null || allowed.contains((long) i)) {
                positions.add(i);
            }
        }
        positions.sort((a, b) -> Float.compare(l2sq(data[a], query), l2sq(data[b], query)));
        return positions.stream().limit(k).mapToLong(Integer::longValue).toArray();
    }

    /** The share of the exact neighbours found, over all queries. */
    static double recall(Map<Long, long[]> found, float[][] data, float[][] queries, int k, Set<Long> allowed) {
        long hits = 0;
        for (int q = 0; q < queries.length; q++) {
            Set<Long> got = new HashSet<>();
            for (long key : found.getOrDefault((long) q, new long[0])) {
                got.add(key);
            }
            for (long key : exact(data, queries[q], k, allowed)) {
                hits += got.contains(key) ? 1 : 0;
            }
        }
        return hits / (double) (queries.length * k);
    }

    /** The recall of one index over all the data, searched at the given expansion. */
    static double oneIndexRecall(float[][] data, float[][] queries, int k, long expansion) {
        try (Index index = Index.builder().dimensions(DIMENSIONS).build()) {
            for (int i = 0; i < data.length; i++) {
                index.add(i, data[i]);
            }
            Map<Long, long[]> found = new TreeMap<>();
            SearchOptions options = SearchOptions.builder().expansion(expansion).build();
            for (int q = 0; q < queries.length; q++) {
                found.put((long) q, index.search(queries[q], k, options).keys());
            }
            return recall(found, data, queries, k, null);
        }
    }

    /** Rows (key bigint, vector array<float>) in the given number of partitions, key i for vector i. */
    static Dataset<Row> vectors(SparkSession spark, float[][] data, int partitions, String keyColumn,
            String vectorColumn) {
        List<Row> rows = new ArrayList<>();
        for (int i = 0; i < data.length; i++) {
            rows.add(RowFactory.create((long) i, boxed(data[i])));
        }
        StructType schema = new StructType()
                .add(keyColumn, DataTypes.LongType, false)
                .add(vectorColumn, DataTypes.createArrayType(DataTypes.FloatType, false), false);
        return spark.createDataFrame(
                JavaSparkContext.fromSparkContext(spark.sparkContext()).parallelize(rows, partitions), schema);
    }

    static Float[] boxed(float[] vector) {
        Float[] boxed = new Float[vector.length];
        for (int i = 0; i < vector.length; i++) {
            boxed[i] = vector[i];
        }
        return boxed;
    }

    /** The keys of each query's rows of a search result, by rank, checking that ranks run 1, 2, ... in order. */
    static Map<Long, long[]> byQuery(List<Row> results) {
        Map<Long, List<Row>> grouped = new TreeMap<>();
        for (Row row : results) {
            grouped.computeIfAbsent(((Number) row.getAs(ShardedIndex.QUERY_ID)).longValue(), q -> new ArrayList<>())
                    .add(row);
        }
        Map<Long, long[]> keys = new TreeMap<>();
        grouped.forEach((query, rows) -> {
            rows.sort((a, b) -> Integer.compare(a.getAs(ShardedIndex.RANK), b.getAs(ShardedIndex.RANK)));
            long[] ranked = new long[rows.size()];
            for (int i = 0; i < ranked.length; i++) {
                if ((int) rows.get(i).getAs(ShardedIndex.RANK) != i + 1) {
                    throw new AssertionError("query " + query + " has ranks " + rows);
                }
                ranked[i] = rows.get(i).getAs(ShardedIndex.KEY);
            }
            keys.put(query, ranked);
        });
        return keys;
    }

    static String describe(Map<Long, long[]> found) {
        StringBuilder text = new StringBuilder();
        found.forEach((q, keys) -> text.append(q).append('=').append(Arrays.toString(keys)).append('\n'));
        return text.toString();
    }
}
