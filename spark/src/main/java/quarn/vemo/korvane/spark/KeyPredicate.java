package quarn.vemo.korvane.spark;

import java.io.Serializable;
import java.util.function.LongPredicate;

/**
 * A test of keys that a sharded search applies inside every shard's graph walk. Spark ships it to the executors, so it
 * must be serializable, and it runs on the searching threads of every executor at once, so it must be thread-safe.
 * It is called from native code for each entry a walk reaches; where the accepted keys can be listed,
 * {@link ShardSearchOptions.Builder#allowedKeys(long...)} is much faster.
 */
@FunctionalInterface
public interface KeyPredicate extends LongPredicate, Serializable {}
