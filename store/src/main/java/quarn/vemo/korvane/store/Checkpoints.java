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
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CompletionException;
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
 * Opening a store (its settings, the newest checkpoint of the index and the replay of the changes after it, and the
 * metadata in memory, read in the background) and writing checkpoints: in the background every period, ahead of it after enough changes, on
 * demand and on close.
 *
 * <p>Thread safety: {@link #open} runs alone, before the writer thread starts. Checkpoints are serialized by
 * {@link #lock} and run alongside searches, the writer thread and the indexer; {@link #request()} is the indexer's.
 */
final class Checkpoints {
    private static final String PREFIX = "index-";
    private static final String SUFFIX = ".korvane";
    /** Rows read at once when the index is rebuilt or brought up to date. */
    private static final int REPLAY_CHUNK = 8192;
    /**
     * Bytes of embeddings an open's replay after a checkpoint hands to the indexer at once, past its queue, so that
     * the open returns once the checkpoint is loaded; beyond (checkpoints that kept failing), the replay waits for
     * room as changes do.
     */
    private static final long REPLAY_MEMORY = 512L << 20;

    private final Path directory;
    private final Database database;
    private final InMemory memory;
    private final Tail tail;
    /**
     * Serializes checkpoints; guards {@link #file} and the writes of {@link #seq}, which the writer thread reads
     * without it (a checkpoint holds the lock for seconds).
     */
    private final ReentrantLock lock = new ReentrantLock();
    /** The last change the checkpoint in force covers. */
    private volatile long seq;
    /** The file of the checkpoint in force, or null. */
    private String file;
    /** Changes applied since the last checkpoint that start one ahead of its period, at the least. */
    private final long changes;
    /**
     * The most share of the indexer's time the background checkpoints (of the count and of the period) take: the
     * index is held while it is saved, and a save's time grows with the entries, so the next one waits for indexing
     * time in proportion to the last save's (see {@link #request()}).
     */
    private final double share;
    /** {@link System#nanoTime()} before which no background checkpoint starts; set by each save. */
    private volatile long notBefore = System.nanoTime();
    /** Whether a checkpoint the change count asked for is queued and not yet begun. */
    private final AtomicBoolean queued = new AtomicBoolean();
    /** Runs the checkpoints of the period and those the change count asks for. */
    private final ScheduledExecutorService checkpointer;

    Checkpoints(Path directory, Database database, InMemory memory, Tail tail, long changes, double share) {
        this.directory = directory;
        this.database = database;
        this.memory = memory;
        this.tail = tail;
        this.changes = changes;
        this.share = share;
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
        CompletableFuture<Index> loading = null;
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
            memory.indexedSeq = seq;
            // The checkpoint loads on another core while the metadata is read: an open takes the longer of the two.
            Path checkpoint = file == null ? null : directory.resolve(file);
            if (checkpoint != null && Files.exists(checkpoint)) {
                loading = CompletableFuture.supplyAsync(() -> memory.indexBuilder().loadFile(checkpoint.toString()),
                        memory.workers);
            }
            // The ids and metadata of every entry are read in the background: unfiltered searches need neither,
            // and an open of 1,000,000 entries would spend most of its time on them. Changes, filtered searches
            // and size wait for them (InMemory.awaitMetadata).
            memory.readingMetadata(CompletableFuture.runAsync(this::readMetadata, task -> {
                Thread thread = new Thread(task, "korvane-store-metadata " + directory);
                thread.setDaemon(true);
                thread.start();
            }));
        } catch (SQLException | RuntimeException failed) {
            if (loading != null) {
                // The loaded index is nobody's: released here, a failed load has nothing to release.
                loading.thenAccept(Index::close);
            }
            if (failed instanceof RuntimeException runtime) {
                throw runtime;
            }
            throw new StoreException("cannot read the store in '" + directory + "'", failed);
        }
        if (loading != null) {
            try {
                memory.index = loading.join();
            } catch (CompletionException failed) {
                throw failed.getCause() instanceof RuntimeException runtime ? runtime
                        : new StoreException("cannot load the checkpoint '" + file + "'", failed.getCause());
            }
            replay(seq, true);
        } else {
            file = null;
            seq = 0;
            memory.indexedSeq = 0;
            if (memory.dimensions != 0) {
                memory.index = memory.newIndex(memory.dimensions);
                replay(0, false);
            }
        }
        removeStray();
    }

    /** Reads the id and metadata of every entry into memory, unless the store closes meanwhile. */
    private void readMetadata() {
        try {
            database.forEachEntry((key, id, metadata) -> {
                memory.keysById.put(id, key);
                memory.metadata.put(key, metadata);
            }, () -> memory.stopReading);
        } catch (SQLException failed) {
            throw new StoreException("cannot read the metadata of the store in '" + directory + "'", failed);
        }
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

    /**
     * Hands the changes after a change number to the indexer, which brings the index up to date in the background
     * while searches measure them exactly. After a checkpoint it returns at once for up to {@link #REPLAY_MEMORY} of
     * embeddings (the checkpoints' cadence keeps them fewer); a rebuild, and a replay past that, return once the rest
     * fits in the indexer's queue.
     *
     * @param loaded whether the index came from a checkpoint, which may hold older states of the changed keys
     */
    private void replay(long after, boolean loaded) {
        long atOnce = loaded ? REPLAY_MEMORY / (4L * Math.max(1, memory.dimensions)) : 0;
        try (PreparedStatement removed = database.writes().prepareStatement(Database.REMOVED_AFTER)) {
            // Removals first: the change numbers the stored rows bring the index to then count them in.
            removed.setLong(1, after);
            try (ResultSet rows = removed.executeQuery()) {
                List<Tail.Change> removals = new ArrayList<>();
                while (rows.next()) {
                    removals.add(new Tail.Change(rows.getLong(1), null, true));
                }
                if (!removals.isEmpty()) {
                    // A removal holds no embedding: never worth waiting for.
                    tail.offer(removals, after, loaded);
                }
            }
            try (PreparedStatement changed = database.writes().prepareStatement(Database.CHANGED_AFTER)) {
                changed.setLong(1, after);
                try (ResultSet rows = changed.executeQuery()) {
                    List<Tail.Change> chunk = new ArrayList<>();
                    long last = after;
                    long handed = 0;
                    while (rows.next()) {
                        chunk.add(new Tail.Change(rows.getLong(1), Database.vector(rows.getBytes(2)), loaded));
                        last = rows.getLong(3);
                        if (chunk.size() == REPLAY_CHUNK) {
                            handed += chunk.size();
                            tail.offer(chunk, last, handed <= atOnce);
                            chunk = new ArrayList<>();
                        }
                    }
                    // The last change may be a removal: the index reaches it with the last chunk.
                    handed += chunk.size();
                    tail.offer(chunk, memory.appliedSeq, handed <= atOnce);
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

    /**
     * Starts the checkpoints of the period. A period that comes before the share of the indexer's time allows (a
     * large store saved a moment ago, by count or on demand) passes: the next one, or the change count, starts it.
     */
    void schedule(Duration interval) {
        long period = interval.toMillis();
        checkpointer.scheduleWithFixedDelay(() -> {
            if (System.nanoTime() - notBefore >= 0) {
                background();
            }
        }, period, period, TimeUnit.MILLISECONDS);
    }

    /**
     * Starts a checkpoint in the background once the index holds enough changes since the last, and the indexer has
     * had enough time since the last save: a save of d seconds holds the index for d, so the next one waits until
     * d * (1 - share) / share has passed after it. A small store checkpoints every {@link #changes} changes (its
     * saves are short); a large one about as often as its saves allow, so that they take at most about the share of
     * the indexer's time whatever the size, and a store killed while changing fast replays on its next open the
     * changes of that time (and those the indexer had not reached).
     */
    void request() {
        if (memory.indexedSeq - seq >= changes && System.nanoTime() - notBefore >= 0
                && queued.compareAndSet(false, true)) {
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
            // The index may hold changes after it too (saved as they are); an open replays them again.
            long covered = memory.indexedSeq;
            if (saved == null || covered == seq) {
                return;
            }
            String name = PREFIX + covered + SUFFIX;
            Path written = directory.resolve(name);
            Path partial = directory.resolve(name + ".partial");
            long started = System.nanoTime();
            saved.save(partial.toString());
            long ended = System.nanoTime();
            // Every save counts, also those of the period and on demand: each held the index as long.
            notBefore = ended + (long) ((ended - started) * (1 - share) / share);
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
