package quarn.vemo.korvane.spark;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import org.apache.spark.sql.Dataset;
import org.apache.spark.sql.Row;
import org.apache.spark.sql.SparkSession;

/**
 * A kNN join end to end in {@code local[2]}: clustered vectors built into shards on the executors, then every query
 * joined with its 10 nearest keys; prints the shards, the build time, the join's queries per second and its recall
 * against exact neighbours beside one index's at the same expansion.
 *
 * <pre>
 * MAVEN_OPTS="$(the --add-opens options of korvane.spark.jvm.options in spark/pom.xml)" \
 *     mvn -pl spark test-compile exec:java -Dexec.classpathScope=test \
 *     -Dexec.mainClass=quarn.vemo.korvane.spark.KnnJoinExample -Dexec.args="50000 2000 4"
 * </pre>
 *
 * <p>One run (2026-12-12, the 2-core machine): 50,000 vectors of 16 dimensions in 4 shards, built in 15.0 s;
 * 2,000 queries, k = 10, expansion 64: 2,067 queries/s, recall@10 0.9938 (one index at the same expansion 0.9313).
 */
public final class KnnJoinExample {
    private static final int K = 10;
    private static final long EXPANSION = 64;

    private KnnJoinExample() {}

    public static void main(String[] args) throws Exception {
        int count = args.length > 0 ? Integer.parseInt(args[0]) : 50_000;
        int queryCount = args.length > 1 ? Integer.parseInt(args[1]) : 2_000;
        int shards = args.length > 2 ? Integer.parseInt(args[2]) : 4;
        float[][] data = Fixtures.clustered(count, 100, 1);
        float[][] queries = Fixtures.clustered(queryCount, 100, 2);
        Path folder = Files.createTempDirectory("korvane-knn-join");
        SparkSession spark = Fixtures.session("local[2]", "knn-join").getOrCreate();
        try {
            long start = System.nanoTime();
            ShardedIndex index = ShardedIndex.build(Fixtures.vectors(spark, data, shards, "key", "vector"),
                    folder.resolve("index").toString(),
                    ShardBuildOptions.builder().dimensions(Fixtures.DIMENSIONS).build());
            double buildSeconds = (System.nanoTime() - start) / 1e9;
            Dataset<Row> questions = Fixtures.vectors(spark, queries, 2, "id", "vector").cache();
            questions.count();
            ShardSearchOptions options = ShardSearchOptions.builder().count(K).expansion(EXPANSION).build();
            index.join(questions, options).count();
            start = System.nanoTime();
            List<Row> joined = index.search(questions, options).collectAsList();
            double joinSeconds = (System.nanoTime() - start) / 1e9;
            Map<Long, long[]> found = Fixtures.byQuery(joined);
            double recall = Fixtures.recall(found, data, queries, K, null);
            double single = Fixtures.oneIndexRecall(data, queries, K, EXPANSION);
            System.out.printf(Locale.ROOT, "kNN join in local[2]: %d vectors of %d dimensions in %d shards (%s),"
                    + " built in %.1f s; %d queries, k = %d, expansion %d: %.0f queries/s, recall@10 %.4f (one index"
                    + " %.4f)%n", count, Fixtures.DIMENSIONS, index.manifest().shards().size(), folder, buildSeconds,
                    queryCount, K, EXPANSION, queryCount / joinSeconds, recall, single);
        } finally {
            spark.stop();
        }
    }
}
