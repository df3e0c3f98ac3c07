package quarn.vemo.korvane.spark;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.stream.Collectors;
import java.util.stream.LongStream;
import org.apache.spark.sql.Dataset;
import org.apache.spark.sql.Row;
import org.apache.spark.sql.SparkSession;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.api.io.TempDir;
import quarn.vemo.korvane.Index;

/** Sharded build and search in a local Spark of two threads, against exact neighbours and one plain index. */
class ShardedSearchTest {
    private static final int K = 10;
    private static final long EXPANSION = 16;

    @TempDir
    static Path folder;

    private static SparkSession spark;
    private static float[][] data;
    private static float[][] queries;
    private static ShardedIndex index;

    @BeforeAll
    static void buildIndex() {
        spark = Fixtures.session("local[2]", "sharded-search-test").getOrCreate();
        data = Fixtures.clustered(3000, 8, 1);
        queries = Fixtures.clustered(200, 8, 1_000_001);
        index = ShardedIndex.build(Fixtures.vectors(spark, data, 4, "key", "vector"),
                folder.resolve("index").toString(),
                ShardBuildOptions.builder().dimensions(Fixtures.DIMENSIONS).build());
    }

    @AfterAll
    static void stop() {
        if (spark != null) {
            spark.stop();
        }
    }

    private static Dataset<Row> queryRows(float[][] vectors, int partitions) {
        return Fixtures.vectors(spark, vectors, partitions, "id", "vector");
    }

    private static ShardSearchOptions.Builder options() {
        return ShardSearchOptions.builder().count(K).expansion(EXPANSION);
    }

    @Test
    void shardedRecallMatchesOneIndexAtTheSameExpansion() {
        List<Row> whole = index.search(queryRows(queries, 3), options().build()).collectAsList();
        Map<Long, long[]> found = Fixtures.byQuery(whole);
        assertEquals(queries.length, found.size());
        double sharded = Fixtures.recall(found, data, queries, K, null);
        double single = Fixtures.oneIndexRecall(data, queries, K, EXPANSION);
        assertTrue(sharded >= single - 0.005, "sharded recall " + sharded + ", one index " + single);

        for (Row row : whole) {
            long query = row.getAs(ShardedIndex.QUERY_ID);
            long key = row.getAs(ShardedIndex.KEY);
            float expected = Fixtures.l2sq(queries[(int) query], data[(int) key]);
            assertEquals(expected, (float) row.getAs(ShardedIndex.DISTANCE), 1e-4f * Math.max(1, expected), row.toString());
        }
        // Groups of one shard and of three (3 + 1) per task merge through the shuffle to the same answers.
        for (int perTask : new int[] {1, 3}) {
            Map<Long, long[]> grid = Fixtures.byQuery(
                    index.search(queryRows(queries, 3), options().shardsPerTask(perTask).build()).collectAsList());
            assertEquals(Fixtures.describe(found), Fixtures.describe(grid), "shards per task " + perTask);
        }
    }

    @Test
    void shardFilesAreIndexesOfThePlainLibrary() {
        ShardManifest manifest = ShardedIndex.open(spark, folder.resolve("index").toString()).manifest();
        assertEquals(4, manifest.shards().size());
        assertEquals(data.length, manifest.count());
        assertEquals(Fixtures.DIMENSIONS, manifest.dimensions());
        int[] homes = new int[data.length];
        for (ShardManifest.Shard shard : manifest.shards()) {
            Path file = Path.of(java.net.URI.create(manifest.path(shard)));
            try (Index view = Index.viewFile(file.toString())) {
                assertEquals(shard.count(), view.size());
                assertEquals(Fixtures.DIMENSIONS, view.dimensions());
                assertEquals("l2sq", view.metricKind());
                assertEquals("f32", view.scalarKind());
                for (int key = 0; key < data.length; key++) {
                    try {
                        assertArrayEquals(data[key], view.get(key));
                        homes[key]++;
                    } catch (IllegalArgumentException absent) {
                        // In another shard.
                    }
                }
            }
        }
        assertTrue(Arrays.stream(homes).allMatch(h -> h == 1), "every key is in exactly one shard");
    }

    @Test
    void filtersHoldInEveryShard() {
        Set<Long> sevenths = LongStream.range(0, data.length).filter(k -> k % 7 == 0).boxed().collect(Collectors.toSet());
        Map<Long, long[]> listed = Fixtures.byQuery(index.search(queryRows(queries, 2),
                options().allowedKeys(sevenths.stream().mapToLong(Long::longValue).toArray()).build()).collectAsList());
        listed.values().forEach(keys -> {
            assertEquals(K, keys.length);
            Arrays.stream(keys).forEach(key -> assertTrue(sevenths.contains(key), "key " + key));
        });
        assertTrue(Fixtures.recall(listed, data, queries, K, sevenths) >= Fixtures.oneIndexRecall(data, queries, K, EXPANSION) - 0.005);

        // A key set smaller than the walk is measured exactly: the global answer is exact too.
        Set<Long> few = LongStream.range(0, 40).map(k -> k * 61).boxed().collect(Collectors.toSet());
        Map<Long, long[]> exact = Fixtures.byQuery(index.search(queryRows(queries, 2),
                options().count(5).allowedKeys(few.stream().mapToLong(Long::longValue).toArray()).build()).collectAsList());
        exact.forEach((q, keys) -> assertArrayEquals(Fixtures.exact(data, queries[q.intValue()], 5, few), keys));

        // A predicate, and a predicate with a key set: a key must pass both.
        Map<Long, long[]> even = Fixtures.byQuery(index.search(queryRows(queries, 2),
                options().keyPredicate(key -> key % 2 == 0).build()).collectAsList());
        even.values().forEach(keys -> Arrays.stream(keys).forEach(key -> assertEquals(0, key % 2, "key " + key)));
        Map<Long, long[]> both = Fixtures.byQuery(index.search(queryRows(queries, 2), options().keyPredicate(key -> key % 2 == 0)
                .allowedKeys(sevenths.stream().mapToLong(Long::longValue).toArray()).build()).collectAsList());
        both.values().forEach(keys -> Arrays.stream(keys).forEach(key -> assertEquals(0, key % 14, "key " + key)));
    }

    @Test
    void codesAndKeptNormsServeTheBuildAndTheSearch() {
        ShardedIndex cos = ShardedIndex.build(Fixtures.vectors(spark, data, 3, "key", "vector"),
                folder.resolve("cos").toString(), ShardBuildOptions.builder().dimensions(Fixtures.DIMENSIONS)
                        .metric("cos").codes(8).keptNorms(true).build());
        Map<Long, long[]> plain = Fixtures.byQuery(cos.search(queryRows(queries, 2), options().build()).collectAsList());
        long openedBefore = ShardCache.opened.get();
        List<Row> rows = cos.search(queryRows(queries, 2), options().codes(8).rerank(4).keptNorms(true).build())
                .collectAsList();
        assertEquals(3, ShardCache.opened.get() - openedBefore, "each shard is opened again with codes and norms");
        // The keys and distances are the vectors' own: cos distances, and the neighbours of the plain walk.
        long same = 0;
        Map<Long, long[]> coded = Fixtures.byQuery(rows);
        for (Map.Entry<Long, long[]> found : coded.entrySet()) {
            Set<Long> expected = Arrays.stream(plain.get(found.getKey())).boxed().collect(Collectors.toSet());
            same += Arrays.stream(found.getValue()).filter(expected::contains).count();
        }
        assertTrue(same >= 0.95 * queries.length * K, same + " of " + queries.length * K + " neighbours agree");
        for (Row row : rows) {
            float[] query = queries[(int) (long) row.getAs(ShardedIndex.QUERY_ID)];
            float[] found = data[(int) (long) row.getAs(ShardedIndex.KEY)];
            double dot = 0, queryNorm = 0, foundNorm = 0;
            for (int i = 0; i < query.length; i++) {
                dot += query[i] * found[i];
                queryNorm += query[i] * query[i];
                foundNorm += found[i] * found[i];
            }
            assertEquals(1 - dot / Math.sqrt(queryNorm * foundNorm), (float) row.getAs(ShardedIndex.DISTANCE), 1e-4,
                    row.toString());
        }

        Map<String, Executable> refused = Map.of(
                "code bits must be 0, 4 or 8, not 3", () -> ShardBuildOptions.builder().codes(3),
                "code bits must be 0, 4 or 8, not 16", () -> ShardSearchOptions.builder().codes(16),
                "rerank must not be negative, not -1", () -> ShardSearchOptions.builder().rerank(-1));
        refused.forEach((message, call) -> assertEquals(message,
                assertThrows(IllegalArgumentException.class, call).getMessage()));
        IllegalStateException l2sq = assertThrows(IllegalStateException.class,
                () -> ShardBuildOptions.builder().dimensions(4).keptNorms(true).build());
        assertEquals("kept norms serve the metric cos only, not l2sq", l2sq.getMessage());
    }

    @Test
    void joinKeepsTheQueryColumnsAndCanLeaveOutTheQuerysOwnKey() {
        Dataset<Row> items = Fixtures.vectors(spark, Arrays.copyOf(data, 40), 2, "id", "vector")
                .selectExpr("id", "vector", "concat('item-', id) AS label");
        Dataset<Row> similar = index.join(items, options().excludeQueryKey(true).build());
        assertEquals(List.of("id", "vector", "label", "key", "distance", "rank"), List.of(similar.columns()));
        List<Row> rows = similar.collectAsList();
        assertEquals(40 * K, rows.size());
        for (Row row : rows) {
            long id = row.getAs("id");
            assertNotEquals(id, (long) row.getAs("key"));
            assertEquals("item-" + id, row.getAs("label"));
        }
        // Without the exclusion each item finds itself first.
        index.join(items, options().build()).where("rank = 1").collectAsList()
                .forEach(row -> assertEquals((long) row.getAs("id"), (long) row.getAs("key"), row.toString()));
    }

    @Test
    void remoteShardsAreCopiedToLocalDiskOncePerJvm() {
        String remote = "remotefs://" + folder.resolve("remote").toAbsolutePath();
        ShardedIndex uploaded = ShardedIndex.build(Fixtures.vectors(spark, data, 3, "key", "vector"), remote,
                ShardBuildOptions.builder().dimensions(Fixtures.DIMENSIONS).build());
        assertTrue(uploaded.manifest().directory().startsWith("remotefs:"), uploaded.manifest().directory());
        long copiedBefore = ShardCache.copied.get();
        long openedBefore = ShardCache.opened.get();
        List<Row> first = uploaded.search(queryRows(queries, 2), options().build()).collectAsList();
        assertEquals(3, ShardCache.copied.get() - copiedBefore);
        List<Row> second = uploaded.search(queryRows(queries, 4), options().build()).collectAsList();
        assertEquals(3, ShardCache.copied.get() - copiedBefore, "the second search uses the copies");
        assertEquals(3, ShardCache.opened.get() - openedBefore);

        // The same files viewed in place answer the same.
        ShardedIndex local = ShardedIndex.open(spark, folder.resolve("remote").toString());
        Map<Long, long[]> inPlace = Fixtures.byQuery(local.search(queryRows(queries, 2), options().build()).collectAsList());
        assertEquals(Fixtures.describe(inPlace), Fixtures.describe(Fixtures.byQuery(first)));
        assertEquals(Fixtures.describe(inPlace), Fixtures.describe(Fixtures.byQuery(second)));
    }

    @Test
    void overwriteReplacesAnIndexAndItsFiles() throws Exception {
        Path place = folder.resolve("rebuilt");
        ShardedIndex old = ShardedIndex.build(Fixtures.vectors(spark, Arrays.copyOf(data, 500), 2, "key", "vector"),
                place.toString(), ShardBuildOptions.builder().dimensions(Fixtures.DIMENSIONS).build());
        ShardBuildOptions.Builder again = ShardBuildOptions.builder().dimensions(Fixtures.DIMENSIONS).shards(3);
        float[][] fresh = Arrays.copyOfRange(data, 1000, 1600);
        Dataset<Row> replacement = Fixtures.vectors(spark, fresh, 1, "key", "vector");
        IllegalArgumentException refused = assertThrows(IllegalArgumentException.class,
                () -> ShardedIndex.build(replacement, place.toString(), again.build()));
        assertTrue(refused.getMessage().contains(place.toString()), refused.getMessage());

        ShardedIndex rebuilt = ShardedIndex.build(replacement, place.toString(), again.overwrite(true).build());
        assertEquals(3, rebuilt.manifest().shards().size(), "shards(3) repartitions one partition by key");
        assertEquals(fresh.length, rebuilt.manifest().count());
        Set<String> files;
        try (var listing = Files.list(place)) {
            files = listing.map(p -> p.getFileName().toString()).filter(n -> !n.startsWith(".")).collect(Collectors.toSet());
        }
        Set<String> expected = new HashSet<>(List.of(ShardManifest.FILE_NAME));
        rebuilt.manifest().shards().forEach(shard -> expected.add(shard.file()));
        assertEquals(expected, files, "old shards, staging and the staged manifest are gone");
        old.manifest().shards().forEach(shard -> assertFalse(files.contains(shard.file())));

        List<Row> nearest = ShardedIndex.open(spark, place.toString())
                .search(queryRows(Arrays.copyOf(fresh, 5), 1), options().count(1).build()).collectAsList();
        nearest.forEach(row -> assertEquals((long) row.getAs(ShardedIndex.QUERY_ID), (long) row.getAs(ShardedIndex.KEY)));
        assertEquals(5, nearest.size());
    }

    @Test
    void emptyPartitionsMakeNoShardAndEmptyIndexesAnswerNothing() {
        ShardedIndex sparse = ShardedIndex.build(Fixtures.vectors(spark, Arrays.copyOf(data, 5), 8, "key", "vector"),
                folder.resolve("sparse").toString(), ShardBuildOptions.builder().dimensions(Fixtures.DIMENSIONS).build());
        assertEquals(5, sparse.manifest().count());
        assertTrue(sparse.manifest().shards().size() <= 5);
        assertEquals(5 * 3, sparse.search(queryRows(Arrays.copyOf(data, 5), 2), options().count(3).build()).count());

        ShardedIndex empty = ShardedIndex.build(Fixtures.vectors(spark, new float[0][], 2, "key", "vector"),
                folder.resolve("empty").toString(), ShardBuildOptions.builder().dimensions(Fixtures.DIMENSIONS).build());
        assertEquals(0, ShardedIndex.open(spark, folder.resolve("empty").toString()).manifest().shards().size());
        Dataset<Row> nothing = empty.search(queryRows(queries, 2), options().build());
        assertEquals(List.of("query_id", "key", "distance", "rank"), List.of(nothing.columns()));
        assertEquals(0, nothing.count());
        assertEquals(0, index.search(queryRows(new float[0][], 2), options().build()).count());
    }

    @Test
    void idleShardsAreClosedBeyondTheBudgetAndLeasedOnesStay() {
        ShardManifest manifest = index.manifest();
        String first = manifest.path(manifest.shards().get(0));
        String second = manifest.path(manifest.shards().get(1));
        long budget = manifest.shards().get(0).bytes();
        var configuration = spark.sparkContext().hadoopConfiguration();
        try (ShardCache.Lease a = ShardCache.acquire(first, configuration, budget)) {
            assertEquals(1, ShardCache.openCount(), "the other idle shards are closed");
            try (ShardCache.Lease b = ShardCache.acquire(second, configuration, budget)) {
                assertEquals(2, ShardCache.openCount(), "leased shards stay open over the budget");
                assertEquals(K, a.index().search(queries[0], K).length);
                assertEquals(K, b.index().search(queries[0], K).length);
            }
        }
        long opened = ShardCache.opened.get();
        try (ShardCache.Lease b = ShardCache.acquire(second, configuration, budget)) {
            assertEquals(opened, ShardCache.opened.get(), "the shard was still open");
            assertEquals(1, ShardCache.openCount(), "the least recently used one is closed");
            assertEquals(manifest.shards().get(1).count(), b.index().size());
        }
        try (ShardCache.Lease a = ShardCache.acquire(first, configuration, budget)) {
            assertEquals(opened + 1, ShardCache.opened.get(), "the closed shard is opened again");
            assertEquals(manifest.shards().get(0).count(), a.index().size());
        }
        // Without a budget nothing is closed, and a shard open is not opened again.
        try (ShardCache.Lease a = ShardCache.acquire(first, configuration, 0)) {
            assertEquals(opened + 1, ShardCache.opened.get());
            assertEquals(manifest.shards().get(0).count(), a.index().size());
        }
    }
}
