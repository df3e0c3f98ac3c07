package quarn.vemo.korvane.langchain4j;

import static org.assertj.core.api.Assertions.assertThat;
import static org.assertj.core.api.Assertions.assertThatThrownBy;
import static org.assertj.core.api.Assertions.within;

import java.nio.file.Path;
import java.util.List;

import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

import dev.langchain4j.data.embedding.Embedding;
import dev.langchain4j.data.segment.TextSegment;
import dev.langchain4j.store.embedding.EmbeddingMatch;
import dev.langchain4j.store.embedding.EmbeddingSearchRequest;
import quarn.vemo.korvane.Metric;
import quarn.vemo.korvane.ScalarKind;

class KorvaneEmbeddingStoreMetricTest {
    @TempDir
    Path folder;

    /**
     * Relevance scores under each metric for the query (1, 0, 0) against itself, (0.6, 0.8, 0) and (-1, 0, 0): the
     * builder's metric, scalar kind and codes reach the store, minScore cuts at the score, and the store reopened
     * with another metric is refused.
     */
    @ParameterizedTest
    @CsvSource({
        "cos,  f32, 0, 0.8,        0.0",
        "ip,   f16, 8, 0.8,        0.0",
        "l2sq, f32, 4, 0.55555556, 0.2",
    })
    void scoresFollowTheMetric(String metric, String scalar, int codes, double side, double opposite) {
        KorvaneEmbeddingStore.Builder builder = KorvaneEmbeddingStore.builder().directory(folder)
                .metric(Metric.fromName(metric)).scalar(ScalarKind.fromName(scalar)).codes(codes);
        Embedding query = Embedding.from(new float[] {1, 0, 0});
        try (KorvaneEmbeddingStore store = builder.build()) {
            store.addAll(List.of("same", "side", "opposite"), List.of(query, Embedding.from(new float[] {0.6f, 0.8f,
                    0}), Embedding.from(new float[] {-1, 0, 0})), null);
            List<EmbeddingMatch<TextSegment>> found = store.search(EmbeddingSearchRequest.builder()
                    .queryEmbedding(query).maxResults(3).minScore(0.0).build()).matches();
            assertThat(found).extracting(EmbeddingMatch::embeddingId).containsExactly("same", "side", "opposite");
            assertThat(found).extracting(EmbeddingMatch::score).satisfiesExactly(
                    score -> assertThat(score).isCloseTo(1.0, within(1e-3)),
                    score -> assertThat(score).isCloseTo(side, within(1e-3)),
                    score -> assertThat(score).isCloseTo(opposite, within(1e-3)));
            assertThat(store.search(EmbeddingSearchRequest.builder().queryEmbedding(query).maxResults(3)
                    .minScore(0.5).build()).matches()).hasSize(2);
        }
        String other = metric.equals("l2sq") ? "ip" : "l2sq";
        assertThatThrownBy(() -> KorvaneEmbeddingStore.builder().directory(folder).metric(Metric.fromName(other))
                .build()).isInstanceOf(IllegalArgumentException.class)
                .hasMessageContaining("metric " + metric + ", not " + other);
        // The checkpoint cadence's options reach the store's builder, which refuses values out of range.
        assertThatThrownBy(() -> KorvaneEmbeddingStore.builder().checkpointShare(0))
                .isInstanceOf(IllegalArgumentException.class).hasMessageContaining("checkpointShare");
        assertThatThrownBy(() -> KorvaneEmbeddingStore.builder().checkpointChanges(0))
                .isInstanceOf(IllegalArgumentException.class).hasMessageContaining("checkpointChanges");
    }
}
