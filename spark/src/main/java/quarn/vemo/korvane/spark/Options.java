package quarn.vemo.korvane.spark;

/** Argument checks shared by the options' builders. */
final class Options {
    private Options() {}

    static <T> T requireNonNull(T value, String name) {
        if (value == null) {
            throw new IllegalArgumentException(name + " must not be null");
        }
        return value;
    }

    static String requireName(String value, String name) {
        if (value == null || value.isEmpty()) {
            throw new IllegalArgumentException(name + " must not be null or empty");
        }
        return value;
    }

    /** The bits per dimension of codes: 0 (none), 4 or 8. */
    static int requireCodeBits(int bits) {
        if (bits != 0 && bits != 4 && bits != 8) {
            throw new IllegalArgumentException("code bits must be 0, 4 or 8, not " + bits);
        }
        return bits;
    }

    static long requireNotNegative(long value, String name) {
        if (value < 0) {
            throw new IllegalArgumentException(name + " must not be negative, not " + value);
        }
        return value;
    }
}
