package quarn.vemo.korvane.bench.peers;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ForkJoinPool;

import io.github.jbellis.jvector.graph.GraphIndexBuilder;
import io.github.jbellis.jvector.graph.GraphSearcher;
import io.github.jbellis.jvector.graph.ImmutableGraphIndex;
import io.github.jbellis.jvector.graph.ListRandomAccessVectorValues;
import io.github.jbellis.jvector.graph.SearchResult;
import io.github.jbellis.jvector.graph.similarity.BuildScoreProvider;
import io.github.jbellis.jvector.graph.similarity.DefaultSearchScoreProvider;
import io.github.jbellis.jvector.graph.similarity.SearchScoreProvider;
import io.github.jbellis.jvector.quantization.KMeansPlusPlusClusterer;
import io.github.jbellis.jvector.quantization.PQVectors;
import io.github.jbellis.jvector.quantization.ProductQuantization;
import io.github.jbellis.jvector.util.Bits;
import io.github.jbellis.jvector.vector.VectorSimilarityFunction;
import io.github.jbellis.jvector.vector.VectorizationProvider;
import io.github.jbellis.jvector.vector.types.VectorFloat;
import io.github.jbellis.jvector.vector.types.VectorTypeSupport;

/**
 * jvector's in-memory graph, built on the full vectors with HNSW's shape (32 neighbours on the base layer, 16
 * above, beam 128; jvector's own overflow and alpha, 1.2 each), searched either with exact scores or, the way
 * jvector is meant for large sets, with product-quantized scores whose best candidates are re-ranked on the
 * full vectors. The search knob is jvector's rerankK: the candidates kept, and re-ranked where quantized.
 * l2sq is jvector's EUCLIDEAN; the unit vectors of cos use DOT_PRODUCT.
 */
final class JVectorEngine implements Engine {
    /** Product quantization: 4 dimensions per subspace (196 bytes per 784-dimensional vector), 256 centroids. */
    private static final int DIMENSIONS_PER_SUBSPACE = 4;

    private static final VectorTypeSupport VECTORS = VectorizationProvider.getInstance().getVectorTypeSupport();

    private final Dataset.Metric metric;
    private final boolean quantized;
    private final VectorSimilarityFunction similarity;
    private ListRandomAccessVectorValues values;
    private ImmutableGraphIndex graph;
    private PQVectors codes;
    private ForkJoinPool simdPool;
    private ForkJoinPool parallelPool;
    /** GraphSearcher keeps per-search state: one per searching thread. */
    private final ThreadLocal<GraphSearcher> searchers = ThreadLocal.withInitial(() -> new GraphSearcher(graph));

    JVectorEngine(Dataset.Metric metric, boolean quantized) {
        this.metric = metric;
        this.quantized = quantized;
        this.similarity = metric == Dataset.Metric.COS ? VectorSimilarityFunction.DOT_PRODUCT
                : VectorSimilarityFunction.EUCLIDEAN;
    }

    @Override
    public String name() {
        return quantized ? "jvector PQ+rerank" : "jvector f32";
    }

    @Override
    public void build(float[][] vectors, int threads) {
        int dims = vectors[0].length;
        List<VectorFloat<?>> list = new ArrayList<>(vectors.length);
        for (float[] vector : vectors) {
            list.add(VECTORS.createFloatVector(vector.clone()));
        }
        values = new ListRandomAccessVectorValues(list, dims);
        simdPool = new ForkJoinPool(threads);
        parallelPool = new ForkJoinPool(threads);
        BuildScoreProvider scores = BuildScoreProvider.randomAccessScoreProvider(values, similarity);
        try (GraphIndexBuilder builder = GraphIndexBuilder.builder(scores, dims, List.of(32, 16)).withBeamWidth(128)
                .withNeighborOverflow(1.2f).withAlpha(1.2f).withSimdExecutor(simdPool)
                .withParallelExecutor(parallelPool).build()) {
            graph = builder.build(values);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        if (quantized) {
            ProductQuantization pq = ProductQuantization.compute(values, dims / DIMENSIONS_PER_SUBSPACE, 256,
                    metric == Dataset.Metric.L2SQ, KMeansPlusPlusClusterer.UNWEIGHTED, simdPool, parallelPool);
            codes = PQVectors.encodeAndBuild(pq, vectors.length, values, simdPool);
        }
    }

    @Override
    public long[] search(float[] query, int k, int setting) {
        VectorFloat<?> target = VECTORS.createFloatVector(query);
        SearchScoreProvider scores = quantized
                ? new DefaultSearchScoreProvider(codes.precomputedScoreFunctionFor(target, similarity),
                        values.rerankerFor(target, similarity))
                : DefaultSearchScoreProvider.exact(target, similarity, values);
        SearchResult result = searchers.get().search(scores, k, Math.max(k, setting), 0f, 0f, Bits.ALL);
        SearchResult.NodeScore[] nodes = result.getNodes();
        long[] keys = new long[nodes.length];
        for (int i = 0; i < keys.length; i++) {
            keys[i] = nodes[i].node;
        }
        return keys;
    }

    /** The graph's and the codes' own accounts; the full vectors (kept for re-ranking) are not in them. */
    @Override
    public double ownBytes() {
        return graph.ramBytesUsed() + (codes == null ? 0 : codes.ramBytesUsed());
    }

    @Override
    public double vectorBytes(int rows, int dims) {
        return (double) rows * dims * 4 + (quantized ? (double) rows * (dims / DIMENSIONS_PER_SUBSPACE) : 0);
    }

    @Override
    public void close() throws IOException {
        if (graph != null) {
            try {
                graph.close();
            } catch (IOException | RuntimeException e) {
                throw e;
            } catch (Exception e) {
                throw new IOException(e);
            }
        }
        if (simdPool != null) {
            simdPool.shutdown();
            parallelPool.shutdown();
        }
    }
}
