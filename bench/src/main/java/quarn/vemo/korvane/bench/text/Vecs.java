package quarn.vemo.korvane.bench.text;

import java.io.BufferedOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.channels.FileChannel;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;

/**
 * The usual vector files of nearest-neighbour benchmarks: {@code .fvecs} (float rows) and {@code .ivecs} (int
 * rows), each row a little-endian 32-bit count followed by that many little-endian 32-bit values. Every row of
 * one file has the same count here; the readers reject a file whose rows differ or whose end cuts a row.
 *
 * <p>Stateless: every method may be called from any thread.
 */
public final class Vecs {
    private Vecs() {}

    /**
     * Writes float rows, all of one length, under a temporary name first and renamed, so that an interrupted run
     * leaves either the whole file or none.
     *
     * @throws IllegalArgumentException if the rows differ in length or there are none
     * @throws IOException naming the path
     */
    public static void writeFvecs(Path path, float[][] rows) throws IOException {
        int dims = commonLength(rows.length, i -> rows[i].length, path);
        write(path, rows.length, dims, (row, buffer) -> {
            for (float value : rows[row]) {
                buffer.putFloat(value);
            }
        });
    }

    /** Writes int rows as {@link #writeFvecs} writes float rows. */
    public static void writeIvecs(Path path, int[][] rows) throws IOException {
        int dims = commonLength(rows.length, i -> rows[i].length, path);
        write(path, rows.length, dims, (row, buffer) -> {
            for (int value : rows[row]) {
                buffer.putInt(value);
            }
        });
    }

    /**
     * Reads the first {@code limit} rows of an fvecs file (0 = all).
     *
     * @throws IOException naming the path if it cannot be read, is empty, or is no well-formed fvecs file
     */
    public static float[][] readFvecs(Path path, int limit) throws IOException {
        ByteBuffer data = rows(path, limit);
        int dims = data.getInt(0);
        float[][] rows = new float[data.limit() / (4 + 4 * dims)][dims];
        for (float[] row : rows) {
            data.getInt();
            data.asFloatBuffer().get(row);
            data.position(data.position() + 4 * dims);
        }
        return rows;
    }

    /** Reads the first {@code limit} rows of an ivecs file (0 = all), as {@link #readFvecs}. */
    public static int[][] readIvecs(Path path, int limit) throws IOException {
        ByteBuffer data = rows(path, limit);
        int dims = data.getInt(0);
        int[][] rows = new int[data.limit() / (4 + 4 * dims)][dims];
        for (int[] row : rows) {
            data.getInt();
            data.asIntBuffer().get(row);
            data.position(data.position() + 4 * dims);
        }
        return rows;
    }

    /** The bytes of the first rows, checked: each row's count is the first one's, and no row is cut short. */
    private static ByteBuffer rows(Path path, int limit) throws IOException {
        try (FileChannel channel = FileChannel.open(path, StandardOpenOption.READ)) {
            long size = channel.size();
            ByteBuffer head = ByteBuffer.allocate(4).order(ByteOrder.LITTLE_ENDIAN);
            if (size < 4 || channel.read(head, 0) != 4) {
                throw new IOException(path + ": empty, not a vector file");
            }
            int dims = head.getInt(0);
            if (dims <= 0 || dims > 1 << 20) {
                throw new IOException(path + ": rows of " + dims + " values");
            }
            long rowBytes = 4 + 4L * dims;
            if (size % rowBytes != 0) {
                throw new IOException(path + ": " + size + " bytes, not whole rows of " + dims + " values");
            }
            long count = size / rowBytes;
            if (limit > 0) {
                count = Math.min(count, limit);
            }
            if (count * rowBytes > Integer.MAX_VALUE) {
                throw new IOException(path + ": " + count + " rows of " + dims + " values exceed 2 GiB");
            }
            ByteBuffer data = ByteBuffer.allocate((int) (count * rowBytes)).order(ByteOrder.LITTLE_ENDIAN);
            while (data.hasRemaining()) {
                if (channel.read(data, data.position()) < 0) {
                    throw new IOException(path + ": ended while being read");
                }
            }
            for (long row = 0; row < count; row++) {
                int stored = data.getInt((int) (row * rowBytes));
                if (stored != dims) {
                    throw new IOException(path + ": row " + row + " has " + stored + " values, row 0 has " + dims);
                }
            }
            return data.flip().position(0);
        }
    }

    private interface RowWriter {
        void put(int row, ByteBuffer buffer);
    }

    private static void write(Path path, int rows, int dims, RowWriter writer) throws IOException {
        Path temporary = path.resolveSibling(path.getFileName() + ".tmp");
        ByteBuffer buffer = ByteBuffer.allocate(4 + 4 * dims).order(ByteOrder.LITTLE_ENDIAN);
        try (OutputStream out = new BufferedOutputStream(Files.newOutputStream(temporary), 1 << 20)) {
            for (int row = 0; row < rows; row++) {
                buffer.clear();
                buffer.putInt(dims);
                writer.put(row, buffer);
                out.write(buffer.array(), 0, buffer.position());
            }
        }
        Files.move(temporary, path, StandardCopyOption.REPLACE_EXISTING, StandardCopyOption.ATOMIC_MOVE);
    }

    private static int commonLength(int rows, java.util.function.IntUnaryOperator length, Path path) {
        if (rows == 0) {
            throw new IllegalArgumentException("no rows to write to " + path);
        }
        int dims = length.applyAsInt(0);
        for (int i = 1; i < rows; i++) {
            if (length.applyAsInt(i) != dims) {
                throw new IllegalArgumentException(path + ": row " + i + " has " + length.applyAsInt(i)
                        + " values, row 0 has " + dims);
            }
        }
        if (dims == 0) {
            throw new IllegalArgumentException(path + ": rows of no values");
        }
        return dims;
    }
}
