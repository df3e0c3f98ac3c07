package quarn.vemo.korvane.springai.autoconfigure;

import java.nio.file.Path;
import java.time.Duration;

import org.springframework.boot.context.properties.ConfigurationProperties;

/**
 * Settings of the korvane vector store under {@code spring.ai.vectorstore.korvane}. A plain bean: not thread-safe,
 * read once when the context starts.
 *
 * <p>{@code metric} (cos, ip or l2sq) and {@code scalar-kind} (f32 or f16) are fixed when the store is made: unset,
 * a new store takes cos and f32 and an existing one its own; set to others than an existing store's, the context
 * fails to start with a message naming both. {@code codes} (0, 4 or 8 bits) may change at every start.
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
    /** Candidate list size of searches (at least topK); 0, the default, grows with the documents (the store's). */
    private int expansionSearch;
    /** The metric of a new store: cos, ip (embeddings of unit length) or l2sq; unset follows the store's. */
    private String metric;
    /** The scalar kind the index holds embeddings in, f32 or f16; unset follows the store's. */
    private String scalarKind;
    /** Bits per dimension of the codes the graph walk reads (8, the store's default, or 4; reranked), or 0. */
    private int codes = 8;
    /** Time between two background checkpoints of the index. */
    private Duration checkpointInterval = Duration.ofSeconds(60);
    /** Changes after which a checkpoint starts ahead of the interval, once the share allows. */
    private long checkpointChanges = 10_000;
    /**
     * The share of the indexer's time that background checkpoints take at most: smaller sustains more additions per
     * second on a large store, larger replays fewer changes at an open after a kill.
     */
    private double checkpointShare = 0.1;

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

    public String getMetric() {
        return metric;
    }

    public void setMetric(String metric) {
        this.metric = metric;
    }

    public String getScalarKind() {
        return scalarKind;
    }

    public void setScalarKind(String scalarKind) {
        this.scalarKind = scalarKind;
    }

    public int getCodes() {
        return codes;
    }

    public void setCodes(int codes) {
        this.codes = codes;
    }

    public Duration getCheckpointInterval() {
        return checkpointInterval;
    }

    public void setCheckpointInterval(Duration checkpointInterval) {
        this.checkpointInterval = checkpointInterval;
    }

    public long getCheckpointChanges() {
        return checkpointChanges;
    }

    public void setCheckpointChanges(long checkpointChanges) {
        this.checkpointChanges = checkpointChanges;
    }

    public double getCheckpointShare() {
        return checkpointShare;
    }

    public void setCheckpointShare(double checkpointShare) {
        this.checkpointShare = checkpointShare;
    }
}
