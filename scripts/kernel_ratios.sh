#!/usr/bin/env bash
# The haswell dot, l2sq and cos kernels at n = 784 against the reference loop of bench/kernels_bench (a plain
# four-accumulator AVX2 FMA f32 dot product), as the median of interleaved repetitions, with each kernel's
# time as a multiple of the reference's. The last column compares what the 752 elements from n = 784 to
# n = 1536 add to each: the main loops' own cost, without the fixed cost of a call (reducing the lanes, the
# cosine's final step), which a kernel pays once however long its vectors.
# Usage: scripts/kernel_ratios.sh [path/to/kernels_bench]
set -euo pipefail
bench=${1:-build/bench/bench/kernels_bench}
"$bench" --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_min_time=0.1 \
  --benchmark_filter='^(reference_dot_f32|haswell_(dot|l2sq|cos)_(f32|f16|bf16|i8))/(784|1536)$' 2>/dev/null |
  awk '
    $1 ~ /_median$/ {
      name = $1; sub(/_median$/, "", name)
      n = name; sub(/.*\//, "", n); sub(/\/[0-9]+$/, "", name)
      ns = $2; if ($3 == "us") ns *= 1000
      time[name, n] = ns
    }
    END {
      reference = time["reference_dot_f32", 784]
      added = time["reference_dot_f32", 1536] - reference
      printf "%-22s %10s %12s %22s\n", "kernel (n = 784)", "median ns", "x reference", "x reference per element"
      printf "%-22s %10.1f %12.2f %22.2f\n", "reference_dot_f32", reference, 1, 1
      split("dot l2sq cos", families, " "); split("f32 f16 bf16 i8", types, " ")
      for (f = 1; f <= 3; ++f)
        for (t = 1; t <= 4; ++t) {
          name = "haswell_" families[f] "_" types[t]
          if ((name, 784) in time)
            printf "%-22s %10.1f %12.2f %22.2f\n", name, time[name, 784], time[name, 784] / reference,
              (time[name, 1536] - time[name, 784]) / added
        }
    }'
