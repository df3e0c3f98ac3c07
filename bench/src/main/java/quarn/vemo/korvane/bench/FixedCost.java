package quarn.vemo.korvane.bench;

import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.util.Arrays;
import java.util.Random;
import java.util.function.LongSupplier;
import quarn.vemo.korvane.Index;
import quarn.vemo.korvane.SearchOptions;

/**
 * What one search costs through the binding beyond its walk, in nanoseconds: on indexes of 1 and 64 entries (the
 * walk costs almost nothing) and of 100,000, 128-d clustered unit vectors, 10 wanted. Three calls split it:
 * {@code size()} is the crossing alone (the handle's lock, the JNI call), {@code search(query, 10)} adds the query's
 * copy and checks, the search and a key array, {@code search(query, 10, defaults)} adds the distance array and the
 * SearchResult. The C++ side of the same searches is bench/fixed_cost_bench.cpp. Each figure is the median of
 * rounds of a million calls (or as many as a second of the thread's CPU time allows). Not thread-safe; run alone.
 *
 * <p>Usage: {@code FixedCost [entries...]} (default 1 64 100000).
 */
public final class FixedCost {
    private static final int DIMENSIONS = 128;
    private static final int QUERIES = 1024;
    private static final int ROUNDS = 7;
    /** The machines it runs on are shared: the thread's CPU time, not the wall clock, is what a call cost. */
    private static final ThreadMXBean THREADS = ManagementFactory.getThreadMXBean();

    private FixedCost() {}

    public static void main(String[] args) {
        long[] sizes = args.length == 0 ? new long[] {1, 64, 100_000} : Arrays.stream(args).mapToLong(Long::parseLong).toArray();
        float[][] queries = clustered(QUERIES, 2);
        System.out.printf("%-28s %10s %12s %14s %16s%n", "index", "entries", "size() ns", "keys ns", "SearchResult ns");
        for (String kind : new String[] {"f32", "cos f32 kept norms", "f16 4-bit codes"}) {
            for (long entries : sizes) {
                try (Index index = build(kind, (int) entries)) {
                    SearchOptions defaults = SearchOptions.defaults();
                    int[] next = {0};
                    double crossing = nanosPerCall(index::size);
                    double keys = nanosPerCall(() -> index.search(queries[next[0]++ & (QUERIES - 1)], 10).length);
                    double result = nanosPerCall(() -> {
                        return index.search(queries[next[0]++ & (QUERIES - 1)], 10, defaults).keys().length;
                    });
                    System.out.printf("%-28s %10d %12.0f %14.0f %16.0f%n", kind, entries, crossing, keys, result);
                }
            }
        }
    }

    private static Index build(String kind, int entries) {
        Index.Builder builder = Index.builder().dimensions(DIMENSIONS).capacity(entries);
        switch (kind) {
            case "f32" -> builder.metric("l2sq").scalar("f32");
            case "cos f32 kept norms" -> builder.metric("cos").scalar("f32").keptNorms(true);
            default -> builder.metric("l2sq").scalar("f16").codes(4);
        }
        Index index = builder.build();
        float[][] rows = clustered(entries, 1);
        for (int key = 0; key < entries; ++key) {
            index.add(key, rows[key]);
        }
        if (kind.startsWith("f16")) {
            index.refreshCodes();
        }
        return index;
    }

    /** Median over rounds of the nanoseconds per call; the first round warms up and is left out. */
    private static double nanosPerCall(LongSupplier call) {
        double[] rounds = new double[ROUNDS];
        long sink = 0;
        for (int round = -1; round < ROUNDS; ++round) {
            long calls = 0;
            long start = THREADS.getCurrentThreadCpuTime();
            long elapsed;
            do {
                for (int i = 0; i < 1000; ++i) {
                    sink += call.getAsLong();
                }
                calls += 1000;
                elapsed = THREADS.getCurrentThreadCpuTime() - start;
            } while (calls < 1_000_000 && elapsed < 1_000_000_000L);
            if (round >= 0) {
                rounds[round] = (double) elapsed / calls;
            }
        }
        if (sink == 42) {
            System.out.print("");
        }
        Arrays.sort(rounds);
        return rounds[ROUNDS / 2];
    }

    /** Unit vectors around 1,000 centres, as the C++ benchmark makes them (not the same numbers). */
    private static float[][] clustered(int count, long seed) {
        Random centreRandom = new Random(7);
        float[][] centres = new float[1000][DIMENSIONS];
        for (float[] centre : centres) {
            for (int i = 0; i < DIMENSIONS; ++i) {
                centre[i] = (float) centreRandom.nextGaussian();
            }
        }
        Random random = new Random(seed);
        float[][] rows = new float[count][DIMENSIONS];
        for (float[] row : rows) {
            float[] centre = centres[random.nextInt(centres.length)];
            double norm = 0;
            for (int i = 0; i < DIMENSIONS; ++i) {
                row[i] = centre[i] + 0.35f * (float) random.nextGaussian();
                norm += row[i] * row[i];
            }
            float scale = (float) (1 / Math.sqrt(norm));
            for (int i = 0; i < DIMENSIONS; ++i) {
                row[i] *= scale;
            }
        }
        return rows;
    }
}
