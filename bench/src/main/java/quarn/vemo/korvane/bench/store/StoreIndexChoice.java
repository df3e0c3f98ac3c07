package quarn.vemo.korvane.bench.store;

import java.util.Arrays;
import java.util.Random;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.stream.IntStream;

import quarn.vemo.korvane.Batch;
import quarn.vemo.korvane.Index;
import quarn.vemo.korvane.Metric;
import quarn.vemo.korvane.ScalarKind;
import quarn.vemo.korvane.SearchOptions;
import quarn.vemo.korvane.SearchResult;

/**
 * How the document store's index should be built: for each kind (scalar and code bits), the rate at which the
 * store's indexer path takes entries (upsertAll of 2,048 at a time on 2 threads, as the store's background indexer
 * does) and the recall@10 and latency of unfiltered searches at several widths. The same data as StoreBench
 * (unit embeddings in 100 Gaussian clusters), cos, connectivity 16, expansionAdd 128: the store's defaults.
 *
 * <p>Arguments: entries dimensions queries kinds widths, kinds as f32:0,f32:8,f16:8 (scalar:bits, "+n" for kept
 * norms), widths as 64,96,128.
 */
public final class StoreIndexChoice {
    private StoreIndexChoice() {}

    public static void main(String[] arguments) throws Exception {
        int entries = Integer.parseInt(arguments[0]);
        int dimensions = Integer.parseInt(arguments[1]);
        int queries = Integer.parseInt(arguments[2]);
        String[] kinds = arguments[3].split(",");
        int[] widths = Arrays.stream(arguments[4].split(",")).mapToInt(Integer::parseInt).toArray();
        Random random = new Random(42);
        float[][] centres = new float[100][];
        for (int c = 0; c < centres.length; c++) {
            centres[c] = StoreBench.gaussian(random, dimensions, 1);
        }
        float[][] data = new float[entries][];
        for (int i = 0; i < entries; i++) {
            data[i] = StoreBench.near(random, centres[random.nextInt(centres.length)], 0.6f);
        }
        float[][] queryVectors = new float[queries][];
        for (int q = 0; q < queries; q++) {
            queryVectors[q] = StoreBench.near(random, centres[random.nextInt(centres.length)], 0.6f);
        }
        long[][] truth = truth(data, queryVectors, 10);
        System.out.printf("index choice: %,d entries of %d dimensions, %d queries, cos, 2 threads%n", entries,
                dimensions, queries);
        ExecutorService workers = Executors.newFixedThreadPool(2);
        try {
            for (String kind : kinds) {
                measure(kind, data, queryVectors, truth, widths, workers);
            }
        } finally {
            workers.shutdown();
        }
    }

    private static void measure(String kind, float[][] data, float[][] queries, long[][] truth, int[] widths,
            ExecutorService workers) {
        String[] parts = kind.replace("+n", "").split(":");
        boolean norms = kind.endsWith("+n");
        try (Index index = Index.builder().metric(Metric.COS).scalar(ScalarKind.fromName(parts[0]))
                .codes(Integer.parseInt(parts[1])).keptNorms(norms).dimensions(data[0].length).connectivity(16)
                .expansionAdd(128).expansionSearch(64).build()) {
            long start = System.nanoTime();
            int batch = 2048;
            for (int from = 0; from < data.length; from += batch) {
                int to = Math.min(data.length, from + batch);
                long[] keys = IntStream.range(from, to).asLongStream().toArray();
                index.upsertAll(keys, Arrays.copyOfRange(data, from, to), Batch.executor(workers, 2));
            }
            double seconds = (System.nanoTime() - start) / 1e9;
            System.out.printf("%-8s indexed %,.0f entries/s (%.1f s), memory %,d MiB%n", kind, data.length / seconds,
                    seconds, index.memoryUsage() >> 20);
            for (int width : widths) {
                SearchOptions options = SearchOptions.builder().expansion(width).build();
                double[] millis = new double[queries.length];
                int hits = 0;
                for (int round = 0; round < 2; round++) {
                    hits = 0;
                    for (int q = 0; q < queries.length; q++) {
                        long began = System.nanoTime();
                        SearchResult found = index.search(queries[q], 10, options);
                        millis[q] = (System.nanoTime() - began) / 1e6;
                        for (int i = 0; i < found.size(); i++) {
                            for (long expected : truth[q]) {
                                if (found.key(i) == expected) {
                                    hits++;
                                }
                            }
                        }
                    }
                }
                Arrays.sort(millis);
                System.out.printf("%-8s width %4d: recall@10 %.4f, p50 %.2f ms, p99 %.2f ms%n", kind, width,
                        hits / (10.0 * queries.length), millis[millis.length / 2],
                        millis[(int) (millis.length * 0.99)]);
            }
        }
    }

    /** The exact nearest keys by cosine (the vectors are unit length: by dot product). */
    static long[][] truth(float[][] data, float[][] queries, int count) {
        long[][] truth = new long[queries.length][];
        IntStream.range(0, queries.length).parallel().forEach(q -> {
            float[] query = queries[q];
            int[] best = new int[count];
            float[] bestScore = new float[count];
            Arrays.fill(bestScore, Float.NEGATIVE_INFINITY);
            for (int i = 0; i < data.length; i++) {
                float[] vector = data[i];
                float dot = 0;
                for (int d = 0; d < vector.length; d++) {
                    dot += vector[d] * query[d];
                }
                if (dot > bestScore[count - 1]) {
                    int at = count - 1;
                    while (at > 0 && bestScore[at - 1] < dot) {
                        bestScore[at] = bestScore[at - 1];
                        best[at] = best[at - 1];
                        at--;
                    }
                    bestScore[at] = dot;
                    best[at] = i;
                }
            }
            truth[q] = Arrays.stream(best).asLongStream().toArray();
        });
        return truth;
    }
}
