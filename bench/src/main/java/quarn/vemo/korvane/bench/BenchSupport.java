package quarn.vemo.korvane.bench;

import java.io.BufferedInputStream;
import java.io.DataInputStream;
import java.io.FileInputStream;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;

/** What the benchmark programs share: reading the image files and the process's resident set. */
public final class BenchSupport {
    private BenchSupport() {}

    /** The first rows of an IDX file of unsigned-byte images: row-major pixels. */
    public record IdxImages(int rows, int dims, byte[] pixels) {}

    /** Reads an IDX file of unsigned bytes (magic 0x803) and keeps its first {@code limit} images (0 = all). */
    public static IdxImages readIdx(String path, int limit) throws IOException {
        try (DataInputStream in = new DataInputStream(new BufferedInputStream(new FileInputStream(path)))) {
            if (in.readInt() != 0x803) {
                throw new IOException(path + ": not an IDX file of unsigned-byte images");
            }
            int rows = in.readInt();
            int dims = in.readInt() * in.readInt();
            if (limit > 0 && limit < rows) {
                rows = limit;
            }
            byte[] pixels = new byte[Math.multiplyExact(rows, dims)];
            in.readFully(pixels);
            return new IdxImages(rows, dims, pixels);
        }
    }

    /** Resident memory of this process in MiB, from /proc; -1 where that is unavailable. */
    public static double residentMib() {
        try {
            String[] fields = Files.readString(Path.of("/proc/self/statm")).trim().split("\\s+");
            return Long.parseLong(fields[1]) * 4096.0 / (1024.0 * 1024.0);
        } catch (IOException | RuntimeException e) {
            return -1;
        }
    }
}
