package quarn.vemo.korvane.soak;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * The resident set of this process as /proc/self/status gives it, in KiB: the whole ({@code VmRSS}) and its parts,
 * anonymous memory (heaps, the index's arenas), file-backed pages (code, and the saved files while views map them)
 * and shared memory. A leak of native memory shows in the anonymous part; the file part rises and falls with the
 * views open at the moment of reading.
 *
 * @param total VmRSS
 * @param anonymous RssAnon
 * @param file RssFile
 * @param shared RssShmem
 * @param peak VmHWM, the largest resident set so far
 */
record ResidentSet(long total, long anonymous, long file, long shared, long peak) {
    private static final Path STATUS = Path.of("/proc/self/status");

    static ResidentSet read() {
        long total = -1;
        long anonymous = -1;
        long file = -1;
        long shared = -1;
        long peak = -1;
        try {
            for (String line : Files.readAllLines(STATUS)) {
                int colon = line.indexOf(':');
                if (colon < 0) {
                    continue;
                }
                String name = line.substring(0, colon);
                switch (name) {
                    case "VmRSS" -> total = kibibytes(line, colon);
                    case "RssAnon" -> anonymous = kibibytes(line, colon);
                    case "RssFile" -> file = kibibytes(line, colon);
                    case "RssShmem" -> shared = kibibytes(line, colon);
                    case "VmHWM" -> peak = kibibytes(line, colon);
                    default -> { }
                }
            }
        } catch (IOException e) {
            throw new UncheckedIOException("cannot read " + STATUS, e);
        }
        if (total < 0) {
            throw new IllegalStateException(STATUS + " has no VmRSS line");
        }
        return new ResidentSet(total, anonymous, file, shared, peak);
    }

    /** The value of a line such as "VmRSS:	  123456 kB". */
    private static long kibibytes(String line, int colon) {
        String value = line.substring(colon + 1).trim();
        int blank = value.indexOf(' ');
        return Long.parseLong(blank < 0 ? value : value.substring(0, blank));
    }
}
