package quarn.vemo.korvane.store;

/**
 * An entry a search found and its cosine similarity to the query, from -1 to 1 (1: the same direction).
 * Immutable and thread-safe.
 *
 * @param entry the entry as stored when the search read it
 * @param similarity the cosine similarity of its embedding and the query
 */
public record Match(Entry entry, double similarity) {}
