package quarn.vemo.korvane.bench.peers;

import java.io.IOException;
import java.nio.file.Path;
import quarn.vemo.korvane.bench.BenchSupport;
import quarn.vemo.korvane.bench.text.ExactTruth;
import quarn.vemo.korvane.bench.text.Vecs;

/**
 * The vectors of one side of a data set, as every engine is given them. Two sources: the byte images of one IDX
 * file (Fashion-MNIST), kept as bytes for exact distances, as floats the pixels as they are for l2sq and each image
 * scaled to unit length for cos; and the float vectors of one .fvecs file (the text set of
 * {@code scripts/dataset_text.sh}: unit vectors, given as they are), whose distances are summed in double
 * precision.
 */
final class Dataset {
    final int rows;
    final int dims;
    /** rows * dims pixels, 0..255, row-major; null for a set of float vectors. */
    final byte[] pixels;
    /** Squared length of each image in pixel units, exact; null for a set of float vectors. */
    final long[] squaredNorms;
    final float[][] vectors;

    private Dataset(float[][] vectors) {
        this.rows = vectors.length;
        this.dims = vectors.length == 0 ? 0 : vectors[0].length;
        this.pixels = null;
        this.squaredNorms = null;
        this.vectors = vectors;
    }

    private Dataset(int rows, int dims, byte[] pixels, Metric metric) {
        this.rows = rows;
        this.dims = dims;
        this.pixels = pixels;
        this.squaredNorms = new long[rows];
        this.vectors = new float[rows][dims];
        for (int r = 0; r < rows; r++) {
            long sum = 0;
            for (int d = 0; d < dims; d++) {
                int value = pixel(r, d);
                sum += value * value;
                vectors[r][d] = value;
            }
            squaredNorms[r] = sum;
            if (metric == Metric.COS && sum > 0) {
                float scale = (float) (1 / Math.sqrt(sum));
                for (int d = 0; d < dims; d++) {
                    vectors[r][d] *= scale;
                }
            }
        }
    }

    /** The metrics of the benchmark; cos is measured on the same images scaled to unit length. */
    enum Metric {
        L2SQ, COS;

        static Metric parse(String text) {
            switch (text) {
                case "l2sq": return L2SQ;
                case "cos": return COS;
                default: throw new IllegalArgumentException("metric must be l2sq or cos, not " + text);
            }
        }

        String label() {
            return this == L2SQ ? "l2sq" : "cos";
        }
    }

    /** Reads an IDX file of unsigned bytes (magic 0x803) and keeps its first {@code limit} images (0 = all). */
    static Dataset load(String path, int limit, Metric metric) throws IOException {
        BenchSupport.IdxImages read = BenchSupport.readIdx(path, limit);
        return new Dataset(read.rows(), read.dims(), read.pixels(), metric);
    }

    /**
     * Reads the first {@code limit} rows (0 = all) of an .fvecs file, the vectors as they are under either metric
     * (the text set's are of unit length already).
     */
    static Dataset loadVectors(Path path, int limit) throws IOException {
        return new Dataset(Vecs.readFvecs(path, limit));
    }

    int pixel(int row, int dim) {
        return pixels[row * dims + dim] & 0xFF;
    }

    /** Exact squared Euclidean distance between a row of this set and a row of another, in pixel units. */
    long l2sq(int row, Dataset other, int otherRow) {
        long sum = 0;
        int a = row * dims;
        int b = otherRow * dims;
        for (int d = 0; d < dims; d++) {
            int diff = (pixels[a + d] & 0xFF) - (other.pixels[b + d] & 0xFF);
            sum += diff * diff;
        }
        return sum;
    }

    /** Exact dot product of two rows in pixel units (784 * 255^2 fits an int). */
    int dot(int row, Dataset other, int otherRow) {
        int sum = 0;
        int a = row * dims;
        int b = otherRow * dims;
        for (int d = 0; d < dims; d++) {
            sum += (pixels[a + d] & 0xFF) * (other.pixels[b + d] & 0xFF);
        }
        return sum;
    }

    /**
     * The distance the ground truth and the recall are measured in. Images: exact l2sq, or the cosine distance
     * computed from exact integer sums, so that equal images always get equal distances (an empty image is at
     * distance 1 from everything). Float vectors: l2sq, or 1 - the dot product (unit vectors), in double sums in
     * dimension order as the text set's truth ranks.
     */
    double distance(Metric metric, int row, Dataset other, int otherRow) {
        if (pixels == null || other.pixels == null) {
            float[] a = vectors[row];
            float[] b = other.vectors[otherRow];
            if (metric == Metric.COS) {
                return 1 - ExactTruth.dot(a, b);
            }
            double sum = 0;
            for (int d = 0; d < a.length; d++) {
                double diff = (double) a[d] - b[d];
                sum += diff * diff;
            }
            return sum;
        }
        if (metric == Metric.L2SQ) {
            return l2sq(row, other, otherRow);
        }
        long norms = squaredNorms[row] * other.squaredNorms[otherRow];
        return norms == 0 ? 1 : 1 - dot(row, other, otherRow) / Math.sqrt((double) norms);
    }
}
