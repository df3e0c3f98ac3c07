package quarn.vemo.korvane;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static quarn.vemo.korvane.Fixtures.assertFails;
import static quarn.vemo.korvane.Fixtures.assertNativeFailure;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.ValueSource;

/** Creating an index, its properties, and reserving room. */
class CreationTest {
    @Test
    void defaultsAndProperties() {
        try (Index index = Index.builder().dimensions(128).capacity(1000).build()) {
            assertEquals("l2sq", index.metricKind());
            assertEquals("f32", index.scalarKind());
            assertEquals(128, index.dimensions());
            assertEquals(16, index.connectivity());
            assertEquals(0, index.size());
            // The key table rounds 1000 entries up to its own slot count.
            assertEquals(2048, index.capacity());
            assertTrue(index.memoryUsage() > 0);
        }
    }

    @Test
    void memoryUsageCountsTheKeyTableAndRisesWithEntries() {
        try (Index index = Index.builder().dimensions(4).capacity(1000).build()) {
            // Room for 2048 entries: the key table's 16-byte slots and the node table's pointers at the least.
            long empty = index.memoryUsage();
            assertTrue(empty >= 2048L * (16 + 8), "an empty index of 2048 slots reports " + empty);
            index.add(0, new float[500 * 4]);
            long filled = index.memoryUsage();
            assertTrue(filled >= empty + 500L * 4 * Float.BYTES, empty + " before 500 entries, " + filled + " after");
        }
    }

    @ParameterizedTest
    @CsvSource({
        "l2sq, f32, l2sq, f32", "euclidean_sq, f64, l2sq, f64", "ip, f16, ip, f16", "inner, bf16, ip, bf16",
        "dot, i8, ip, i8", "cos, f32, cos, f32", "angular, f32, cos, f32", "jaccard, b1, jaccard, b1x8",
        "hamming, b1, hamming, b1x8", "tanimoto, b1, tanimoto, b1x8", "sorensen, b1, sorensen, b1x8",
        "haversine, f64, haversine, f64", "divergence, f32, divergence, f32", "pearson, i8, pearson, i8",
    })
    void acceptedNamesReportTheirCanonicalKind(String metric, String scalar, String metricKind, String scalarKind) {
        try (Index index = Index.builder().metric(metric).scalar(scalar).dimensions(2).build()) {
            assertEquals(metricKind, index.metricKind());
            assertEquals(scalarKind, index.scalarKind());
        }
    }

    @ParameterizedTest
    @CsvSource(value = {"L2SQ|f32", "'l2sq '|f32", "''|f32", "cosine|f32", "l2sq|F32", "l2sq|b1x8", "l2sq|i16",
        "l2sq|''", "nonsense|nonsense"}, delimiter = '|')
    void unknownNamesFail(String metric, String scalar) {
        assertNativeFailure("Failed to initialize the vector index!",
                () -> Index.builder().metric(metric).scalar(scalar).dimensions(4).build());
    }

    @Test
    void failuresNameTheValueAndTheAcceptedNames() {
        String metric = assertNativeFailure("Failed to initialize the vector index!",
                () -> Index.builder().metric("l3").dimensions(4).build()).getMessage();
        assertTrue(metric.contains("unknown metric 'l3'; expected one of l2sq, ip, cos, haversine, divergence, jaccard,"
                + " pearson, hamming, tanimoto, sorensen"), metric);
        String scalar = assertNativeFailure("Failed to initialize the vector index!",
                () -> Index.builder().scalar("f8").dimensions(4).build()).getMessage();
        assertTrue(scalar.contains("unknown scalar kind 'f8'; expected one of f64, f32, f16, bf16, i8, b1"), scalar);
        String connectivity = assertNativeFailure("Failed to initialize the vector index!",
                () -> Index.builder().dimensions(4).connectivity(1).build()).getMessage();
        assertTrue(connectivity.contains("connectivity must be 0 (the default) or at least 2"), connectivity);
    }

    @Test
    void enumsCarryTheNativeNames() {
        for (Metric metric : Metric.values()) {
            for (String name : metric.names()) {
                assertEquals(metric, Metric.fromName(name));
            }
        }
        for (ScalarKind kind : ScalarKind.values()) {
            assertEquals(kind, ScalarKind.fromName(kind.nativeName()));
            assertEquals(kind, ScalarKind.fromName(kind.reportedName()));
        }
        assertFails(IllegalArgumentException.class, "unknown metric 'L2SQ'; expected one of l2sq, ip, cos, haversine,"
                + " divergence, jaccard, pearson, hamming, tanimoto, sorensen", () -> Metric.fromName("L2SQ"));
        try (Index index = Index.builder().metric(Metric.HAMMING).scalar(ScalarKind.B1).dimensions(64).build()) {
            assertEquals(Metric.HAMMING, Metric.fromName(index.metricKind()));
            assertEquals(ScalarKind.B1, ScalarKind.fromName(index.scalarKind()));
        }
        try (Index index = Index.builder().metric(Metric.COS).scalar(ScalarKind.BF16).dimensions(8).build()) {
            assertEquals("cos", index.metricKind());
            assertEquals("bf16", index.scalarKind());
        }
    }

    @ParameterizedTest
    @CsvSource({"l2sq, b1", "haversine, f16", "divergence, i8", "cos, b1"})
    void metricWithoutFunctionForTheScalarFails(String metric, String scalar) {
        assertNativeFailure("Failed to initialize the metric!",
                () -> Index.builder().metric(metric).scalar(scalar).dimensions(4).build());
    }

    @Test
    void connectivityOneIsRefusedAndTwoAccepted() {
        assertNativeFailure("Failed to initialize the vector index!",
                () -> Index.builder().dimensions(4).connectivity(1).build());
        try (Index index = Index.builder().dimensions(4).connectivity(2).capacity(10).build()) {
            assertEquals(2, index.connectivity());
            index.add(1, Fixtures.ladder(10, 4));
            assertEquals(10, index.size());
        }
    }

    @Test
    void builderChecksItsArguments() {
        assertFails(IllegalStateException.class, "dimensions must be set", () -> Index.builder().build());
        assertFails(IllegalArgumentException.class, "metric must not be null", () -> Index.builder().metric((String) null));
        assertFails(IllegalArgumentException.class, "scalar must not be null", () -> Index.builder().scalar((String) null));
        assertFails(IllegalArgumentException.class, "dimensions must not be negative",
                () -> Index.builder().dimensions(-1));
        assertFails(IllegalArgumentException.class, "capacity must not be negative", () -> Index.builder().capacity(-1));
        assertFails(IllegalArgumentException.class, "connectivity must not be negative",
                () -> Index.builder().connectivity(-2));
        assertFails(IllegalArgumentException.class, "expansionAdd must not be negative",
                () -> Index.builder().expansionAdd(-3));
        assertFails(IllegalArgumentException.class, "expansionSearch must not be negative",
                () -> Index.builder().expansionSearch(Long.MIN_VALUE));
    }

    @Test
    void impossibleCapacityFailsToReserve() {
        assertNativeFailure("Failed to reserve desired capacity!",
                () -> Index.builder().dimensions(4).capacity(Long.MAX_VALUE).build());
    }

    @Test
    void reserveGrowsButNeverShrinks() {
        try (Index index = Fixtures.l2(4, 0)) {
            assertEquals(0, index.capacity());
            index.add(1, Fixtures.filled(4, 1));
            assertEquals(128, index.capacity(), "the first addition reserves room for 64 entries");
            index.reserve(1000);
            assertEquals(2048, index.capacity());
            index.reserve(100, 3, 1);
            assertEquals(2048, index.capacity());
            index.add(2, Fixtures.ladder(3, 4));
            assertEquals(4, index.size());
        }
    }

    @Test
    void failedReserveLeavesTheIndexUsable() {
        try (Index index = Fixtures.l2(4, 10)) {
            index.add(7, Fixtures.filled(4, 7));
            String message = assertNativeFailure("Failed to grow vector index!",
                    () -> index.reserve(Long.MAX_VALUE)).getMessage();
            assertTrue(message.startsWith("cannot reserve room for " + Long.MAX_VALUE + " entries (size 1, capacity "),
                    message);
            assertEquals(7L, index.search(Fixtures.filled(4, 7), 1)[0]);
        }
    }

    /** A thread count that cannot be had is what the message names, not the capacity, which could be. */
    @Test
    void aFailedReservationOfThreadsNamesTheThreadCount() {
        try (Index index = Fixtures.l2(4, 10)) {
            index.add(7, Fixtures.filled(4, 7));
            for (long[] threads : new long[][] {{1L << 40, 1}, {1, 1L << 40}}) {
                long count = Math.max(threads[0], threads[1]);
                String message = assertThrows(KorvaneException.class,
                        () -> index.reserve(100, threads[0], threads[1])).getMessage();
                assertTrue(message.startsWith("cannot reserve contexts for " + count + " concurrent threads ("
                        + "additionThreads " + threads[0] + ", searchThreads " + threads[1] + "; size 1, capacity "),
                        message);
            }
            assertEquals(7L, index.search(Fixtures.filled(4, 7), 1)[0]);
            index.add(8, Fixtures.filled(4, 8));
        }
    }

    @ParameterizedTest
    @ValueSource(longs = {-1, Long.MIN_VALUE})
    void reserveRefusesNegativeArguments(long negative) {
        try (Index index = Fixtures.l2(4, 0)) {
            assertThrows(IllegalArgumentException.class, () -> index.reserve(negative));
            assertThrows(IllegalArgumentException.class, () -> index.reserve(1, negative, 1));
            assertThrows(IllegalArgumentException.class, () -> index.reserve(1, 1, negative));
            assertEquals(0, index.capacity());
        }
    }
}
