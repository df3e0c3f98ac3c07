package quarn.vemo.korvane.bench.peers;

import java.io.IOException;
import java.util.concurrent.ExecutorService;
import org.apache.lucene.codecs.Codec;
import org.apache.lucene.codecs.KnnVectorsFormat;
import org.apache.lucene.codecs.lucene912.Lucene912Codec;
import org.apache.lucene.codecs.lucene99.Lucene99HnswScalarQuantizedVectorsFormat;
import org.apache.lucene.codecs.lucene99.Lucene99HnswVectorsFormat;
import org.apache.lucene.index.LeafReader;
import org.apache.lucene.search.TopDocs;

/**
 * The calls of {@link LuceneEngine} that differ between Lucene's major versions, here for Lucene 9. The optional
 * module bench/lucene10 compiles a class of the same name for Lucene 10 beside the same LuceneEngine source; its
 * run puts them first on the class path. Stateless; every method is safe from any thread.
 */
final class LuceneApi {
    private LuceneApi() {}

    /**
     * The vector format of {@code format} with M = 16 and a construction beam of 128, whose merges build the graph
     * on {@code threads} workers of {@code workers}.
     */
    static KnnVectorsFormat vectorsFormat(LuceneEngine.Format format, int threads, ExecutorService workers) {
        switch (format) {
            case INT7:
                return new Lucene99HnswScalarQuantizedVectorsFormat(16, 128, threads, 7, false, null, workers);
            case INT4:
                // Four bits packed two to a byte, with the confidence interval found per segment (0), as Lucene
                // advises for four bits.
                return new Lucene99HnswScalarQuantizedVectorsFormat(16, 128, threads, 4, true, 0f, workers);
            default:
                return new Lucene99HnswVectorsFormat(16, 128, threads, workers);
        }
    }

    /** The version's codec with every vector field in {@code vectors}. */
    static Codec codec(KnnVectorsFormat vectors) {
        return new Lucene912Codec() {
            @Override
            public KnnVectorsFormat getKnnVectorsFormatForField(String field) {
                return vectors;
            }
        };
    }

    /** The segment's {@code count} nearest documents of {@code field}, every document allowed, no visit limit. */
    static TopDocs nearest(LeafReader segment, String field, float[] query, int count) throws IOException {
        return segment.searchNearestVectors(field, query, count, null, Integer.MAX_VALUE);
    }
}
