package quarn.vemo.korvane.store;

import java.io.IOException;
import java.nio.channels.FileChannel;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.Executors;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.locks.ReentrantLock;
import java.util.function.Function;

import quarn.vemo.korvane.Index;
import quarn.vemo.korvane.Metric;
import quarn.vemo.korvane.ScalarKind;

/**
 * Opening a store (its settings, the metadata in memory, the newest checkpoint of the index and the replay of the
 * changes after it) and writing checkpoints: in the background every period, ahead of it after enough changes, on
 * demand and on close.
 *
 * <p>Thread safety: {@link #open} runs alone, before the writer thread starts. Checkpoints are serialized by
 * {@link #lock} and run alongside searches and the writer thread; {@link #request()} is the writer thread's.
 */
final class Checkpoints {
    private static final String PREFIX = "index-";
    private static final String SUFFIX = ".korvane";
    /** Rows read at once when the index is rebuilt or brought up to date. */
    private static final int REPLAY_CHUNK = 8192;

    private final Path directory;
    private final Database database;
    private final InMemory memory;
    /**
     * Serializes checkpoints; guards {@link #file} and the writes of {@link #seq}, which the writer thread reads
     * without it (a checkpoint holds the lock for seconds).
     */
    private final ReentrantLock lock = new ReentrantLock();
    /** The last change the checkpoint in force covers. */
    private volatile long seq;
    /** The file of the checkpoint in force, or null. */
    private String file;
    /** Changes applied since the last checkpoint that start one ahead of its period. */
    private final long changes;
    /** Whether a checkpoint the change count asked for is queued and not yet begun. */
    private final AtomicBoolean queued = new AtomicBoolean();
    /** Runs the checkpoints of the period and those the change count asks for. */
    private final ScheduledExecutorService checkpointer;

    Checkpoints(Path directory, Database database, InMemory memory, long changes) {
        this.directory = directory;
        this.database = database;
        this.memory = memory;
        this.changes = changes;
        this.checkpointer = Executors.newSingleThreadScheduledExecutor(task -> {
            Thread thread = new Thread(task, "korvane-store-checkpoint " + directory);
            thread.setDaemon(true);
            return thread;
        });
    }

    /**
     * Reads the store's settings and metadata into memory and brings the index up to date: loaded from the newest
     * checkpoint and replayed after it, or built from the database when there is no checkpoint file.
     *
     * @param wantedDimensions the builder's dimensions, or 0
     * @param wantedMetric the builder's metric, or null
     * @param wantedScalar the builder's scalar kind, or null
     * @throws IllegalArgumentException if a wanted setting differs from the store's
     * @throws StoreException if the database or the folder cannot be read
     */
    void open(int wantedDimensions, Metric wantedMetric, ScalarKind wantedScalar) {
        try {
            database.createSchema();
            Map<String, String> settings = database.settings();
            int stored = Integer.parseInt(settings.getOrDefault("dimensions", "0"));
            if (wantedDimensions != 0 && stored != 0 && wantedDimensions != stored) {
                throw new IllegalArgumentException("the store in '" + directory + "' holds embeddings of " + stored
                        + " dimensions, not " + wantedDimensions);
            }
            memory.dimensions = stored != 0 ? stored : wantedDimensions;
            if (stored == 0 && wantedDimensions != 0) {
                database.saveSetting("dimensions", Integer.toString(wantedDimensions));
            }
            memory.metric = Metric.fromName(settled(settings, "metric", wantedMetric, Metric::nativeName,
                    Metric.COS.nativeName()));
            memory.scalar = ScalarKind.fromName(settled(settings, "scalar", wantedScalar, ScalarKind::nativeName,
                    ScalarKind.F32.nativeName()));
            if (memory.keptNorms && memory.metric != Metric.COS) {
                throw new IllegalArgumentException("kept norms serve the metric cos only, the store in '" + directory
                        + "' measures " + memory.metric.nativeName());
            }
            memory.nextSeq = Long.parseLong(settings.getOrDefault("seq", "0")) + 1;
            memory.nextKey = Long.parseLong(settings.getOrDefault("next_key", "0"));
            seq = Long.parseLong(settings.getOrDefault("checkpoint_seq", "0"));
            file = settings.get("checkpoint_file");
            memory.appliedSeq = memory.nextSeq - 1;
            database.forEachEntry((key, id, metadata) -> {
                memory.keysById.put(id, key);
                memory.metadata.put(key, metadata);
            });
        } catch (SQLException failed) {
            throw new StoreException("cannot read the store in '" + directory + "'", failed);
        }
        Path checkpoint = file == null ? null : directory.resolve(file);
        if (checkpoint != null && Files.exists(checkpoint)) {
            memory.index = memory.indexBuilder().loadFile(checkpoint.toString());
            replay(seq);
        } else {
            file = null;
            seq = 0;
            if (memory.dimensions != 0) {
                memory.index = memory.newIndex(memory.dimensions);
                replay(0);
            }
        }
        removeStray();
    }

    /**
     * A setting fixed when the store was made: the stored value, which a builder naming another one cannot change
     * (the index's file and every distance depend on it); a new store records the builder's, or the default.
     */
    private <T> String settled(Map<String, String> settings, String name, T wanted, Function<T, String> nameOf,
            String fallback) throws SQLException {
        String stored = settings.get(name);
        String given = wanted == null ? null : nameOf.apply(wanted);
        if (stored == null) {
            String chosen = given != null ? given : fallback;
            database.saveSetting(name, chosen);
            return chosen;
        }
        if (given != null && !given.equals(stored)) {
            throw new IllegalArgumentException("the store in '" + directory + "' was made with the " + name + " "
                    + stored + ", not " + given + "; open it without naming the " + name + ", or make a new store");
        }
        return stored;
    }

    /** Brings the index up to date with the database from after a change number on. */
    private void replay(long after) {
        try (PreparedStatement changed = database.writes().prepareStatement(Database.CHANGED_AFTER)) {
            changed.setLong(1, after);
            try (ResultSet rows = changed.executeQuery()) {
                List<Long> keys = new ArrayList<>();
                List<float[]> vectors = new ArrayList<>();
                while (rows.next()) {
                    keys.add(rows.getLong(1));
                    vectors.add(Database.vector(rows.getBytes(2)));
                    if (keys.size() == REPLAY_CHUNK) {
                        memory.upsertIndex(keys, vectors);
                    }
                }
                memory.upsertIndex(keys, vectors);
            }
            try (PreparedStatement removed = database.writes().prepareStatement(Database.REMOVED_AFTER)) {
                removed.setLong(1, after);
                try (ResultSet rows = removed.executeQuery()) {
                    while (rows.next()) {
                        memory.index.remove(rows.getLong(1));
                    }
                }
            }
        } catch (SQLException failed) {
            throw new StoreException("cannot replay the changes of the store in '" + directory + "'", failed);
        }
    }

    /** Index files of checkpoints not recorded (a checkpoint cut short) and their temporary files. */
    private void removeStray() {
        try (DirectoryStream<Path> files = Files.newDirectoryStream(directory, PREFIX + "*")) {
            for (Path found : files) {
                if (!found.getFileName().toString().equals(file)) {
                    Files.deleteIfExists(found);
                }
            }
        } catch (IOException failed) {
            throw new StoreException("cannot clean the checkpoints in '" + directory + "'", failed);
        }
    }

    /** Starts the checkpoints of the period. */
    void schedule(Duration interval) {
        long period = interval.toMillis();
        checkpointer.scheduleWithFixedDelay(this::background, period, period, TimeUnit.MILLISECONDS);
    }

    /**
     * Starts a checkpoint in the background once enough changes gathered since the last, so that a store killed
     * while changing fast replays at most about that many on its next open, whatever the period.
     */
    void request() {
        if (memory.appliedSeq - seq >= changes && queued.compareAndSet(false, true)) {
            try {
                checkpointer.execute(() -> {
                    queued.set(false);
                    background();
                });
            } catch (RejectedExecutionException closing) {
                // Closing: close writes the final checkpoint itself.
                queued.set(false);
            }
        }
    }

    private void background() {
        try {
            write();
        } catch (RuntimeException failed) {
            // The next period tries again; the database holds every change meanwhile.
        }
    }

    /** Stops the background checkpoints and waits for a running one. */
    void stop() {
        checkpointer.shutdownNow();
        try {
            checkpointer.awaitTermination(1, TimeUnit.DAYS);
        } catch (InterruptedException interrupted) {
            Thread.currentThread().interrupt();
        }
    }

    /**
     * Writes the index to a new checkpoint file and records it, unless no change was applied since the last.
     *
     * @throws StoreException if the file or the database fails; the previous checkpoint then stays in force
     */
    void write() {
        lock.lock();
        try {
            Index saved = memory.index;
            long covered = memory.appliedSeq;
            if (saved == null || covered == seq) {
                return;
            }
            String name = PREFIX + covered + SUFFIX;
            Path written = directory.resolve(name);
            Path partial = directory.resolve(name + ".partial");
            saved.save(partial.toString());
            try {
                try (FileChannel channel = FileChannel.open(partial, StandardOpenOption.WRITE)) {
                    channel.force(true);
                }
                Files.move(partial, written, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
                try (FileChannel folder = FileChannel.open(directory, StandardOpenOption.READ)) {
                    folder.force(true);
                }
            } catch (IOException failed) {
                throw new StoreException("cannot write the checkpoint '" + written + "'", failed);
            }
            try {
                database.recordCheckpoint(name, covered);
            } catch (SQLException failed) {
                throw new StoreException("cannot record the checkpoint '" + written + "' in " + database.url(),
                        failed);
            }
            String previous = file;
            file = name;
            seq = covered;
            if (previous != null && !previous.equals(name)) {
                try {
                    Files.deleteIfExists(directory.resolve(previous));
                } catch (IOException ignored) {
                    // Opening removes checkpoint files it does not use.
                }
            }
        } finally {
            lock.unlock();
        }
    }
}
