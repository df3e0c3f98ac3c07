package quarn.vemo.korvane.langchain4j;

import org.junit.jupiter.api.AfterAll;

import dev.langchain4j.data.segment.TextSegment;
import dev.langchain4j.model.embedding.EmbeddingModel;
import dev.langchain4j.store.embedding.EmbeddingStore;
import dev.langchain4j.store.embedding.EmbeddingStoreWithRemovalIT;

/** langchain4j's own suite EmbeddingStoreWithRemovalIT, run on the korvane store. */
class KorvaneEmbeddingStoreWithRemovalTest extends EmbeddingStoreWithRemovalIT {
    private static final KorvaneEmbeddingStore STORE = Stores.open("WithRemoval");

    @AfterAll
    static void close() {
        STORE.close();
    }

    @Override
    protected EmbeddingStore<TextSegment> embeddingStore() {
        return STORE;
    }

    @Override
    protected EmbeddingModel embeddingModel() {
        return Stores.MODEL;
    }
}
