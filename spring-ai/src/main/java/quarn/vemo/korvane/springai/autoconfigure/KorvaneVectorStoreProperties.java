package quarn.vemo.korvane.springai.autoconfigure;

import java.nio.file.Path;
import java.time.Duration;

import org.springframework.boot.context.properties.ConfigurationProperties;

/**
 * Settings of the korvane vector store under {@code spring.ai.vectorstore.korvane}. A plain bean: not thread-safe,
 * read once when the context starts.
 *
 * <p>The store measures cosine similarity on 32-bit floats; it has no setting for the metric or for quantized
 * codes.
 */
@ConfigurationProperties(prefix = KorvaneVectorStoreProperties.PREFIX)
public class KorvaneVectorStoreProperties {
    /** The prefix of these settings. */
    public static final String PREFIX = "spring.ai.vectorstore.korvane";

    /** The store's folder, created if missing. */
    private Path directory = Path.of("korvane-store");
    /** Dimensions of the embeddings; 0 takes the embedding model's dimensions(). */
    private int dimensions;
    /** Neighbours per node of the graph of a new index. */
    private int connectivity = 16;
    /** Candidate list size when documents are added. */
    private int expansionAdd = 128;
    /** Candidate list size of searches (at least topK). */
    private int expansionSearch = 64;
    /** Time between two background checkpoints of the index. */
    private Duration checkpointInterval = Duration.ofSeconds(60);

    public Path getDirectory() {
        return directory;
    }

    public void setDirectory(Path directory) {
        this.directory = directory;
    }

    public int getDimensions() {
        return dimensions;
    }

    public void setDimensions(int dimensions) {
        this.dimensions = dimensions;
    }

    public int getConnectivity() {
        return connectivity;
    }

    public void setConnectivity(int connectivity) {
        this.connectivity = connectivity;
    }

    public int getExpansionAdd() {
        return expansionAdd;
    }

    public void setExpansionAdd(int expansionAdd) {
        this.expansionAdd = expansionAdd;
    }

    public int getExpansionSearch() {
        return expansionSearch;
    }

    public void setExpansionSearch(int expansionSearch) {
        this.expansionSearch = expansionSearch;
    }

    public Duration getCheckpointInterval() {
        return checkpointInterval;
    }

    public void setCheckpointInterval(Duration checkpointInterval) {
        this.checkpointInterval = checkpointInterval;
    }
}
