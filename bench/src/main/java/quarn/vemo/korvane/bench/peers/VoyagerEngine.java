package quarn.vemo.korvane.bench.peers;

import com.spotify.voyager.jni.Index;

/**
 * Voyager: hnswlib's graph behind JNI, f32 storage. l2sq is its Euclidean space (whose distances are squared);
 * the unit vectors of cos use its inner-product space.
 */
final class VoyagerEngine implements Engine {
    private final Dataset.Metric metric;
    private Index index;

    VoyagerEngine(Dataset.Metric metric) {
        this.metric = metric;
    }

    @Override
    public String name() {
        return "Voyager f32";
    }

    @Override
    public void build(float[][] vectors, int threads) {
        Index.SpaceType space = metric == Dataset.Metric.COS ? Index.SpaceType.InnerProduct : Index.SpaceType.Euclidean;
        index = new Index(space, vectors[0].length, 16, 128, 1, vectors.length, Index.StorageDataType.Float32);
        long[] ids = new long[vectors.length];
        for (int i = 0; i < ids.length; i++) {
            ids[i] = i;
        }
        index.addItems(vectors, ids, threads);
    }

    @Override
    public long[] search(float[] query, int k, int setting) {
        return index.query(query, k, setting).getLabels();
    }

    @Override
    public double vectorBytes(int rows, int dims) {
        return (double) rows * dims * 4;
    }

    @Override
    public void close() throws java.io.IOException {
        if (index != null) {
            index.close();
        }
    }
}
