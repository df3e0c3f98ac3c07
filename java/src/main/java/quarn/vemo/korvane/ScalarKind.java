package quarn.vemo.korvane;

import java.util.List;

/**
 * The scalar type an index stores each vector dimension in. Each constant carries the name the native library
 * accepts at creation ({@link #nativeName()}) and the name it reports ({@link #reportedName()}).
 */
public enum ScalarKind {
    /** 64-bit IEEE floating point. */
    F64("f64", "f64"),
    /** 32-bit IEEE floating point. */
    F32("f32", "f32"),
    /** 16-bit IEEE floating point (half precision). */
    F16("f16", "f16"),
    /** 16-bit bfloat16 (the upper half of an f32). */
    BF16("bf16", "bf16"),
    /** Signed 8-bit integers. */
    I8("i8", "i8"),
    /** Single bits, packed eight to a byte; for hamming, jaccard, tanimoto and sorensen. */
    B1("b1", "b1x8");

    private final String nativeName;
    private final String reportedName;

    ScalarKind(String nativeName, String reportedName) {
        this.nativeName = nativeName;
        this.reportedName = reportedName;
    }

    /**
     * The name the native library accepts when an index is created.
     *
     * @return for example "f32", or "b1" for packed bits
     */
    public String nativeName() {
        return nativeName;
    }

    /**
     * The name {@link Index#scalarKind()} reports for an index of this kind.
     *
     * @return for example "f32", or "b1x8" for packed bits
     */
    public String reportedName() {
        return reportedName;
    }

    /**
     * The kind of a name, either form, matched exactly (case counts).
     *
     * @param name a name as accepted at creation or as reported
     * @return the kind
     * @throws IllegalArgumentException naming the value and the accepted names when the name is unknown or null
     */
    public static ScalarKind fromName(String name) {
        for (ScalarKind kind : values()) {
            if (kind.nativeName.equals(name) || kind.reportedName.equals(name)) {
                return kind;
            }
        }
        throw new IllegalArgumentException(unknown(name));
    }

    /** "unknown scalar kind 'f8'; expected one of f64, f32, ...". */
    static String unknown(String name) {
        StringBuilder expected = new StringBuilder();
        for (ScalarKind kind : values()) {
            expected.append(expected.length() == 0 ? "" : ", ").append(kind.nativeName);
        }
        return "unknown scalar kind '" + name + "'; expected one of " + expected;
    }

    /** Whether creation accepts the name. */
    static boolean isAccepted(String name) {
        return List.of(values()).stream().anyMatch(kind -> kind.nativeName.equals(name));
    }
}
