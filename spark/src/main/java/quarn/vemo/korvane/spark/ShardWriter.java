package quarn.vemo.korvane.spark;

import java.io.File;
import java.io.IOException;
import java.io.Serial;
import java.io.Serializable;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.Iterator;
import java.util.List;
import org.apache.hadoop.fs.FileSystem;
import org.apache.hadoop.fs.Path;
import org.apache.spark.TaskContext;
import org.apache.spark.api.java.function.Function2;
import org.apache.spark.sql.Row;
import quarn.vemo.korvane.Batch;
import quarn.vemo.korvane.Index;

/**
 * The executor's part of a build: the rows of one partition (key, vector) become one index, saved into the task
 * attempt's own staging folder; the driver then moves the file of the attempt that succeeded into place. The
 * function is serializable and holds no state between calls.
 */
final class ShardWriter implements Function2<Integer, Iterator<Row>, Iterator<ShardWriter.Written>> {
    @Serial
    private static final long serialVersionUID = 1L;

    /** Rows handed to the index at once: enough for the batch's threads, few enough to keep the arrays small. */
    private static final int CHUNK = 1024;

    /** A shard a task wrote: where it is staged, the name it gets, its entries and size. */
    record Written(int partition, String staged, String name, long count, long bytes) implements Serializable {}

    private final ShardBuildOptions options;
    private final String stagingFolder;
    private final String buildId;
    private final HadoopConfiguration configuration;

    ShardWriter(ShardBuildOptions options, String stagingFolder, String buildId, HadoopConfiguration configuration) {
        this.options = options;
        this.stagingFolder = stagingFolder;
        this.buildId = buildId;
        this.configuration = configuration;
    }

    /** The file name of a partition's shard in a build. */
    static String shardName(int partition, String buildId) {
        return String.format("shard-%05d-%s.korvane", partition, buildId);
    }

    @Override
    public Iterator<Written> call(Integer partition, Iterator<Row> rows) throws IOException {
        if (!rows.hasNext()) {
            return Collections.emptyIterator();
        }
        TaskContext task = TaskContext.get();
        int threads = options.threads() > 0 ? options.threads() : task == null ? 1 : Math.max(1, task.cpus());
        String name = shardName(partition, buildId);
        Path staged = new Path(new Path(stagingFolder, "attempt-" + (task == null ? 0 : task.taskAttemptId())), name);
        FileSystem fs = staged.getFileSystem(configuration.get());
        long count = 0;
        try (Index index = Index.builder().metric(options.metric()).scalar(options.scalar())
                .dimensions(options.dimensions()).connectivity(options.connectivity())
                .expansionAdd(options.expansionAdd()).codes(options.codes()).keptNorms(options.keptNorms())
                .build()) {
            List<float[]> vectors = new ArrayList<>(CHUNK);
            long[] keys = new long[CHUNK];
            while (rows.hasNext()) {
                Row row = rows.next();
                if (row.isNullAt(0)) {
                    throw new IllegalArgumentException("a row of partition " + partition + " has a null key");
                }
                long key = row.getLong(0);
                keys[vectors.size()] = key;
                vectors.add(Vectors.read(row, 1, options.dimensions(), "key " + key));
                if (vectors.size() == CHUNK || !rows.hasNext()) {
                    long[] chunkKeys = vectors.size() == CHUNK ? keys : Arrays.copyOf(keys, vectors.size());
                    index.addAll(chunkKeys, vectors.toArray(new float[0][]), Batch.threads(threads));
                    count += vectors.size();
                    vectors.clear();
                }
            }
            save(index, fs, staged);
        }
        long bytes = fs.getFileStatus(staged).getLen();
        return List.of(new Written(partition, staged.toString(), name, count, bytes)).iterator();
    }

    /** Saves in place on the local file system; elsewhere through a local file uploaded and then deleted. */
    private static void save(Index index, FileSystem fs, Path staged) throws IOException {
        fs.mkdirs(staged.getParent());
        if ("file".equals(fs.getScheme())) {
            index.save(staged.toUri().getPath());
            return;
        }
        File local = Files.createTempFile("korvane-shard", ".korvane").toFile();
        try {
            index.save(local.getPath());
            fs.copyFromLocalFile(true, true, new Path(local.toURI()), staged);
        } catch (IOException e) {
            throw new UncheckedIOException("cannot upload the shard to " + staged + ": " + e.getMessage(), e);
        } finally {
            Files.deleteIfExists(local.toPath());
        }
    }
}
