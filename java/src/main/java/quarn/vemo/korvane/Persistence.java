package quarn.vemo.korvane;

import static quarn.vemo.korvane.Index.c_load;
import static quarn.vemo.korvane.Index.c_save;
import static quarn.vemo.korvane.Index.c_view;

import java.io.FileInputStream;
import java.io.FileNotFoundException;
import java.io.IOException;

/**
 * Saves an open index to a file and replaces its content by a file, through the lock protocol of {@link Lifecycle}:
 * a save holds back changes while searches go on, a load or view runs alone. Stateless and thread-safe.
 */
final class Persistence {
    private Persistence() {}

    /**
     * Writes the index to a file, replacing it.
     *
     * @throws IllegalStateException if called from a search's predicate on this index
     * @throws KorvaneException naming the path, if the file cannot be opened or written
     */
    static void save(Lifecycle lifecycle, String path) {
        lifecycle.requireNotFromPredicate("save");
        lifecycle.holdingChanges(index -> "cannot save the index to '" + path + "'", path, index -> {
            c_save(index, path);
            return null;
        });
    }

    /**
     * Replaces the index's content by a file, read into memory or, when {@code viewed}, mapped in place; the codes'
     * state follows the new content. A file that cannot be opened for loading leaves the content as it was.
     *
     * @throws IllegalStateException if called from a search's predicate on this index
     * @throws KorvaneException naming the path, if the file cannot be opened or is not a valid index file
     */
    static void replaceContent(Lifecycle lifecycle, Codes codes, String path, boolean viewed) {
        lifecycle.replaceContent(viewed ? "view" : "load", index -> {
            if (!viewed) {
                requireReadable(path);
            }
        }, index -> {
            try {
                if (viewed) {
                    c_view(index, path);
                } else {
                    c_load(index, path);
                }
            } catch (Error raised) {
                throw Failures.translated(raised, Failures.fileContext(viewed, path), path);
            }
            codes.reset(index);
        });
    }

    /**
     * Loading a file that cannot be opened leaves the index as it was. Opening it here first keeps that promise
     * without the native side having to say why it failed; the message is the system's error text, as the native
     * side would report it.
     */
    private static void requireReadable(String path) {
        FileInputStream probe;
        try {
            probe = new FileInputStream(path);
        } catch (FileNotFoundException e) {
            String message = String.valueOf(e.getMessage());
            int reason = message.lastIndexOf(" (");
            throw new KorvaneException(Failures.fileContext(false, path), reason >= 0 && message.endsWith(")")
                    ? message.substring(reason + 2, message.length() - 1) : message, path);
        }
        try {
            probe.close();
        } catch (IOException ignored) {
            // Closing a stream that was only opened cannot lose anything.
        }
    }
}
