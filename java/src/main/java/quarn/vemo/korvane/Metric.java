package quarn.vemo.korvane;

import java.util.List;

/**
 * The distance an index measures, smaller meaning closer. Each constant carries the name the native library
 * accepts ({@link #nativeName()}) and the other names it accepts for the same metric.
 */
public enum Metric {
    /** Squared Euclidean distance. Also accepted as "euclidean_sq". */
    L2SQ("l2sq", "euclidean_sq"),
    /** Inner product distance, 1 - a·b. Also accepted as "inner" and "dot". */
    IP("ip", "inner", "dot"),
    /** Cosine distance, 1 - cos(a, b). Also accepted as "angular". */
    COS("cos", "angular"),
    /** Great-circle distance between (latitude, longitude) pairs in radians. */
    HAVERSINE("haversine"),
    /** Jensen-Shannon divergence between probability distributions. */
    DIVERGENCE("divergence"),
    /** Jaccard distance between sets of packed bits. */
    JACCARD("jaccard"),
    /** Pearson correlation distance. */
    PEARSON("pearson"),
    /** Hamming distance between packed bits. */
    HAMMING("hamming"),
    /** Tanimoto distance between packed bits. */
    TANIMOTO("tanimoto"),
    /** Sørensen-Dice distance between packed bits. */
    SORENSEN("sorensen");

    private final String nativeName;
    private final List<String> names;

    Metric(String nativeName, String... aliases) {
        this.nativeName = nativeName;
        this.names = List.of(concat(nativeName, aliases));
    }

    /**
     * The name the native library accepts and reports for this metric.
     *
     * @return for example "l2sq"
     */
    public String nativeName() {
        return nativeName;
    }

    /**
     * Every name the native library accepts for this metric, the reported one first.
     *
     * @return for example ["ip", "inner", "dot"]
     */
    public List<String> names() {
        return names;
    }

    /**
     * The metric of a name, matched exactly as the native library matches it (case and blanks count).
     *
     * @param name a metric name or alias
     * @return the metric
     * @throws IllegalArgumentException naming the value and the accepted names when the name is unknown or null
     */
    public static Metric fromName(String name) {
        for (Metric metric : values()) {
            if (metric.names.contains(name)) {
                return metric;
            }
        }
        throw new IllegalArgumentException(unknown(name));
    }

    /** "unknown metric 'l3'; expected one of l2sq, ip, cos, ...". */
    static String unknown(String name) {
        StringBuilder expected = new StringBuilder();
        for (Metric metric : values()) {
            expected.append(expected.length() == 0 ? "" : ", ").append(metric.nativeName);
        }
        return "unknown metric '" + name + "'; expected one of " + expected;
    }

    static boolean isKnown(String name) {
        for (Metric metric : values()) {
            if (metric.names.contains(name)) {
                return true;
            }
        }
        return false;
    }

    static String[] concat(String first, String... rest) {
        String[] all = new String[rest.length + 1];
        all[0] = first;
        System.arraycopy(rest, 0, all, 1, rest.length);
        return all;
    }
}
