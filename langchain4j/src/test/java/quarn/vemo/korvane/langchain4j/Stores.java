package quarn.vemo.korvane.langchain4j;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Comparator;
import java.util.stream.Stream;

import dev.langchain4j.model.embedding.EmbeddingModel;
import dev.langchain4j.model.embedding.onnx.allminilml6v2q.AllMiniLmL6V2QuantizedEmbeddingModel;

/** What langchain4j's store suites run on: one embedding model for all, a store in a new folder for each suite. */
final class Stores {
    static final EmbeddingModel MODEL = new AllMiniLmL6V2QuantizedEmbeddingModel();

    private Stores() {}

    /** Closes a store and deletes its folder. */
    static void close(KorvaneEmbeddingStore store) {
        store.close();
        try (Stream<Path> files = Files.walk(store.documentStore().directory())) {
            for (Path file : files.sorted(Comparator.reverseOrder()).toList()) {
                Files.delete(file);
            }
        } catch (IOException failed) {
            throw new UncheckedIOException(failed);
        }
    }

    static KorvaneEmbeddingStore open(String name) {
        try {
            Path folder = Files.createTempDirectory("korvane-langchain4j-" + name);
            return KorvaneEmbeddingStore.builder().directory(folder).build();
        } catch (IOException failed) {
            throw new UncheckedIOException(failed);
        }
    }
}
