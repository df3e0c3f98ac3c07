package quarn.vemo.korvane.bench.peers;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.stream.Stream;

import org.apache.lucene.document.Document;
import org.apache.lucene.document.KnnFloatVectorField;
import org.apache.lucene.document.NumericDocValuesField;
import org.apache.lucene.index.DirectoryReader;
import org.apache.lucene.index.IndexWriter;
import org.apache.lucene.index.IndexWriterConfig;
import org.apache.lucene.index.LeafReader;
import org.apache.lucene.index.NumericDocValues;
import org.apache.lucene.index.VectorSimilarityFunction;
import org.apache.lucene.search.ScoreDoc;
import org.apache.lucene.search.TopDocs;
import org.apache.lucene.store.Directory;
import org.apache.lucene.store.MMapDirectory;
import org.apache.lucene.util.Version;

/**
 * Lucene's HNSW as its users get it: documents with a vector field in a memory-mapped index, written from the
 * build threads and force-merged into one segment, whose graph the merge builds on the same number of merge
 * workers. Searches go straight to the segment's vector reader (the call a k-nearest query makes per segment),
 * so they measure the graph and its vector format, not query rewriting. Lucene's beam is the number of hits
 * asked for: setting s asks for max(k, s) and keeps the first k, which is how its users trade speed for recall.
 * l2sq is Lucene's EUCLIDEAN (its scores order as l2sq); the unit vectors of cos use DOT_PRODUCT, Lucene's
 * advice for normalised vectors. The calls that differ between Lucene's major versions are {@link LuceneApi}'s, so that
 * this source serves Lucene 9 here and Lucene 10 in the optional module bench/lucene10; the label names the version.
 */
final class LuceneEngine implements Engine {
    /** The vector formats measured: plain floats, and the scalar-quantized ones with 7 and 4 bits. */
    enum Format {
        F32("f32"), INT7("int7"), INT4("int4");

        final String label;

        Format(String label) {
            this.label = label;
        }
    }

    private static final String FIELD = "vector";
    private static final String KEY = "key";

    private final Dataset.Metric metric;
    private final Format format;
    private final Path folder;
    private ExecutorService mergeWorkers;
    private Directory directory;
    private DirectoryReader reader;
    private LeafReader segment;
    /** Key (row number) of each document of the merged segment. */
    private long[] keyOfDoc;

    LuceneEngine(Dataset.Metric metric, Format format, Path scratch) {
        this.metric = metric;
        this.format = format;
        this.folder = scratch.resolve("lucene-" + format.label + "-" + ProcessHandle.current().pid());
    }

    @Override
    public String name() {
        return "Lucene " + Version.LATEST.major + "." + Version.LATEST.minor + " HNSW " + format.label;
    }

    @Override
    public void build(float[][] vectors, int threads) throws Exception {
        mergeWorkers = Executors.newFixedThreadPool(threads);
        IndexWriterConfig config = new IndexWriterConfig()
                .setCodec(LuceneApi.codec(LuceneApi.vectorsFormat(format, threads, mergeWorkers)));
        // One in-memory segment per writing thread until the end: the graph is built once while writing, then
        // the force-merge joins the segments' graphs.
        config.setRAMBufferSizeMB(1900).setRAMPerThreadHardLimitMB(1900).setUseCompoundFile(false);
        VectorSimilarityFunction similarity = metric == Dataset.Metric.COS
                ? VectorSimilarityFunction.DOT_PRODUCT : VectorSimilarityFunction.EUCLIDEAN;
        Files.createDirectories(folder);
        directory = new MMapDirectory(folder);
        try (IndexWriter writer = new IndexWriter(directory, config)) {
            List<Thread> pool = new ArrayList<>();
            List<Throwable> failures = new java.util.concurrent.CopyOnWriteArrayList<>();
            int share = (vectors.length + threads - 1) / threads;
            for (int t = 0; t < threads; t++) {
                int first = t * share;
                int end = Math.min(vectors.length, first + share);
                Thread thread = new Thread(() -> {
                    try {
                        for (int i = first; i < end; i++) {
                            Document document = new Document();
                            document.add(new KnnFloatVectorField(FIELD, vectors[i], similarity));
                            document.add(new NumericDocValuesField(KEY, i));
                            writer.addDocument(document);
                        }
                    } catch (IOException | RuntimeException e) {
                        failures.add(e);
                    }
                });
                thread.start();
                pool.add(thread);
            }
            for (Thread thread : pool) {
                thread.join();
            }
            if (!failures.isEmpty()) {
                throw new IllegalStateException("adding documents failed", failures.get(0));
            }
            writer.forceMerge(1);
            writer.commit();
        }
        reader = DirectoryReader.open(directory);
        if (reader.leaves().size() != 1) {
            throw new IllegalStateException("expected one segment, found " + reader.leaves().size());
        }
        segment = reader.leaves().get(0).reader();
        keyOfDoc = new long[segment.maxDoc()];
        NumericDocValues keys = segment.getNumericDocValues(KEY);
        for (int doc = keys.nextDoc(); doc != NumericDocValues.NO_MORE_DOCS; doc = keys.nextDoc()) {
            keyOfDoc[doc] = keys.longValue();
        }
    }

    @Override
    public long[] search(float[] query, int k, int setting) throws IOException {
        TopDocs top = LuceneApi.nearest(segment, FIELD, query, Math.max(k, setting));
        int count = Math.min(k, top.scoreDocs.length);
        long[] keys = new long[count];
        for (int i = 0; i < count; i++) {
            ScoreDoc hit = top.scoreDocs[i];
            keys[i] = keyOfDoc[hit.doc];
        }
        return keys;
    }

    /** The segment's files: what the memory map serves searches from. */
    @Override
    public double ownBytes() throws IOException {
        try (Stream<Path> files = Files.list(folder)) {
            return files.mapToLong(file -> {
                try {
                    return Files.size(file);
                } catch (IOException e) {
                    throw new UncheckedIOException(e);
                }
            }).sum();
        }
    }

    /** The quantized formats keep the original floats beside the quantized copy. */
    @Override
    public double vectorBytes(int rows, int dims) {
        double floats = (double) rows * dims * 4;
        switch (format) {
            case INT7: return floats + (double) rows * dims;
            case INT4: return floats + (double) rows * dims / 2;
            default: return floats;
        }
    }

    @Override
    public void close() throws IOException {
        if (reader != null) {
            reader.close();
        }
        if (directory != null) {
            directory.close();
        }
        if (mergeWorkers != null) {
            mergeWorkers.shutdown();
        }
        if (Files.exists(folder)) {
            try (Stream<Path> files = Files.walk(folder)) {
                for (Path file : (Iterable<Path>) files.sorted(Comparator.reverseOrder())::iterator) {
                    Files.delete(file);
                }
            }
        }
    }
}
