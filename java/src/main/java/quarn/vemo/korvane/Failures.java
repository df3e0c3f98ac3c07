package quarn.vemo.korvane;

/**
 * Turns failures of the native index into the exceptions callers get, with the context that says what was attempted
 * on what. Stateless and thread-safe.
 */
final class Failures {
    private Failures() {}

    /**
     * The exception a caller gets for a failure the native index raised as {@link Error}: a
     * {@link KorvaneException} with the index's message after the context. Errors of the JVM itself (their class is
     * a subclass, such as {@link OutOfMemoryError}) are rethrown unchanged.
     */
    static KorvaneException translated(Error raised, String context, String path) {
        if (raised.getClass() != Error.class) {
            throw raised;
        }
        return new KorvaneException(context, raised.getMessage(), path);
    }

    /** The context of a failed load or view of a file. */
    static String fileContext(boolean viewed, String path) {
        return (viewed ? "cannot view '" : "cannot load '") + path + "'";
    }
}
