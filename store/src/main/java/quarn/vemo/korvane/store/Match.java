package quarn.vemo.korvane.store;

/**
 * An entry a search found and its similarity to the query under the store's metric: the cosine similarity for cos
 * (from -1 to 1, 1: the same direction), the dot product for ip, {@code 1 / (1 + squared distance)} for l2sq (1: the
 * query itself). Larger is nearer. Immutable and thread-safe.
 *
 * @param entry the entry as stored when the search read it
 * @param similarity its embedding's similarity to the query
 */
public record Match(Entry entry, double similarity) {}
