#!/usr/bin/env bash
# The per-query fixed cost and memory figures of bench/results/fixed_cost.txt: the C++ benchmark
# (bench/fixed_cost_bench.cpp: searches on 1, 64 and 100,000 entries; resident growth against memory_usage at
# 100,000 and 300,000 entries) and the Java one (bench/src/main/java/quarn/vemo/korvane/bench/FixedCost.java:
# size(), search for keys and search for a SearchResult on 1, 64 and 100,000 entries). CPU time per call, since
# the machines are shared. FIXED_COST_CPP=0 or FIXED_COST_JAVA=0 leaves one side out; extra arguments go to the
# C++ benchmark (for example --benchmark_filter=search).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${FIXED_COST_BUILD:-build/dev}
if [[ ${FIXED_COST_CPP:-1} == 1 ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_WITH_SANITIZERS=OFF >/dev/null
  cmake --build "$build" --parallel 2 --target fixed_cost_bench >/dev/null
  "$build/bench/fixed_cost_bench" --benchmark_min_time=0.5 "$@"
fi
if [[ ${FIXED_COST_JAVA:-1} == 1 ]]; then
  version=$(sed -n 's:^  <version>\(.*\)</version>:\1:p' pom.xml | head -n 1)
  jar=java/target/korvane-$version.jar
  [[ -f $jar ]] || mvn -B -ntp -o -q -pl java package -DskipTests >/dev/null
  classes=$build/fixed_cost_java
  mkdir -p "$classes"
  javac --release 17 -Xlint:all -Werror -d "$classes" -cp "$jar" \
    bench/src/main/java/quarn/vemo/korvane/bench/FixedCost.java
  java -cp "$jar:$classes" quarn.vemo.korvane.bench.FixedCost
fi
