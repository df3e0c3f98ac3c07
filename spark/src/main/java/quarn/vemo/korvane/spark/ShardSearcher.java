package quarn.vemo.korvane.spark;

import java.io.Serial;
import java.io.Serializable;
import java.util.ArrayList;
import java.util.Collections;
import java.util.Iterator;
import java.util.List;
import java.util.NoSuchElementException;
import org.apache.spark.TaskContext;
import org.apache.spark.broadcast.Broadcast;
import org.apache.spark.util.TaskCompletionListener;
import quarn.vemo.korvane.Batch;
import quarn.vemo.korvane.KeyFilter;
import quarn.vemo.korvane.SearchOptions;
import quarn.vemo.korvane.SearchResult;

/**
 * The executor's part of a search: the queries of a task, taken in chunks, are searched in each shard of a group
 * (opened through the {@link ShardCache}, so once per JVM) and each query's results are merged into its
 * {@link Neighbours}. The object is serializable and immutable; each call of {@link #search} holds its own leases
 * and filter, released when the task completes.
 */
final class ShardSearcher implements Serializable {
    @Serial
    private static final long serialVersionUID = 1L;

    /** Queries searched at once in one shard: enough to spread over a task's threads, few enough to stream. */
    private static final int CHUNK = 64;

    /** A query: its id as the queries carry it, and its vector. */
    record Query(Object id, float[] vector) implements Serializable {}

    private final List<List<String>> groups;
    private final int count;
    private final long expansion;
    private final boolean excludeQueryKey;
    /** The codes and kept norms the shards are opened with, and the re-ranking multiple with codes. */
    private final ShardCache.View view;
    private final long rerank;
    private final KeyPredicate predicate;
    private final Broadcast<long[]> allowedKeys;
    private final HadoopConfiguration configuration;

    /**
     * @param groups the shard files' paths, in the groups one task searches
     * @param allowedKeys the broadcast key set, or null
     */
    ShardSearcher(List<List<String>> groups, ShardSearchOptions options, Broadcast<long[]> allowedKeys,
            HadoopConfiguration configuration) {
        this.groups = groups;
        this.count = options.count();
        this.expansion = options.expansion();
        this.excludeQueryKey = options.excludeQueryKey();
        this.view = ShardCache.View.of(options);
        this.rerank = options.rerank();
        this.predicate = options.keyPredicate();
        this.allowedKeys = allowedKeys;
        this.configuration = configuration;
    }

    int groupCount() {
        return groups.size();
    }

    /** The neighbours of each query in the shards of one group, lazily, a chunk of queries at a time. */
    Iterator<Neighbours> search(Iterator<Query> queries, int group) {
        return new Iterator<>() {
            private final List<String> shards = groups.get(group);
            private List<ShardCache.Lease> leases;
            private SearchOptions options;
            private Iterator<Neighbours> chunk = Collections.emptyIterator();

            @Override
            public boolean hasNext() {
                while (!chunk.hasNext() && queries.hasNext()) {
                    chunk = searchChunk();
                }
                return chunk.hasNext();
            }

            @Override
            public Neighbours next() {
                if (!hasNext()) {
                    throw new NoSuchElementException();
                }
                return chunk.next();
            }

            private Iterator<Neighbours> searchChunk() {
                if (leases == null) {
                    open();
                }
                List<Query> taken = new ArrayList<>(CHUNK);
                while (taken.size() < CHUNK && queries.hasNext()) {
                    taken.add(queries.next());
                }
                float[][] vectors = new float[taken.size()][];
                List<Neighbours> found = new ArrayList<>(taken.size());
                for (int i = 0; i < vectors.length; i++) {
                    vectors[i] = taken.get(i).vector();
                    found.add(new Neighbours(taken.get(i).id(), count));
                }
                long wanted = excludeQueryKey ? count + 1L : count;
                Batch batch = Batch.threads(threads());
                for (ShardCache.Lease lease : leases) {
                    SearchResult[] results = lease.index().searchAll(vectors, wanted, options, batch);
                    for (int i = 0; i < results.length; i++) {
                        Neighbours neighbours = found.get(i);
                        long self = excludeQueryKey ? ((Number) neighbours.queryId()).longValue() : 0;
                        for (int j = 0; j < results[i].size(); j++) {
                            long key = results[i].key(j);
                            if (!excludeQueryKey || key != self) {
                                neighbours.offer(key, results[i].distance(j));
                            }
                        }
                    }
                }
                return found.iterator();
            }

            /** Takes the task's leases and filter, and has the task give them back when it completes. */
            private void open() {
                List<ShardCache.Lease> taken = new ArrayList<>(shards.size());
                KeyFilter filter = null;
                try {
                    long budget = ShardCache.configuredBudget();
                    for (String shard : shards) {
                        taken.add(ShardCache.acquire(shard, configuration.get(), budget, view));
                    }
                    filter = allowedKeys == null ? null : KeyFilter.of(allowedKeys.value());
                } catch (RuntimeException | Error failed) {
                    taken.forEach(ShardCache.Lease::close);
                    throw failed;
                }
                KeyFilter keys = filter;
                Runnable release = () -> {
                    taken.forEach(ShardCache.Lease::close);
                    if (keys != null) {
                        keys.close();
                    }
                };
                TaskContext task = TaskContext.get();
                if (task != null) {
                    task.addTaskCompletionListener((TaskCompletionListener) context -> release.run());
                }
                leases = taken;
                options = SearchOptions.builder().expansion(expansion).rerank(rerank).filter(keys).filter(predicate)
                        .build();
            }
        };
    }

    private static int threads() {
        TaskContext task = TaskContext.get();
        return task == null ? 1 : Math.max(1, task.cpus());
    }
}
