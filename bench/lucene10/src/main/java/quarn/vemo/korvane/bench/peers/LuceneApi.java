package quarn.vemo.korvane.bench.peers;

import java.io.IOException;
import java.util.concurrent.ExecutorService;
import org.apache.lucene.codecs.Codec;
import org.apache.lucene.codecs.KnnVectorsFormat;
import org.apache.lucene.codecs.lucene104.Lucene104Codec;
import org.apache.lucene.codecs.lucene104.Lucene104HnswScalarQuantizedVectorsFormat;
import org.apache.lucene.codecs.lucene99.Lucene99HnswVectorsFormat;
import org.apache.lucene.index.LeafReader;
import org.apache.lucene.search.AcceptDocs;
import org.apache.lucene.search.TopDocs;
import org.apache.lucene.util.quantization.QuantizedByteVectorValues.ScalarEncoding;

/**
 * The calls of {@link LuceneEngine} that differ between Lucene's major versions, here for Lucene 10, whose scalar
 * quantization is the 10.x format (seven bits, and four packed two to a byte) and whose search takes its allowed
 * documents as {@link AcceptDocs}. Stateless; every method is safe from any thread.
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
                return new Lucene104HnswScalarQuantizedVectorsFormat(ScalarEncoding.SEVEN_BIT, 16, 128, threads,
                        workers);
            case INT4:
                return new Lucene104HnswScalarQuantizedVectorsFormat(ScalarEncoding.PACKED_NIBBLE, 16, 128, threads,
                        workers);
            default:
                return new Lucene99HnswVectorsFormat(16, 128, threads, workers);
        }
    }

    /** The version's codec with every vector field in {@code vectors}. */
    static Codec codec(KnnVectorsFormat vectors) {
        return new Lucene104Codec() {
            @Override
            public KnnVectorsFormat getKnnVectorsFormatForField(String field) {
                return vectors;
            }
        };
    }

    /** The segment's {@code count} nearest documents of {@code field}, every document allowed, no visit limit. */
    static TopDocs nearest(LeafReader segment, String field, float[] query, int count) throws IOException {
        return segment.searchNearestVectors(field, query, count, AcceptDocs.fromLiveDocs(null, segment.maxDoc()),
                Integer.MAX_VALUE);
    }
}
