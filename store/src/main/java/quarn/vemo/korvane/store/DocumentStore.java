package quarn.vemo.korvane.store;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.channels.FileChannel;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.sql.Statement;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Collection;
import java.util.HashMap;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.Set;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CompletionException;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.locks.Lock;
import java.util.concurrent.locks.ReentrantLock;
import java.util.concurrent.locks.ReentrantReadWriteLock;
import java.util.function.LongPredicate;

import quarn.vemo.korvane.Batch;
import quarn.vemo.korvane.Index;
import quarn.vemo.korvane.KeyFilter;
import quarn.vemo.korvane.SearchOptions;
import quarn.vemo.korvane.SearchResult;

/**
 * A durable store of entries (id, embedding, text, metadata) with approximate nearest-neighbour search filtered by
 * metadata, in one folder.
 *
 * <p><b>Durability.</b> The entries live in a SQLite database in the folder ({@code store.db}, write-ahead log,
 * synchronous commits): it is the source of truth. An addition, upsert or removal returns only once its transaction
 * is committed, so every change a call acknowledged survives the process being killed at any moment (and, as far as
 * the file system keeps its promises of {@code fsync}, a power loss). Concurrent changes are committed together by
 * one writer thread, one transaction for all the changes waiting (group commit), then applied to the index.
 *
 * <p><b>The index.</b> The korvane index (cosine metric) is derived from the database: every change carries a number
 * from one increasing sequence, and a background checkpoint writes the index to its own file
 * ({@code index-SEQ.korvane}) with the sequence number it covers. Opening a store loads the newest checkpoint and
 * replays the changes after it from the database; it embeds nothing again and rebuilds the graph only when there is
 * no checkpoint file (a store that was killed before its first checkpoint, or whose file was deleted).
 * {@link #close()} writes a final checkpoint, so that a store closed cleanly opens without replaying.
 *
 * <p><b>Filters.</b> A search's {@link Filter} is applied inside the graph walk. The store estimates how many
 * entries it matches from the inverted lists of the metadata kept in memory: a selective filter (up to
 * {@link Builder#keyFilterShare(double)} of the entries, 20% by default) becomes a set of keys handed to the index,
 * which measures a small set exactly and walks the graph through the rest; a broad one becomes a predicate over
 * the metadata rows in memory. Either way recall holds across selectivities, also for filters that pick one region
 * of the embedding space.
 *
 * <p><b>Thread safety.</b> Every method is safe to call from any number of threads: searches, reads and changes run
 * concurrently; changes are applied in the order the writer thread commits them; a search running during a change
 * sees the entry before or after it. {@link #close()} waits for running calls, and calls after it throw
 * {@link IllegalStateException}.
 *
 * <p><b>Failures.</b> Wrong arguments throw {@link IllegalArgumentException} (an {@link #add(Entry)} of an id
 * already present, an embedding of other dimensions than the store's); database and file failures throw
 * {@link StoreException} naming the path; failures of the native index throw
 * {@link quarn.vemo.korvane.KorvaneException}. All unchecked.
 */
public final class DocumentStore implements AutoCloseable {
    private static final String DATABASE = "store.db";
    private static final String CHECKPOINT_PREFIX = "index-";
    private static final String CHECKPOINT_SUFFIX = ".korvane";
    /** The most changes committed in one transaction. */
    private static final int GROUP_LIMIT = 4096;
    /** Upserts of one group below this go to the index one by one, from it on through the workers. */
    private static final int BATCH_THRESHOLD = 2;
    /** Rows read at once when the index is rebuilt or brought up to date. */
    private static final int REPLAY_CHUNK = 8192;
    /** The most key sets kept for repeated filters. */
    private static final int KEY_CACHE_LIMIT = 64;
    private static final long ABSENT = -1;
    /** The largest expansion a filtered search widens to. */
    private static final long MAX_FILTERED_EXPANSION = 1024;

    private final Path directory;
    private final String databaseUrl;
    private final int connectivity;
    private final int expansionAdd;
    private final int expansionSearch;
    private final int threads;
    private final double keyFilterShare;

    /** The writer thread's connection: every change and the settings. Used by the writer thread and open only. */
    private final Connection writes;
    /** Connections for reads (results' text and metadata, get), each used by one call at a time. */
    private final LinkedBlockingQueue<Connection> readers = new LinkedBlockingQueue<>();
    /** Every reader connection opened, to close them. Guarded by itself. */
    private final List<Connection> openedReaders = new ArrayList<>();

    private final MetadataIndex metadata = new MetadataIndex();
    /** Key of each present id. Owned by the writer thread (and open, before it starts). */
    private final HashMap<String, Long> keysById = new HashMap<>();
    /** The index, null until the first embedding fixes the dimensions; set by open or the writer thread. */
    private volatile Index index;
    /** Dimensions of every embedding, 0 until the first. */
    private volatile int dimensions;
    /** Next change number and next key to hand out. Writer thread only. */
    private long nextSeq;
    private long nextKey;
    /** Every change numbered up to this one is applied to the index and the metadata in memory. */
    private volatile long appliedSeq;

    /** Serializes checkpoints; guards {@link #checkpointSeq} and {@link #checkpointFile}. */
    private final ReentrantLock checkpointLock = new ReentrantLock();
    private long checkpointSeq;
    private String checkpointFile;

    /** Threads that store a group's entries in the index alongside the writer thread. */
    private final ExecutorService workers;
    private final LinkedBlockingQueue<Request> requests = new LinkedBlockingQueue<>();
    private final Thread writer;
    private final ScheduledExecutorService checkpointer;

    /** Key sets of recent selective filters, valid while no change was applied since. */
    private final ConcurrentHashMap<Filter, SharedKeys> keyCache = new ConcurrentHashMap<>();

    private final AtomicBoolean closed = new AtomicBoolean();
    /** Shared by every call, exclusive for close: close waits for running calls. */
    private final ReentrantReadWriteLock lifecycle = new ReentrantReadWriteLock();

    private DocumentStore(Builder builder) {
        this.directory = builder.directory;
        this.databaseUrl = "jdbc:sqlite:" + directory.resolve(DATABASE);
        this.connectivity = builder.connectivity;
        this.expansionAdd = builder.expansionAdd;
        this.expansionSearch = builder.expansionSearch;
        this.threads = builder.threads;
        this.keyFilterShare = builder.keyFilterShare;
        try {
            Files.createDirectories(directory);
        } catch (IOException failed) {
            throw new StoreException("cannot create the store's folder '" + directory + "'", failed);
        }
        this.workers = Executors.newFixedThreadPool(threads, task -> {
            Thread thread = new Thread(task, "korvane-store-index " + directory);
            thread.setDaemon(true);
            return thread;
        });
        this.writes = connect();
        try {
            open(builder.dimensions);
        } catch (RuntimeException failed) {
            closeQuietly(writes);
            workers.shutdown();
            Index opened = index;
            if (opened != null) {
                opened.close();
            }
            throw failed;
        }
        writer = new Thread(this::writeLoop, "korvane-store-writer " + directory);
        writer.setDaemon(true);
        writer.start();
        checkpointer = Executors.newSingleThreadScheduledExecutor(task -> {
            Thread thread = new Thread(task, "korvane-store-checkpoint " + directory);
            thread.setDaemon(true);
            return thread;
        });
        long period = builder.checkpointInterval.toMillis();
        checkpointer.scheduleWithFixedDelay(this::backgroundCheckpoint, period, period, TimeUnit.MILLISECONDS);
    }

    /**
     * Starts describing a store. Thread-safe: each call returns an independent builder.
     *
     * @return a new builder
     */
    public static Builder builder() {
        return new Builder();
    }

    // ---------------------------------------------------------------------------------------------------------------
    // Opening

    private Connection connect() {
        try {
            Connection connection = DriverManager.getConnection(databaseUrl);
            try (Statement statement = connection.createStatement()) {
                statement.execute("PRAGMA busy_timeout = 60000");
                statement.execute("PRAGMA journal_mode = WAL");
                // FULL: each commit's log is on disk before the call returns.
                statement.execute("PRAGMA synchronous = FULL");
            }
            return connection;
        } catch (SQLException failed) {
            throw new StoreException("cannot open the database " + databaseUrl, failed);
        }
    }

    private void open(int wantedDimensions) {
        try (Statement statement = writes.createStatement()) {
            // Ids and metadata apart from texts and embeddings: opening reads the first for every entry, and the
            // rows it scans stay small.
            statement.execute("CREATE TABLE IF NOT EXISTS entries (key INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE,"
                    + " seq INTEGER NOT NULL, metadata BLOB)");
            statement.execute("CREATE TABLE IF NOT EXISTS contents (key INTEGER PRIMARY KEY, text TEXT,"
                    + " embedding BLOB NOT NULL)");
            statement.execute("CREATE INDEX IF NOT EXISTS entries_seq ON entries (seq)");
            statement.execute("CREATE TABLE IF NOT EXISTS removals (key INTEGER PRIMARY KEY, seq INTEGER NOT NULL)");
            statement.execute("CREATE TABLE IF NOT EXISTS settings (name TEXT PRIMARY KEY, value TEXT)");
            Map<String, String> settings = new HashMap<>();
            try (ResultSet rows = statement.executeQuery("SELECT name, value FROM settings")) {
                while (rows.next()) {
                    settings.put(rows.getString(1), rows.getString(2));
                }
            }
            int stored = Integer.parseInt(settings.getOrDefault("dimensions", "0"));
            if (wantedDimensions != 0 && stored != 0 && wantedDimensions != stored) {
                throw new IllegalArgumentException("the store in '" + directory + "' holds embeddings of " + stored
                        + " dimensions, not " + wantedDimensions);
            }
            dimensions = stored != 0 ? stored : wantedDimensions;
            if (stored == 0 && wantedDimensions != 0) {
                saveSetting("dimensions", Integer.toString(wantedDimensions));
            }
            nextSeq = Long.parseLong(settings.getOrDefault("seq", "0")) + 1;
            nextKey = Long.parseLong(settings.getOrDefault("next_key", "0"));
            checkpointSeq = Long.parseLong(settings.getOrDefault("checkpoint_seq", "0"));
            checkpointFile = settings.get("checkpoint_file");
            appliedSeq = nextSeq - 1;
            try (ResultSet rows = statement.executeQuery("SELECT key, id, metadata FROM entries")) {
                while (rows.next()) {
                    long key = rows.getLong(1);
                    keysById.put(rows.getString(2), key);
                    metadata.put(key, Values.decode(rows.getBytes(3)));
                }
            }
        } catch (SQLException failed) {
            throw new StoreException("cannot read the store in '" + directory + "'", failed);
        }
        Path checkpoint = checkpointFile == null ? null : directory.resolve(checkpointFile);
        if (checkpoint != null && Files.exists(checkpoint)) {
            index = Index.loadFile(checkpoint.toString());
            replay(checkpointSeq);
        } else {
            checkpointFile = null;
            checkpointSeq = 0;
            if (dimensions != 0) {
                index = newIndex(dimensions);
                replay(0);
            }
        }
        removeStrayCheckpoints();
    }

    private Index newIndex(int size) {
        return Index.builder().metric("cos").dimensions(size).connectivity(connectivity).expansionAdd(expansionAdd)
                .expansionSearch(expansionSearch).build();
    }

    /** Brings the index up to date with the database from after a change number on. */
    private void replay(long after) {
        try (PreparedStatement changed = writes.prepareStatement(
                "SELECT entries.key, embedding FROM entries JOIN contents ON contents.key = entries.key"
                        + " WHERE seq > ? ORDER BY seq")) {
            changed.setLong(1, after);
            try (ResultSet rows = changed.executeQuery()) {
                List<Long> keys = new ArrayList<>();
                List<float[]> vectors = new ArrayList<>();
                while (rows.next()) {
                    keys.add(rows.getLong(1));
                    vectors.add(vector(rows.getBytes(2)));
                    if (keys.size() == REPLAY_CHUNK) {
                        upsertIndex(keys, vectors);
                    }
                }
                upsertIndex(keys, vectors);
            }
            try (PreparedStatement removed = writes.prepareStatement("SELECT key FROM removals WHERE seq > ?")) {
                removed.setLong(1, after);
                try (ResultSet rows = removed.executeQuery()) {
                    while (rows.next()) {
                        index.remove(rows.getLong(1));
                    }
                }
            }
        } catch (SQLException failed) {
            throw new StoreException("cannot replay the changes of the store in '" + directory + "'", failed);
        }
    }

    private void upsertIndex(List<Long> keys, List<float[]> vectors) {
        if (keys.size() >= BATCH_THRESHOLD && threads > 1) {
            index.upsertAll(keys.stream().mapToLong(Long::longValue).toArray(), vectors.toArray(new float[0][]),
                    Batch.executor(workers, threads));
        } else {
            for (int i = 0; i < keys.size(); i++) {
                index.upsert(keys.get(i), vectors.get(i));
            }
        }
        keys.clear();
        vectors.clear();
    }

    /** Index files of checkpoints not recorded (a checkpoint cut short) and their temporary files. */
    private void removeStrayCheckpoints() {
        try (DirectoryStream<Path> files = Files.newDirectoryStream(directory, CHECKPOINT_PREFIX + "*")) {
            for (Path file : files) {
                if (!file.getFileName().toString().equals(checkpointFile)) {
                    Files.deleteIfExists(file);
                }
            }
        } catch (IOException failed) {
            throw new StoreException("cannot clean the checkpoints in '" + directory + "'", failed);
        }
    }

    // ---------------------------------------------------------------------------------------------------------------
    // Changes

    /**
     * Adds an entry whose id is not present. Returns once the entry is durable and searchable.
     *
     * @param entry the entry
     * @throws IllegalArgumentException if entry is null, its id is present, or its embedding has other dimensions
     *     than the store's
     * @throws IllegalStateException if the store is closed
     * @throws StoreException if the database fails
     */
    public void add(Entry entry) {
        addAll(List.of(requireEntry(entry)));
    }

    /**
     * Adds entries whose ids are not present, in one transaction: all or none. Returns once they are durable and
     * searchable.
     *
     * @param entries the entries, ids distinct
     * @throws IllegalArgumentException if entries is null or holds null, an id is present or given twice, or an
     *     embedding has other dimensions than the store's; nothing is added then
     * @throws IllegalStateException if the store is closed
     * @throws StoreException if the database fails
     */
    public void addAll(Collection<Entry> entries) {
        submit(changes(entries, Change.ADD));
    }

    /**
     * Stores an entry: replaces the entry of its id, or adds it. Returns once it is durable and searchable.
     *
     * @param entry the entry
     * @throws IllegalArgumentException if entry is null or its embedding has other dimensions than the store's
     * @throws IllegalStateException if the store is closed
     * @throws StoreException if the database fails
     */
    public void upsert(Entry entry) {
        upsertAll(List.of(requireEntry(entry)));
    }

    /**
     * Stores entries as {@link #upsert(Entry)} does, in one transaction; of one id given twice the later stays.
     *
     * @param entries the entries
     * @throws IllegalArgumentException if entries is null or holds null, or an embedding has other dimensions than
     *     the store's; nothing changes then
     * @throws IllegalStateException if the store is closed
     * @throws StoreException if the database fails
     */
    public void upsertAll(Collection<Entry> entries) {
        submit(changes(entries, Change.UPSERT));
    }

    /**
     * Removes the entry of an id.
     *
     * @param id the id
     * @return true if an entry was removed, false if the id was absent
     * @throws IllegalArgumentException if id is null
     * @throws IllegalStateException if the store is closed
     * @throws StoreException if the database fails
     */
    public boolean remove(String id) {
        return removeAll(List.of(requireId(id))) == 1;
    }

    /**
     * Removes the entries of some ids, in one transaction.
     *
     * @param ids the ids; absent ones are skipped
     * @return the number of entries removed
     * @throws IllegalArgumentException if ids is null or holds null
     * @throws IllegalStateException if the store is closed
     * @throws StoreException if the database fails
     */
    public int removeAll(Collection<String> ids) {
        if (ids == null) {
            throw new IllegalArgumentException("ids must not be null");
        }
        List<Change> changes = new ArrayList<>(ids.size());
        for (String id : ids) {
            changes.add(new Change(Change.REMOVE, null, requireId(id), null));
        }
        return submit(changes);
    }

    /**
     * Removes every entry whose metadata matches a filter, in one transaction.
     *
     * @param filter the filter
     * @return the number of entries removed
     * @throws IllegalArgumentException if filter is null
     * @throws IllegalStateException if the store is closed
     * @throws StoreException if the database fails
     */
    public int removeAll(Filter filter) {
        if (filter == null) {
            throw new IllegalArgumentException("filter must not be null");
        }
        return submit(List.of(new Change(Change.REMOVE_MATCHING, null, null, metadata.compile(filter))));
    }

    /**
     * Removes every entry, in one transaction.
     *
     * @return the number of entries removed
     * @throws IllegalStateException if the store is closed
     * @throws StoreException if the database fails
     */
    public int removeAll() {
        return submit(List.of(new Change(Change.REMOVE_MATCHING, null, null, null)));
    }

    private static Entry requireEntry(Entry entry) {
        if (entry == null) {
            throw new IllegalArgumentException("entry must not be null");
        }
        return entry;
    }

    private static String requireId(String id) {
        if (id == null) {
            throw new IllegalArgumentException("ids must not be null");
        }
        return id;
    }

    private List<Change> changes(Collection<Entry> entries, int kind) {
        if (entries == null) {
            throw new IllegalArgumentException("entries must not be null");
        }
        List<Change> changes = new ArrayList<>(entries.size());
        int size = dimensions;
        for (Entry entry : entries) {
            requireEntry(entry);
            if (size == 0) {
                size = entry.vector().length;
            }
            if (entry.vector().length != size) {
                throw new IllegalArgumentException("entry '" + entry.id() + "' has an embedding of "
                        + entry.vector().length + " dimensions, the store's have " + size);
            }
            changes.add(new Change(kind, entry, entry.id(), null));
        }
        return changes;
    }

    /** One change asked for: an addition, upsert, removal by id, or removal of the entries a condition matches. */
    private record Change(int kind, Entry entry, String id, MetadataIndex.Condition matching) {
        static final int ADD = 0;
        static final int UPSERT = 1;
        static final int REMOVE = 2;
        /** Removes the entries matching, or every entry when there is no condition. Runs alone in its group. */
        static final int REMOVE_MATCHING = 3;
    }

    /** The changes of one call, done once committed and applied; its value the number of entries removed. */
    private static final class Request {
        final List<Change> changes;
        final CompletableFuture<Integer> done = new CompletableFuture<>();
        int removed;

        Request(List<Change> changes) {
            this.changes = changes;
        }

        boolean alone() {
            return !changes.isEmpty() && changes.get(0).kind == Change.REMOVE_MATCHING;
        }
    }

    private static final Request STOP = new Request(List.of());

    private int submit(List<Change> changes) {
        Lock shared = enter();
        try {
            if (changes.isEmpty()) {
                return 0;
            }
            Request request = new Request(changes);
            requests.add(request);
            try {
                return request.done.join();
            } catch (CompletionException failed) {
                throw rethrown(failed.getCause());
            }
        } finally {
            shared.unlock();
        }
    }

    /** The writer's failure, of the same kind, raised again on the caller's thread with the writer's as cause. */
    private static RuntimeException rethrown(Throwable cause) {
        if (cause instanceof IllegalArgumentException) {
            return new IllegalArgumentException(cause.getMessage(), cause);
        }
        if (cause instanceof IllegalStateException) {
            return new IllegalStateException(cause.getMessage(), cause);
        }
        if (cause instanceof StoreException) {
            return new StoreException(cause.getMessage(), cause);
        }
        if (cause instanceof RuntimeException runtime) {
            return runtime;
        }
        return new StoreException("the store's writer failed", cause);
    }

    private void writeLoop() {
        Request carried = null;
        while (true) {
            Request first;
            try {
                first = carried != null ? carried : requests.take();
            } catch (InterruptedException interrupted) {
                continue;
            }
            carried = null;
            if (first == STOP) {
                return;
            }
            List<Request> group = new ArrayList<>();
            group.add(first);
            int size = first.changes.size();
            // Changes waiting join the group, up to the limit; a removal by filter runs alone, on the metadata
            // every change before it left.
            while (!first.alone() && size < GROUP_LIMIT) {
                Request next = requests.poll();
                if (next == null) {
                    break;
                }
                if (next == STOP || next.alone()) {
                    carried = next;
                    break;
                }
                group.add(next);
                size += next.changes.size();
            }
            try {
                commitAndApply(group);
                for (Request request : group) {
                    request.done.complete(request.removed);
                }
            } catch (Throwable failed) {
                for (Request request : group) {
                    request.done.completeExceptionally(failed);
                }
            }
        }
    }

    /** What one group changes: ids moved, entries to store in the index, keys to take out. */
    private static final class GroupChanges {
        /** Key of each id the group touched; {@link #ABSENT} for removed ids. */
        final Map<String, Long> keys = new HashMap<>();
        /** The entry each key ends with, the last one stored. */
        final LinkedHashMap<Long, Entry> stored = new LinkedHashMap<>();
        final Set<Long> removed = new HashSet<>();
        int newDimensions;
    }

    private void commitAndApply(List<Request> group) throws SQLException {
        long firstSeq = nextSeq;
        long firstKey = nextKey;
        GroupChanges changes = new GroupChanges();
        List<Request> failed = new ArrayList<>();
        writes.setAutoCommit(false);
        try (PreparedStatement put = writes.prepareStatement("INSERT OR REPLACE INTO entries"
                + " (key, id, seq, metadata) VALUES (?, ?, ?, ?)");
                PreparedStatement putContent = writes.prepareStatement("INSERT OR REPLACE INTO contents"
                        + " (key, text, embedding) VALUES (?, ?, ?)");
                PreparedStatement delete = writes.prepareStatement("DELETE FROM entries WHERE key = ?");
                PreparedStatement deleteContent = writes.prepareStatement("DELETE FROM contents WHERE key = ?");
                PreparedStatement removal = writes.prepareStatement(
                        "INSERT OR REPLACE INTO removals (key, seq) VALUES (?, ?)")) {
            for (Request request : group) {
                String refusal = refusal(request, changes);
                if (refusal != null) {
                    request.done.completeExceptionally(new IllegalArgumentException(refusal));
                    failed.add(request);
                    continue;
                }
                for (Change change : request.changes) {
                    if (change.kind == Change.REMOVE_MATCHING) {
                        for (Map.Entry<String, Long> present : matching(change.matching).entrySet()) {
                            removeEntry(present.getKey(), present.getValue(), changes, delete, deleteContent,
                                    removal);
                            request.removed++;
                        }
                    } else if (change.kind == Change.REMOVE) {
                        long key = keyOf(change.id, changes);
                        if (key != ABSENT) {
                            removeEntry(change.id, key, changes, delete, deleteContent, removal);
                            request.removed++;
                        }
                    } else {
                        storeEntry(change.entry, changes, put, putContent);
                    }
                }
            }
            if (nextSeq != firstSeq) {
                saveSetting("seq", Long.toString(nextSeq - 1));
                saveSetting("next_key", Long.toString(nextKey));
                if (changes.newDimensions != 0) {
                    saveSetting("dimensions", Integer.toString(changes.newDimensions));
                }
            }
            writes.commit();
        } catch (SQLException | RuntimeException failure) {
            writes.rollback();
            nextSeq = firstSeq;
            nextKey = firstKey;
            if (failure instanceof RuntimeException runtime) {
                throw runtime;
            }
            throw new StoreException("cannot commit changes to the store in '" + directory + "'", failure);
        } finally {
            writes.setAutoCommit(true);
        }
        group.removeAll(failed);
        apply(changes);
        appliedSeq = nextSeq - 1;
        if (nextSeq != firstSeq) {
            retireKeySets();
        }
    }

    /** Why a request cannot be committed (an added id present or given twice, other dimensions), or null. */
    private String refusal(Request request, GroupChanges changes) {
        Set<String> added = new HashSet<>();
        int size = dimensions != 0 ? dimensions : changes.newDimensions;
        for (Change change : request.changes) {
            if (change.entry == null) {
                continue;
            }
            if (size == 0) {
                size = change.entry.vector().length;
            }
            if (change.entry.vector().length != size) {
                return "entry '" + change.id + "' has an embedding of " + change.entry.vector().length
                        + " dimensions, the store's have " + size;
            }
            if (change.kind == Change.ADD && (keyOf(change.id, changes) != ABSENT || !added.add(change.id))) {
                return "an entry with id '" + change.id + "' is already present";
            }
        }
        return null;
    }

    private long keyOf(String id, GroupChanges changes) {
        Long key = changes.keys.get(id);
        if (key == null) {
            key = keysById.get(id);
        }
        return key == null ? ABSENT : key;
    }

    /** Present ids and keys a condition matches (every one without a condition); the metadata is up to date. */
    private Map<String, Long> matching(MetadataIndex.Condition condition) {
        Map<String, Long> found = new HashMap<>();
        if (condition == null) {
            found.putAll(keysById);
            return found;
        }
        Set<Long> keys = new HashSet<>();
        for (long key : metadata.keys(condition)) {
            keys.add(key);
        }
        for (Map.Entry<String, Long> present : keysById.entrySet()) {
            if (keys.contains(present.getValue())) {
                found.put(present.getKey(), present.getValue());
            }
        }
        return found;
    }

    private void storeEntry(Entry entry, GroupChanges changes, PreparedStatement put, PreparedStatement putContent)
            throws SQLException {
        long key = keyOf(entry.id(), changes);
        if (key == ABSENT) {
            key = nextKey++;
        }
        if (dimensions == 0 && changes.newDimensions == 0) {
            changes.newDimensions = entry.vector().length;
        }
        put.setLong(1, key);
        put.setString(2, entry.id());
        put.setLong(3, nextSeq++);
        put.setBytes(4, Values.encode(entry.metadata()));
        put.executeUpdate();
        putContent.setLong(1, key);
        putContent.setString(2, entry.text());
        putContent.setBytes(3, bytes(entry.vector()));
        putContent.executeUpdate();
        changes.keys.put(entry.id(), key);
        changes.stored.put(key, entry);
    }

    private void removeEntry(String id, long key, GroupChanges changes, PreparedStatement delete,
            PreparedStatement deleteContent, PreparedStatement removal) throws SQLException {
        delete.setLong(1, key);
        delete.executeUpdate();
        deleteContent.setLong(1, key);
        deleteContent.executeUpdate();
        removal.setLong(1, key);
        removal.setLong(2, nextSeq++);
        removal.executeUpdate();
        changes.keys.put(id, ABSENT);
        changes.stored.remove(key);
        changes.removed.add(key);
    }

    private void saveSetting(String name, String value) throws SQLException {
        try (PreparedStatement setting = writes.prepareStatement(
                "INSERT OR REPLACE INTO settings (name, value) VALUES (?, ?)")) {
            setting.setString(1, name);
            setting.setString(2, value);
            setting.executeUpdate();
        }
    }

    /**
     * Applies a committed group in memory: the index before the metadata for removed entries, metadata before the
     * index for stored ones (a search that finds an entry finds its metadata).
     */
    private void apply(GroupChanges changes) {
        for (Map.Entry<String, Long> moved : changes.keys.entrySet()) {
            if (moved.getValue() == ABSENT) {
                keysById.remove(moved.getKey());
            } else {
                keysById.put(moved.getKey(), moved.getValue());
            }
        }
        if (changes.newDimensions != 0) {
            dimensions = changes.newDimensions;
            index = newIndex(dimensions);
        }
        // Removed keys and stored ones are distinct (an id added again gets a new key): removals go first.
        for (long key : changes.removed) {
            index.remove(key);
            metadata.remove(key);
        }
        List<Long> keys = new ArrayList<>(changes.stored.size());
        List<float[]> vectors = new ArrayList<>(changes.stored.size());
        for (Map.Entry<Long, Entry> stored : changes.stored.entrySet()) {
            metadata.put(stored.getKey(), stored.getValue().metadata());
            keys.add(stored.getKey());
            vectors.add(stored.getValue().vector());
        }
        if (!keys.isEmpty()) {
            upsertIndex(keys, vectors);
        }
    }

    // ---------------------------------------------------------------------------------------------------------------
    // Reading

    /**
     * The nearest entries to a query by cosine similarity, most similar first.
     *
     * @param query a vector of the store's dimensions
     * @param count the most entries returned, at least 1
     * @return up to count matches; fewer when fewer entries (or fewer matching the filter) are present
     * @throws IllegalArgumentException if query is null or of other dimensions, or count is below 1
     * @throws IllegalStateException if the store is closed
     * @throws StoreException if the database fails
     */
    public List<Match> search(float[] query, int count) {
        return search(query, count, null);
    }

    /**
     * The nearest entries to a query among those whose metadata matches a filter, most similar first. See the
     * class documentation for how the filter is applied.
     *
     * @param query a vector of the store's dimensions
     * @param count the most entries returned, at least 1
     * @param filter the filter, or null for every entry
     * @return up to count matches; fewer when fewer entries match
     * @throws IllegalArgumentException if query is null or of other dimensions, count is below 1, or a filter value
     *     is not a string, number or UUID
     * @throws IllegalStateException if the store is closed
     * @throws StoreException if the database fails
     */
    public List<Match> search(float[] query, int count, Filter filter) {
        if (query == null) {
            throw new IllegalArgumentException("query must not be null");
        }
        if (count < 1) {
            throw new IllegalArgumentException("count must be at least 1, not " + count);
        }
        Lock shared = enter();
        try {
            return search(index, query, count, filter);
        } finally {
            shared.unlock();
        }
    }

    private List<Match> search(Index searched, float[] query, int count, Filter filter) {
        if (searched == null || metadata.size() == 0) {
            return List.of();
        }
        if (query.length != searched.dimensions()) {
            throw new IllegalArgumentException("the query has " + query.length + " dimensions, the store's "
                    + searched.dimensions());
        }
        SearchOptions.Builder options = SearchOptions.builder().expansion(Math.max(count, expansionSearch));
        if (filter == null) {
            return matches(searched.search(query, count, options.build()));
        }
        MetadataIndex.Condition condition = metadata.compile(filter);
        long estimate = condition.estimate(metadata);
        // The walk passes the entries the filter rejects on its way: it widens with the share the filter
        // rejects (by its square root: its candidates are accepted ones, it needs the wider list only to get past
        // the rejected ones between them). What counts is the share accepted near the query, which differs from
        // the share overall when the filter follows the embeddings: an unfiltered look at the query's
        // neighbourhood measures it.
        double share = Math.min((double) estimate / metadata.size(), localShare(searched, query, condition));
        long expansion = Math.min(MAX_FILTERED_EXPANSION,
                (long) Math.ceil(Math.max(count, expansionSearch) / Math.sqrt(Math.min(1.0, share))));
        options.expansion(Math.max(expansion, count));
        if (estimate > keyFilterShare * metadata.size()) {
            LongPredicate accepted = key -> metadata.test(condition, key);
            return matches(searched.search(query, count, options.filter(accepted).build()));
        }
        SharedKeys keys = keySet(filter, condition);
        try {
            if (keys.filter.size() == 0) {
                return List.of();
            }
            return matches(searched.search(query, count, options.filter(keys.filter).build()));
        } finally {
            keys.release();
        }
    }

    /** The share of the entries an unfiltered search finds near the query that the condition accepts. */
    private double localShare(Index searched, float[] query, MetadataIndex.Condition condition) {
        SearchResult near = searched.search(query, expansionSearch, SearchOptions.defaults());
        int accepted = 0;
        for (int i = 0; i < near.size(); i++) {
            if (metadata.test(condition, near.key(i))) {
                accepted++;
            }
        }
        return (accepted + 0.5) / (near.size() + 0.5);
    }

    /** The key set of a selective filter, from the cache while no change was applied since it was made. */
    private SharedKeys keySet(Filter filter, MetadataIndex.Condition condition) {
        SharedKeys cached = keyCache.get(filter);
        if (cached != null && cached.seq == appliedSeq && cached.acquire()) {
            return cached;
        }
        long seq = appliedSeq;
        SharedKeys made = new SharedKeys(KeyFilter.of(metadata.keys(condition)), seq);
        made.acquire();
        if (keyCache.size() >= KEY_CACHE_LIMIT) {
            retireKeySets();
        }
        SharedKeys replaced = keyCache.put(filter, made);
        if (replaced != null) {
            replaced.retire();
        }
        return made;
    }

    private void retireKeySets() {
        for (Filter filter : keyCache.keySet()) {
            SharedKeys keys = keyCache.remove(filter);
            if (keys != null) {
                keys.retire();
            }
        }
    }

    /** A key filter shared by searches, closed once retired and no search uses it. */
    private static final class SharedKeys {
        final KeyFilter filter;
        final long seq;
        /** Searches using the filter; guarded by this. */
        private int users;
        /** No search may start using it; guarded by this. */
        private boolean retired;

        SharedKeys(KeyFilter filter, long seq) {
            this.filter = filter;
            this.seq = seq;
        }

        synchronized boolean acquire() {
            if (retired) {
                return false;
            }
            users++;
            return true;
        }

        synchronized void release() {
            users--;
            if (retired && users == 0) {
                filter.close();
            }
        }

        synchronized void retire() {
            retired = true;
            if (users == 0) {
                filter.close();
            }
        }
    }

    /** The entries of a search's keys read from the database, in the search's order; keys removed since are left out. */
    private List<Match> matches(SearchResult found) {
        if (found.size() == 0) {
            return List.of();
        }
        Map<Long, Entry> entries = new HashMap<>();
        StringBuilder sql = new StringBuilder("SELECT entries.key, id, text, metadata, embedding FROM entries"
                + " JOIN contents ON contents.key = entries.key WHERE entries.key IN (");
        for (int i = 0; i < found.size(); i++) {
            sql.append(i == 0 ? "?" : ", ?");
        }
        sql.append(')');
        read(connection -> {
            try (PreparedStatement select = connection.prepareStatement(sql.toString())) {
                for (int i = 0; i < found.size(); i++) {
                    select.setLong(i + 1, found.key(i));
                }
                try (ResultSet rows = select.executeQuery()) {
                    while (rows.next()) {
                        entries.put(rows.getLong(1), entry(rows, 2));
                    }
                }
            }
            return null;
        });
        List<Match> matches = new ArrayList<>(found.size());
        for (int i = 0; i < found.size(); i++) {
            Entry entry = entries.get(found.key(i));
            if (entry != null) {
                matches.add(new Match(entry, 1.0 - found.distance(i)));
            }
        }
        return matches;
    }

    /** The entry of the columns id, text, metadata, embedding from a position on. */
    private static Entry entry(ResultSet rows, int first) throws SQLException {
        return new Entry(rows.getString(first), vector(rows.getBytes(first + 3)), rows.getString(first + 1),
                Values.decode(rows.getBytes(first + 2)));
    }

    /**
     * The entry of an id, as stored.
     *
     * @param id the id
     * @return the entry, or empty if the id is absent
     * @throws IllegalArgumentException if id is null
     * @throws IllegalStateException if the store is closed
     * @throws StoreException if the database fails
     */
    public Optional<Entry> get(String id) {
        requireId(id);
        Lock shared = enter();
        try {
            return Optional.ofNullable(read(connection -> {
                try (PreparedStatement select = connection.prepareStatement(
                        "SELECT id, text, metadata, embedding FROM entries JOIN contents ON contents.key = entries.key"
                                + " WHERE id = ?")) {
                    select.setString(1, id);
                    try (ResultSet rows = select.executeQuery()) {
                        return rows.next() ? entry(rows, 1) : null;
                    }
                }
            }));
        } finally {
            shared.unlock();
        }
    }

    /**
     * The number of entries present.
     *
     * @return the size
     * @throws IllegalStateException if the store is closed
     */
    public long size() {
        Lock shared = enter();
        try {
            return metadata.size();
        } finally {
            shared.unlock();
        }
    }

    /**
     * The dimensions of the store's embeddings: those of the builder or of the first entry added, 0 before.
     *
     * @return the dimensions
     */
    public int dimensions() {
        return dimensions;
    }

    /**
     * The store's folder.
     *
     * @return the path given to the builder
     */
    public Path directory() {
        return directory;
    }

    private interface Query<T> {
        T run(Connection connection) throws SQLException;
    }

    private <T> T read(Query<T> query) {
        Connection connection = readers.poll();
        if (connection == null) {
            connection = connect();
            synchronized (openedReaders) {
                openedReaders.add(connection);
            }
        }
        try {
            return query.run(connection);
        } catch (SQLException failed) {
            throw new StoreException("cannot read the store in '" + directory + "'", failed);
        } finally {
            readers.add(connection);
        }
    }

    // ---------------------------------------------------------------------------------------------------------------
    // Checkpoints and closing

    /**
     * Writes the index to its checkpoint file now, recording the last change it holds, so that opening replays only
     * the changes after it. The store does this by itself in the background and on close. Runs alongside searches;
     * changes wait while the file is written.
     *
     * @throws IllegalStateException if the store is closed
     * @throws StoreException if the file or the database fails; the previous checkpoint then stays in force
     */
    public void checkpoint() {
        Lock shared = enter();
        try {
            writeCheckpoint();
        } finally {
            shared.unlock();
        }
    }

    private void backgroundCheckpoint() {
        try {
            writeCheckpoint();
        } catch (RuntimeException failed) {
            // The next period tries again; the database holds every change meanwhile.
        }
    }

    private void writeCheckpoint() {
        checkpointLock.lock();
        try {
            Index saved = index;
            long covered = appliedSeq;
            if (saved == null || covered == checkpointSeq) {
                return;
            }
            String name = CHECKPOINT_PREFIX + covered + CHECKPOINT_SUFFIX;
            Path file = directory.resolve(name);
            Path partial = directory.resolve(name + ".partial");
            saved.save(partial.toString());
            try {
                try (FileChannel channel = FileChannel.open(partial, StandardOpenOption.WRITE)) {
                    channel.force(true);
                }
                Files.move(partial, file, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
                try (FileChannel folder = FileChannel.open(directory, StandardOpenOption.READ)) {
                    folder.force(true);
                }
            } catch (IOException failed) {
                throw new StoreException("cannot write the checkpoint '" + file + "'", failed);
            }
            try (Connection connection = connect()) {
                connection.setAutoCommit(false);
                try (PreparedStatement setting = connection.prepareStatement(
                        "INSERT OR REPLACE INTO settings (name, value) VALUES (?, ?)");
                        PreparedStatement prune = connection.prepareStatement(
                                "DELETE FROM removals WHERE seq <= ?")) {
                    setting.setString(1, "checkpoint_file");
                    setting.setString(2, name);
                    setting.executeUpdate();
                    setting.setString(1, "checkpoint_seq");
                    setting.setString(2, Long.toString(covered));
                    setting.executeUpdate();
                    // Removals the checkpoint holds need no replay.
                    prune.setLong(1, covered);
                    prune.executeUpdate();
                }
                connection.commit();
            } catch (SQLException failed) {
                throw new StoreException("cannot record the checkpoint '" + file + "' in " + databaseUrl, failed);
            }
            String previous = checkpointFile;
            checkpointFile = name;
            checkpointSeq = covered;
            if (previous != null && !previous.equals(name)) {
                try {
                    Files.deleteIfExists(directory.resolve(previous));
                } catch (IOException ignored) {
                    // Opening removes checkpoint files it does not use.
                }
            }
        } finally {
            checkpointLock.unlock();
        }
    }

    private Lock enter() {
        if (closed.get()) {
            throw new IllegalStateException("the store in '" + directory + "' is closed");
        }
        Lock shared = lifecycle.readLock();
        shared.lock();
        if (closed.get()) {
            shared.unlock();
            throw new IllegalStateException("the store in '" + directory + "' is closed");
        }
        return shared;
    }

    /**
     * Waits for running calls, writes a final checkpoint, and releases the index, the database and the threads.
     * Idempotent; later calls on the store throw {@link IllegalStateException}.
     *
     * @throws StoreException if the final checkpoint fails (the database holds every change; the next open replays
     *     them); the store is closed all the same
     */
    @Override
    public void close() {
        if (!closed.compareAndSet(false, true)) {
            return;
        }
        Lock exclusive = lifecycle.writeLock();
        exclusive.lock();
        try {
            requests.add(STOP);
            joinUninterruptibly(writer);
            checkpointer.shutdownNow();
            try {
                checkpointer.awaitTermination(1, TimeUnit.DAYS);
            } catch (InterruptedException interrupted) {
                Thread.currentThread().interrupt();
            }
            try {
                writeCheckpoint();
            } finally {
                workers.shutdown();
                retireKeySets();
                Index opened = index;
                if (opened != null) {
                    opened.close();
                }
                closeQuietly(writes);
                synchronized (openedReaders) {
                    openedReaders.forEach(DocumentStore::closeQuietly);
                }
            }
        } finally {
            exclusive.unlock();
        }
    }

    private static void joinUninterruptibly(Thread thread) {
        boolean interrupted = false;
        while (thread.isAlive()) {
            try {
                thread.join();
            } catch (InterruptedException again) {
                interrupted = true;
            }
        }
        if (interrupted) {
            Thread.currentThread().interrupt();
        }
    }

    private static void closeQuietly(Connection connection) {
        try {
            connection.close();
        } catch (SQLException ignored) {
            // Closing: nothing is left to do with it.
        }
    }

    static byte[] bytes(float[] vector) {
        ByteBuffer buffer = ByteBuffer.allocate(vector.length * Float.BYTES).order(ByteOrder.LITTLE_ENDIAN);
        buffer.asFloatBuffer().put(vector);
        return buffer.array();
    }

    static float[] vector(byte[] bytes) {
        float[] vector = new float[bytes.length / Float.BYTES];
        ByteBuffer.wrap(bytes).order(ByteOrder.LITTLE_ENDIAN).asFloatBuffer().get(vector);
        return vector;
    }

    /** Describes a store; not thread-safe, as builders are not. */
    public static final class Builder {
        private Path directory;
        private int dimensions;
        private int connectivity = 16;
        private int expansionAdd = 128;
        private int expansionSearch = 64;
        private int threads = Math.max(1, Runtime.getRuntime().availableProcessors());
        private double keyFilterShare = 0.2;
        private Duration checkpointInterval = Duration.ofSeconds(60);

        private Builder() {}

        /**
         * The store's folder, created if missing; required. One store may be open on a folder at a time.
         *
         * @param directory the folder
         * @return this builder
         */
        public Builder directory(Path directory) {
            this.directory = directory;
            return this;
        }

        /**
         * The dimensions of the embeddings; default 0: those of the first entry added. A store that holds entries
         * must be opened with its own dimensions or 0.
         *
         * @param dimensions the dimensions, or 0
         * @return this builder
         * @throws IllegalArgumentException if dimensions is negative
         */
        public Builder dimensions(int dimensions) {
            this.dimensions = atLeast(dimensions, 0, "dimensions");
            return this;
        }

        /**
         * Neighbours per node of the graph of a new index; default 16. An index loaded from a checkpoint keeps its own.
         *
         * @param connectivity the connectivity, at least 2
         * @return this builder
         */
        public Builder connectivity(int connectivity) {
            this.connectivity = atLeast(connectivity, 2, "connectivity");
            return this;
        }

        /**
         * Candidate list size when entries are added; default 128.
         *
         * @param expansion the expansion, at least 1
         * @return this builder
         */
        public Builder expansionAdd(int expansion) {
            this.expansionAdd = atLeast(expansion, 1, "expansionAdd");
            return this;
        }

        /**
         * Candidate list size of searches (at least the count asked for); default 64.
         *
         * @param expansion the expansion, at least 1
         * @return this builder
         */
        public Builder expansionSearch(int expansion) {
            this.expansionSearch = atLeast(expansion, 1, "expansionSearch");
            return this;
        }

        /**
         * Threads that apply large groups of changes to the index (and rebuild or replay it on open); default the
         * processors available.
         *
         * @param threads the thread count, at least 1
         * @return this builder
         */
        public Builder threads(int threads) {
            this.threads = atLeast(threads, 1, "threads");
            return this;
        }

        /**
         * The share of the entries up to which a filter's matching keys are listed and handed to the index as a key
         * set (exact search when few), above which the filter is tested on each entry the graph walk reaches;
         * default 0.2.
         *
         * @param share from 0 to 1
         * @return this builder
         * @throws IllegalArgumentException if share is outside 0..1
         */
        public Builder keyFilterShare(double share) {
            if (!(share >= 0 && share <= 1)) {
                throw new IllegalArgumentException("keyFilterShare must be within 0..1, not " + share);
            }
            this.keyFilterShare = share;
            return this;
        }

        /**
         * How long the background checkpoint waits between two checkpoints; default 60 s. A checkpoint with no
         * change since the last does nothing.
         *
         * @param interval a positive duration
         * @return this builder
         * @throws IllegalArgumentException if interval is null or not positive
         */
        public Builder checkpointInterval(Duration interval) {
            if (interval == null || interval.isNegative() || interval.isZero()) {
                throw new IllegalArgumentException("checkpointInterval must be positive, not " + interval);
            }
            this.checkpointInterval = interval;
            return this;
        }

        /**
         * Opens the store, creating it if the folder holds none: loads the last checkpoint of the index and replays
         * the changes after it.
         *
         * @return the open store
         * @throws IllegalArgumentException if no folder was given, or the dimensions differ from the store's
         * @throws StoreException if the folder or the database cannot be opened or read
         * @throws quarn.vemo.korvane.KorvaneException if the checkpoint file cannot be loaded
         */
        public DocumentStore open() {
            if (directory == null) {
                throw new IllegalArgumentException("the store's directory must be given");
            }
            return new DocumentStore(this);
        }

        private static int atLeast(int value, int least, String name) {
            if (value < least) {
                throw new IllegalArgumentException(name + " must be at least " + least + ", not " + value);
            }
            return value;
        }
    }
}
