package quarn.vemo.korvane;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static quarn.vemo.korvane.Fixtures.assertNativeFailure;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.HashMap;
import java.util.Map;
import java.util.Random;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Indexes that measure cos through each vector's kept norm, against the same index measuring it plainly. */
class KeptNormsTest {
    private static final int DIMENSIONS = 24;
    private static final int COUNT = 400;
    /** The key whose slot is freed and then taken by {@link #REPLACEMENT_KEY}. */
    private static final long REMOVED = 5;
    private static final long REPLACEMENT_KEY = 5000;
    private static final double TOLERANCE = 1e-6;

    private static final float[][] BASE = gaussian(COUNT, 1);
    private static final float[] REPLACEMENT = gaussian(1, 2)[0];
    /** Random queries, then the zero vector, a stored vector and the vector that took the reused slot. */
    private static final float[][] QUERIES = queries();

    /** Vectors of Gaussian values, so that cos distances spread over [0, 2]; row 0 is the zero vector. */
    private static float[][] gaussian(int count, long seed) {
        Random random = new Random(seed);
        float[][] rows = new float[count][DIMENSIONS];
        for (int i = seed == 1 ? 1 : 0; i < count; i++) {
            for (int d = 0; d < DIMENSIONS; d++) {
                rows[i][d] = (float) random.nextGaussian() * 0.3f;
            }
        }
        return rows;
    }

    private static float[][] queries() {
        float[][] random = gaussian(30, 3);
        float[][] queries = new float[random.length + 3][];
        System.arraycopy(random, 0, queries, 0, random.length);
        queries[random.length] = new float[DIMENSIONS];
        queries[random.length + 1] = BASE[17];
        queries[random.length + 2] = REPLACEMENT;
        return queries;
    }

    /** A cos index of {@link #BASE}, added one by one, whose key {@link #REMOVED} gave its slot to a new vector. */
    private static Index build(ScalarKind scalar, boolean keptNorms) {
        Index index = Index.builder().metric(Metric.COS).scalar(scalar).dimensions(DIMENSIONS).keptNorms(keptNorms)
                .build();
        for (int i = 0; i < COUNT; i++) {
            index.add(i, BASE[i]);
        }
        assertTrue(index.remove(REMOVED));
        index.add(REPLACEMENT_KEY, REPLACEMENT); // into the freed slot
        return index;
    }

    /**
     * Asserts that both indexes rank the same distances for every query, and that each key {@code actual} returns
     * comes with the distance {@code expected} gives it: the same keys, up to entries at equal distances.
     */
    private static void assertSameResults(String what, Index expected, Index actual) {
        SearchOptions everything = SearchOptions.builder().expansion(COUNT).build();
        for (float[] query : QUERIES) {
            SearchResult all = expected.search(query, COUNT, everything);
            Map<Long, Float> distances = new HashMap<>();
            for (int i = 0; i < all.size(); i++) {
                distances.put(all.key(i), all.distance(i));
            }
            SearchResult found = actual.search(query, 10, everything);
            assertEquals(10, found.size(), what);
            for (int i = 0; i < found.size(); i++) {
                Float own = distances.get(found.key(i));
                assertNotNull(own, what + ", key " + found.key(i));
                assertEquals(own, found.distance(i), TOLERANCE, what + ", key " + found.key(i));
                assertEquals(all.distance(i), found.distance(i), TOLERANCE, what + ", rank " + i);
            }
        }
    }

    @Test
    void cosDistancesAreThePlainMetricsForEveryScalarKind() {
        for (ScalarKind scalar : new ScalarKind[] {ScalarKind.F32, ScalarKind.F16, ScalarKind.BF16, ScalarKind.I8}) {
            try (Index plain = build(scalar, false); Index kept = build(scalar, true)) {
                assertFalse(plain.keptNorms());
                assertTrue(kept.keptNorms());
                assertSameResults(scalar.toString(), plain, kept);
            }
        }
    }

    @Test
    void filesHoldNoNormsAndReadEitherWay(@TempDir Path folder) throws IOException {
        Path withNorms = folder.resolve("with-norms.index");
        Path resaved = folder.resolve("resaved.index");
        try (Index kept = build(ScalarKind.F32, true)) {
            kept.save(withNorms.toString());
            try (Index loaded = Index.builder().keptNorms(true).loadFile(withNorms.toString());
                    Index viewed = Index.builder().keptNorms(true).viewFile(withNorms.toString());
                    Index plain = Index.loadFile(withNorms.toString())) {
                assertTrue(loaded.keptNorms());
                assertTrue(viewed.keptNorms());
                assertFalse(plain.keptNorms());
                assertSameResults("loaded", kept, loaded);
                assertSameResults("viewed", kept, viewed);
                assertSameResults("loaded plainly", plain, kept);
                plain.save(resaved.toString());
            }
            // An index that keeps its norms keeps them through a load into it.
            kept.load(withNorms.toString());
            assertTrue(kept.keptNorms());
            assertEquals(REPLACEMENT_KEY, kept.search(REPLACEMENT, 1)[0]);
        }
        assertArrayEquals(Files.readAllBytes(withNorms), Files.readAllBytes(resaved));
    }

    @Test
    void refusedWhereTheyServeNothing(@TempDir Path folder) {
        KorvaneException l2sq = assertNativeFailure("Kept norms serve the cos metric only",
                () -> Index.builder().metric(Metric.L2SQ).dimensions(DIMENSIONS).keptNorms(true).build());
        assertTrue(l2sq.getMessage().contains("metric 'l2sq'"), l2sq.getMessage());
        KorvaneException f64 = assertNativeFailure("Kept norms need vectors of f32, f16, bf16 or i8",
                () -> Index.builder().metric(Metric.COS).scalar(ScalarKind.F64).dimensions(DIMENSIONS)
                        .keptNorms(true).build());
        assertTrue(f64.getMessage().contains("scalar kind 'f64'"), f64.getMessage());

        String path = folder.resolve("l2sq.index").toString();
        try (Index index = Fixtures.l2(DIMENSIONS, 10)) {
            index.add(1, BASE[1]);
            index.save(path);
        }
        for (boolean view : new boolean[] {false, true}) {
            Index.Builder builder = Index.builder().keptNorms(true);
            KorvaneException file = assertNativeFailure("Kept norms serve the cos metric only",
                    () -> (view ? builder.viewFile(path) : builder.loadFile(path)).close());
            assertEquals(path, file.path());
            assertTrue(file.getMessage().startsWith((view ? "cannot view '" : "cannot load '") + path + "' (metric "
                    + "'l2sq', scalar kind 'f32')"), file.getMessage());
        }
        try (Index kept = Index.builder().metric(Metric.COS).dimensions(DIMENSIONS).keptNorms(true).build()) {
            assertNativeFailure("Kept norms serve the cos metric only", () -> kept.load(path));
        }
    }
}
