package quarn.vemo.korvane.bench.text;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Random;
import org.junit.jupiter.api.Test;

/** The exact neighbours of the text set's queries. */
class ExactTruthTest {
    @Test
    void matchesASortOfAllDotProductsWithTiesToTheLowerId() throws InterruptedException {
        Random random = new Random(3);
        // Few distinct values, so that many dot products tie; rows 5, 6 and 7 are the same vector. 11 queries:
        // blocks of 8 and a remainder.
        float[][] base = new float[60][5];
        float[][] queries = new float[11][5];
        for (float[][] rows : List.of(base, queries)) {
            for (float[] row : rows) {
                for (int d = 0; d < row.length; d++) {
                    row[d] = random.nextInt(3) - 1;
                }
            }
        }
        base[6] = base[5].clone();
        base[7] = base[5].clone();
        for (int k : new int[] {1, 7, 60}) {
            int[] expected = new int[queries.length * k];
            for (int q = 0; q < queries.length; q++) {
                List<Integer> ids = new ArrayList<>();
                for (int i = 0; i < base.length; i++) {
                    ids.add(i);
                }
                float[] query = queries[q];
                ids.sort(Comparator.<Integer>comparingDouble(i -> -ExactTruth.dot(query, base[i]))
                        .thenComparingInt(i -> i));
                for (int j = 0; j < k; j++) {
                    expected[q * k + j] = ids.get(j);
                }
            }
            for (int threads : new int[] {1, 3}) {
                assertArrayEquals(expected, ExactTruth.topK(base, queries, k, threads, done -> { }),
                        "k " + k + ", threads " + threads);
            }
        }
        assertThrows(IllegalArgumentException.class, () -> ExactTruth.topK(base, queries, 61, 1, done -> { }));
        assertThrows(IllegalArgumentException.class,
                () -> ExactTruth.topK(base, new float[][] {{1, 2}}, 1, 1, done -> { }));
    }
}
