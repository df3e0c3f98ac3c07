package quarn.vemo.korvane.springai;

import java.nio.file.Path;
import java.util.function.Consumer;

import org.junit.jupiter.api.io.TempDir;
import org.springframework.ai.test.vectorstore.BaseVectorStoreTests;
import org.springframework.ai.vectorstore.VectorStore;

import quarn.vemo.korvane.store.DocumentStore;

/**
 * Spring AI's own vector store tests from spring-ai-test (deletion by ids, by a filter expression and by filter text),
 * each on a new store. JUnit runs the inherited test methods.
 */
class SpringAiVectorStoreSuiteTest extends BaseVectorStoreTests {
    @TempDir
    Path folder;
    private int stores;

    @Override
    protected void executeTest(Consumer<VectorStore> test) {
        try (DocumentStore store = DocumentStore.builder().directory(folder.resolve("store-" + stores++)).open()) {
            test.accept(KorvaneVectorStore.builder(store, new WordsModel()).build());
        }
    }
}
