package quarn.vemo.korvane.store;

import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.function.LongPredicate;

import quarn.vemo.korvane.Index;
import quarn.vemo.korvane.KeyFilter;
import quarn.vemo.korvane.Metric;
import quarn.vemo.korvane.SearchOptions;
import quarn.vemo.korvane.SearchResult;
import quarn.vemo.korvane.store.Tail.Change;

/**
 * The store's searches and how they apply a filter: a selective filter becomes a set of keys handed to the index
 * (kept for repeated filters while nothing changes), a broad one a predicate over the metadata in memory, and the
 * walk widens with the share of the entries the filter rejects near the query.
 *
 * <p>The changes not yet in the index (see {@link Tail}) are measured exactly and merged with the index's hits, of
 * which those of keys changed since are left out: a search sees every change acknowledged before it began.
 *
 * <p>Thread-safe: searches run concurrently with each other and with the writer thread, which retires the kept key
 * sets after each change ({@link #retireKeySets()}).
 */
final class Searches {
    /** The most key sets kept for repeated filters. */
    private static final int KEY_CACHE_LIMIT = 64;
    /** The largest expansion a filtered search widens to. */
    private static final long MAX_FILTERED_EXPANSION = 1024;

    private final InMemory memory;
    private final Database database;
    private final Tail tail;
    private final double keyFilterShare;
    /** Key sets of recent selective filters, valid while no change was applied since. */
    private final ConcurrentHashMap<Filter, SharedKeys> keyCache = new ConcurrentHashMap<>();

    Searches(InMemory memory, Database database, Tail tail, double keyFilterShare) {
        this.memory = memory;
        this.database = database;
        this.tail = tail;
        this.keyFilterShare = keyFilterShare;
    }

    /**
     * The nearest entries to a query among those a filter (or null) matches.
     *
     * @throws IllegalArgumentException if the query has other dimensions than the index
     */
    List<Match> search(float[] query, int count, Filter filter) {
        return search(memory.index, query, count, filter);
    }

    private List<Match> search(Index searched, float[] query, int count, Filter filter) {
        MetadataIndex metadata = memory.metadata;
        if (filter != null) {
            memory.awaitMetadata();
        }
        // While opening still reads the metadata, an empty one says nothing: the index and the tail then answer.
        if (searched == null || memory.metadataReady() && metadata.size() == 0) {
            return List.of();
        }
        if (query.length != searched.dimensions()) {
            throw new IllegalArgumentException("the query has " + query.length + " dimensions, the store's "
                    + searched.dimensions());
        }
        // The tail first: a change it no longer holds is in the index before the index is searched.
        MetadataIndex.Condition condition = filter == null ? null : metadata.compile(filter);
        Nearest nearest = tailNearest(query, count, condition);
        SearchOptions.Builder options = SearchOptions.builder()
                .expansion(Math.max(count, memory.searchWidth(searched.size())));
        // While an upsert or removal waits for the index, the walk passes the key's older state by.
        LongPredicate current = tail.shadowing() ? key -> !tail.changes().containsKey(key) : null;
        if (filter == null) {
            if (current != null) {
                options.filter(current);
            }
            return matches(searched.search(query, count, options.build()), nearest, count);
        }
        long estimate = condition.estimate(metadata);
        // The walk passes the entries the filter rejects on its way: it widens with the share the filter
        // rejects (by its square root: its candidates are accepted ones, it needs the wider list only to get past
        // the rejected ones between them). What counts is the share accepted near the query, which differs from
        // the share overall when the filter follows the embeddings: an unfiltered look at the query's
        // neighbourhood measures it.
        double overall = Math.min(1.0, (double) estimate / metadata.size());
        double local = localShare(searched, query, condition);
        // The walks below widen by the share the filter rejects; at 300,000 entries recall@10 stayed at 0.995 and
        // above from the small width on.
        int base = Math.max(count, memory.filteredWidth());
        if (estimate > keyFilterShare * metadata.size()) {
            double share = Math.min(overall, local);
            options.expansion(Math.min(MAX_FILTERED_EXPANSION, (long) Math.ceil(base / Math.sqrt(share))));
            LongPredicate accepted = key -> metadata.test(condition, key);
            options.filter(current == null ? accepted : accepted.and(current));
            return matches(searched.search(query, count, options.build()), nearest, count);
        }
        // A key set widens only when the query's neighbourhood holds far fewer accepted entries than the store
        // does (a local share measured on the small width's entries varies by chance: only a fall below a quarter of
        // the overall share counts).
        long expansion = base;
        if (local < overall / 4) {
            expansion = Math.min(MAX_FILTERED_EXPANSION, (long) Math.ceil(base * Math.sqrt(overall / local)));
        }
        SharedKeys keys = keySet(filter, condition);
        try {
            if (keys.filter.size() == 0) {
                return List.of();
            }
            // The index measures a key set exactly, instead of walking, from the expansion keys^2 / (connectivity
            // x entries) on, a cost estimate made on 64 dimensions; at 384 it is far off: at 10% of 100,000
            // entries it measured all 10,000 keys (15 ms) where a walk of expansion 62 took 0.7 ms at recall@10
            // 1.0. The expansion stays below that point when it can without falling under half the usual one.
            double size = keys.filter.size();
            long exactFrom = (long) Math.ceil(size * size / ((double) memory.connectivity * searched.size()));
            if (expansion >= exactFrom && exactFrom - 1 >= Math.max(count, base / 2)) {
                expansion = exactFrom - 1;
            }
            options.expansion(expansion).filter(keys.filter);
            if (current != null) {
                options.filter(current);
            }
            return matches(searched.search(query, count, options.build()), nearest, count);
        } finally {
            keys.release();
        }
    }

    /** The share of the entries an unfiltered search finds near the query that the condition accepts. */
    private double localShare(Index searched, float[] query, MetadataIndex.Condition condition) {
        SearchResult near = searched.search(query, memory.filteredWidth(), SearchOptions.defaults());
        int accepted = 0;
        for (int i = 0; i < near.size(); i++) {
            if (memory.metadata.test(condition, near.key(i))) {
                accepted++;
            }
        }
        return (accepted + 0.5) / (near.size() + 0.5);
    }

    /** The key set of a selective filter, from the cache while no change was applied since it was made. */
    private SharedKeys keySet(Filter filter, MetadataIndex.Condition condition) {
        SharedKeys cached = keyCache.get(filter);
        if (cached != null && cached.seq == memory.appliedSeq && cached.acquire()) {
            return cached;
        }
        long seq = memory.appliedSeq;
        SharedKeys made = new SharedKeys(KeyFilter.of(memory.metadata.keys(condition)), seq);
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

    /** Drops every kept key set: after a change, when the cache is full, and on close. */
    void retireKeySets() {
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

    /** The nearest embeddings of the tail the condition (or null) accepts, measured exactly. */
    private Nearest tailNearest(float[] query, int count, MetadataIndex.Condition condition) {
        Nearest nearest = new Nearest(count);
        if (tail.changes().isEmpty()) {
            return nearest;
        }
        Metric metric = memory.metric;
        double queryNorm = metric == Metric.COS ? Math.sqrt(Distances.dot(query, query)) : 0;
        for (Tail.Change change : tail.changes().values()) {
            if (change.vector() == null || query.length != change.vector().length
                    || (condition != null && !memory.metadata.test(condition, change.key()))) {
                continue;
            }
            nearest.offer(change.key(), Distances.distance(metric, query, queryNorm, change.vector(),
                    change.norm()));
        }
        return nearest;
    }

    /**
     * The entries of the index's hits (less those of keys the tail holds) and of the tail's nearest, nearest first,
     * read from the database; keys removed since are left out.
     */
    private List<Match> matches(SearchResult found, Nearest nearest, int count) {
        Map<Long, Change> changed = tail.changes();
        for (int i = 0; i < found.size(); i++) {
            // A key the tail held when it was measured is among the nearest already, with the same vector.
            if (!changed.containsKey(found.key(i)) && !nearest.holds(found.key(i))) {
                nearest.offer(found.key(i), found.distance(i));
            }
        }
        long[] keys = nearest.keys();
        if (keys.length == 0) {
            return List.of();
        }
        double[] distances = nearest.distances();
        Map<Long, Entry> entries = database.entries(keys);
        List<Match> matches = new ArrayList<>(keys.length);
        for (int i = 0; i < keys.length && matches.size() < count; i++) {
            Entry entry = entries.get(keys[i]);
            if (entry != null) {
                matches.add(new Match(entry, similarity(memory.metric, distances[i])));
            }
        }
        return matches;
    }

    /**
     * The similarity a match carries for a distance of the store's metric: the cosine for cos, the dot product for
     * ip (both {@code 1 - distance}), and {@code 1 / (1 + distance)} for l2sq (1 for the query itself, towards 0
     * far away).
     *
     * @param metric the store's metric
     * @param distance the index's distance
     * @return the similarity; larger is nearer for every metric
     */
    static double similarity(Metric metric, double distance) {
        return metric == Metric.L2SQ ? 1.0 / (1.0 + distance) : 1.0 - distance;
    }
}
