package quarn.vemo.korvane;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static quarn.vemo.korvane.Fixtures.assertFails;
import static quarn.vemo.korvane.Fixtures.directDoubles;
import static quarn.vemo.korvane.Fixtures.directFloats;
import static quarn.vemo.korvane.Fixtures.directLongs;

import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.Map;
import java.util.function.Consumer;
import org.junit.jupiter.api.Test;

/** NaN and the infinities are refused in vectors to add and in queries, naming where they are, before any change. */
class NonFiniteValuesTest {
    private static final int DIMENSIONS = 4;
    private static final int COUNT = 200;
    private static final int BAD_VECTOR = 150;
    private static final int BAD_COMPONENT = 2;

    /** COUNT vectors, all finite but one value of vector BAD_VECTOR. */
    private static float[][] rows(float bad) {
        float[][] rows = new float[COUNT][DIMENSIONS];
        for (int i = 0; i < COUNT; i++) {
            Arrays.fill(rows[i], i);
        }
        rows[BAD_VECTOR][BAD_COMPONENT] = bad;
        return rows;
    }

    private static float[] flat(float[][] rows) {
        float[] flat = new float[rows.length * DIMENSIONS];
        for (int i = 0; i < rows.length; i++) {
            System.arraycopy(rows[i], 0, flat, i * DIMENSIONS, DIMENSIONS);
        }
        return flat;
    }

    private static double[] widened(float[] values) {
        double[] wide = new double[values.length];
        for (int i = 0; i < values.length; i++) {
            wide[i] = values[i];
        }
        return wide;
    }

    @Test
    void additionsOfEveryFormStoreNothingWhenAValueIsNotFinite() {
        for (float bad : new float[] {Float.NaN, Float.POSITIVE_INFINITY, Float.NEGATIVE_INFINITY}) {
            String name = Float.toString(bad);
            float[][] rows = rows(bad);
            float[] one = rows[BAD_VECTOR];
            long[] keys = new long[COUNT];
            Arrays.setAll(keys, i -> 1000 + i);
            String inArrays = "vector " + BAD_VECTOR + ", component " + BAD_COMPONENT + " is " + name;
            String inBuffers = "vector 0, component " + BAD_COMPONENT + " is " + name;
            String inBatches = "vectors[" + BAD_VECTOR + "][" + BAD_COMPONENT + "] is " + name;
            Map<String, Consumer<Index>> forms = new LinkedHashMap<>();
            forms.put(inArrays, index -> index.add(0, flat(rows)));
            forms.put(inArrays + " ", index -> index.add(0, widened(flat(rows))));
            forms.put(inBuffers, index -> index.add(0, directFloats(one)));
            forms.put(inBuffers + " ", index -> index.add(0, directDoubles(widened(one))));
            forms.put(inBatches, index -> index.addAll(0, rows, Batch.threads(2)));
            forms.put(inBatches + " ", index -> index.addAll(keys, rows, Batch.threads(2)));
            forms.forEach((message, add) -> {
                try (Index index = Fixtures.l2(DIMENSIONS, 0)) {
                    assertFails(IllegalArgumentException.class, message.trim(), () -> add.accept(index));
                    assertEquals(0, index.size(), message);
                }
            });
        }
    }

    @Test
    void searchesOfEveryFormRefuseAQueryThatIsNotFinite() {
        float[] query = {1, 1, Float.NaN, 1};
        double[] wideQuery = widened(query);
        SearchOptions options = SearchOptions.builder().expansion(16).filter(key -> true).build();
        Map<String, Consumer<Index>> forms = new LinkedHashMap<>();
        forms.put("float[]", index -> index.search(query, 3));
        forms.put("double[]", index -> index.search(wideQuery, 3));
        forms.put("FloatBuffer", index -> index.search(directFloats(query), 3));
        forms.put("DoubleBuffer", index -> index.search(directDoubles(wideQuery), 3));
        forms.put("into from FloatBuffer", index -> index.searchInto(directFloats(query), directLongs(3), 3));
        forms.put("into from DoubleBuffer", index -> index.searchInto(directDoubles(wideQuery), directLongs(3), 3));
        forms.put("float[] with options", index -> index.search(query, 3, options));
        forms.put("double[] with options", index -> index.search(wideQuery, 3, options));
        forms.put("FloatBuffer with options", index -> index.search(directFloats(query), 3, options));
        forms.put("DoubleBuffer with options", index -> index.search(directDoubles(wideQuery), 3, options));
        forms.put("batch", index -> index.searchAll(new float[][] {{0, 0, 0, 0}, query}, 3, options,
                Batch.threads(2)));
        try (Index index = Fixtures.l2(DIMENSIONS, 0)) {
            index.add(0, flat(rows(7)));
            forms.forEach((form, search) -> assertFails(IllegalArgumentException.class,
                    "query component 2 is NaN", () -> search.accept(index)));
        }
    }

    /** The extremes of the finite values pass: the largest, the smallest subnormal, negative zero. */
    @Test
    void extremeFiniteValuesAreAccepted() {
        float[] extremes = {Float.MAX_VALUE, -Float.MAX_VALUE, Float.MIN_VALUE, -0.0f};
        try (Index index = Fixtures.l2(DIMENSIONS, 0)) {
            index.add(1, extremes);
            index.add(2, widened(extremes));
            index.add(3, directFloats(extremes));
            index.addAll(4, new float[][] {extremes}, Batch.threads(1));
            assertEquals(4, index.size());
            assertArrayEquals(extremes, index.get(3));
            assertEquals(4, index.search(extremes, 4).length);
            assertEquals(4, index.search(directDoubles(widened(extremes)), 4, SearchOptions.defaults()).size());
        }
    }
}
