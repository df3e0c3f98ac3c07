package quarn.vemo.korvane.examples.springsearch;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutorService;

import org.springframework.ai.document.Document;
import org.springframework.ai.embedding.Embedding;
import org.springframework.ai.embedding.EmbeddingModel;
import org.springframework.ai.embedding.EmbeddingRequest;
import org.springframework.ai.embedding.EmbeddingResponse;

import dev.langchain4j.data.segment.TextSegment;
import dev.langchain4j.model.embedding.onnx.allminilml6v2q.AllMiniLmL6V2QuantizedEmbeddingModel;

/**
 * Spring AI's {@link EmbeddingModel} on the quantized all-MiniLM-L6-v2 sentence model that langchain4j ships in a
 * Maven jar: 384-dimensional unit vectors, computed in this process (no service, no download at run time).
 * Thread-safe, as the model is; a call's texts are embedded on the executor it was given, one text per task.
 */
public final class MiniLmEmbeddingModel implements EmbeddingModel {
    private final AllMiniLmL6V2QuantizedEmbeddingModel model;

    /**
     * Loads the model.
     *
     * @param executor the threads that embed the texts of one call side by side
     */
    public MiniLmEmbeddingModel(ExecutorService executor) {
        this.model = new AllMiniLmL6V2QuantizedEmbeddingModel(executor);
    }

    @Override
    public EmbeddingResponse call(EmbeddingRequest request) {
        List<TextSegment> segments = request.getInstructions().stream().map(TextSegment::from).toList();
        List<dev.langchain4j.data.embedding.Embedding> vectors = model.embedAll(segments).content();
        List<Embedding> embeddings = new ArrayList<>(vectors.size());
        for (int i = 0; i < vectors.size(); i++) {
            embeddings.add(new Embedding(vectors.get(i).vector(), i));
        }
        return new EmbeddingResponse(embeddings);
    }

    @Override
    public float[] embed(Document document) {
        return embed(document.getText());
    }

    /** Known without embedding a probe text. */
    @Override
    public int dimensions() {
        return model.dimension();
    }
}
