package quarn.vemo.korvane.bench.peers;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The exact neighbours and the recall rule every Java engine is measured by. */
class GroundTruthTest {
    @TempDir
    Path folder;

    /** Writes 2x2-pixel images as an IDX file and loads it. */
    private Dataset images(String name, Dataset.Metric metric, int... pixels) throws IOException {
        int rows = pixels.length / 4;
        ByteBuffer file = ByteBuffer.allocate(16 + pixels.length);
        file.putInt(0x803).putInt(rows).putInt(2).putInt(2);
        for (int pixel : pixels) {
            file.put((byte) pixel);
        }
        Path path = folder.resolve(name);
        Files.write(path, file.array());
        return Dataset.load(path.toString(), 0, metric);
    }

    @Test
    void nearestUnderEitherMetricWithTiesToTheLowerId() throws Exception {
        // Row 1 repeats row 0, row 2 is row 0 doubled (the same direction), row 3 points elsewhere.
        int[] pixels = {10, 20, 0, 0, 10, 20, 0, 0, 20, 40, 0, 0, 0, 0, 200, 250};
        Dataset base = images("base", Dataset.Metric.L2SQ, pixels);
        Dataset query = images("query", Dataset.Metric.L2SQ, 12, 20, 0, 0);
        assertArrayEquals(new int[] {0, 1}, GroundTruth.compute(Dataset.Metric.L2SQ, base, query, 2, 2));

        Dataset cosBase = images("base", Dataset.Metric.COS, pixels);
        Dataset cosQuery = images("query", Dataset.Metric.COS, 0, 0, 250, 200);
        assertArrayEquals(new int[] {3, 0, 1}, GroundTruth.compute(Dataset.Metric.COS, cosBase, cosQuery, 3, 1));
        // Unit length for the engines, exact distances for the judging: from row 0, its double (row 2) lies
        // exactly where its copy (row 1) does.
        float[] unit = cosBase.vectors[2];
        assertEquals(1, unit[0] * unit[0] + unit[1] * unit[1], 1e-6);
        assertEquals(0.0, cosBase.distance(Dataset.Metric.COS, 0, cosBase, 1));
        assertEquals(0.0, cosBase.distance(Dataset.Metric.COS, 0, cosBase, 2));
    }

    @Test
    void recallCountsEquidistantRowsOnceAndMissesTheRest() throws Exception {
        int[] pixels = {10, 20, 0, 0, 10, 20, 0, 0, 20, 40, 0, 0, 0, 0, 200, 250};
        Dataset base = images("base", Dataset.Metric.COS, pixels);
        Dataset queries = images("query", Dataset.Metric.COS, 10, 20, 0, 0, 0, 0, 200, 250);
        Path cache = folder.resolve("truth.bin");
        GroundTruth truth = GroundTruth.cached(cache, Dataset.Metric.COS, base, queries, 2, 1);
        assertTrue(Files.exists(cache));

        // Query 0: any two of the three rows at distance 0 (the doubled one included), each counted once.
        // Query 1: its true neighbours are row 3 and one of the others; an id past the base is a miss.
        assertEquals(1.0, truth.recall(Dataset.Metric.COS, base, queries, new long[][] {{2, 1}, {3, 0}}));
        assertEquals(0.5, truth.recall(Dataset.Metric.COS, base, queries, new long[][] {{2, 2}, {3, 4}}));
        assertEquals(0.25, truth.recall(Dataset.Metric.COS, base, queries, new long[][] {{3, -1}, {3}}));

        // The cache is read back as written, and one of other shapes is recomputed rather than trusted.
        assertArrayEquals(truth.ids, GroundTruth.cached(cache, Dataset.Metric.COS, base, queries, 2, 1).ids);
        Dataset fewer = images("fewer", Dataset.Metric.COS, 10, 20, 0, 0);
        assertEquals(2, GroundTruth.cached(cache, Dataset.Metric.COS, base, fewer, 2, 1).ids.length);
    }
}
