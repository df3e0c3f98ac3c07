#!/usr/bin/env bash
# The document store's benchmark (bench/.../store/StoreBench.java): durable additions on 2 threads, filtered top-10
# latency and recall@10 at 10%, 1% and 0.1% selectivity, opening after a clean close and after a kill with entries
# since the checkpoint, and langchain4j's InMemoryEmbeddingStore on the same data. Writes bench/results/store.txt.
#
# STORE_ENTRIES (default 100000), STORE_DIMENSIONS (384), STORE_QUERIES (200) and STORE_TAIL (10000) size it, and
# STORE_CODES (8, the store's default, or 0 or 4) picks the codes the index walks on; a run of another size or
# codes writes to build/store-bench/store.txt, so that the committed figures stay.
set -euo pipefail
cd "$(dirname "$0")/.."
entries=${STORE_ENTRIES:-100000}
dimensions=${STORE_DIMENSIONS:-384}
queries=${STORE_QUERIES:-200}
tail=${STORE_TAIL:-10000}
codes=${STORE_CODES:-8}
out=bench/results/store.txt
if [ "$entries" != 100000 ] || [ "$dimensions" != 384 ] || [ "$queries" != 200 ] || [ "$tail" != 10000 ] \
  || [ "$codes" != 8 ]; then
  out=build/store-bench/store.txt
fi
mkdir -p "$(dirname "$out")" build/store-bench
mvn -B -ntp -q -pl java,store,bench -am package -DskipTests
classpath="bench/target/classes:$(cat bench/target/classpath.txt)"
nice -n 10 java -Xmx8g -cp "$classpath" quarn.vemo.korvane.bench.store.StoreBench build/store-bench/data \
  "$entries" "$dimensions" "$queries" "$tail" "$codes" | tee "$out"
