package quarn.vemo.korvane.langchain4j;

import org.junit.jupiter.api.AfterAll;

import dev.langchain4j.data.segment.TextSegment;
import dev.langchain4j.model.embedding.EmbeddingModel;
import dev.langchain4j.store.embedding.EmbeddingStore;
import dev.langchain4j.store.embedding.EmbeddingStoreWithFilteringIT;

/** langchain4j's own suite EmbeddingStoreWithFilteringIT, run on the korvane store. */
class KorvaneEmbeddingStoreWithFilteringTest extends EmbeddingStoreWithFilteringIT {
    private static final KorvaneEmbeddingStore STORE = Stores.open("WithFiltering");

    @AfterAll
    static void close() {
        Stores.close(STORE);
    }

    @Override
    protected EmbeddingStore<TextSegment> embeddingStore() {
        return STORE;
    }

    @Override
    protected EmbeddingModel embeddingModel() {
        return Stores.MODEL;
    }

    @Override
    protected void clearStore() {
        STORE.removeAll();
    }

    @Override
    protected boolean supportsContains() {
        return true;
    }
}
