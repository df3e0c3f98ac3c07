package quarn.vemo.korvane.store;

import java.util.Arrays;
import java.util.Collections;
import java.util.Map;
import java.util.Objects;

/**
 * An entry of a {@link DocumentStore}: its id, its embedding, an optional text and its metadata (strings, numbers and
 * UUIDs by field name; see {@link Filter} for how they compare). Immutable and thread-safe: the embedding is copied
 * in and out, and the metadata is an unmodifiable copy in its given order.
 *
 * @param id the caller's identifier, not empty
 * @param embedding the vector; a copy is returned by {@link #embedding()}
 * @param text the text the embedding was made from, or null
 * @param metadata the metadata, empty for none
 */
public record Entry(String id, float[] embedding, String text, Map<String, Object> metadata) {
    /**
     * Checks and copies the parts.
     *
     * @throws IllegalArgumentException if the id is null or empty, the embedding null or empty or holding a NaN or
     *     infinite value, or a metadata value is not a string, number or UUID
     */
    public Entry {
        if (id == null || id.isEmpty()) {
            throw new IllegalArgumentException("an entry's id must not be null or empty");
        }
        if (embedding == null || embedding.length == 0) {
            throw new IllegalArgumentException("entry '" + id + "' has no embedding");
        }
        embedding = embedding.clone();
        for (int i = 0; i < embedding.length; i++) {
            if (!Float.isFinite(embedding[i])) {
                throw new IllegalArgumentException("entry '" + id + "': embedding component " + i + " is "
                        + embedding[i]);
            }
        }
        metadata = Collections.unmodifiableMap(Values.checked(metadata));
    }

    /**
     * An entry without text or metadata.
     *
     * @param id the identifier
     * @param embedding the vector
     */
    public Entry(String id, float[] embedding) {
        this(id, embedding, null, Map.of());
    }

    /**
     * The embedding.
     *
     * @return a copy of the vector
     */
    @Override
    public float[] embedding() {
        return embedding.clone();
    }

    /** The embedding without a copy, for the store's own use. */
    float[] vector() {
        return embedding;
    }

    @Override
    public boolean equals(Object other) {
        return other instanceof Entry that && id.equals(that.id) && Arrays.equals(embedding, that.embedding)
                && Objects.equals(text, that.text) && metadata.equals(that.metadata);
    }

    @Override
    public int hashCode() {
        return Objects.hash(id, Arrays.hashCode(embedding), text, metadata);
    }

    @Override
    public String toString() {
        return "Entry[id=" + id + ", dimensions=" + embedding.length + ", text=" + text + ", metadata=" + metadata
                + "]";
    }
}
