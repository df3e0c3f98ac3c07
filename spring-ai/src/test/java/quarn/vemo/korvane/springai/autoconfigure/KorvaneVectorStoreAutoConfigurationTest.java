package quarn.vemo.korvane.springai.autoconfigure;

import static org.assertj.core.api.Assertions.assertThat;
import static org.assertj.core.api.Assertions.within;

import java.nio.file.Path;
import java.util.List;
import java.util.Map;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.springframework.ai.document.Document;
import org.springframework.ai.embedding.Embedding;
import org.springframework.ai.embedding.EmbeddingModel;
import org.springframework.ai.embedding.EmbeddingRequest;
import org.springframework.ai.embedding.EmbeddingResponse;
import org.springframework.ai.vectorstore.SearchRequest;
import org.springframework.ai.vectorstore.VectorStore;
import org.springframework.boot.autoconfigure.AutoConfigurations;
import org.springframework.boot.test.context.runner.ApplicationContextRunner;

import quarn.vemo.korvane.Metric;
import quarn.vemo.korvane.ScalarKind;
import quarn.vemo.korvane.springai.KorvaneVectorStore;
import quarn.vemo.korvane.store.DocumentStore;

class KorvaneVectorStoreAutoConfigurationTest {
    @TempDir
    Path folder;

    /** Three dimensions, from the text's length; enough to tell the store's dimensions came from the model. */
    static final class LengthModel implements EmbeddingModel {
        @Override
        public EmbeddingResponse call(EmbeddingRequest request) {
            List<String> texts = request.getInstructions();
            return new EmbeddingResponse(texts.stream().map(text -> new Embedding(vector(text), 0)).toList());
        }

        @Override
        public float[] embed(Document document) {
            return vector(document.getText());
        }

        private static float[] vector(String text) {
            return new float[] {1, text.length(), 0.5f};
        }
    }

    private ApplicationContextRunner runner() {
        return new ApplicationContextRunner()
                .withConfiguration(AutoConfigurations.of(KorvaneVectorStoreAutoConfiguration.class))
                .withBean(EmbeddingModel.class, LengthModel::new)
                .withPropertyValues("spring.ai.vectorstore.korvane.directory=" + folder.resolve("store"));
    }

    @Test
    void opensTheStoreWithTheModelsDimensionsAndKeepsDocumentsAcrossRestarts() {
        runner().run(context -> {
            assertThat(context).hasSingleBean(KorvaneVectorStore.class);
            assertThat(context.getBean(DocumentStore.class).dimensions()).isEqualTo(3);
            context.getBean(VectorStore.class).add(List.of(new Document("kept", "a text", Map.of("k", "v"))));
        });
        runner().run(context -> {
            List<Document> found = context.getBean(VectorStore.class).similaritySearch(
                    SearchRequest.builder().query("a text").topK(1).filterExpression("k == 'v'").build());
            assertThat(found).extracting(Document::getId).containsExactly("kept");
        });
    }

    @Test
    void propertiesReachTheStoreAndAnotherTypeTurnsItOff() {
        runner().withPropertyValues("spring.ai.vectorstore.korvane.dimensions=5",
                "spring.ai.vectorstore.korvane.checkpoint-interval=5s").run(context -> {
                    assertThat(context.getBean(DocumentStore.class).dimensions()).isEqualTo(5);
                    assertThat(context.getBean(DocumentStore.class).directory()).isEqualTo(folder.resolve("store"));
                });
        // The checkpoint cadence's properties reach the store's builder, which refuses values out of range.
        runner().withPropertyValues("spring.ai.vectorstore.korvane.dimensions=5",
                "spring.ai.vectorstore.korvane.checkpoint-changes=500",
                "spring.ai.vectorstore.korvane.checkpoint-share=0.5").run(context -> assertThat(context)
                        .hasNotFailed());
        Map.of("checkpoint-changes=0", "checkpointChanges", "checkpoint-share=0", "checkpointShare",
                "checkpoint-share=1.5", "checkpointShare").forEach((refused, named) -> runner()
                        .withPropertyValues("spring.ai.vectorstore.korvane.dimensions=5",
                                "spring.ai.vectorstore.korvane." + refused).run(context -> assertThat(context)
                                .getFailure().rootCause().isInstanceOf(IllegalArgumentException.class)
                                .hasMessageContaining(named)));
        runner().withPropertyValues("spring.ai.vectorstore.type=other")
                .run(context -> assertThat(context).doesNotHaveBean(VectorStore.class)
                        .doesNotHaveBean(DocumentStore.class));
        new ApplicationContextRunner()
                .withConfiguration(AutoConfigurations.of(KorvaneVectorStoreAutoConfiguration.class))
                .run(context -> assertThat(context).doesNotHaveBean(VectorStore.class));
    }

    /**
     * The metric, scalar kind and codes properties reach the store; scores and distances follow the metric (for
     * "a text" = (1, 6, 0.5) against "a longer text" = (1, 13, 0.5)); a restart naming another metric fails.
     */
    @ParameterizedTest
    @CsvSource({
        "cos,  f32, 0, 0.99515922, 0.00484078",
        "ip,   f16, 8, 79.25,      -78.25",
        "l2sq, f16, 0, 0.02,       49.0",
    })
    void metricScalarKindAndCodesReachTheStoreAndItsScores(String metric, String scalar, int codes, double score,
            double distance) {
        runner().withPropertyValues("spring.ai.vectorstore.korvane.metric=" + metric,
                "spring.ai.vectorstore.korvane.scalar-kind=" + scalar,
                "spring.ai.vectorstore.korvane.codes=" + codes).run(context -> {
                    DocumentStore store = context.getBean(DocumentStore.class);
                    assertThat(store.metric()).isEqualTo(Metric.fromName(metric));
                    assertThat(store.scalar()).isEqualTo(ScalarKind.fromName(scalar));
                    VectorStore vectors = context.getBean(VectorStore.class);
                    vectors.add(List.of(new Document("near", "a text", Map.of()),
                            new Document("far", "a longer text", Map.of())));
                    // Under ip the longer vector is the nearer: its dot product is the larger.
                    List<Document> found = vectors.similaritySearch(SearchRequest.builder().query("a text").topK(2)
                            .similarityThresholdAll().build());
                    String[] order = metric.equals("ip") ? new String[] {"far", "near"} : new String[] {"near", "far"};
                    assertThat(found).extracting(Document::getId).containsExactly(order);
                    Document far = found.stream().filter(document -> document.getId().equals("far")).findFirst()
                            .orElseThrow();
                    assertThat(far.getScore()).isCloseTo(score, within(1e-5));
                    assertThat((Double) far.getMetadata().get("distance")).isCloseTo(distance, within(1e-5));
                });
        String other = metric.equals("cos") ? "l2sq" : "cos";
        runner().withPropertyValues("spring.ai.vectorstore.korvane.metric=" + other).run(context -> assertThat(context)
                .getFailure().rootCause().hasMessageContaining("metric " + metric + ", not " + other));
    }
}
