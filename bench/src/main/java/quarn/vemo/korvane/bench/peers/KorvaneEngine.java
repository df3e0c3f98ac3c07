package quarn.vemo.korvane.bench.peers;

import quarn.vemo.korvane.Batch;
import quarn.vemo.korvane.Index;
import quarn.vemo.korvane.Metric;
import quarn.vemo.korvane.ScalarKind;
import quarn.vemo.korvane.SearchOptions;

/**
 * This library through its Java API: a batch add on the build threads, one search call per query; optionally walking
 * on codes of 8 or 4 bits, with a re-ranking multiple; optionally, under cos, measuring through kept norms.
 */
final class KorvaneEngine implements Engine {
    private final Dataset.Metric metric;
    private final ScalarKind scalar;
    private final int codeBits;
    private final int rerank;
    private final boolean keptNorms;
    private Index index;
    /** Search options per setting, made once: the expansion is the only thing that changes. */
    private final java.util.Map<Integer, SearchOptions> options = new java.util.concurrent.ConcurrentHashMap<>();

    KorvaneEngine(Dataset.Metric metric, ScalarKind scalar) {
        this(metric, scalar, 0, 0, false);
    }

    KorvaneEngine(Dataset.Metric metric, ScalarKind scalar, int codeBits, int rerank) {
        this(metric, scalar, codeBits, rerank, false);
    }

    KorvaneEngine(Dataset.Metric metric, ScalarKind scalar, int codeBits, int rerank, boolean keptNorms) {
        this.metric = metric;
        this.scalar = scalar;
        this.codeBits = codeBits;
        this.rerank = rerank;
        this.keptNorms = keptNorms;
    }

    @Override
    public String name() {
        String stored = scalar.name().toLowerCase(java.util.Locale.ROOT);
        return "korvane Java " + stored + (codeBits == 0 ? "" : " codes" + codeBits + " rerank " + rerank)
                + (keptNorms ? " kept norms" : "");
    }

    @Override
    public void build(float[][] vectors, int threads) {
        index = Index.builder().metric(metric == Dataset.Metric.COS ? Metric.COS : Metric.L2SQ).scalar(scalar)
                .dimensions(vectors[0].length).connectivity(16).expansionAdd(128).capacity(vectors.length)
                .codes(codeBits).keptNorms(keptNorms).build();
        index.addAll(0, vectors, Batch.threads(threads));
    }

    @Override
    public long[] search(float[] query, int k, int setting) {
        SearchOptions chosen = options.computeIfAbsent(setting, ef -> SearchOptions.builder().expansion(ef).rerank(rerank).build());
        return index.search(query, k, chosen).keys();
    }

    @Override
    public double ownBytes() {
        return index.memoryUsage();
    }

    @Override
    public double vectorBytes(int rows, int dims) {
        int bytes;
        switch (scalar) {
            case F16: case BF16: bytes = 2; break;
            case I8: bytes = 1; break;
            default: bytes = 4;
        }
        return (double) rows * dims * bytes;
    }

    @Override
    public void close() {
        if (index != null) {
            index.close();
        }
    }
}
