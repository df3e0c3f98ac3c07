package quarn.vemo.korvane.store;

import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.Set;
import java.util.function.Predicate;
import java.util.stream.IntStream;

import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Recall@10 of filtered searches on clustered embeddings, against the exact neighbours among the matching entries:
 * uniform filters from 50% to 0.1% of the entries, and filters that pick (mostly) one cluster while the queries come
 * from the others, where a graph walk finds few matching entries near the query.
 */
class FilterRecallTest {
    private static final int ENTRIES = 10_000;
    private static final int DIMENSIONS = 32;
    private static final int CLUSTERS = 10;
    private static final int QUERIES = 40;
    private static final double REQUIRED = 0.95;

    @TempDir
    static Path folder;

    private static final List<Entry> entries = new ArrayList<>();
    private static DocumentStore store;
    private static float[][] centres;

    @BeforeAll
    static void fill() {
        Random random = new Random(11);
        centres = new float[CLUSTERS][];
        for (int c = 0; c < CLUSTERS; c++) {
            centres[c] = DocumentStoreTest.randomVector(random, DIMENSIONS);
        }
        for (int i = 0; i < ENTRIES; i++) {
            int cluster = random.nextInt(CLUSTERS);
            // "region" follows the cluster for 95% of the entries, as labels correlated with content do.
            int region = random.nextDouble() < 0.95 ? cluster : random.nextInt(CLUSTERS);
            entries.add(new Entry("e" + i, near(random, centres[cluster], 0.35f), null,
                    Map.of("u", random.nextInt(1000), "region", "r" + region, "cluster", cluster)));
        }
        store = DocumentStore.builder().directory(folder).open();
        store.addAll(entries);
    }

    @AfterAll
    static void close() {
        store.close();
    }

    private static float[] near(Random random, float[] centre, float spread) {
        float[] vector = new float[centre.length];
        for (int i = 0; i < vector.length; i++) {
            vector[i] = centre[i] + spread * (float) random.nextGaussian();
        }
        return vector;
    }

    private record Case(String name, Filter filter, Predicate<Map<String, Object>> matches, int queryCluster) {}

    @Test
    void recallHoldsAtEverySelectivityAlsoForCorrelatedFilters() {
        List<Case> cases = List.of(
                new Case("50% uniform", Filter.lt("u", 500), m -> (int) m.get("u") < 500, -1),
                new Case("10% uniform", Filter.lt("u", 100), m -> (int) m.get("u") < 100, -1),
                new Case("1% uniform", Filter.in("u", List.of(1, 2, 3, 4, 5, 6, 7, 8, 9, 10)),
                        m -> (int) m.get("u") >= 1 && (int) m.get("u") <= 10, -1),
                new Case("0.1% uniform", Filter.eq("u", 7), m -> (int) m.get("u") == 7, -1),
                new Case("50% of the clusters, queries from the others", Filter.lt("cluster", 5),
                        m -> (int) m.get("cluster") < 5, 7),
                new Case("10%: one region, queries from another cluster", Filter.eq("region", "r3"),
                        m -> m.get("region").equals("r3"), 6),
                new Case("1%: one region and 10% of u", Filter.and(Filter.eq("region", "r3"), Filter.lt("u", 100)),
                        m -> m.get("region").equals("r3") && (int) m.get("u") < 100, 6),
                new Case("0.5%: the region's strays", Filter.and(Filter.eq("region", "r3"),
                        Filter.ne("cluster", 3)), m -> m.get("region").equals("r3") && !m.get("cluster").equals(3),
                        3));
        Random random = new Random(12);
        StringBuilder report = new StringBuilder();
        boolean failed = false;
        for (Case filterCase : cases) {
            double recall = 0;
            for (int q = 0; q < QUERIES; q++) {
                int cluster = filterCase.queryCluster >= 0 ? filterCase.queryCluster : random.nextInt(CLUSTERS);
                float[] query = near(random, centres[cluster], 0.35f);
                Set<String> truth = exact(query, filterCase.matches);
                Set<String> found = new HashSet<>();
                store.search(query, 10, filterCase.filter).forEach(match -> found.add(match.entry().id()));
                found.retainAll(truth);
                recall += (double) found.size() / truth.size() / QUERIES;
            }
            report.append(String.format("%s: %.3f%n", filterCase.name, recall));
            failed |= recall < REQUIRED;
        }
        System.out.print(report);
        assertTrue(!failed, "recall@10 below " + REQUIRED + ":\n" + report);
    }

    /** The ids of the 10 entries of highest cosine similarity among those matching. */
    private static Set<String> exact(float[] query, Predicate<Map<String, Object>> matches) {
        Set<String> ids = new HashSet<>();
        IntStream.range(0, ENTRIES).filter(i -> matches.test(entries.get(i).metadata())).boxed()
                .sorted(Comparator.comparingDouble(i -> -cosine(query, entries.get(i).vector()))).limit(10)
                .forEach(i -> ids.add(entries.get(i).id()));
        return ids;
    }

    private static double cosine(float[] a, float[] b) {
        double dot = 0;
        double aa = 0;
        double bb = 0;
        for (int i = 0; i < a.length; i++) {
            dot += a[i] * b[i];
            aa += a[i] * a[i];
            bb += b[i] * b[i];
        }
        return dot / Math.sqrt(aa * bb);
    }
}
