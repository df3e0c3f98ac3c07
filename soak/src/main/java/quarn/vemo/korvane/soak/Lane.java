package quarn.vemo.korvane.soak;

import java.nio.file.Path;
import java.util.SplittableRandom;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.locks.ReentrantReadWriteLock;
import quarn.vemo.korvane.Index;

/**
 * One index under load, with what every worker needs to agree on about it: how keys are laid out, which vector an
 * entry holds, and the small rotating set of files it is saved into.
 *
 * <p>A key is {@code worker << 32 | generation << 24 | identity}. Only its worker adds, removes and renames it, so
 * a worker always knows exactly which of its keys are live; a rename moves an identity to the next generation
 * (wrapping around), which keeps renames inside the bounded key space. The vector of an entry follows from the
 * worker, the identity and the incarnation (how many times the identity was added), so a slot that is reused
 * without its vector being rewritten shows up as a wrong vector.
 */
final class Lane {
    /** Generations a key cycles through when renamed: the key space is workers x generations x identities. */
    static final int GENERATIONS = 4;

    private static final int IDENTITY_BITS = 24;
    private static final long IDENTITY_MASK = (1L << IDENTITY_BITS) - 1;

    final String name;
    final String metric;
    final String scalar;
    final int dimensions;
    final int workers;
    /** Identities per worker. */
    final int identities;
    /** True when the stored vectors are rounded (f16), so read-backs are compared with a tolerance. */
    final boolean rounded;
    final Index index;
    final FileSlot[] files;

    private final long seed;
    private final AtomicInteger nextFile = new AtomicInteger();

    Lane(String name, String metric, String scalar, int dimensions, int workers, int identities, int fileCount,
            Path folder, long seed) {
        if (identities > IDENTITY_MASK) {
            throw new IllegalArgumentException("at most " + IDENTITY_MASK + " identities per worker");
        }
        this.name = name;
        this.metric = metric;
        this.scalar = scalar;
        this.dimensions = dimensions;
        this.workers = workers;
        this.identities = identities;
        this.rounded = !scalar.equals("f32");
        this.seed = seed;
        // Each worker holds at most its identities live, and a fresh slot is claimed only when no removed one is
        // free, so the graph never needs more slots than there are identities in all.
        long capacity = (long) workers * identities;
        this.index = Index.builder().metric(metric).scalar(scalar).dimensions(dimensions).capacity(capacity).build();
        // One working context per worker thread, so that no call waits for a context.
        index.reserve(capacity, workers, workers);
        this.files = new FileSlot[fileCount];
        for (int i = 0; i < fileCount; i++) {
            files[i] = new FileSlot(i, folder.resolve(name + "-" + i + ".index").toString());
        }
    }

    long key(int worker, int generation, int identity) {
        return ((long) worker << 32) | ((long) generation << IDENTITY_BITS) | identity;
    }

    static int workerOf(long key) {
        return (int) (key >>> 32);
    }

    static int generationOf(long key) {
        return (int) ((key >>> IDENTITY_BITS) & 0xFF);
    }

    static int identityOf(long key) {
        return (int) (key & IDENTITY_MASK);
    }

    /** Tells whether a key that came out of a search can be one of this lane's keys at all. */
    boolean isKey(long key) {
        return key >= 0 && workerOf(key) < workers && generationOf(key) < GENERATIONS && identityOf(key) < identities;
    }

    /** The vector of one incarnation of an identity: uniform in [-1, 1) in every dimension. */
    float[] vector(int worker, int identity, int incarnation) {
        SplittableRandom random = new SplittableRandom(
                seed ^ (worker * 0x9E3779B97F4A7C15L) ^ ((long) identity << 20) ^ ((long) incarnation << 44));
        float[] vector = new float[dimensions];
        for (int d = 0; d < dimensions; d++) {
            vector[d] = (float) (random.nextDouble() * 2 - 1);
        }
        return vector;
    }

    /**
     * Tells whether a vector read back matches the one added: exactly for f32, within half a unit in the last place
     * of f16 (11 significant bits) otherwise, with an absolute floor for values f16 holds as subnormals.
     */
    boolean matches(float[] expected, float[] actual) {
        if (actual == null || actual.length != expected.length) {
            return false;
        }
        for (int d = 0; d < expected.length; d++) {
            float tolerance = rounded ? Math.abs(expected[d]) / 2048 + 1e-7f : 0;
            if (!(Math.abs(expected[d] - actual[d]) <= tolerance)) {
                return false;
            }
        }
        return true;
    }

    /** The file the next save goes to: the files are taken in turn. */
    FileSlot nextFile() {
        return files[Math.floorMod(nextFile.getAndIncrement(), files.length)];
    }

    /** The index's description for reports, such as "f32 l2sq, 128 dimensions". */
    String describe() {
        return scalar + " " + metric + ", " + dimensions + " dimensions";
    }

    /**
     * One of the files a lane is saved into. A save holds the write lock; an index viewing or loading the file
     * holds the read lock for as long as it is open, since a viewed file must not change under its index.
     */
    static final class FileSlot {
        final int number;
        final String path;
        final ReentrantReadWriteLock lock = new ReentrantReadWriteLock();
        /** What the last save put into the file; null until the first save. Written under the write lock. */
        volatile Manifest manifest;

        FileSlot(int number, String path) {
            this.number = number;
            this.path = path;
        }
    }

    /**
     * Entries known to be in a saved file: a sample of the saving worker's live entries at the time of the save
     * (nothing of its own changes while it saves), with the incarnation that tells their vectors.
     */
    record Manifest(int worker, long[] keys, int[] incarnations, long savedLive) {}
}
