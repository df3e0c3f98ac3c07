package quarn.vemo.korvane.springai;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.Optional;

import org.springframework.ai.document.Document;
import org.springframework.ai.document.DocumentMetadata;
import org.springframework.ai.embedding.EmbeddingModel;
import org.springframework.ai.embedding.EmbeddingOptions;
import org.springframework.ai.vectorstore.AbstractVectorStoreBuilder;
import org.springframework.ai.vectorstore.SearchRequest;
import org.springframework.ai.vectorstore.filter.Filter.Expression;
import org.springframework.ai.vectorstore.observation.AbstractObservationVectorStore;
import org.springframework.ai.vectorstore.observation.VectorStoreObservationContext;

import quarn.vemo.korvane.Metric;
import quarn.vemo.korvane.store.DocumentStore;
import quarn.vemo.korvane.store.Entry;
import quarn.vemo.korvane.store.Filter;
import quarn.vemo.korvane.store.Match;

/**
 * Spring AI's {@link org.springframework.ai.vectorstore.VectorStore} on a korvane {@link DocumentStore}: documents
 * are embedded with the {@link EmbeddingModel} and kept in the store (durable, in its folder); searches run in the
 * store's index with the filter expression applied inside the graph walk.
 *
 * <p><b>Scores.</b> A found document's {@link Document#getScore() score} is the store's similarity (see
 * {@link Match#similarity()}) and its metadata {@code distance} the store's distance: under the metric cos (the
 * default) the cosine similarity (from -1 to 1, 1 for the query's own direction) and {@code 1 - score}, as Spring
 * AI's own stores report cosine; under ip the dot product and {@code 1 - score}; under l2sq
 * {@code 1 / (1 + squared distance)} (from 0 to 1) and the squared Euclidean distance. {@link SearchRequest#getSimilarityThreshold()} keeps
 * the documents whose score is at least the threshold, except the threshold
 * {@link SearchRequest#SIMILARITY_THRESHOLD_ACCEPT_ALL} (0), which keeps every document found, also those with a
 * negative similarity.
 *
 * <p><b>Documents.</b> {@link #add(List)} replaces a document of the same id (an upsert). A document needs text
 * (media alone cannot be embedded here). Metadata values must be strings, numbers, UUIDs, booleans or dates:
 * booleans and dates are kept as text (see {@link FilterTranslation}), so they come back as strings; any other
 * value (lists, maps, null) is refused with {@link IllegalArgumentException} naming the document and the key.
 *
 * <p><b>Filters.</b> Every operator of Spring AI's filter language is supported: {@code ==}, {@code !=}, {@code <},
 * {@code <=}, {@code >}, {@code >=}, {@code IN}, {@code NIN}, {@code AND}, {@code OR}, {@code NOT},
 * {@code IS NULL} and {@code IS NOT NULL}. {@code !=} and {@code NIN} also match documents without the key; the
 * comparisons and {@code IN} match only documents that have it. Numbers compare by value whatever their type.
 *
 * <p><b>Thread safety.</b> Safe for any number of threads, as the store is. The store is the caller's: closing it
 * is left to whoever opened it (the auto-configuration closes the one it opens).
 *
 * <p><b>Failures.</b> Wrong arguments throw {@link IllegalArgumentException}; a closed store throws
 * {@link IllegalStateException}; database and file failures throw the store's unchecked
 * {@link quarn.vemo.korvane.store.StoreException}.
 */
public final class KorvaneVectorStore extends AbstractObservationVectorStore {
    /** The name this store reports to Spring AI's observations as its database system. */
    public static final String SYSTEM = "korvane";

    private final DocumentStore store;

    private KorvaneVectorStore(Builder builder) {
        super(builder);
        this.store = builder.store;
    }

    /**
     * Starts describing a vector store on an open document store.
     *
     * @param store the document store, left open by this vector store
     * @param embeddingModel the model that embeds documents and queries
     * @return a builder
     * @throws NullPointerException if either is null
     */
    public static Builder builder(DocumentStore store, EmbeddingModel embeddingModel) {
        return new Builder(store, embeddingModel);
    }

    @Override
    public void doAdd(List<Document> documents) {
        if (documents.isEmpty()) {
            return;
        }
        List<Entry> entries = new ArrayList<>(documents.size());
        for (Document document : documents) {
            if (document.getText() == null) {
                throw new IllegalArgumentException("document '" + document.getId() + "' has no text to embed");
            }
        }
        List<float[]> embeddings = embeddingModel.embed(documents, EmbeddingOptions.builder().build(),
                batchingStrategy);
        for (int i = 0; i < documents.size(); i++) {
            Document document = documents.get(i);
            entries.add(new Entry(document.getId(), embeddings.get(i), document.getText(), metadata(document)));
        }
        store.upsertAll(entries);
    }

    @Override
    public void doDelete(List<String> ids) {
        store.removeAll(ids);
    }

    @Override
    protected void doDelete(Expression filterExpression) {
        Objects.requireNonNull(filterExpression, "filterExpression");
        store.removeAll(FilterTranslation.translate(filterExpression));
    }

    @Override
    public List<Document> doSimilaritySearch(SearchRequest request) {
        Filter filter = request.hasFilterExpression() ? FilterTranslation.translate(request.getFilterExpression())
                : null;
        double threshold = request.getSimilarityThreshold();
        boolean acceptAll = threshold == SearchRequest.SIMILARITY_THRESHOLD_ACCEPT_ALL;
        List<Match> matches = store.search(embeddingModel.embed(request.getQuery()), request.getTopK(), filter);
        List<Document> documents = new ArrayList<>(matches.size());
        for (Match match : matches) {
            if (acceptAll || match.similarity() >= threshold) {
                documents.add(document(match));
            }
        }
        return documents;
    }

    @Override
    public VectorStoreObservationContext.Builder createObservationContextBuilder(String operationName) {
        return VectorStoreObservationContext.builder(SYSTEM, operationName)
                .collectionName(store.directory().toString())
                .dimensions(store.dimensions())
                .similarityMetric(switch (store.metric()) {
                    case IP -> "dot";
                    case L2SQ -> "euclidean";
                    default -> "cosine";
                });
    }

    /**
     * The document store underneath.
     *
     * @return an {@link Optional} of the {@link DocumentStore}
     */
    @Override
    @SuppressWarnings("unchecked")
    public <T> Optional<T> getNativeClient() {
        return Optional.of((T) store);
    }

    private static Map<String, Object> metadata(Document document) {
        Map<String, Object> metadata = new LinkedHashMap<>();
        for (Map.Entry<String, Object> field : document.getMetadata().entrySet()) {
            Object value = FilterTranslation.storedValue(field.getValue());
            if (!(value instanceof String || value instanceof Number || value instanceof java.util.UUID)) {
                throw new IllegalArgumentException("document '" + document.getId() + "': metadata '" + field.getKey()
                        + "' holds " + (value == null ? "null" : "a " + value.getClass().getName())
                        + "; the store keeps strings, numbers, UUIDs, booleans and dates");
            }
            metadata.put(field.getKey(), value);
        }
        return metadata;
    }

    private Document document(Match match) {
        Entry entry = match.entry();
        Map<String, Object> metadata = new HashMap<>(entry.metadata());
        metadata.put(DocumentMetadata.DISTANCE.value(), distance(store.metric(), match.similarity()));
        return Document.builder()
                .id(entry.id())
                .text(entry.text())
                .metadata(metadata)
                .score(match.similarity())
                .build();
    }

    /** The distance behind a store's similarity: the inverse of the store's mapping for each metric. */
    static double distance(Metric metric, double similarity) {
        return metric == Metric.L2SQ ? 1 / similarity - 1 : 1 - similarity;
    }

    /** Describes a {@link KorvaneVectorStore}; not thread-safe, as builders are not. */
    public static final class Builder extends AbstractVectorStoreBuilder<Builder> {
        private final DocumentStore store;

        private Builder(DocumentStore store, EmbeddingModel embeddingModel) {
            super(embeddingModel);
            this.store = Objects.requireNonNull(store, "store");
        }

        /**
         * Makes the vector store.
         *
         * @return the vector store on the document store
         */
        @Override
        public KorvaneVectorStore build() {
            return new KorvaneVectorStore(this);
        }
    }
}
