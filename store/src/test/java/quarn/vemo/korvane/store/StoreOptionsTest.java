package quarn.vemo.korvane.store;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.util.List;
import java.util.Random;
import java.util.function.Consumer;
import java.util.stream.Stream;

import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

import quarn.vemo.korvane.Metric;
import quarn.vemo.korvane.ScalarKind;

class StoreOptionsTest {
    @TempDir
    Path folder;

    static Stream<Arguments> settings() {
        return Stream.of(
                Arguments.of(Metric.COS, ScalarKind.F32, 0, false),
                Arguments.of(Metric.COS, ScalarKind.F16, 8, true),
                Arguments.of(Metric.IP, ScalarKind.F32, 4, false),
                Arguments.of(Metric.L2SQ, ScalarKind.F16, 8, false),
                Arguments.of(Metric.L2SQ, ScalarKind.F32, 0, false));
    }

    /** The similarity each metric gives for a query q and an embedding e. */
    private static double expected(Metric metric, float[] q, float[] e) {
        double dot = 0;
        double qq = 0;
        double ee = 0;
        double l2 = 0;
        for (int i = 0; i < q.length; i++) {
            dot += q[i] * e[i];
            qq += q[i] * q[i];
            ee += e[i] * e[i];
            l2 += (q[i] - e[i]) * (q[i] - e[i]);
        }
        return switch (metric) {
            case COS -> dot / Math.sqrt(qq * ee);
            case IP -> dot;
            default -> 1 / (1 + l2);
        };
    }

    /**
     * Every setting finds the nearest entries with the metric's similarity, survives a close and a reopen that names
     * none of them (the stored metric and scalar kind are followed), and a reopen naming another metric or scalar
     * kind is refused with both names.
     */
    @ParameterizedTest
    @MethodSource("settings")
    void eachSettingMeasuresWithItsMetricAndIsKeptAcrossOpens(Metric metric, ScalarKind scalar, int codes,
            boolean norms) {
        Random random = new Random(3);
        // Of unit length for ip, so that its similarity is the cosine; of other lengths for l2sq and cos.
        float[][] vectors = new float[300][];
        for (int i = 0; i < vectors.length; i++) {
            vectors[i] = DocumentStoreTest.randomVector(random, 16);
            if (metric == Metric.IP) {
                normalize(vectors[i]);
            }
        }
        DocumentStore.Builder builder = DocumentStore.builder().directory(folder).metric(metric).scalar(scalar)
                .codes(codes).keptNorms(norms);
        try (DocumentStore store = builder.open()) {
            for (int i = 0; i < vectors.length; i++) {
                store.add(new Entry("e" + i, vectors[i]));
            }
            checkSearch(store, metric, vectors);
        }
        try (DocumentStore store = DocumentStore.builder().directory(folder).codes(codes).keptNorms(norms).open()) {
            assertEquals(metric, store.metric());
            assertEquals(scalar, store.scalar());
            checkSearch(store, metric, vectors);
        }
        Metric other = metric == Metric.COS ? Metric.L2SQ : Metric.COS;
        IllegalArgumentException refused = assertThrows(IllegalArgumentException.class,
                () -> DocumentStore.builder().directory(folder).metric(other).open());
        assertTrue(refused.getMessage().contains(metric.nativeName()) && refused.getMessage().contains(
                other.nativeName()) && refused.getMessage().contains(folder.toString()), refused.getMessage());
        ScalarKind otherScalar = scalar == ScalarKind.F32 ? ScalarKind.F16 : ScalarKind.F32;
        assertThrows(IllegalArgumentException.class,
                () -> DocumentStore.builder().directory(folder).scalar(otherScalar).open());
    }

    private static void checkSearch(DocumentStore store, Metric metric, float[][] vectors) {
        for (int q : new int[] {0, 17, 299}) {
            List<Match> found = store.search(vectors[q], 5);
            assertEquals("e" + q, found.get(0).entry().id());
            for (Match match : found) {
                float[] embedding = match.entry().embedding();
                // f16 storage rounds the embeddings the index measures.
                assertEquals(expected(metric, vectors[q], embedding), match.similarity(), 5e-3);
            }
            for (int i = 1; i < found.size(); i++) {
                assertTrue(found.get(i - 1).similarity() >= found.get(i).similarity());
            }
        }
    }

    private static void normalize(float[] vector) {
        double norm = 0;
        for (float value : vector) {
            norm += value * value;
        }
        for (int i = 0; i < vector.length; i++) {
            vector[i] /= (float) Math.sqrt(norm);
        }
    }

    @ParameterizedTest
    @MethodSource("refusals")
    void refusesSettingsTheStoreCannotServe(Consumer<Path> attempt, String message) {
        IllegalArgumentException refused = assertThrows(IllegalArgumentException.class, () -> attempt.accept(folder));
        assertTrue(refused.getMessage().contains(message), refused.getMessage());
    }

    static Stream<Arguments> refusals() {
        return Stream.of(
                Arguments.of((Consumer<Path>) path -> DocumentStore.builder().metric(Metric.HAMMING), "hamming"),
                Arguments.of((Consumer<Path>) path -> DocumentStore.builder().metric(null), "null"),
                Arguments.of((Consumer<Path>) path -> DocumentStore.builder().scalar(ScalarKind.I8), "i8"),
                Arguments.of((Consumer<Path>) path -> DocumentStore.builder().codes(6), "6"),
                Arguments.of((Consumer<Path>) path -> DocumentStore.builder().expansionSearch(-1), "-1"),
                Arguments.of((Consumer<Path>) path -> DocumentStore.builder().directory(path).metric(Metric.L2SQ)
                        .keptNorms(true).open(), "kept norms serve the metric cos only"));
    }
}
