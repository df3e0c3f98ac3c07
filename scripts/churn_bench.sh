#!/usr/bin/env bash
# korvane under churn beside hnswlib (bench/churn_bench.cpp): 20,000 vectors (uniform random 32-d, and 64-d in
# 100 Gaussian clusters), l2sq, M = 16, efConstruction = 64, ef = 64, k = 10, one build thread. Protocol A: 20
# rounds that each remove a random 10% of the live entries and add as many new vectors under new keys; protocol
# B: 100 rounds of 2%. Recall@10 against the exact top 10 of the live vectors and self-reachability of every live
# entry after every round of A and every 5th of B, then three fresh builds of the final live set (key order and two
# shuffled orders; the reference is their mean); korvane's cost of a removal with its
# repair against an addition; memory before and after. Writes bench/results/churn.txt and bench/results/churn.png
# (recall@10 per round).
#
# A smaller run for trying things out: CHURN_BASE=3000 CHURN_QUERIES=200 scripts/churn_bench.sh (it writes to
# build/churn/results instead, so that the committed full-size figures stay). CHURN_DATA=uniform32 and
# CHURN_PROTOCOLS=A pick cases (both of each by default).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh bench

build=build/churn
base=${CHURN_BASE:-20000}
queries=${CHURN_QUERIES:-1000}
sample=${CHURN_SAMPLE:-0}
data=${CHURN_DATA:-uniform32,clustered64}
protocols=${CHURN_PROTOCOLS:-A,B}
results=bench/results
if [ "$base" != 20000 ] || [ "$queries" != 1000 ] || [ "$sample" != 0 ] || [ "$data" != uniform32,clustered64 ] ||
  [ "$protocols" != A,B ]; then
  results=$build/results
fi
mkdir -p "$results" "$build/plot"
grouped() { echo "$1" | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta'; }

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_WITH_SANITIZERS=OFF >/dev/null
nice -n 10 cmake --build "$build" --parallel 2 --target churn_bench

rm -f "$build"/plot/*.dat
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
nice -n 10 "$build/bench/churn_bench" --base "$base" --queries "$queries" --sample "$sample" --data "$data" \
  --protocol "$protocols" --plot-dir "$build/plot" >"$build/churn_body.txt"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# recall@10 per round: one panel per data set and protocol, the churned index solid, its fresh builds' mean dashed.
script=$build/churn.gp
png=$results/churn.png
{
  echo "set terminal pngcairo size 1400,900 noenhanced font ',11'"
  echo "set output '$png'"
  echo "set multiplot layout 2,2 title 'recall@10 under churn, base $base, $queries queries, k = 10, M = 16, efConstruction = 64, ef = 64 (dashed: the mean of three fresh builds of the final live set)'"
  echo "set grid"
  echo "set xlabel 'round'"
  echo "set ylabel 'recall@10'"
  echo "set key bottom left"
  for name in ${data//,/ }; do
    for protocol in ${protocols//,/ }; do
      dat=$build/plot/churn_${name}_${protocol}.dat
      case $name in
        uniform32) title="uniform random, 32-d" ;;
        *) title="100 Gaussian clusters, 64-d" ;;
      esac
      case $protocol in
        A) title="$title, protocol A: 20 rounds of 10%" ;;
        *) title="$title, protocol B: 100 rounds of 2%" ;;
      esac
      echo "set title '$title'"
      # Columns by their names in the header: recall_<library> and fresh_recall_<library>.
      read -r -a columns < <(head -n 1 "$dat" | sed 's/^# //')
      plot=""
      colour=1
      for i in "${!columns[@]}"; do
        column=${columns[$i]}
        [[ $column == recall_* ]] || continue
        library=${column#recall_}
        for j in "${!columns[@]}"; do
          if [ "${columns[$j]}" = "fresh_recall_$library" ]; then
            fresh=$((j + 1))
          fi
        done
        plot+="${plot:+, }'$dat' using 1:$((i + 1)) with linespoints lc $colour pt 7 ps 0.6 title '${library//_/ }'"
        plot+=", '$dat' using 1:$fresh with lines lc $colour dt 2 title '${library//_/ } fresh'"
        colour=$((colour + 1))
      done
      echo "plot $plot"
    done
  done
  echo "unset multiplot"
} >"$script"
gnuplot "$script"

txt=$results/churn.txt
{
  echo "Churn: korvane beside hnswlib $(dpkg-query -W -f='${Version}' libhnswlib-dev) (Debian's libhnswlib-dev, compiled with -march=native);"
  echo "base $(grouped "$base") vectors, $(grouped "$queries") queries from the same distribution, k = 10, l2sq, f32,"
  echo "M = 16 (32 links on the base level), efConstruction = 64, ef = 64, one build thread, every operation on one thread"
  echo "Machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cores; $(date -u +%Y-%m-%d)"
  echo "Load average (1, 5, 15 min) before the run: $load_before; after it: $load_after (run under nice -n 10)"
  echo "Command: ${CHURN_COMMAND:-$( [ "$results" = bench/results ] || echo "CHURN_BASE=$base CHURN_QUERIES=$queries CHURN_SAMPLE=$sample CHURN_DATA=$data CHURN_PROTOCOLS=$protocols ")scripts/churn_bench.sh}"
  echo
  echo "Each round removes a random share of the live entries and adds as many new vectors under new keys, the"
  echo "same in both libraries: korvane remove (the slot waits for a repair of the graph, then is reused) and add;"
  echo "hnswlib markDelete and addPoint with a new label (its graph keeps the deleted nodes and grows, so its"
  echo "max_elements is base x (1 + rounds x share) = 3 x base for both protocols)."
  echo "recall: recall@10 of the queries against the exact top 10 of the live vectors (brute force, every row)."
  if [ "$sample" = 0 ]; then
    echo "self: self-reachability, the share of all live entries that find themselves among the 10 results of a"
    echo "search for their own vector (the same entries for both libraries)."
  else
    echo "self: self-reachability, the share of a sample of $(grouped "$sample") live entries (drawn anew at each row, the same"
    echo "for both libraries) that find themselves among the 10 results of a search for their own vector."
  fi
  echo "lost: queries none of whose 10 results is among their exact top 10 (the walk stayed in another region)."
  echo "fresh: the mean of each library's three fresh builds of the final live set with the same parameters, in key"
  echo "order and in two shuffled orders (the same orders for both), on that set's own probe; each build's figures"
  echo "and their spread follow the table. One build alone swings by about 0.002 in recall on uniform 32-d data."
  echo "remove+repair/add: korvane's processor time per removal (the removals of a round, then one explicit repair()"
  echo "that the additions would otherwise run by themselves) over its time per addition (the round's additions),"
  echo "over the rounds since the previous row; the target line gives the means over all rounds."
  echo "korvane memory: its memory_usage(). hnswlib nodes: its element count, deleted nodes included."
  echo "Targets: recall within 0.005 of the fresh builds' mean, self-reachability >= 0.999, korvane at least as good as"
  echo "hnswlib on every row, a removal with its repair <= 3 x an addition."
  echo
  cat "$build/churn_body.txt"
} >"$txt.tmp"
mv "$txt.tmp" "$txt"
cat "$txt"
echo "Wrote $txt and $png"
