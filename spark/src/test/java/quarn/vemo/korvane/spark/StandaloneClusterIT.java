package quarn.vemo.korvane.spark;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import org.apache.spark.Success$;
import org.apache.spark.scheduler.SparkListener;
import org.apache.spark.scheduler.SparkListenerExecutorRemoved;
import org.apache.spark.scheduler.SparkListenerTaskEnd;
import org.apache.spark.sql.Dataset;
import org.apache.spark.sql.Row;
import org.apache.spark.sql.SparkSession;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;
import org.junit.jupiter.api.Timeout;
import quarn.vemo.korvane.Index;

/**
 * The module on a real standalone cluster: a master and two workers of one core and 512 MB each, as JVMs of their own
 * on loopback, whose executors are processes of their own that load the module's jar (and the native library in it)
 * as an application's executors do. The driver is this JVM.
 */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
@Timeout(value = 10, unit = TimeUnit.MINUTES)
class StandaloneClusterIT {
    private static final int K = 10;
    private static final long EXPANSION = 16;

    private static StandaloneCluster cluster;
    private static SparkSession spark;
    private static Path scratch;
    private static float[][] data;
    private static float[][] queries;
    private static ShardedIndex index;
    /** The grid search's answers while both workers lived, by query. */
    private static Map<Long, long[]> answers;

    @BeforeAll
    static void startCluster() throws Exception {
        assumeTrue(System.getProperty("korvane.spark.jar") != null,
                "runs under Failsafe, after packaging, which names the module's jar and the Spark home");
        Path target = Path.of(System.getProperty("korvane.spark.jar")).getParent();
        scratch = target.resolve("cluster-it");
        deleteRecursively(scratch);
        cluster = StandaloneCluster.start(Path.of(System.getProperty("korvane.spark.home")), scratch, 2, "512m",
                System.getProperty("korvane.spark.jvm.options", ""));
        spark = Fixtures.session(cluster.masterUrl(), "standalone-cluster-it")
                .config("spark.jars", System.getProperty("korvane.spark.jar"))
                .config("spark.executor.memory", "512m")
                .config("spark.executor.cores", "1")
                .config("spark.cores.max", "2")
                .config("spark.task.maxFailures", "8")
                .config("spark.local.dir", scratch.resolve("driver").toString())
                .getOrCreate();
        long deadline = System.nanoTime() + TimeUnit.MINUTES.toNanos(3);
        // The driver counts itself among the block managers.
        while (spark.sparkContext().getExecutorMemoryStatus().size() < 3) {
            if (System.nanoTime() > deadline) {
                throw new IllegalStateException("the executors did not register:\n" + cluster.log("worker-0")
                        + "\n" + cluster.log("worker-1"));
            }
            Thread.sleep(500);
        }
        data = Fixtures.clustered(3000, 8, 11);
        queries = Fixtures.clustered(200, 8, 2_000_011);
    }

    @AfterAll
    static void stopCluster() {
        try {
            if (spark != null) {
                spark.stop();
            }
        } finally {
            if (cluster != null) {
                cluster.close();
            }
        }
    }

    private static ShardSearchOptions.Builder options() {
        return ShardSearchOptions.builder().count(K).expansion(EXPANSION);
    }

    @Test
    @Order(1)
    void executorsBuildAndSearchShardsAsWellAsOneIndex() {
        TaskExecutors builders = new TaskExecutors();
        spark.sparkContext().addSparkListener(builders);
        try {
            index = ShardedIndex.build(Fixtures.vectors(spark, data, 4, "key", "vector"),
                    scratch.resolve("index").toString(),
                    ShardBuildOptions.builder().dimensions(Fixtures.DIMENSIONS).build());
            // Listeners hear of tasks after the job returns: wait for the events before reading them.
            awaitTrue(() -> builders.executors.size() >= 2);
        } finally {
            spark.sparkContext().removeSparkListener(builders);
        }
        assertEquals(2, builders.executors.size(), "both executors built shards: " + builders.executors);
        assertFalse(builders.executors.contains("driver"));

        ShardManifest manifest = index.manifest();
        assertEquals(4, manifest.shards().size());
        long total = 0;
        for (ShardManifest.Shard shard : manifest.shards()) {
            try (Index view = Index.viewFile(Path.of(java.net.URI.create(manifest.path(shard))).toString())) {
                assertEquals(shard.count(), view.size());
                total += view.size();
            }
        }
        assertEquals(data.length, total);

        Dataset<Row> queryRows = Fixtures.vectors(spark, queries, 4, "id", "vector");
        Map<Long, long[]> whole = Fixtures.byQuery(index.search(queryRows, options().build()).collectAsList());
        answers = Fixtures.byQuery(index.search(queryRows, options().shardsPerTask(1).build()).collectAsList());
        assertEquals(Fixtures.describe(whole), Fixtures.describe(answers));
        double sharded = Fixtures.recall(answers, data, queries, K, null);
        double single = Fixtures.oneIndexRecall(data, queries, K, EXPANSION);
        assertTrue(sharded >= single - 0.005, "sharded recall " + sharded + ", one index " + single);
    }

    @Test
    @Order(2)
    void searchSurvivesAWorkerKilledMidway() {
        assertTrue(answers != null, "the first test built the index");
        WorkerKiller killer = new WorkerKiller(cluster);
        spark.sparkContext().addSparkListener(killer);
        Map<Long, long[]> found;
        try {
            // 48 query partitions by 4 single-shard groups: the job is still running when the first task ends.
            Dataset<Row> queryRows = Fixtures.vectors(spark, queries, 48, "id", "vector");
            found = Fixtures.byQuery(index.search(queryRows, options().shardsPerTask(1).build()).collectAsList());
            awaitTrue(() -> killer.executorsRemoved.get() > 0 && killer.tasksLost.get() > 0);
        } finally {
            spark.sparkContext().removeSparkListener(killer);
        }
        assertTrue(killer.killed.get(), "a worker was killed");
        assertTrue(killer.executorsRemoved.get() > 0, "the driver lost the worker's executor");
        assertTrue(killer.tasksLost.get() > 0, "tasks were lost and run again");
        assertEquals(Fixtures.describe(answers), Fixtures.describe(found));
    }

    /** Waits up to a minute for a condition that listener events make true. */
    private static void awaitTrue(java.util.function.BooleanSupplier condition) {
        long deadline = System.nanoTime() + TimeUnit.MINUTES.toNanos(1);
        while (!condition.getAsBoolean() && System.nanoTime() < deadline) {
            try {
                Thread.sleep(100);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                return;
            }
        }
    }

    /** Records which executors ran tasks. */
    private static final class TaskExecutors extends SparkListener {
        final Set<String> executors = ConcurrentHashMap.newKeySet();

        @Override
        public void onTaskEnd(SparkListenerTaskEnd end) {
            executors.add(end.taskInfo().executorId());
        }
    }

    /** Kills the first worker (and its executor) when the first task of the job ends, and counts tasks lost. */
    private static final class WorkerKiller extends SparkListener {
        private final StandaloneCluster cluster;
        final AtomicBoolean killed = new AtomicBoolean();
        final AtomicInteger tasksLost = new AtomicInteger();
        final AtomicInteger executorsRemoved = new AtomicInteger();

        WorkerKiller(StandaloneCluster cluster) {
            this.cluster = cluster;
        }

        @Override
        public void onTaskEnd(SparkListenerTaskEnd end) {
            if (!(end.reason() instanceof Success$)) {
                tasksLost.incrementAndGet();
            }
            if (killed.compareAndSet(false, true)) {
                try {
                    cluster.killWorker(0);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }
        }

        @Override
        public void onExecutorRemoved(SparkListenerExecutorRemoved removed) {
            executorsRemoved.incrementAndGet();
        }
    }

    private static void deleteRecursively(Path folder) throws java.io.IOException {
        if (Files.exists(folder)) {
            try (var paths = Files.walk(folder)) {
                paths.sorted(java.util.Comparator.reverseOrder()).forEach(path -> path.toFile().delete());
            }
        }
    }
}
