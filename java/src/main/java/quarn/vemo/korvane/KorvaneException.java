package quarn.vemo.korvane;

/**
 * A failure inside the native index: memory, capacity, an immutable index, a name the library does not know, or a
 * file that cannot be opened, written or read. The message says what was attempted and on what (the path, the
 * name, the key, the capacity) and ends with the index's own message, which {@link #nativeMessage()} gives alone.
 *
 * <p>Faults of the caller's arguments that Java can see without asking the index throw
 * {@link IllegalArgumentException}; calls on a closed index throw {@link IllegalStateException}.
 */
public class KorvaneException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    private final String nativeMessage;
    private final String path;

    /**
     * @param context what was attempted, on what
     * @param nativeMessage the index's own message, may be null
     * @param path the file involved, or null
     */
    public KorvaneException(String context, String nativeMessage, String path) {
        super(nativeMessage == null || nativeMessage.isEmpty() ? context : context + ": " + nativeMessage);
        this.nativeMessage = nativeMessage;
        this.path = path;
    }

    /**
     * The message of the native index, unchanged ("Reserve capacity ahead of insertions!", "No such file or
     * directory", ...), or null when the failure did not come from it.
     *
     * @return the native message or null
     */
    public String nativeMessage() {
        return nativeMessage;
    }

    /**
     * The file the failed operation worked on, as the caller gave it; null for operations on no file.
     *
     * @return the path or null
     */
    public String path() {
        return path;
    }
}
