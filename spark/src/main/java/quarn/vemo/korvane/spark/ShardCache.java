package quarn.vemo.korvane.spark;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.StandardCopyOption;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.HashMap;
import java.util.HexFormat;
import java.util.Map;
import java.util.concurrent.atomic.AtomicLong;
import org.apache.hadoop.conf.Configuration;
import org.apache.hadoop.fs.FileSystem;
import org.apache.hadoop.fs.Path;
import org.apache.spark.SparkEnv;
import org.apache.spark.SparkFiles;
import quarn.vemo.korvane.Index;

/**
 * The shards this JVM has open: each shard file is opened once, as a read-only memory-mapped view that any number of
 * tasks search at once. A file on the local file system is viewed in place; a file elsewhere (HDFS, an object store)
 * is first copied to the executor's local disk. Shard files never change once written (every build names its files
 * anew), so a shard's path identifies its content. A search that walks on codes or keeps norms (see
 * {@link ShardSearchOptions}) gets a view of its own, with those learned or computed into memory when it is opened.
 *
 * <p>With a budget (the Spark setting {@value #BUDGET_SETTING}, in bytes; 0 or unset for none), shards that no task
 * uses are closed, least recently used first, while the open shards' files exceed it. Thread-safe.
 */
final class ShardCache {
    /** The Spark setting of the budget of open shard bytes per executor. */
    static final String BUDGET_SETTING = "spark.korvane.shardCache.maxBytes";

    /** Guards {@link #entries}, {@link #clock} and every entry's lease count and last use. */
    private static final Object LOCK = new Object();
    /** Open shards by path and view (see {@link Entry#key}). */
    private static final Map<String, Entry> entries = new HashMap<>();
    private static long clock;

    /** Shard files opened by this JVM since it started, and those copied first; for tests and metrics. */
    static final AtomicLong opened = new AtomicLong();
    static final AtomicLong copied = new AtomicLong();

    private ShardCache() {}

    /** A task's use of an open shard; closing it lets the cache close the shard again. Not thread-safe. */
    static final class Lease implements AutoCloseable {
        private Entry entry;

        private Lease(Entry entry) {
            this.entry = entry;
        }

        Index index() {
            if (entry == null) {
                throw new IllegalStateException("the shard lease is closed");
            }
            return entry.index;
        }

        @Override
        public void close() {
            if (entry != null) {
                synchronized (LOCK) {
                    entry.leases--;
                }
                entry = null;
            }
        }
    }

    /**
     * How a shard is viewed: walking on codes of so many bits (0 for none), with kept norms or not.
     *
     * @param codes 0, 4 or 8
     * @param keptNorms whether cos is measured through kept norms
     */
    record View(int codes, boolean keptNorms) implements java.io.Serializable {
        /** The file's index as it is. */
        static final View PLAIN = new View(0, false);

        /** The view that {@code options} ask for. */
        static View of(ShardSearchOptions options) {
            return new View(options.codes(), options.keptNorms());
        }

        Index open(String local) {
            return equals(PLAIN) ? Index.viewFile(local)
                    : Index.builder().codes(codes).keptNorms(keptNorms).viewFile(local);
        }
    }

    /** One shard file in one view, opened at most once. */
    private static final class Entry {
        final String path;
        final View view;
        /** The path and the view, the entry's key in {@link #entries}. */
        final String key;
        /** Tasks holding the shard; guarded by LOCK. */
        int leases;
        /** The clock at the last acquisition; guarded by LOCK. */
        long lastUse;
        /** Set once, under this entry's monitor; read by holders of a lease after open() returned. */
        volatile Index index;
        /** The local copy the view maps, or null when the view maps the shard file itself. */
        java.nio.file.Path localCopy;
        long bytes;

        Entry(String path, View view) {
            this.path = path;
            this.view = view;
            this.key = key(path, view);
        }

        static String key(String path, View view) {
            return view.equals(View.PLAIN) ? path : path + "#codes" + view.codes() + (view.keptNorms() ? "#norms" : "");
        }

        synchronized void open(Configuration configuration) {
            if (index != null) {
                return;
            }
            Path file = new Path(path);
            try {
                FileSystem fs = file.getFileSystem(configuration);
                bytes = fs.getFileStatus(file).getLen();
                String local;
                if ("file".equals(fs.getScheme())) {
                    local = file.toUri().getPath();
                } else {
                    localCopy = copyToLocal(fs, file, key);
                    local = localCopy.toString();
                }
                index = view.open(local);
                opened.incrementAndGet();
            } catch (IOException e) {
                throw new UncheckedIOException("cannot open the shard " + path + ": " + e.getMessage(), e);
            }
        }

        void close() {
            index.close();
            if (localCopy != null) {
                try {
                    Files.deleteIfExists(localCopy);
                } catch (IOException ignored) {
                    // A copy left behind goes with the executor's folder.
                }
            }
        }
    }

    /** Opens a shard for a task as the file's index is, or shares the view already open; see the other overload. */
    static Lease acquire(String path, Configuration configuration, long budget) {
        return acquire(path, configuration, budget, View.PLAIN);
    }

    /**
     * Opens a shard for a task in the given view, or shares that view already open.
     *
     * @param path the shard file's full path
     * @param configuration the file systems' settings
     * @param budget the bytes of open shards beyond which idle ones are closed, 0 for no limit
     * @param view the codes and kept norms to open it with
     * @return a lease to close when the task is done with the shard
     * @throws UncheckedIOException naming the path, if the file cannot be read or copied
     * @throws quarn.vemo.korvane.KorvaneException naming the path, if it is not an index file or the view's codes or
     *     kept norms do not serve its metric or scalar kind
     */
    static Lease acquire(String path, Configuration configuration, long budget, View view) {
        Entry entry;
        String key = Entry.key(path, view);
        synchronized (LOCK) {
            entry = entries.computeIfAbsent(key, unused -> new Entry(path, view));
            entry.leases++;
            entry.lastUse = ++clock;
        }
        try {
            entry.open(configuration);
        } catch (RuntimeException | Error failed) {
            synchronized (LOCK) {
                entry.leases--;
                if (entry.index == null && entry.leases == 0) {
                    entries.remove(key, entry);
                }
            }
            throw failed;
        }
        if (budget > 0) {
            evictIdle(budget);
        }
        return new Lease(entry);
    }

    /** The budget set for this executor, 0 when none is. */
    static long configuredBudget() {
        SparkEnv env = SparkEnv.get();
        return env == null ? 0 : env.conf().getSizeAsBytes(BUDGET_SETTING, "0");
    }

    /** The number of shards open now. */
    static int openCount() {
        synchronized (LOCK) {
            return (int) entries.values().stream().filter(entry -> entry.index != null).count();
        }
    }

    /** Closes idle shards, least recently used first, while the open ones exceed the budget. */
    private static void evictIdle(long budget) {
        while (true) {
            Entry victim = null;
            synchronized (LOCK) {
                long total = 0;
                for (Entry entry : entries.values()) {
                    if (entry.index != null) {
                        total += entry.bytes;
                        if (entry.leases == 0 && (victim == null || entry.lastUse < victim.lastUse)) {
                            victim = entry;
                        }
                    }
                }
                if (total <= budget || victim == null) {
                    return;
                }
                entries.remove(victim.key);
            }
            // No lease holds it and it left the map under the lock: no task can reach it any more.
            victim.close();
        }
    }

    /**
     * Copies a remote shard into the executor's folder, under a name of its own for each view (each entry deletes its
     * copy when it closes), and returns the copy.
     */
    private static java.nio.file.Path copyToLocal(FileSystem fs, Path file, String key) throws IOException {
        java.nio.file.Path folder = localFolder().resolve("korvane-shards");
        Files.createDirectories(folder);
        java.nio.file.Path target = folder.resolve(digest(key) + "-" + file.getName());
        java.nio.file.Path staged = Files.createTempFile(folder, file.getName(), ".part");
        try {
            // The raw local file system writes no checksum file beside the copy.
            fs.copyToLocalFile(false, file, new Path(staged.toUri()), true);
            Files.move(staged, target, StandardCopyOption.REPLACE_EXISTING, StandardCopyOption.ATOMIC_MOVE);
        } finally {
            Files.deleteIfExists(staged);
        }
        copied.incrementAndGet();
        return target;
    }

    /** The executor's own scratch folder (removed with the application), or the JVM's temporary folder. */
    private static java.nio.file.Path localFolder() {
        if (SparkEnv.get() != null) {
            return java.nio.file.Path.of(SparkFiles.getRootDirectory());
        }
        return java.nio.file.Path.of(System.getProperty("java.io.tmpdir"));
    }

    private static String digest(String text) {
        try {
            byte[] hash = MessageDigest.getInstance("SHA-256").digest(text.getBytes(StandardCharsets.UTF_8));
            return HexFormat.of().formatHex(hash, 0, 8);
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException(e);
        }
    }
}
