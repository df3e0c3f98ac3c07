package quarn.vemo.korvane.langchain4j;

import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Collection;
import java.util.List;
import java.util.Map;
import java.util.UUID;

import dev.langchain4j.data.document.Metadata;
import dev.langchain4j.data.embedding.Embedding;
import dev.langchain4j.data.segment.TextSegment;
import dev.langchain4j.store.embedding.EmbeddingMatch;
import dev.langchain4j.store.embedding.EmbeddingSearchRequest;
import dev.langchain4j.store.embedding.EmbeddingSearchResult;
import dev.langchain4j.store.embedding.EmbeddingStore;
import dev.langchain4j.store.embedding.filter.comparison.ContainsString;
import dev.langchain4j.store.embedding.filter.comparison.IsEqualTo;
import dev.langchain4j.store.embedding.filter.comparison.IsGreaterThan;
import dev.langchain4j.store.embedding.filter.comparison.IsGreaterThanOrEqualTo;
import dev.langchain4j.store.embedding.filter.comparison.IsIn;
import dev.langchain4j.store.embedding.filter.comparison.IsLessThan;
import dev.langchain4j.store.embedding.filter.comparison.IsLessThanOrEqualTo;
import dev.langchain4j.store.embedding.filter.comparison.IsNotEqualTo;
import dev.langchain4j.store.embedding.filter.comparison.IsNotIn;
import dev.langchain4j.store.embedding.filter.logical.And;
import dev.langchain4j.store.embedding.filter.logical.Not;
import dev.langchain4j.store.embedding.filter.logical.Or;
import quarn.vemo.korvane.Metric;
import quarn.vemo.korvane.ScalarKind;
import quarn.vemo.korvane.store.DocumentStore;
import quarn.vemo.korvane.store.Entry;
import quarn.vemo.korvane.store.Filter;
import quarn.vemo.korvane.store.Match;

/**
 * langchain4j's {@link EmbeddingStore} of {@link TextSegment}s on a durable korvane {@link DocumentStore}: segments,
 * their metadata and embeddings are kept in the store's folder and survive restarts without being embedded again;
 * searches walk the store's graph index with the request's metadata filter applied inside the walk.
 *
 * <pre>{@code
 * try (KorvaneEmbeddingStore store = KorvaneEmbeddingStore.builder().directory(Path.of("data/store")).build()) {
 *     store.add(model.embed(segment).content(), segment);
 *     List<EmbeddingMatch<TextSegment>> found = store.search(EmbeddingSearchRequest.builder()
 *             .queryEmbedding(model.embed("question").content()).maxResults(5)
 *             .filter(metadataKey("lang").isEqualTo("en")).build()).matches();
 * }
 * }</pre>
 *
 * <p>Scores are from 0 to 1, larger nearer: under the metric cos (the default), langchain4j's relevance for cosine
 * similarity, {@code (cos + 1) / 2}; under ip the same of the dot product (which is the cosine for embeddings of unit
 * length, the ones ip serves), kept within 0..1; under l2sq {@code 1 / (1 + squared distance)}. An addition with
 * an id already present replaces that entry. Every filter of langchain4j is supported (comparisons, in, not in,
 * contains, and, or, not); a field absent from an entry's metadata fails every comparison but "not equal" and
 * "not in", as in langchain4j's own filters.
 *
 * <p>Thread-safe, as the store is. Close it to write its final checkpoint and release the index; calls after
 * {@link #close()} throw {@link IllegalStateException}.
 */
public final class KorvaneEmbeddingStore implements EmbeddingStore<TextSegment>, AutoCloseable {
    private final DocumentStore store;
    private final boolean owned;

    private KorvaneEmbeddingStore(DocumentStore store, boolean owned) {
        this.store = store;
        this.owned = owned;
    }

    /**
     * An embedding store on a document store the caller opened and closes.
     *
     * @param store the open store
     * @return the embedding store; its {@link #close()} leaves the document store open
     * @throws IllegalArgumentException if store is null
     */
    public static KorvaneEmbeddingStore on(DocumentStore store) {
        if (store == null) {
            throw new IllegalArgumentException("store cannot be null");
        }
        return new KorvaneEmbeddingStore(store, false);
    }

    /**
     * Starts describing an embedding store that opens and owns its document store.
     *
     * @return a new builder
     */
    public static Builder builder() {
        return new Builder();
    }

    /**
     * The document store underneath.
     *
     * @return the store
     */
    public DocumentStore documentStore() {
        return store;
    }

    @Override
    public String add(Embedding embedding) {
        String id = UUID.randomUUID().toString();
        add(id, embedding);
        return id;
    }

    @Override
    public void add(String id, Embedding embedding) {
        addAll(List.of(requireId(id)), List.of(requireEmbedding(embedding)), null);
    }

    @Override
    public String add(Embedding embedding, TextSegment segment) {
        String id = UUID.randomUUID().toString();
        addAll(List.of(id), List.of(requireEmbedding(embedding)), segment == null ? null : List.of(segment));
        return id;
    }

    @Override
    public List<String> addAll(List<Embedding> embeddings) {
        List<String> ids = generateIds(requireList(embeddings, "embeddings").size());
        addAll(ids, embeddings, null);
        return ids;
    }

    @Override
    public void addAll(List<String> ids, List<Embedding> embeddings, List<TextSegment> segments) {
        requireList(ids, "ids");
        requireList(embeddings, "embeddings");
        if (ids.size() != embeddings.size() || segments != null && segments.size() != ids.size()) {
            throw new IllegalArgumentException("ids, embeddings and segments must be of one size: " + ids.size()
                    + ", " + embeddings.size() + (segments == null ? "" : ", " + segments.size()));
        }
        List<Entry> entries = new ArrayList<>(ids.size());
        for (int i = 0; i < ids.size(); i++) {
            TextSegment segment = segments == null ? null : segments.get(i);
            entries.add(new Entry(requireId(ids.get(i)), requireEmbedding(embeddings.get(i)).vector(),
                    segment == null ? null : segment.text(),
                    segment == null ? Map.of() : segment.metadata().toMap()));
        }
        store.upsertAll(entries);
    }

    @Override
    public void removeAll(Collection<String> ids) {
        if (ids == null || ids.isEmpty()) {
            throw new IllegalArgumentException("ids cannot be null or empty");
        }
        for (String id : ids) {
            requireId(id);
        }
        store.removeAll(ids);
    }

    @Override
    public void remove(String id) {
        store.remove(requireId(id));
    }

    @Override
    public void removeAll(dev.langchain4j.store.embedding.filter.Filter filter) {
        if (filter == null) {
            throw new IllegalArgumentException("filter cannot be null");
        }
        store.removeAll(translate(filter));
    }

    @Override
    public void removeAll() {
        store.removeAll();
    }

    @Override
    public EmbeddingSearchResult<TextSegment> search(EmbeddingSearchRequest request) {
        if (request == null) {
            throw new IllegalArgumentException("request cannot be null");
        }
        Filter filter = request.filter() == null ? null : translate(request.filter());
        List<EmbeddingMatch<TextSegment>> matches = new ArrayList<>();
        for (Match match : store.search(request.queryEmbedding().vector(), request.maxResults(), filter)) {
            double score = relevance(store.metric(), match.similarity());
            if (score < request.minScore()) {
                break;
            }
            Entry entry = match.entry();
            TextSegment segment = entry.text() == null ? null
                    : TextSegment.from(entry.text(), new Metadata(entry.metadata()));
            matches.add(new EmbeddingMatch<>(score, entry.id(), Embedding.from(entry.embedding()), segment));
        }
        return new EmbeddingSearchResult<>(matches);
    }

    /**
     * The relevance of a store's match: langchain4j's of a cosine similarity for cos and ip (a dot product past
     * -1..1 kept within 0..1), the similarity itself for l2sq, which is within 0..1 already.
     */
    static double relevance(Metric metric, double similarity) {
        double score = metric == Metric.L2SQ ? similarity : (similarity + 1) / 2;
        return Math.min(1.0, Math.max(0.0, score));
    }

    /**
     * The store's filter for a langchain4j filter.
     *
     * @param filter a langchain4j filter
     * @return the same condition for the store
     * @throws IllegalArgumentException for a filter class langchain4j does not define, or values other than
     *     strings, numbers and UUIDs
     */
    public static Filter translate(dev.langchain4j.store.embedding.filter.Filter filter) {
        if (filter instanceof IsEqualTo f) {
            return Filter.eq(f.key(), f.comparisonValue());
        }
        if (filter instanceof IsNotEqualTo f) {
            return Filter.ne(f.key(), f.comparisonValue());
        }
        if (filter instanceof IsGreaterThan f) {
            return Filter.gt(f.key(), f.comparisonValue());
        }
        if (filter instanceof IsGreaterThanOrEqualTo f) {
            return Filter.gte(f.key(), f.comparisonValue());
        }
        if (filter instanceof IsLessThan f) {
            return Filter.lt(f.key(), f.comparisonValue());
        }
        if (filter instanceof IsLessThanOrEqualTo f) {
            return Filter.lte(f.key(), f.comparisonValue());
        }
        if (filter instanceof IsIn f) {
            return Filter.in(f.key(), f.comparisonValues());
        }
        if (filter instanceof IsNotIn f) {
            return Filter.notIn(f.key(), f.comparisonValues());
        }
        if (filter instanceof ContainsString f) {
            return Filter.contains(f.key(), f.comparisonValue());
        }
        if (filter instanceof And f) {
            return Filter.and(translate(f.left()), translate(f.right()));
        }
        if (filter instanceof Or f) {
            return Filter.or(translate(f.left()), translate(f.right()));
        }
        if (filter instanceof Not f) {
            return Filter.not(translate(f.expression()));
        }
        throw new IllegalArgumentException("unsupported filter " + (filter == null ? "null"
                : filter.getClass().getName() + ": " + filter));
    }

    private static String requireId(String id) {
        if (id == null || id.isBlank()) {
            throw new IllegalArgumentException("id cannot be null or blank");
        }
        return id;
    }

    private static Embedding requireEmbedding(Embedding embedding) {
        if (embedding == null) {
            throw new IllegalArgumentException("embedding cannot be null");
        }
        return embedding;
    }

    private static <T> List<T> requireList(List<T> list, String name) {
        if (list == null) {
            throw new IllegalArgumentException(name + " cannot be null");
        }
        return list;
    }

    /**
     * Closes the document store if this embedding store opened it (see {@link Builder#build()}); idempotent.
     */
    @Override
    public void close() {
        if (owned) {
            store.close();
        }
    }

    /** Describes an embedding store with a document store of its own; not thread-safe, as builders are not. */
    public static final class Builder {
        private final DocumentStore.Builder store = DocumentStore.builder();

        private Builder() {}

        /**
         * The store's folder, created if missing; required.
         *
         * @param directory the folder
         * @return this builder
         */
        public Builder directory(Path directory) {
            store.directory(directory);
            return this;
        }

        /**
         * The embeddings' dimensions; default: those of the first embedding added.
         *
         * @param dimensions the dimensions, or 0
         * @return this builder
         */
        public Builder dimensions(int dimensions) {
            store.dimensions(dimensions);
            return this;
        }

        /**
         * The candidate list size of searches; default 0, a width that grows with the entries. See
         * {@link DocumentStore.Builder#expansionSearch(int)}.
         *
         * @param expansion the expansion
         * @return this builder
         */
        public Builder expansionSearch(int expansion) {
            store.expansionSearch(expansion);
            return this;
        }

        /**
         * The metric of a new store: cos (the default), ip (embeddings of unit length) or l2sq; a store opened
         * again keeps the one it was made with. See {@link DocumentStore.Builder#metric(Metric)}.
         *
         * @param metric cos, ip or l2sq
         * @return this builder
         * @throws IllegalArgumentException for another metric
         */
        public Builder metric(Metric metric) {
            store.metric(metric);
            return this;
        }

        /**
         * The scalar kind the index holds embeddings in, f32 (the default) or f16; kept by the store as the metric
         * is. See {@link DocumentStore.Builder#scalar(ScalarKind)}.
         *
         * @param scalar f32 or f16
         * @return this builder
         * @throws IllegalArgumentException for another kind
         */
        public Builder scalar(ScalarKind scalar) {
            store.scalar(scalar);
            return this;
        }

        /**
         * Walks the graph on codes of 8 (the default) or 4 bits per dimension, reranked on the embeddings; 0 walks on
         * the embeddings. See {@link DocumentStore.Builder#codes(int)}.
         *
         * @param bits 0, 4 or 8
         * @return this builder
         * @throws IllegalArgumentException for other bits
         */
        public Builder codes(int bits) {
            store.codes(bits);
            return this;
        }

        /**
         * Keeps the embeddings' norms for faster cos; for the metric cos only. See
         * {@link DocumentStore.Builder#keptNorms(boolean)}.
         *
         * @param on whether to keep norms
         * @return this builder
         */
        public Builder keptNorms(boolean on) {
            store.keptNorms(on);
            return this;
        }

        /**
         * How often the index is checkpointed in the background; default 60 s.
         *
         * @param interval a positive duration
         * @return this builder
         */
        public Builder checkpointInterval(Duration interval) {
            store.checkpointInterval(interval);
            return this;
        }

        /**
         * Changes after which a checkpoint starts ahead of the interval, once the share allows; default 10,000
         * (see {@link DocumentStore.Builder#checkpointChanges(long)}).
         *
         * @param changes at least 1
         * @return this builder
         * @throws IllegalArgumentException if changes is below 1
         */
        public Builder checkpointChanges(long changes) {
            store.checkpointChanges(changes);
            return this;
        }

        /**
         * The share of the indexer's time that background checkpoints take at most; default 0.1 (see
         * {@link DocumentStore.Builder#checkpointShare(double)}: smaller sustains more additions per second on a large
         * store, larger replays fewer changes at an open after a kill).
         *
         * @param share above 0, at most 1
         * @return this builder
         * @throws IllegalArgumentException if share is outside (0, 1]
         */
        public Builder checkpointShare(double share) {
            store.checkpointShare(share);
            return this;
        }

        /**
         * Opens the document store and wraps it; {@link KorvaneEmbeddingStore#close()} closes it.
         *
         * @return the embedding store
         * @throws IllegalArgumentException if no folder was given
         * @throws quarn.vemo.korvane.store.StoreException if the store cannot be opened
         */
        public KorvaneEmbeddingStore build() {
            return new KorvaneEmbeddingStore(store.open(), true);
        }
    }
}
