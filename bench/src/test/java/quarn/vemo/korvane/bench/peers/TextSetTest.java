package quarn.vemo.korvane.bench.peers;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Map;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import quarn.vemo.korvane.bench.text.Vecs;

/** The text set as the Java engines read it: float vectors from .fvecs files and the truth from an .ivecs file. */
class TextSetTest {
    @TempDir
    Path folder;

    /** Four unit vectors in 2-d, rows 1 and 2 the same; the truth's three nearest of two queries. */
    private Path write() throws IOException {
        Vecs.writeFvecs(folder.resolve("base.fvecs"),
                new float[][] {{1, 0}, {0.6f, 0.8f}, {0.6f, 0.8f}, {0, -1}});
        Vecs.writeFvecs(folder.resolve("queries.fvecs"), new float[][] {{0.8f, 0.6f}, {0, 1}});
        Vecs.writeIvecs(folder.resolve("truth100.ivecs"), new int[][] {{1, 2, 0}, {1, 2, 0}});
        return folder;
    }

    @Test
    void readsVectorsAndTruthAndJudgesRecallOverFloats() throws Exception {
        Path dir = write();
        Dataset base = Dataset.loadVectors(dir.resolve("base.fvecs"), 0);
        Dataset queries = Dataset.loadVectors(dir.resolve("queries.fvecs"), 0);
        assertEquals(4, base.rows);
        assertEquals(2, base.dims);
        assertArrayEquals(new float[] {0.6f, 0.8f}, base.vectors[2]);

        GroundTruth truth = GroundTruth.fromIvecs(dir.resolve("truth100.ivecs"), Dataset.Metric.COS, base, queries, 3);
        assertArrayEquals(new int[] {1, 2, 0, 1, 2, 0}, truth.ids);
        assertEquals(1.0, truth.kth[1]); // 1 - the dot product of (0, 1) and (1, 0)
        // The brute force over float vectors finds the same, ties to the lower id.
        assertArrayEquals(truth.ids, GroundTruth.compute(Dataset.Metric.COS, base, queries, 3, 2));
        // Row 2 stands in for row 1; row 3 is too far and an absent id is a miss.
        assertEquals(4.0 / 6, truth.recall(Dataset.Metric.COS, base, queries,
                new long[][] {{2, 1, 0}, {2, 3, -1}}), 1e-12);

        // The truth at a smaller k: each query's first ids, judged against its own k-th distance (row 0 no longer
        // within it), and no k beyond the truth's.
        GroundTruth two = truth.prefix(2, Dataset.Metric.COS, base, queries);
        assertArrayEquals(new int[] {1, 2, 1, 2}, two.ids);
        assertEquals(2.0 / 4, two.recall(Dataset.Metric.COS, base, queries, new long[][] {{2, 2}, {0, 1}}), 1e-12);
        assertThrows(IllegalArgumentException.class, () -> truth.prefix(4, Dataset.Metric.COS, base, queries));

        Dataset first = Dataset.loadVectors(dir.resolve("queries.fvecs"), 1);
        assertEquals(1, first.rows);
        assertArrayEquals(new int[] {1, 2},
                GroundTruth.fromIvecs(dir.resolve("truth100.ivecs"), Dataset.Metric.COS, base, first, 2).ids);
    }

    @Test
    void rejectsDamagedFilesAndTruthThatDoesNotFit() throws Exception {
        Path dir = write();
        Dataset base = Dataset.loadVectors(dir.resolve("base.fvecs"), 0);
        Dataset queries = Dataset.loadVectors(dir.resolve("queries.fvecs"), 0);
        Map<String, byte[]> damaged = Map.of(
                "empty", new byte[0],
                "rows of no values", words(0),
                "a row cut short", words(2, Float.floatToIntBits(1), Float.floatToIntBits(0), 2, 0),
                "rows of differing counts", words(2, 0, 0, 1, 0, 0));
        for (Map.Entry<String, byte[]> c : damaged.entrySet()) {
            Path path = folder.resolve("damaged.fvecs");
            Files.write(path, c.getValue());
            IOException e = assertThrows(IOException.class, () -> Dataset.loadVectors(path, 0), c.getKey());
            assertTrue(e.getMessage().contains("damaged.fvecs"), e.getMessage());
        }
        Path truth = dir.resolve("truth100.ivecs");
        assertThrows(IOException.class,
                () -> GroundTruth.fromIvecs(truth, Dataset.Metric.COS, base, queries, 4), "k beyond the file's");
        Vecs.writeIvecs(truth, new int[][] {{1, 2, 0}});
        assertThrows(IOException.class,
                () -> GroundTruth.fromIvecs(truth, Dataset.Metric.COS, base, queries, 3), "fewer rows than queries");
        Vecs.writeIvecs(truth, new int[][] {{1, 2, 0}, {1, 4, 0}});
        assertThrows(IOException.class,
                () -> GroundTruth.fromIvecs(truth, Dataset.Metric.COS, base, queries, 3), "an id outside the base");
    }

    private static byte[] words(int... values) {
        ByteBuffer buffer = ByteBuffer.allocate(4 * values.length).order(ByteOrder.LITTLE_ENDIAN);
        for (int value : values) {
            buffer.putInt(value);
        }
        return buffer.array();
    }
}
