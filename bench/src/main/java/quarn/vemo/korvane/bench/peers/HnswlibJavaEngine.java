package quarn.vemo.korvane.bench.peers;

import java.util.ArrayList;
import java.util.List;

import com.github.jelmerk.hnswlib.core.DistanceFunction;
import com.github.jelmerk.hnswlib.core.DistanceFunctions;
import com.github.jelmerk.hnswlib.core.Item;
import com.github.jelmerk.hnswlib.core.SearchResult;
import com.github.jelmerk.hnswlib.core.hnsw.HnswIndex;

/**
 * hnswlib's pure-Java port: float[] items, Euclidean distance for l2sq (the square root keeps the order), the
 * inner product for the unit vectors of cos.
 */
final class HnswlibJavaEngine implements Engine {
    private final Dataset.Metric metric;
    private HnswIndex<Integer, float[], Row, Float> index;
    /** The index-wide search expansion last set; the two search threads ask for the same one. */
    private volatile int expansion = -1;

    /** An image under its row number. */
    static final class Row implements Item<Integer, float[]> {
        private static final long serialVersionUID = 1;
        private final int id;
        private final float[] vector;

        Row(int id, float[] vector) {
            this.id = id;
            this.vector = vector;
        }

        @Override
        public Integer id() {
            return id;
        }

        @Override
        public float[] vector() {
            return vector;
        }

        @Override
        public int dimensions() {
            return vector.length;
        }
    }

    HnswlibJavaEngine(Dataset.Metric metric) {
        this.metric = metric;
    }

    @Override
    public String name() {
        return "hnswlib-java f32";
    }

    @Override
    public void build(float[][] vectors, int threads) throws InterruptedException {
        DistanceFunction<float[], Float> distance = metric == Dataset.Metric.COS
                ? DistanceFunctions.FLOAT_INNER_PRODUCT : DistanceFunctions.FLOAT_EUCLIDEAN_DISTANCE;
        index = HnswIndex.newBuilder(vectors[0].length, distance, vectors.length).withM(16).withEfConstruction(128)
                .build();
        List<Row> rows = new ArrayList<>(vectors.length);
        for (int i = 0; i < vectors.length; i++) {
            rows.add(new Row(i, vectors[i].clone())); // its own copy, as an index that owns its vectors
        }
        index.addAll(rows, threads, (done, max) -> { }, Integer.MAX_VALUE);
    }

    @Override
    public long[] search(float[] query, int k, int setting) {
        if (expansion != setting) {
            index.setEf(setting);
            expansion = setting;
        }
        List<SearchResult<Row, Float>> found = index.findNearest(query, k);
        long[] keys = new long[found.size()];
        for (int i = 0; i < keys.length; i++) {
            keys[i] = found.get(i).item().id;
        }
        return keys;
    }

    @Override
    public double vectorBytes(int rows, int dims) {
        return (double) rows * dims * 4;
    }

    @Override
    public void close() {
        index = null;
    }
}
