package quarn.vemo.korvane.store;

import java.nio.file.Files;
import java.nio.file.Path;
import java.io.IOException;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Collection;
import java.util.List;
import java.util.Optional;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.locks.Lock;
import java.util.concurrent.locks.ReentrantReadWriteLock;

import quarn.vemo.korvane.Index;
import quarn.vemo.korvane.Metric;
import quarn.vemo.korvane.ScalarKind;

/**
 * A durable store of entries (id, embedding, text, metadata) with approximate nearest-neighbour search filtered by
 * metadata, in one folder.
 *
 * <p><b>Durability.</b> The entries live in a SQLite database in the folder ({@code store.db}, write-ahead log,
 * synchronous commits): it is the source of truth. An addition, upsert or removal returns only once its transaction
 * is committed, so every change a call acknowledged survives the process being killed at any moment (and, as far as
 * the file system keeps its promises of {@code fsync}, a power loss). Concurrent changes are committed together by
 * one writer thread, one transaction for all the changes waiting (group commit).
 *
 * <p><b>Indexing in the background.</b> A change is searchable when its call returns, but the index takes it in the
 * background, in batches spread over {@link Builder#threads(int)} threads: until then searches measure its
 * embedding exactly and merge it with the index's hits, and pass by whatever the index still holds for an upserted
 * or removed key. So a search sees every change acknowledged before it began, and a removed or replaced entry is
 * never returned with its old embedding. At most {@link Builder#indexQueue(int)} changes wait for the index; when
 * changes come faster than the index takes them, calls wait for room. {@link #awaitIndexed()} waits until the
 * index holds every change.
 *
 * <p><b>The index.</b> The korvane index is derived from the database. Its metric (cos by default, ip or l2sq) and
 * scalar kind (f32 or f16) are recorded with the store when it is made: a later open follows them, and one whose
 * builder names others is refused ({@link IllegalArgumentException}) rather than measuring old and new entries
 * differently. How the walk reads the vectors (codes, kept norms) is the builder's at each open. Every change carries a
 * number from one increasing sequence, and a background checkpoint writes the index to its own file ({@code
 * index-SEQ.korvane}) with the sequence number it covers. Opening a store loads the newest checkpoint and replays the
 * changes after it from the database, in the background as above: the store serves at once. The id and metadata of
 * every entry are read into memory in the background too: unfiltered searches and reads by id are served meanwhile,
 * while changes, filtered searches and {@link #size()} wait for them. It embeds nothing again and rebuilds the graph
 * only when there is no checkpoint file (a store that was killed before its first checkpoint, or whose file was
 * deleted); that open returns once all but {@link Builder#indexQueue(int)} entries are indexed. {@link #close()} waits
 * for the index and writes a final checkpoint, so that a store closed cleanly opens without replaying.
 *
 * <p><b>Checkpoints against replays.</b> A checkpoint writes the whole index, and holds back the indexer (never the
 * writer, unless the queue fills meanwhile) while it does: at 1,000,000 entries of 384 dimensions a 2.1 GB file, some
 * 4-5 s. So the background checkpoints come every {@link Builder#checkpointInterval(Duration)} or after
 * {@link Builder#checkpointChanges(long)} changes, but never more often than lets them take
 * {@link Builder#checkpointShare(double)} of the indexer's time (10%): after a save of d seconds the next waits d * 9
 * seconds. A small store checkpoints every 10,000 changes; a large one about every 10 save times, whatever the
 * change count. What a kill costs is the changes since the last checkpoint: the next open returns once the checkpoint
 * is loaded and serves every change at once, measuring those after it exactly in each search (some 5-17 ms per 16,384
 * waiting embeddings of 384 dimensions) while it indexes them in the background, and holds their embeddings in memory
 * until then. At 1,000,000 entries and a sustained 5,000 changes/s that is up to about 250,000 changes (45-50 s
 * between checkpoints), replayed in the background for about as long as they took to index; a larger share, or a
 * count alone ({@code checkpointShare(1)}), replays fewer and indexes more slowly.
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
 * {@link quarn.vemo.korvane.KorvaneException}, or, when the background indexer met them, a {@link StoreException}
 * with it as cause from every later change (committed changes stay committed; searches still see them; a reopen
 * rebuilds what the index lacks). All unchecked.
 */
public final class DocumentStore implements AutoCloseable {
    // The store is a facade over package-private parts of one concern each: Database (schema, statements,
    // connections), InMemory (the index, the metadata and the keys kept in memory), Checkpoints (opening, replay
    // and checkpoints), Writer (the writer thread and its group commits) and Searches (filter planning).
    private final Path directory;
    private final Database database;
    private final InMemory memory;
    private final Checkpoints checkpoints;
    private final Searches searches;
    private final Writer writer;
    private final Tail tail;

    private final AtomicBoolean closed = new AtomicBoolean();
    /** Shared by every call, exclusive for close: close waits for running calls. */
    private final ReentrantReadWriteLock lifecycle = new ReentrantReadWriteLock();

    private DocumentStore(Builder builder) {
        this.directory = builder.directory;
        try {
            Files.createDirectories(directory);
        } catch (IOException failed) {
            throw new StoreException("cannot create the store's folder '" + directory + "'", failed);
        }
        this.memory = new InMemory(directory, builder.connectivity, builder.expansionAdd, builder.expansionSearch,
                builder.threads, builder.codeBits, builder.keptNorms);
        this.database = new Database(directory);
        this.tail = new Tail(memory, builder.indexQueue, directory.toString());
        this.checkpoints = new Checkpoints(directory, database, memory, tail, builder.checkpointChanges,
                builder.checkpointShare);
        // The indexer brings the index up to date from the checkpoint while the store already serves.
        tail.start();
        try {
            checkpoints.open(builder.dimensions, builder.metric, builder.scalar);
        } catch (RuntimeException failed) {
            tail.stop();
            database.close();
            memory.close();
            throw failed;
        }
        this.searches = new Searches(memory, database, tail, builder.keyFilterShare);
        this.writer = new Writer(directory, database, memory, searches, tail);
        writer.start();
        tail.onProgress(seq -> checkpoints.request());
        checkpoints.schedule(builder.checkpointInterval);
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
        addAll(List.of(Writer.requireEntry(entry)));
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
        submit(writer.changes(entries, Writer.Change.ADD));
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
        upsertAll(List.of(Writer.requireEntry(entry)));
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
        submit(writer.changes(entries, Writer.Change.UPSERT));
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
        List<Writer.Change> changes = new ArrayList<>(ids.size());
        for (String id : ids) {
            changes.add(new Writer.Change(Writer.Change.REMOVE, null, requireId(id), null));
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
        return submit(List.of(new Writer.Change(Writer.Change.REMOVE_MATCHING, null, null,
                memory.metadata.compile(filter))));
    }

    /**
     * Removes every entry, in one transaction.
     *
     * @return the number of entries removed
     * @throws IllegalStateException if the store is closed
     * @throws StoreException if the database fails
     */
    public int removeAll() {
        return submit(List.of(new Writer.Change(Writer.Change.REMOVE_MATCHING, null, null, null)));
    }

    private static String requireId(String id) {
        if (id == null) {
            throw new IllegalArgumentException("ids must not be null");
        }
        return id;
    }

    private int submit(List<Writer.Change> changes) {
        Lock shared = enter();
        try {
            return writer.submit(changes);
        } finally {
            shared.unlock();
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
            return searches.search(query, count, filter);
        } finally {
            shared.unlock();
        }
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
            return Optional.ofNullable(database.entry(id));
        } finally {
            shared.unlock();
        }
    }

    /**
     * The number of entries present. Right after an open it waits until the store has read every entry's metadata
     * (see the class documentation).
     *
     * @return the size
     * @throws IllegalStateException if the store is closed
     * @throws StoreException if reading the metadata on open failed
     */
    public long size() {
        Lock shared = enter();
        try {
            memory.awaitMetadata();
            return memory.metadata.size();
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
        return memory.dimensions;
    }

    /**
     * The metric the store measures with, fixed when it was made. Thread-safe.
     *
     * @return cos, ip or l2sq
     */
    public Metric metric() {
        return memory.metric;
    }

    /**
     * The scalar kind the index stores embeddings in, fixed when the store was made. Thread-safe.
     *
     * @return f32 or f16
     */
    public ScalarKind scalar() {
        return memory.scalar;
    }

    /**
     * The store's folder.
     *
     * @return the path given to the builder
     */
    public Path directory() {
        return directory;
    }

    /**
     * Waits until the index holds every change acknowledged before the call (searches do not need it: they see
     * every acknowledged change either way; a benchmark or a checkpoint that should cover them does).
     *
     * @throws IllegalStateException if the store is closed
     * @throws StoreException if indexing failed (the native index's failure as its cause)
     */
    public void awaitIndexed() {
        Lock shared = enter();
        try {
            tail.awaitIndexed(memory.appliedSeq);
        } finally {
            shared.unlock();
        }
    }

    // ---------------------------------------------------------------------------------------------------------------
    // Checkpoints and closing

    /**
     * Writes the index to its checkpoint file now, recording the last change it holds, so that opening replays only
     * the changes after it (call {@link #awaitIndexed()} first for a checkpoint that covers every change). The store
     * does this by itself in the background and on close. Runs alongside searches and changes; the indexer waits
     * while the file is written.
     *
     * @throws IllegalStateException if the store is closed
     * @throws StoreException if the file or the database fails; the previous checkpoint then stays in force
     */
    public void checkpoint() {
        Lock shared = enter();
        try {
            checkpoints.write();
        } finally {
            shared.unlock();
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
     * Waits for running calls and for the index to take every change, writes a final checkpoint, and releases the index, the database and the threads.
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
            writer.stop();
            // The index takes every change before the final checkpoint: an open after a clean close replays none.
            tail.stop();
            checkpoints.stop();
            try {
                checkpoints.write();
            } finally {
                searches.retireKeySets();
                memory.close();
                database.close();
            }
        } finally {
            exclusive.unlock();
        }
    }

    /** Describes a store; not thread-safe, as builders are not. */
    public static final class Builder {
        private Path directory;
        private int dimensions;
        private int connectivity = 16;
        private int expansionAdd = 128;
        private int expansionSearch;
        private int threads = Math.max(1, Runtime.getRuntime().availableProcessors());
        private double keyFilterShare = 0.2;
        private Duration checkpointInterval = Duration.ofSeconds(60);
        private long checkpointChanges = 10_000;
        private double checkpointShare = 0.1;
        private int indexQueue = 16_384;
        private Metric metric;
        private ScalarKind scalar;
        private int codeBits = 8;
        private boolean keptNorms;

        private Builder() {}

        /**
         * The metric of a new store: {@link Metric#COS} (the default), {@link Metric#IP} (for embeddings of unit
         * length, where it equals cos and costs less) or {@link Metric#L2SQ}. The store records it; opening an
         * existing store follows the recorded metric, and naming another one is refused.
         *
         * @param metric cos, ip or l2sq
         * @return this builder
         * @throws IllegalArgumentException if metric is null or another metric
         */
        public Builder metric(Metric metric) {
            if (metric != Metric.COS && metric != Metric.IP && metric != Metric.L2SQ) {
                throw new IllegalArgumentException("the store measures with cos, ip or l2sq, not "
                        + (metric == null ? null : metric.nativeName()));
            }
            this.metric = metric;
            return this;
        }

        /**
         * The scalar kind the index of a new store holds embeddings in: {@link ScalarKind#F32} (the default) or
         * {@link ScalarKind#F16} (half the memory; the database keeps the f32 embeddings, which reads return). Like
         * the metric, recorded: opening follows it, naming another one is refused.
         *
         * @param scalar f32 or f16
         * @return this builder
         * @throws IllegalArgumentException if scalar is null or another kind
         */
        public Builder scalar(ScalarKind scalar) {
            if (scalar != ScalarKind.F32 && scalar != ScalarKind.F16) {
                throw new IllegalArgumentException("the store's index holds f32 or f16, not "
                        + (scalar == null ? null : scalar.nativeName()));
            }
            this.scalar = scalar;
            return this;
        }

        /**
         * Walks the graph on codes of 8 or 4 bits per dimension, the best candidates measured again on the vectors
         * (see {@link Index.Builder#codes(int)}); 0 walks on the vectors. Default 8: the background indexer takes
         * entries about 2.5 times as fast (4,951 against 1,994 entries/s at 100,000 384-dimensional embeddings on 2
         * threads) at the same recall (0.983 against 0.981 at width 64), for a quarter more memory than the f32
         * vectors alone. Not recorded: an open takes the checkpoint's codes when their width is the one asked for and
         * learns them otherwise, so each open may choose.
         *
         * @param bits 0, 4 or 8
         * @return this builder
         * @throws IllegalArgumentException if bits is not 0, 4 or 8
         */
        public Builder codes(int bits) {
            if (bits != 0 && bits != 4 && bits != 8) {
                throw new IllegalArgumentException("code bits must be 0, 4 or 8, not " + bits);
            }
            this.codeBits = bits;
            return this;
        }

        /**
         * Keeps each embedding's inverse norm beside it, so that cos costs what a dot product does (see
         * {@link Index.Builder#keptNorms(boolean)}). For the metric cos only; not recorded, each open may choose.
         * Default false.
         *
         * @param on whether to keep norms
         * @return this builder
         */
        public Builder keptNorms(boolean on) {
            this.keptNorms = on;
            return this;
        }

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
         * Candidate list size of searches (at least the count asked for). The default, 0, grows with the entries: 64
         * up to about 100,000 entries, then with the square root of their number (128 at 300,000, 234 at 1,000,000,
         * at most 512), as a graph's recall at a fixed width falls while it grows; filtered searches start from 64
         * and widen by the share their filter rejects. A width named here serves every search.
         *
         * @param expansion the expansion, at least 1, or 0 for one that grows with the entries
         * @return this builder
         * @throws IllegalArgumentException if expansion is negative
         */
        public Builder expansionSearch(int expansion) {
            this.expansionSearch = atLeast(expansion, 0, "expansionSearch");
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
         * change since the last does nothing, and one that comes before {@link #checkpointShare(double)} allows
         * passes (see the class documentation).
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
         * Changes (entries stored or removed) after which a checkpoint starts ahead of the interval, once
         * {@link #checkpointShare(double)} allows; default 10,000. Bounds the changes an open after a kill replays,
         * each an index insertion, as long as the saves are short; a checkpoint writes the whole index, so on a large
         * store the share sets the cadence (see the class documentation).
         *
         * @param changes at least 1
         * @return this builder
         * @throws IllegalArgumentException if changes is below 1
         */
        public Builder checkpointChanges(long changes) {
            if (changes < 1) {
                throw new IllegalArgumentException("checkpointChanges must be at least 1, not " + changes);
            }
            this.checkpointChanges = changes;
            return this;
        }

        /**
         * The share of the indexer's time that the background checkpoints take at most; default 0.1. A checkpoint
         * holds the indexer while it saves the whole index, in a time that grows with the entries: after a save of
         * d seconds, the next background checkpoint (of the count or of the period) waits until d * (1 - share) /
         * share seconds have passed. Smaller sustains more changes per second on a large store; larger checkpoints
         * more often, so that an open after a kill replays fewer changes (at share 0.1, some 9 save times of
         * changes; see the class documentation). 1 checkpoints by count and period alone. Checkpoints on demand and
         * on close wait for nothing, and their saves count too.
         *
         * @param share above 0, at most 1
         * @return this builder
         * @throws IllegalArgumentException if share is outside (0, 1]
         */
        public Builder checkpointShare(double share) {
            if (!(share > 0 && share <= 1)) {
                throw new IllegalArgumentException("checkpointShare must be above 0 and at most 1, not " + share);
            }
            this.checkpointShare = share;
            return this;
        }

        /**
         * The most changes that wait for the index, searched exactly meanwhile; default 16,384. When changes come
         * faster than the index takes them, calls wait for room (a single call larger than this waits until none
         * waits). Larger lets bursts of changes return sooner, at the cost of memory (an embedding each) and of the
         * searches meanwhile, which measure every waiting embedding. An open replays the changes after its checkpoint
         * on top of the queue and returns at once (up to 512 MiB of their embeddings: past that it waits for room);
         * changes after it then wait only while the queue itself is full. An open that rebuilds the index (no
         * checkpoint file) returns once all but this many entries are indexed.
         *
         * @param changes at least 1
         * @return this builder
         * @throws IllegalArgumentException if changes is below 1
         */
        public Builder indexQueue(int changes) {
            this.indexQueue = atLeast(changes, 1, "indexQueue");
            return this;
        }

        /**
         * Opens the store, creating it if the folder holds none: loads the last checkpoint of the index and hands the
         * changes after it to the indexer (see the class documentation).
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
