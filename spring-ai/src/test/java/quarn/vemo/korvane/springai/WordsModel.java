package quarn.vemo.korvane.springai;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

import org.springframework.ai.document.Document;
import org.springframework.ai.embedding.Embedding;
import org.springframework.ai.embedding.EmbeddingModel;
import org.springframework.ai.embedding.EmbeddingRequest;
import org.springframework.ai.embedding.EmbeddingResponse;

/**
 * A test embedding model: each word adds +1 or -1 to one of 64 components chosen by its hash, normalized; texts
 * given to {@link #fix(String, float[])} get that vector instead. Deterministic and fast.
 */
final class WordsModel implements EmbeddingModel {
    static final int DIMENSIONS = 64;
    private final Map<String, float[]> fixed = new HashMap<>();

    WordsModel fix(String text, float[] vector) {
        fixed.put(text, vector);
        return this;
    }

    @Override
    public EmbeddingResponse call(EmbeddingRequest request) {
        List<Embedding> embeddings = new ArrayList<>();
        for (String text : request.getInstructions()) {
            embeddings.add(new Embedding(vector(text), embeddings.size()));
        }
        return new EmbeddingResponse(embeddings);
    }

    @Override
    public float[] embed(Document document) {
        return vector(document.getText());
    }

    synchronized float[] vector(String text) {
        float[] vector = fixed.get(text);
        if (vector != null) {
            return vector.clone();
        }
        vector = new float[DIMENSIONS];
        for (String word : text.toLowerCase().split("[^\\p{L}\\p{N}]+")) {
            if (!word.isEmpty()) {
                int hash = word.hashCode() * 0x9E3779B9;
                vector[(hash >>> 1) % DIMENSIONS] += hash < 0 ? -1 : 1;
            }
        }
        double norm = 0;
        for (float value : vector) {
            norm += value * value;
        }
        if (norm == 0) {
            vector[0] = 1;
            return vector;
        }
        for (int i = 0; i < DIMENSIONS; i++) {
            vector[i] /= (float) Math.sqrt(norm);
        }
        return vector;
    }
}
