#!/usr/bin/env bash
# What a random cache line costs here by the size of the memory it comes from (bench/memory_bench.cpp): one
# chain of dependent loads (the latency) and sixteen independent chains (the most misses a core keeps in
# flight), as the median of repetitions, in nanoseconds per line.
# Usage: scripts/memory_lines.sh [path/to/memory_bench]
set -euo pipefail
bench=${1:-build/bench/bench/memory_bench}
"$bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true --benchmark_min_time=0.2 2>/dev/null |
  awk '
    $1 ~ /^random_lines\/.*_median$/ {
      split($1, parts, /[\/:_]/)
      mebibytes = parts[4]; chains = parts[6]
      for (i = 2; i <= NF; ++i)
        if ($i ~ /^items_per_second=/) {
          rate = $i; sub(/^items_per_second=/, "", rate)
          scale = 1
          if (rate ~ /G\/s$/) scale = 1e9; else if (rate ~ /M\/s$/) scale = 1e6; else if (rate ~ /k\/s$/) scale = 1e3
          sub(/[GMk]?\/s$/, "", rate)
          ns[mebibytes, chains] = 1e9 / (rate * scale)
        }
      if (!(mebibytes in seen)) { seen[mebibytes] = 1; order[++count] = mebibytes }
    }
    END {
      printf "%-12s %22s %24s\n", "memory MiB", "one chain ns/line", "16 chains ns/line"
      for (i = 1; i <= count; ++i)
        printf "%-12s %22.1f %24.1f\n", order[i], ns[order[i], 1], ns[order[i], 16]
    }'
