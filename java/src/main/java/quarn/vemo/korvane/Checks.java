package quarn.vemo.korvane;

import java.nio.Buffer;
import java.nio.ByteOrder;
import java.nio.DoubleBuffer;
import java.nio.FloatBuffer;
import java.nio.LongBuffer;

/**
 * Checks of the caller's arguments that Java can make without asking the index; each throws
 * {@link IllegalArgumentException} naming the argument. Stateless and thread-safe.
 */
final class Checks {
    private Checks() {}

    static <T> T requireNonNull(T value, String name) {
        if (value == null) {
            throw new IllegalArgumentException(name + " must not be null");
        }
        return value;
    }

    static long requireNotNegative(long value, String name) {
        if (value < 0) {
            throw new IllegalArgumentException(name + " must not be negative");
        }
        return value;
    }

    static void requireCount(long count) {
        requireNotNegative(count, "count");
    }

    /** The buffer, once it is present and in the native byte order, which the native side reads it in. */
    static FloatBuffer requireNativeOrder(FloatBuffer buffer, String name) {
        requireNativeOrder(buffer, buffer == null ? null : buffer.order(), name);
        return buffer;
    }

    /** The buffer, once it is present and in the native byte order, which the native side reads it in. */
    static DoubleBuffer requireNativeOrder(DoubleBuffer buffer, String name) {
        requireNativeOrder(buffer, buffer == null ? null : buffer.order(), name);
        return buffer;
    }

    /** Checks a buffer a search writes {@code count} keys into: present, native order, writable and large enough. */
    static void requireResults(LongBuffer results, long count) {
        requireCount(count);
        requireNativeOrder(results, results == null ? null : results.order(), "results");
        if (results.isReadOnly()) {
            throw new IllegalArgumentException("results must be writable");
        }
        if (results.remaining() < count) {
            throw new IllegalArgumentException("results has room for " + results.remaining() + " keys, not " + count);
        }
    }

    /** Checks that a batch gives one key per vector. */
    static void requireSameLength(long[] keys, float[][] vectors) {
        if (keys.length != vectors.length) {
            throw new IllegalArgumentException(keys.length + " keys for " + vectors.length + " vectors");
        }
    }

    private static void requireNativeOrder(Buffer buffer, ByteOrder order, String name) {
        requireNonNull(buffer, name);
        if (order != ByteOrder.nativeOrder()) {
            throw new IllegalArgumentException(name + " must be in the native byte order");
        }
    }
}
