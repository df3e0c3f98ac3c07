package quarn.vemo.korvane.store;

/**
 * A failure of the store's database or files (the message names the path and what was attempted). Unchecked.
 */
public class StoreException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    /**
     * @param message what was attempted on what, and what failed
     * @param cause the underlying failure
     */
    public StoreException(String message, Throwable cause) {
        super(message, cause);
    }
}
