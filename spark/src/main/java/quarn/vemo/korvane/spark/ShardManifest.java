package quarn.vemo.korvane.spark;

import com.fasterxml.jackson.databind.JsonNode;
import com.fasterxml.jackson.databind.ObjectMapper;
import com.fasterxml.jackson.databind.node.ArrayNode;
import com.fasterxml.jackson.databind.node.ObjectNode;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.Serial;
import java.io.Serializable;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import org.apache.hadoop.conf.Configuration;
import org.apache.hadoop.fs.FileSystem;
import org.apache.hadoop.fs.Path;
import quarn.vemo.korvane.Metric;
import quarn.vemo.korvane.ScalarKind;

/**
 * What a folder of shards holds, as {@code manifest.json} in it records: the dimensions, metric and scalar kind of
 * every shard, the graph's connectivity, and each shard's file (named relative to the folder, so that the folder can
 * be copied elsewhere), entry count and size. Every shard file is a plain index file that
 * {@code quarn.vemo.korvane.Index.viewFile} opens. Immutable and thread-safe.
 */
public final class ShardManifest implements Serializable {
    @Serial
    private static final long serialVersionUID = 1L;

    /** The manifest's file name inside the folder. */
    public static final String FILE_NAME = "manifest.json";

    static final String FORMAT = "korvane-shards";
    static final int VERSION = 1;

    private final String directory;
    private final long dimensions;
    private final String metric;
    private final String scalar;
    private final long connectivity;
    private final List<Shard> shards;

    /**
     * One shard of the index.
     *
     * @param file the file name, relative to the folder
     * @param count the number of entries
     * @param bytes the size of the file
     */
    public record Shard(String file, long count, long bytes) implements Serializable {}

    ShardManifest(String directory, long dimensions, String metric, String scalar, long connectivity,
            List<Shard> shards) {
        this.directory = directory;
        this.dimensions = dimensions;
        this.metric = metric;
        this.scalar = scalar;
        this.connectivity = connectivity;
        this.shards = List.copyOf(shards);
    }

    /**
     * Reads the manifest of a folder of shards through Hadoop's file system layer.
     *
     * @param directory the folder, as a Hadoop path or URI ({@code hdfs://...}, {@code s3a://...}, a local path)
     * @param configuration the file systems' settings, e.g. {@code spark.sparkContext().hadoopConfiguration()}
     * @return the manifest
     * @throws IllegalArgumentException if an argument is null
     * @throws UncheckedIOException naming the file, if it cannot be read or is not a manifest of shards
     */
    public static ShardManifest read(String directory, Configuration configuration) {
        Options.requireNonNull(directory, "directory");
        Options.requireNonNull(configuration, "configuration");
        Path file = new Path(directory, FILE_NAME);
        try {
            FileSystem fs = file.getFileSystem(configuration);
            byte[] text;
            try (InputStream in = fs.open(file)) {
                text = in.readAllBytes();
            }
            return parse(fs.makeQualified(new Path(directory)).toString(), text, file);
        } catch (IOException e) {
            throw new UncheckedIOException("cannot read the shard manifest " + file + ": " + e.getMessage(), e);
        }
    }

    static ShardManifest parse(String directory, byte[] text, Path file) throws IOException {
        JsonNode root = new ObjectMapper().readTree(text);
        if (root == null || !FORMAT.equals(root.path("format").asText())) {
            throw new IOException("not a manifest of korvane shards (no \"format\": \"" + FORMAT + "\")");
        }
        int version = root.path("version").asInt(-1);
        if (version != VERSION) {
            throw new IOException("manifest version " + version + " is not supported; this reader knows " + VERSION);
        }
        long dimensions = root.path("dimensions").asLong(0);
        if (dimensions <= 0) {
            throw new IOException("dimensions must be positive, not " + root.path("dimensions"));
        }
        String metric = root.path("metric").asText();
        String scalar = root.path("scalar").asText();
        try {
            Metric.fromName(metric);
            ScalarKind.fromName(scalar);
        } catch (IllegalArgumentException unknown) {
            throw new IOException(unknown.getMessage(), unknown);
        }
        List<Shard> shards = new ArrayList<>();
        for (JsonNode shard : root.path("shards")) {
            String name = shard.path("file").asText("");
            long count = shard.path("count").asLong(-1);
            long bytes = shard.path("bytes").asLong(-1);
            if (name.isEmpty() || name.contains("/") || count < 0 || bytes < 0) {
                throw new IOException("malformed shard entry " + shard);
            }
            shards.add(new Shard(name, count, bytes));
        }
        return new ShardManifest(directory, dimensions, metric, scalar, root.path("connectivity").asLong(0), shards);
    }

    byte[] toJson() {
        ObjectMapper mapper = new ObjectMapper();
        ObjectNode root = mapper.createObjectNode();
        root.put("format", FORMAT);
        root.put("version", VERSION);
        root.put("dimensions", dimensions);
        root.put("metric", metric);
        root.put("scalar", scalar);
        root.put("connectivity", connectivity);
        root.put("count", count());
        ArrayNode list = root.putArray("shards");
        for (Shard shard : shards) {
            list.addObject().put("file", shard.file()).put("count", shard.count()).put("bytes", shard.bytes());
        }
        try {
            return mapper.writerWithDefaultPrettyPrinter().writeValueAsString(root).getBytes(StandardCharsets.UTF_8);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /** Writes the manifest into its folder: to a temporary name first, then renamed over any older one. */
    void write(FileSystem fs) throws IOException {
        Path target = new Path(directory, FILE_NAME);
        Path staged = new Path(directory, "_" + FILE_NAME + ".staged");
        try (OutputStream out = fs.create(staged, true)) {
            out.write(toJson());
        }
        // A rename onto an existing file fails on most Hadoop file systems: the old one goes first.
        fs.delete(target, false);
        if (!fs.rename(staged, target)) {
            throw new IOException("cannot rename " + staged + " to " + target);
        }
    }

    /** @return the folder, fully qualified ({@code file:/...}, {@code hdfs://...}) */
    public String directory() {
        return directory;
    }

    /** @return the number of elements of every vector */
    public long dimensions() {
        return dimensions;
    }

    /** @return the metric's name, as {@link Metric#fromName(String)} accepts it */
    public String metric() {
        return metric;
    }

    /** @return the scalar kind's name, as {@link ScalarKind#fromName(String)} accepts it */
    public String scalar() {
        return scalar;
    }

    /** @return the graph's connectivity the shards were built with, 0 for the library's */
    public long connectivity() {
        return connectivity;
    }

    /** @return the shards, in the order of the partitions they were built from; empty partitions make none */
    public List<Shard> shards() {
        return shards;
    }

    /** @return the number of entries over all shards */
    public long count() {
        return shards.stream().mapToLong(Shard::count).sum();
    }

    /**
     * @param shard one of {@link #shards()}
     * @return the shard file's full path, as a URI string
     */
    public String path(Shard shard) {
        return new Path(directory, shard.file()).toString();
    }

    @Override
    public String toString() {
        return "ShardManifest[" + directory + ": " + shards.size() + " shards, " + count() + " vectors of "
                + dimensions + " " + scalar + ", " + metric + "]";
    }
}
