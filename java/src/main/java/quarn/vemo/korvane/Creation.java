package quarn.vemo.korvane;

import static quarn.vemo.korvane.Index.c_create;
import static quarn.vemo.korvane.Index.c_createFromFile;
import static quarn.vemo.korvane.Index.c_create_from_file_with_codes;
import static quarn.vemo.korvane.Index.c_destroy;
import static quarn.vemo.korvane.Index.c_metric_kind;
import static quarn.vemo.korvane.Index.c_scalar_kind;
import static quarn.vemo.korvane.Index.c_set_codes;
import static quarn.vemo.korvane.Index.c_set_kept_norms;

import java.util.function.Supplier;

/**
 * Creates native indexes, from a builder's description or from a saved file, and wraps them in an {@link Index}. A
 * native index whose options cannot be set is destroyed before the failure is thrown, so no index is left open.
 * Stateless and thread-safe.
 */
final class Creation {
    private Creation() {}

    /** Creates the index a builder describes; the builder's setters checked their arguments already. */
    static Index build(Index.Builder builder) {
        if (builder.dimensions < 0) {
            throw new IllegalStateException("dimensions must be set");
        }
        long index;
        try {
            index = created(c_create(builder.metric, builder.scalar, builder.dimensions, builder.capacity,
                    builder.connectivity, builder.expansionAdd, builder.expansionSearch), () -> describe(builder));
        } catch (Error raised) {
            throw Failures.translated(raised, describe(builder), null);
        }
        if (builder.codeBits != 0) {
            try {
                c_set_codes(index, builder.codeBits);
            } catch (Error raised) {
                c_destroy(index);
                throw Failures.translated(raised, describe(builder) + ", " + builder.codeBits + "-bit codes", null);
            }
        }
        if (builder.keptNorms) {
            keepNorms(index, () -> describe(builder) + ", kept norms", null);
        }
        return new Index(index);
    }

    /** Creates an index from a saved file, read into memory or, when {@code viewed}, mapped in place. */
    static Index fromFile(String path, boolean viewed) {
        try {
            return new Index(created(c_createFromFile(path, viewed), () -> Failures.fileContext(viewed, path)));
        } catch (Error raised) {
            throw Failures.translated(raised, Failures.fileContext(viewed, path), path);
        }
    }

    /**
     * Creates an index from a saved file with codes of {@code codeBits} (0 for none) and, if asked, kept norms; a load
     * with {@code mapVectors} leaves the vectors in the file's pages.
     */
    static Index fromFile(String path, boolean viewed, int codeBits, boolean keptNorms, boolean mapVectors) {
        long index;
        try {
            index = created(c_create_from_file_with_codes(path, viewed, codeBits, mapVectors),
                    () -> Failures.fileContext(viewed, path));
        } catch (Error raised) {
            throw Failures.translated(raised, Failures.fileContext(viewed, path), path);
        }
        if (keptNorms) {
            keepNorms(index, () -> Failures.fileContext(viewed, path) + " (metric '" + c_metric_kind(index)
                    + "', scalar kind '" + c_scalar_kind(index) + "') with kept norms", path);
        }
        return new Index(index);
    }

    /** Turns kept norms on in a new native index; on failure destroys it and throws. */
    private static void keepNorms(long index, Supplier<String> context, String path) {
        try {
            c_set_kept_norms(index, true);
        } catch (Error raised) {
            String described = context.get();
            c_destroy(index);
            throw Failures.translated(raised, described, path);
        }
    }

    /**
     * The handle a creating native method returned. 0 means it failed; it has raised an Error already, and this only
     * covers a failure it could not report.
     */
    private static long created(long handle, Supplier<String> context) {
        if (handle == 0) {
            throw new KorvaneException(context.get(), "Failed to initialize the vector index!", null);
        }
        return handle;
    }

    /** What a failed creation tried, with the reason Java can tell from the arguments alone. */
    private static String describe(Index.Builder builder) {
        String index = "cannot create an index of metric '" + builder.metric + "', scalar kind '" + builder.scalar
                + "', " + builder.dimensions + " dimensions, capacity " + builder.capacity + ", connectivity "
                + builder.connectivity;
        if (!Metric.isKnown(builder.metric)) {
            return index + ": " + Metric.unknown(builder.metric);
        }
        if (!ScalarKind.isAccepted(builder.scalar)) {
            return index + ": " + ScalarKind.unknown(builder.scalar);
        }
        if (builder.connectivity == 1) {
            return index + ": connectivity must be 0 (the default) or at least 2";
        }
        return index;
    }
}
