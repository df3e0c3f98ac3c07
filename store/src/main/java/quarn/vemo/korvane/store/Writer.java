package quarn.vemo.korvane.store;

import java.nio.file.Path;
import java.sql.Connection;
import java.sql.PreparedStatement;
import java.sql.SQLException;
import java.util.ArrayList;
import java.util.Collection;
import java.util.HashMap;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CompletionException;
import java.util.concurrent.LinkedBlockingQueue;


/**
 * The store's writer thread: it commits the changes waiting, one transaction for all of them (group commit), then
 * applies them to the metadata in memory and hands them to the indexer ({@link Tail}): a change is acknowledged
 * once committed and searchable, before the index holds it.
 *
 * <p>Thread-safe: {@link #submit(List)} may be called from any number of threads and waits for its changes to be
 * committed and searchable; everything else runs on the writer thread, which alone changes the database and the
 * state in memory once the store is open.
 */
final class Writer {
    /** The most changes committed in one transaction. */
    private static final int GROUP_LIMIT = 4096;
    private static final long ABSENT = InMemory.ABSENT;

    /** One change asked for: an addition, upsert, removal by id, or removal of the entries a condition matches. */
    record Change(int kind, Entry entry, String id, MetadataIndex.Condition matching) {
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

    /** What one group changes: ids moved, entries to store in the index, keys to take out. */
    private static final class GroupChanges {
        /** Key of each id the group touched; {@link #ABSENT} for removed ids. */
        final Map<String, Long> keys = new HashMap<>();
        /** The entry each key ends with, the last one stored. */
        final LinkedHashMap<Long, Entry> stored = new LinkedHashMap<>();
        /** Stored keys present before the group: the index may hold their older vectors. */
        final Set<Long> replaced = new HashSet<>();
        final Set<Long> removed = new HashSet<>();
        int newDimensions;
    }

    private final Path directory;
    private final Database database;
    private final InMemory memory;
    private final Searches searches;
    private final Tail tail;
    private final LinkedBlockingQueue<Request> requests = new LinkedBlockingQueue<>();
    private final Thread thread;

    Writer(Path directory, Database database, InMemory memory, Searches searches, Tail tail) {
        this.directory = directory;
        this.database = database;
        this.memory = memory;
        this.searches = searches;
        this.tail = tail;
        this.thread = new Thread(this::writeLoop, "korvane-store-writer " + directory);
        thread.setDaemon(true);
    }

    void start() {
        thread.start();
    }

    /** Lets the changes queued before finish, then ends the writer thread and waits for it. */
    void stop() {
        requests.add(STOP);
        awaitEnd(thread);
    }

    /** Waits for a thread to end, interrupts or not (it ends by itself); the caller's interrupt status stays. */
    static void awaitEnd(Thread thread) {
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

    static Entry requireEntry(Entry entry) {
        if (entry == null) {
            throw new IllegalArgumentException("entry must not be null");
        }
        return entry;
    }

    /**
     * The additions or upserts of entries, checked against the store's dimensions (or the first entry's).
     *
     * @throws IllegalArgumentException if entries is null or holds null, or the dimensions differ
     */
    List<Change> changes(Collection<Entry> entries, int kind) {
        if (entries == null) {
            throw new IllegalArgumentException("entries must not be null");
        }
        List<Change> changes = new ArrayList<>(entries.size());
        int size = memory.dimensions;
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

    /**
     * Hands changes to the writer thread and waits until they are committed and applied.
     *
     * @return the number of entries removed
     * @throws IllegalArgumentException if the writer thread refused the changes (an added id present, other
     *     dimensions)
     * @throws StoreException if the database failed; the writer thread's other failures are raised again as they are
     */
    int submit(List<Change> changes) {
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

    private void commitAndApply(List<Request> group) throws SQLException {
        // The ids present decide what a change does: opening may still be reading them.
        memory.awaitMetadata();
        long firstSeq = memory.nextSeq;
        long firstKey = memory.nextKey;
        GroupChanges changes = new GroupChanges();
        List<Request> failed = new ArrayList<>();
        Connection writes = database.writes();
        writes.setAutoCommit(false);
        try (PreparedStatement put = writes.prepareStatement(Database.PUT);
                PreparedStatement putContent = writes.prepareStatement(Database.PUT_CONTENT);
                PreparedStatement delete = writes.prepareStatement(Database.DELETE);
                PreparedStatement deleteContent = writes.prepareStatement(Database.DELETE_CONTENT);
                PreparedStatement removal = writes.prepareStatement(Database.REMOVAL)) {
            for (Request request : group) {
                String refusal = refusal(request, changes);
                if (refusal != null) {
                    request.done.completeExceptionally(new IllegalArgumentException(refusal));
                    failed.add(request);
                    continue;
                }
                for (Change change : request.changes) {
                    if (change.kind == Change.REMOVE_MATCHING) {
                        for (Map.Entry<String, Long> present : memory.matching(change.matching).entrySet()) {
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
            if (memory.nextSeq != firstSeq) {
                database.saveSetting("seq", Long.toString(memory.nextSeq - 1));
                database.saveSetting("next_key", Long.toString(memory.nextKey));
                if (changes.newDimensions != 0) {
                    database.saveSetting("dimensions", Integer.toString(changes.newDimensions));
                }
            }
            writes.commit();
        } catch (SQLException | RuntimeException failure) {
            writes.rollback();
            memory.nextSeq = firstSeq;
            memory.nextKey = firstKey;
            if (failure instanceof RuntimeException runtime) {
                throw runtime;
            }
            throw new StoreException("cannot commit changes to the store in '" + directory + "'", failure);
        } finally {
            writes.setAutoCommit(true);
        }
        group.removeAll(failed);
        apply(changes, memory.nextSeq - 1);
        memory.appliedSeq = memory.nextSeq - 1;
        if (memory.nextSeq != firstSeq) {
            searches.retireKeySets();
        }
    }

    /** Why a request cannot be committed (an added id present or given twice, other dimensions), or null. */
    private String refusal(Request request, GroupChanges changes) {
        Set<String> added = new HashSet<>();
        int size = memory.dimensions != 0 ? memory.dimensions : changes.newDimensions;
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
            key = memory.keysById.get(id);
        }
        return key == null ? ABSENT : key;
    }

    private void storeEntry(Entry entry, GroupChanges changes, PreparedStatement put, PreparedStatement putContent)
            throws SQLException {
        long key = keyOf(entry.id(), changes);
        if (key == ABSENT) {
            key = memory.nextKey++;
        }
        Long before = memory.keysById.get(entry.id());
        if (before != null && before == key) {
            changes.replaced.add(key);
        }
        if (memory.dimensions == 0 && changes.newDimensions == 0) {
            changes.newDimensions = entry.vector().length;
        }
        put.setLong(1, key);
        put.setString(2, entry.id());
        put.setLong(3, memory.nextSeq++);
        put.setBytes(4, Values.encode(entry.metadata()));
        put.executeUpdate();
        putContent.setLong(1, key);
        putContent.setString(2, entry.text());
        putContent.setBytes(3, Database.bytes(entry.vector()));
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
        removal.setLong(2, memory.nextSeq++);
        removal.executeUpdate();
        changes.keys.put(id, ABSENT);
        changes.stored.remove(key);
        changes.removed.add(key);
    }

    /**
     * Applies a committed group in memory and hands it to the indexer: metadata first, so that a search that finds
     * a stored entry finds its metadata. Waits while the indexer is a full queue behind.
     */
    private void apply(GroupChanges changes, long lastSeq) {
        for (Map.Entry<String, Long> moved : changes.keys.entrySet()) {
            if (moved.getValue() == ABSENT) {
                memory.keysById.remove(moved.getKey());
            } else {
                memory.keysById.put(moved.getKey(), moved.getValue());
            }
        }
        if (changes.newDimensions != 0) {
            memory.dimensions = changes.newDimensions;
            memory.index = memory.newIndex(memory.dimensions);
        }
        // Removed keys and stored ones are distinct (an id added again gets a new key).
        List<Tail.Change> committed = new ArrayList<>(changes.removed.size() + changes.stored.size());
        for (long key : changes.removed) {
            memory.metadata.remove(key);
            committed.add(new Tail.Change(key, null, true));
        }
        for (Map.Entry<Long, Entry> stored : changes.stored.entrySet()) {
            long key = stored.getKey();
            memory.metadata.put(key, stored.getValue().metadata());
            committed.add(new Tail.Change(key, stored.getValue().vector(), changes.replaced.contains(key)));
        }
        if (!committed.isEmpty()) {
            tail.offer(committed, lastSeq);
        }
    }
}
