package quarn.vemo.korvane.langchain4j;

import org.junit.jupiter.api.AfterEach;

import dev.langchain4j.data.segment.TextSegment;
import dev.langchain4j.model.embedding.EmbeddingModel;
import dev.langchain4j.store.embedding.EmbeddingStore;
import dev.langchain4j.store.embedding.EmbeddingStoreWithRemovalIT;

/** langchain4j's own suite EmbeddingStoreWithRemovalIT, run on the korvane store. */
class KorvaneEmbeddingStoreWithRemovalTest extends EmbeddingStoreWithRemovalIT {
    /** A store of its own for each test: the suite expects each to start empty. */
    private final KorvaneEmbeddingStore store = Stores.open("WithRemoval");

    @AfterEach
    void close() {
        Stores.close(store);
    }

    @Override
    protected EmbeddingStore<TextSegment> embeddingStore() {
        return store;
    }

    @Override
    protected EmbeddingModel embeddingModel() {
        return Stores.MODEL;
    }
}
