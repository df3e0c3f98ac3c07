package quarn.vemo.korvane.bench.peers;

/**
 * One configuration of one library, as the peer benchmark measures it: built once from every base row (row
 * number = key), then searched one query at a time at each setting of its search knob.
 */
interface Engine extends AutoCloseable {
    /** Label in the report, for example "Lucene HNSW int7". */
    String name();

    /** Inserts every row under its row number, on {@code threads} threads. */
    void build(float[][] vectors, int threads) throws Exception;

    /**
     * The keys of the {@code k} nearest rows, nearest first, with the search knob at {@code setting} (the
     * expansion or its equivalent). Called from several threads at once in the two-thread pass.
     */
    long[] search(float[] query, int k, int setting) throws Exception;

    /** The library's own account of its size in bytes, or 0 where it gives none. */
    default double ownBytes() throws Exception {
        return 0;
    }

    /** Bytes the stored vectors take at the engine's precision (quantized copies and kept originals alike). */
    double vectorBytes(int rows, int dims);

    @Override
    void close() throws java.io.IOException;
}
