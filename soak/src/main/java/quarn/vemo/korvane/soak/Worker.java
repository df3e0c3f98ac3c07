package quarn.vemo.korvane.soak;

import java.util.Arrays;
import java.util.SplittableRandom;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.Lock;
import quarn.vemo.korvane.Index;
import quarn.vemo.korvane.KorvaneException;
import quarn.vemo.korvane.soak.Lane.FileSlot;
import quarn.vemo.korvane.soak.Lane.Manifest;
import quarn.vemo.korvane.soak.Tally.Op;
import quarn.vemo.korvane.soak.Tally.Refusal;

/**
 * One thread of the soak: until the deadline, a random mix of additions, removals, renamings, searches and reads
 * on every lane, a save every few seconds and a view or load of a saved file more often, each followed by checks.
 *
 * <p>The worker alone adds, removes and renames its own keys, so it knows at every moment which of them are live
 * and with which vector, and no call of its own can meet a race the index documents (two additions of one key, a
 * read of an entry whose slot is being reused, a search reporting a key renamed meanwhile). Every exception is
 * therefore an error, except the refusals it provokes on purpose (see {@link Refusal}).
 *
 * <p>Per lane, a mutation picks a random identity: an absent one is added, a live one is removed or renamed with
 * equal odds, so the live share of each worker's identities settles at two thirds and the index's size hovers.
 */
final class Worker implements Runnable {
    /** Keys a search asks for. */
    static final int WANTED = 10;
    /** Keys the second search asks for when the first missed the entry searched for: a wider beam. */
    static final int WIDER = 100;
    /** Entries of the saving worker whose presence is checked in every view or load of a file. */
    private static final int MANIFEST_SAMPLE = 16;
    /** Each worker saves a lane this often, so that a file is written about once a second with 8 workers. */
    private static final long SAVE_PERIOD = TimeUnit.SECONDS.toNanos(8);
    /** Each worker views or loads a saved file this often. */
    private static final long VIEW_PERIOD = TimeUnit.SECONDS.toNanos(2);
    /** Kinds of search for a present entry, after the lane's name. */
    static final String JUST_ADDED = " just added";
    static final String ADDED_EARLIER = " added earlier";
    static final String IN_A_FILE = " in a saved file";

    private final int id;
    private final Lane[] lanes;
    private final Holdings[] holdings;
    private final Tally tally;
    private final SplittableRandom random;
    private final long deadline;
    private long nextSave;
    private long nextView;
    private int views;

    Worker(int id, Lane[] lanes, Tally tally, long start, long deadline) {
        this.id = id;
        this.lanes = lanes;
        this.tally = tally;
        this.deadline = deadline;
        this.random = new SplittableRandom(0x50AC + id);
        this.holdings = new Holdings[lanes.length];
        for (int l = 0; l < lanes.length; l++) {
            holdings[l] = new Holdings(lanes[l].identities);
        }
        // Spread the workers' saves and views over their periods.
        this.nextSave = start + random.nextLong(SAVE_PERIOD);
        this.nextView = start + random.nextLong(VIEW_PERIOD);
    }

    @Override
    public void run() {
        while (true) {
            long now = System.nanoTime();
            if (now - deadline >= 0) {
                return;
            }
            if (now - nextSave >= 0) {
                nextSave = now + SAVE_PERIOD;
                save(random.nextInt(lanes.length));
            } else if (now - nextView >= 0) {
                nextView = now + VIEW_PERIOD;
                viewOrLoad(random.nextInt(lanes.length));
            } else {
                int lane = random.nextInt(lanes.length);
                int choice = random.nextInt(100);
                if (choice < 50) {
                    mutate(lane);
                } else if (choice < 80) {
                    search(lane);
                } else {
                    get(lane);
                }
            }
        }
    }

    // ---------------------------------------------------------------------------------------------------------------
    // Changes

    private void mutate(int l) {
        Lane lane = lanes[l];
        Holdings held = holdings[l];
        int identity = random.nextInt(lane.identities);
        try {
            if (!held.isLive(identity)) {
                if (random.nextInt(20) == 0) {
                    removeAbsent(lane, held, identity);
                }
                add(lane, held, identity);
            } else if (random.nextBoolean()) {
                remove(lane, held, identity);
            } else {
                rename(lane, held, identity);
            }
        } catch (RuntimeException | Error thrown) {
            tally.unexpected(lane.name + " change of identity " + identity + " of worker " + id, thrown);
            forget(lane, held, identity);
        }
    }

    private void add(Lane lane, Holdings held, int identity) {
        int incarnation = ++held.incarnation[identity];
        long key = lane.key(id, held.generation[identity], identity);
        float[] vector = lane.vector(id, identity, incarnation);
        lane.index.add(key, vector);
        tally.done(Op.ADD);
        held.setLive(identity);
        findsItself(lane.index, lane, held, key, vector, lane.name + " after adding", lane.name + JUST_ADDED);
    }

    private void remove(Lane lane, Holdings held, int identity) {
        long key = lane.key(id, held.generation[identity], identity);
        boolean removed = lane.index.remove(key);
        tally.done(Op.REMOVE);
        held.setAbsent(identity);
        tally.check(removed, lane.name + ": remove of the live key " + key + " returned false");
    }

    private void removeAbsent(Lane lane, Holdings held, int identity) {
        long key = lane.key(id, random.nextInt(Lane.GENERATIONS), identity);
        boolean removed = lane.index.remove(key);
        tally.done(Op.REMOVE);
        if (tally.check(!removed, lane.name + ": remove of the absent key " + key + " returned true")) {
            tally.refused(Refusal.REMOVE_ABSENT);
        }
    }

    private void rename(Lane lane, Holdings held, int identity) {
        int from = held.generation[identity];
        int to = (from + 1) % Lane.GENERATIONS;
        long oldKey = lane.key(id, from, identity);
        long newKey = lane.key(id, to, identity);
        boolean renamed = lane.index.rename(oldKey, newKey);
        tally.done(Op.RENAME);
        held.generation[identity] = to;
        tally.check(renamed, lane.name + ": rename of the live key " + oldKey + " to " + newKey + " returned false");
    }

    /**
     * After an unexpected failure of a change the worker no longer knows whether the identity is live: remove it
     * under every generation, so that its record is right again.
     */
    private void forget(Lane lane, Holdings held, int identity) {
        try {
            for (int generation = 0; generation < Lane.GENERATIONS; generation++) {
                lane.index.remove(lane.key(id, generation, identity));
            }
        } catch (RuntimeException | Error thrown) {
            tally.unexpected(lane.name + " removal after a failure", thrown);
        }
        held.setAbsent(identity);
    }

    // ---------------------------------------------------------------------------------------------------------------
    // Reads

    /** Half the searches look for one of the worker's live entries, half for a random point. */
    private void search(int l) {
        Lane lane = lanes[l];
        Holdings held = holdings[l];
        try {
            if (held.liveCount > 0 && random.nextBoolean()) {
                int identity = held.randomLive(random);
                long key = lane.key(id, held.generation[identity], identity);
                findsItself(lane.index, lane, held, key, lane.vector(id, identity, held.incarnation[identity]),
                        lane.name, lane.name + ADDED_EARLIER);
            } else {
                float[] query = lane.vector(id, -1 - random.nextInt(1 << 20), 0);
                long[] found = lane.index.search(query, WANTED);
                tally.done(Op.SEARCH);
                checkResults(lane.index, lane, held, found, WANTED, lane.name + " search for a random point");
            }
        } catch (RuntimeException | Error thrown) {
            tally.unexpected(lane.name + " search", thrown);
        }
    }

    /** Reads a live entry back and compares it, or asks for an absent one and expects "key not found". */
    private void get(int l) {
        Lane lane = lanes[l];
        Holdings held = holdings[l];
        int identity = random.nextInt(lane.identities);
        long key = lane.key(id, held.generation[identity], identity);
        try {
            if (held.isLive(identity)) {
                float[] vector = lane.index.get(key);
                tally.done(Op.GET);
                tally.check(lane.matches(lane.vector(id, identity, held.incarnation[identity]), vector),
                        lane.name + ": get of key " + key + " returned a different vector");
            } else {
                expectAbsent(lane, key);
            }
        } catch (RuntimeException | Error thrown) {
            tally.unexpected(lane.name + " get of key " + key, thrown);
        }
    }

    private void expectAbsent(Lane lane, long key) {
        try {
            lane.index.get(key);
            tally.failed(lane.name + ": get of the absent key " + key + " returned a vector");
        } catch (IllegalArgumentException absent) {
            if (tally.check("key not found".equals(absent.getMessage()),
                    lane.name + ": get of the absent key " + key + " threw \"" + absent.getMessage() + "\"")) {
                tally.refused(Refusal.GET_ABSENT);
            }
        } finally {
            tally.done(Op.GET);
        }
    }

    /**
     * Searches an index for the vector of an entry known to be in it, checks the answer as any other, and counts
     * under {@code kind} whether the entry came back among the first {@link #WANTED} keys, or else among the first
     * {@link #WIDER}. A miss is not an error: the search is approximate, and an entry can lose every link that led
     * to it when the slots of its neighbours are reused; the run checks the rate of misses at the end.
     */
    private void findsItself(Index index, Lane lane, Holdings held, long key, float[] vector, String where,
            String kind) {
        long[] found = index.search(vector, WANTED);
        tally.done(Op.SEARCH);
        checkResults(index, lane, held, found, WANTED, where + " search for key " + key);
        boolean atOnce = contains(found, key);
        boolean wider = atOnce;
        if (!atOnce) {
            long[] more = index.search(vector, WIDER);
            tally.done(Op.SEARCH);
            checkResults(index, lane, held, more, WIDER, where + " wider search for key " + key);
            wider = contains(more, key);
        }
        tally.searchedFor(kind, atOnce, wider);
    }

    /**
     * Checks what any search returns: at most the count asked for, no key twice, only keys of the lane's key space,
     * and, when {@code held} is given (a search of the live index), the worker's own keys only while they are live
     * under exactly that generation. A short answer from an index holding more entries is counted, not an error:
     * a search may return fewer keys when entries are removed while it runs.
     */
    private void checkResults(Index index, Lane lane, Holdings held, long[] found, int wanted, String where) {
        tally.check(found.length <= wanted, where + ": " + found.length + " keys returned for " + wanted);
        for (int i = 0; i < found.length; i++) {
            long key = found[i];
            if (!tally.check(lane.isKey(key), where + ": returned the stray key " + key)) {
                continue;
            }
            for (int j = 0; j < i; j++) {
                if (found[j] == key) {
                    tally.failed(where + ": returned key " + key + " twice in " + Arrays.toString(found));
                }
            }
            if (held != null && Lane.workerOf(key) == id) {
                int identity = Lane.identityOf(key);
                tally.check(held.isLive(identity) && held.generation[identity] == Lane.generationOf(key),
                        where + ": returned the key " + key + ", which this worker has removed or renamed");
            }
        }
        if (found.length < wanted && index.size() >= wanted) {
            tally.shortResult();
        }
    }

    private static boolean contains(long[] keys, long key) {
        for (long candidate : keys) {
            if (candidate == key) {
                return true;
            }
        }
        return false;
    }

    // ---------------------------------------------------------------------------------------------------------------
    // Files

    /**
     * Saves a lane into the next of its files and records a sample of this worker's live entries as what the file
     * must hold: nothing of this worker's changes while it saves.
     */
    private void save(int l) {
        Lane lane = lanes[l];
        Holdings held = holdings[l];
        FileSlot file = lane.nextFile();
        Lock writing = file.lock.writeLock();
        writing.lock();
        try {
            lane.index.save(file.path);
            tally.done(Op.SAVE);
            file.manifest = manifest(lane, held);
        } catch (RuntimeException | Error thrown) {
            tally.unexpected(lane.name + " save to " + file.path, thrown);
        } finally {
            writing.unlock();
        }
    }

    private Manifest manifest(Lane lane, Holdings held) {
        int count = Math.min(MANIFEST_SAMPLE, held.liveCount);
        long[] keys = new long[count];
        int[] incarnations = new int[count];
        for (int i = 0; i < count; i++) {
            int identity = held.randomLive(random);
            keys[i] = lane.key(id, held.generation[identity], identity);
            incarnations[i] = held.incarnation[identity];
        }
        return new Manifest(id, keys, incarnations, held.liveCount);
    }

    /**
     * Every fourth time loads a saved file, every fourth views one file and then switches the same index to another
     * with {@link Index#view(String)}, otherwise views one file; each copy is checked against its file's manifest
     * and closed.
     */
    private void viewOrLoad(int l) {
        Lane lane = lanes[l];
        FileSlot first = savedFile(lane, null);
        if (first == null) {
            return;
        }
        int kind = views++ % 4;
        FileSlot second = kind == 3 ? savedFile(lane, first) : null;
        // Read locks are taken in file order, so that two workers taking two files never wait for each other.
        FileSlot low = second == null || first.number < second.number ? first : second;
        FileSlot high = low == first ? second : first;
        Lock lowLock = low.lock.readLock();
        Lock highLock = high == null ? null : high.lock.readLock();
        lowLock.lock();
        try {
            if (highLock != null) {
                highLock.lock();
            }
            try {
                if (kind == 2) {
                    try (Index copy = Index.loadFile(first.path)) {
                        tally.done(Op.LOAD);
                        checkCopy(lane, copy, first, false);
                    }
                } else {
                    try (Index copy = Index.viewFile(first.path)) {
                        tally.done(Op.VIEW);
                        checkCopy(lane, copy, first, true);
                        if (second != null) {
                            copy.view(second.path);
                            tally.done(Op.VIEW);
                            checkCopy(lane, copy, second, true);
                        }
                    }
                }
            } finally {
                if (highLock != null) {
                    highLock.unlock();
                }
            }
        } catch (RuntimeException | Error thrown) {
            tally.unexpected(lane.name + (kind == 2 ? " load of " : " view of ") + first.path, thrown);
        } finally {
            lowLock.unlock();
        }
    }

    /** A random file of the lane that has been saved, other than {@code besides}; null if there is none. */
    private FileSlot savedFile(Lane lane, FileSlot besides) {
        int start = random.nextInt(lane.files.length);
        for (int i = 0; i < lane.files.length; i++) {
            FileSlot file = lane.files[(start + i) % lane.files.length];
            if (file != besides && file.manifest != null) {
                return file;
            }
        }
        return null;
    }

    /**
     * Checks an index read from a saved file: the lane's shape, a size that holds at least the saving worker's
     * entries, and every entry of the manifest found by a search for its vector and read back unchanged. A view
     * must also refuse an addition.
     */
    private void checkCopy(Lane lane, Index copy, FileSlot file, boolean viewed) {
        Manifest manifest = file.manifest;
        String where = lane.name + (viewed ? " view of " : " load of ") + file.path;
        tally.check(copy.dimensions() == lane.dimensions && lane.scalar.equals(copy.scalarKind())
                && lane.metric.equals(copy.metricKind()), where + ": shape " + copy.scalarKind() + " "
                + copy.metricKind() + " " + copy.dimensions());
        long size = copy.size();
        tally.check(size >= manifest.savedLive() && size <= (long) lane.workers * lane.identities,
                where + ": size " + size + ", but the saving worker alone held " + manifest.savedLive());
        for (int i = 0; i < manifest.keys().length; i++) {
            long key = manifest.keys()[i];
            float[] vector = lane.vector(manifest.worker(), Lane.identityOf(key), manifest.incarnations()[i]);
            findsItself(copy, lane, null, key, vector, where, lane.name + IN_A_FILE);
            float[] stored = copy.get(key);
            tally.done(Op.GET);
            tally.check(lane.matches(vector, stored), where + ": get of key " + key + " returned a different vector");
        }
        if (viewed) {
            try {
                copy.add(-2L, new float[lane.dimensions]);
                tally.failed(where + ": an addition to a viewed file succeeded");
            } catch (KorvaneException refused) {
                tally.refused(Refusal.ADD_TO_VIEW);
            }
            tally.check(copy.size() == size, where + ": size changed from " + size + " to " + copy.size());
        }
    }

    // ---------------------------------------------------------------------------------------------------------------
    // The end

    /**
     * After the run: every live entry of this worker is read back unchanged and every absent one is absent. Returns
     * the number of live entries per lane, whose sums must be the indexes' sizes.
     */
    long[] verify() {
        long[] live = new long[lanes.length];
        for (int l = 0; l < lanes.length; l++) {
            Lane lane = lanes[l];
            Holdings held = holdings[l];
            for (int identity = 0; identity < lane.identities; identity++) {
                long key = lane.key(id, held.generation[identity], identity);
                try {
                    if (held.isLive(identity)) {
                        tally.check(lane.matches(lane.vector(id, identity, held.incarnation[identity]),
                                lane.index.get(key)), lane.name + ": at the end, key " + key + " holds another vector");
                    } else {
                        expectAbsent(lane, key);
                    }
                } catch (RuntimeException | Error thrown) {
                    tally.unexpected(lane.name + " final read of key " + key, thrown);
                }
            }
            live[l] = held.liveCount;
        }
        return live;
    }

    /**
     * What a worker holds in one lane, per identity: the generation of its key, how many times it was added, and
     * whether it is live; the live identities also sit in a dense array for picking one at random.
     */
    private static final class Holdings {
        /** Generation of the identity's key: of the live entry, or of the last one while absent. */
        final int[] generation;
        /** Times the identity was added; selects its vector. */
        final int[] incarnation;
        /** Position of the identity in {@link #live}, or -1 while absent. */
        final int[] position;
        /** The live identities, the first {@link #liveCount} elements. */
        final int[] live;
        int liveCount;

        Holdings(int identities) {
            generation = new int[identities];
            incarnation = new int[identities];
            position = new int[identities];
            live = new int[identities];
            Arrays.fill(position, -1);
        }

        boolean isLive(int identity) {
            return position[identity] >= 0;
        }

        void setLive(int identity) {
            if (position[identity] < 0) {
                position[identity] = liveCount;
                live[liveCount++] = identity;
            }
        }

        void setAbsent(int identity) {
            int at = position[identity];
            if (at >= 0) {
                int last = live[--liveCount];
                live[at] = last;
                position[last] = at;
                position[identity] = -1;
            }
        }

        int randomLive(SplittableRandom random) {
            return live[random.nextInt(liveCount)];
        }
    }
}
