#!/usr/bin/env bash
# Fashion-MNIST side by side: korvane (C++ and Java; f32, f16, bf16, i8 storage; f32 and f16 walked on 8-bit and
# 4-bit codes), hnswlib (also at efConstruction 500 with M in {16, 32, 48}) and FAISS IndexHNSWFlat in C++, and the Java libraries a Java developer would pick instead (Lucene's HNSW with floats,
# int7 and int4; jvector plain and with product quantization; Voyager; hnswlib's Java port), all with M = 16,
# efConstruction = 128, ef in {10, 16, 32, 64, 128, 256} or the engine's equivalent, k = 10, a 2-threaded build
# and one search thread (two at the ef reaching 0.99); l2sq, and cos on the same images scaled to unit length
# (Java engines); korvane f32 under cos, plain and with kept norms, against l2sq on those unit-length images, the
# three indexes searched in turns in one process; then the kernel benchmarks. Prints the report and writes bench/results/fashion_mnist.txt,
# bench/results/fashion_mnist.png (l2sq) and bench/results/fashion_mnist_cos.png.
#
# BENCH_METRICS=l2sq or =cos runs one metric's part alone (both by default), so that the two can run side by
# side as two processes; BENCH_REPORT_ONLY=1 writes the report again from the figures the runs left.
# A smaller run for trying things out: BENCH_BASE=5000 BENCH_QUERIES=500 scripts/bench.sh
# (it writes its results to build/bench/results instead, so that the committed full-size figures stay).
# Lucene runs twice: 9.12 on Java 17 beside the other peers, and 10 on Java 25 with its vector module
# (bench/lucene10, built here with JAVA_HOME at the Java 25 JDK; left out, with the reason, where that JDK is missing).
#
# BENCH_DATA=text measures the same engines on the text set instead (scripts/dataset_text.sh makes it when it is
# missing: Debian's package descriptions as 384-dimensional unit vectors of a sentence model, 51,837 base and
# 10,000 queries with their exact top 100 by cos, cached in ${KORVANE_DATA:-~/.cache/korvane}/minilm-debian): every
# engine under cos, the peers through their inner product (what they advise for unit vectors), recall@10 at k = 10
# and recall@100 at k = 100 from one build, ef swept up to 512 and 640 (BENCH_TEXT_EF sets the sweeps: a list per
# k, separated by '/'); writes bench/results/text.txt and text.png (a panel per k). BENCH_DATA=fashion-mnist, the
# default, runs what is described above.
set -euo pipefail
cd "$(dirname "$0")/.."
data_set=${BENCH_DATA:-fashion-mnist}
case "$data_set" in
  fashion-mnist) ;;
  text) scripts/dataset_text.sh ;;
  *) echo "bench.sh: BENCH_DATA is fashion-mnist or text, not '$BENCH_DATA'" >&2; exit 2 ;;
esac
scripts/setup.sh bench

build=build/bench
base=${BENCH_BASE:-0}
queries=${BENCH_QUERIES:-0}
threads=2
efs=10,16,32,64,128,256
results=bench/results
if [ "$base" != 0 ] || [ "$queries" != 0 ]; then
  results=$build/results
fi
mkdir -p "$results" "$build/data"

# The library's jar (with its native library) and the Java benchmarks with their peers come from Maven; the C++
# benchmark and the benchmark's own native library from CMake.
# BENCH_SKIP_BUILD=1 uses what an earlier run built (a second metric's run beside a first one must not rewrite
# the jars and programs the first one's processes have open).
if [ "${BENCH_SKIP_BUILD:-0}" = 0 ]; then
mvn -B -ntp -q -pl java,bench,examples/fashion-mnist install -DskipTests
fi
jdk25=/usr/lib/jvm/temurin-25-jdk-amd64
# Lucene 10 needs Java 21 or newer, so its module is no part of the project's Java 17 build.
if [ "${BENCH_SKIP_BUILD:-0}" = 0 ] && [ -x "$jdk25/bin/java" ]; then
  JAVA_HOME=$jdk25 mvn -B -ntp -q -f bench/lucene10/pom.xml package
fi
version=$(sed -n 's:^  <version>\(.*\)</version>:\1:p' pom.xml | head -n 1)
jar=$PWD/java/target/korvane-$version.jar
# This tree's jar first: the local repository's copy may come from another checkout.
peer_cp="$jar:$PWD/bench/target/korvane-bench-$version.jar:$(tr ':' '\n' <bench/target/classpath.txt |
  grep -v "/korvane-$version.jar\$" | paste -sd:)"
# Lucene 10's runs: its classes and LuceneEngine compiled against it first, Lucene 9 left out.
lucene10_cp=
if [ -s bench/lucene10/target/classpath.txt ]; then
  lucene10_cp="$PWD/bench/lucene10/target/classes:$(cat bench/lucene10/target/classpath.txt):$(tr ':' '\n' <<<"$peer_cp" |
    grep -v '/lucene-core-9[^/]*\.jar$' | paste -sd:)"
fi
peer_version() { sed -n "s:^    <$1.version>\(.*\)</$1.version>:\1:p" "${2:-bench/pom.xml}"; }
if [ "${BENCH_SKIP_BUILD:-0}" = 0 ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_WITH_SANITIZERS=OFF -DKORVANE_JAR="$jar" >/dev/null
  targets=(ann_bench korvane_bench_java korvane_bench_jni)
  [ -f bench/kernels_bench.cpp ] && targets+=(kernels_bench)
  cmake --build "$build" --target "${targets[@]}"
fi

data=$build/data
for name in train-images-idx3-ubyte t10k-images-idx3-ubyte; do
  if [ ! -s "$data/$name" ]; then
    gunzip -c "/usr/share/datasets/fashion-mnist/$name.gz" >"$data/$name.tmp"
    mv "$data/$name.tmp" "$data/$name"
  fi
done

ann=$build/bench/ann/ann_bench
figures=$build/fashion_mnist.tsv
graph=$build/korvane_f32.index
cos_figures=$build/fashion_mnist_cos.tsv
metric_pair=$build/metric_pair.txt

metrics=${BENCH_METRICS:-l2sq,cos}
# The text set's run is one part of its own, with its figures, logs and scratch files in a folder of its own.
work=$build
if [ "$data_set" = text ]; then
  metrics=text
  work=$build/text
  mkdir -p "$work"
fi
wanted() { [[ ",$metrics," == *",$1,"* ]]; }
text_dir=${KORVANE_DATA:-$HOME/.cache/korvane}/minilm-debian
text_figures=("$work/text_k10.tsv" "$work/text_k100.tsv")
text_out=$(IFS=,; echo "${text_figures[*]}")

# BENCH_REPORT_ONLY=1 writes the report again from the figures of the last run, without running anything.
if [ "${BENCH_REPORT_ONLY:-0}" = 0 ]; then
cut -d' ' -f1-3 /proc/loadavg >"$work/load_before_${metrics//,/_}.txt"
# Within one process each engine searches the queries three times per ef and keeps its fastest pass:
# contention from other processes only ever slows a pass down.
common=(--data "$data" --base "$base" --queries "$queries" --threads "$threads" --ef "$efs" --passes 3
  --out "$figures")

# The Java engines, one JVM each: this library through its Java API and the peers. jvector runs on Java 25 with
# the incubating vector API, the configuration its authors recommend (on Java 17 it falls back to scalar
# loops); the others on the default Java 17. A peer that cannot run here is left out, with its reason printed
# in the report.
# Lucene 10 ("lucene10-f32" and the like: PeerBench's lucene-f32 on Lucene 10's class path) runs on Java 25 with
# the vector API, its authors' advice, as jvector does.
peer_bench() { # metric engine figures
  local java=(java) class_path=$peer_cp engine=$2
  if [[ $2 == jvector* ]] && [ -x "$jdk25/bin/java" ]; then
    java=("$jdk25/bin/java" --add-modules jdk.incubator.vector)
  fi
  if [[ $2 == lucene10-* ]]; then
    if [ -z "$lucene10_cp" ]; then
      echo "$2 ($1): not built (bench/lucene10 needs the Java 25 JDK at $jdk25)" >>"$work/skipped_peers_$1.txt"
      return
    fi
    java=("$jdk25/bin/java" --add-modules jdk.incubator.vector)
    class_path=$lucene10_cp
    engine=lucene-${2#lucene10-}
  fi
  if ! "${java[@]}" -Xmx8g -cp "$class_path" quarn.vemo.korvane.bench.peers.PeerBench "${common[@]}" \
    --passes 2 --scratch "$work" --metric "$1" --engine "$engine" --out "$3" 2>"$work/peer-$1-$2.log"; then
    echo "$2 ($1): failed, last lines of its log: $(tail -n 3 "$work/peer-$1-$2.log" | tr '\n' ' ')" \
      >>"$work/skipped_peers_$1.txt"
  fi
  grep -v WARNING "$work/peer-$1-$2.log" | tail -n 20 >&2 || true
}
# With codes: l2sq at the re-ranking that keeps recall there (8-bit codes 1 x k, 4-bit 2 x k), and 8-bit codes at
# the library's default of 4 x k under both metrics, which compares a cos search with an l2sq one.
java_engines=(korvane-f32 korvane-f16 korvane-bf16 korvane-f32-codes8-r4 lucene-f32 lucene-int7 lucene-int4
  lucene10-f32 lucene10-int7 lucene10-int4 jvector jvector-pq voyager hnswlib-java)
l2sq_only_engines=(korvane-f32-codes8 korvane-f32-codes4)
cos_only_engines=(korvane-i8 korvane-f32-codes4-r4 korvane-f32-norms)

if wanted text; then
rm -f "${text_figures[@]}" "$work/skipped_peers_cos.txt"
# One build per engine, searched at k = 10 and then at k = 100, each k with its own sweep (ef >= k) and figures.
# The sweeps reach recall@10 0.99 and recall@100 0.95 with the engines that reach them at all.
text_efs=${BENCH_TEXT_EF:-10,16,32,64,128,256,512/100,160,256,400,640}
common=(--data "$data" --text "$text_dir" --base "$base" --queries "$queries" --threads "$threads" --k 10,100
  --ef "$text_efs" --passes 3)
# Under cos: korvane with its cos metric, hnswlib and FAISS with their inner product. The codes re-rank 2 x k
# (8 bits) and 4 x k (4 bits, the library's default): sentence vectors share a large common direction, which 4-bit
# codes resolve coarsely.
text_cpp_engines=(hnswlib faiss korvane-f32 korvane-f32-norms korvane-f16 korvane-bf16 korvane-i8 korvane-f32-codes8-r2
  korvane-f32-codes4-r4 korvane-f16-codes8-r2 korvane-f16-codes4-r4)
"$ann" truth "${common[@]}"
for engine in "${text_cpp_engines[@]}"; do
  "$ann" run "${common[@]}" --engine "$engine" --out "$text_out"
done
for engine in "${java_engines[@]}" "${cos_only_engines[@]}"; do
  peer_bench cos "$engine" "$text_out"
done
# Further rounds of hnswlib and korvane f32 (BENCH_ROUNDS, 1 by default here): the report takes each ef's median.
for ((round = 2; round <= ${BENCH_ROUNDS:-1}; ++round)); do
  "$ann" run "${common[@]}" --engine hnswlib --out "$text_out"
  "$ann" run "${common[@]}" --engine korvane-f32 --out "$text_out"
done
fi
if wanted l2sq; then
rm -f "$figures" "$build/skipped_peers_l2sq.txt"
"$ann" truth "${common[@]}"
"$ann" run "${common[@]}" --engine hnswlib
"$ann" run "${common[@]}" --engine faiss
"$ann" run "${common[@]}" --engine korvane-f32 --save "$graph"
# Walking on codes, and hnswlib at the public benchmarks' settings (efConstruction 500, M in {16, 32, 48}).
"$ann" run "${common[@]}" --engine korvane-f32-codes8-r1 --save "$build/korvane_codes8.index"
"$ann" run "${common[@]}" --engine korvane-f32-codes4-r2 --save "$build/korvane_codes4.index"
# The images' pixels are integers up to 255, which f16 holds exactly: stored as f16, the vectors are the f32
# ones (exact distances of the same vectors), and re-ranking reads half the bytes.
"$ann" run "${common[@]}" --engine korvane-f16-codes8-r1 --save "$build/korvane_f16_codes8.index"
"$ann" run "${common[@]}" --engine korvane-f16-codes4-r2 --save "$build/korvane_f16_codes4.index"
for m in 16 32 48; do
  "$ann" run "${common[@]}" --engine "hnswlib-m$m-efc500"
done

# The Java run searches the graph the C++ run saved, so that both search the very same index, and runs right
# after it, so that both meet the machine in the same state. Between its passes it runs the C++ search loop on
# another copy of the graph in its own process: the Java/C++ target is measured on those pairs.
java_bench() {
  java -Xmx4g -Djava.library.path="$build/bench/java" -cp "$jar:$build/bench/java/korvane-bench.jar" \
    quarn.vemo.korvane.bench.AnnBench "${common[@]}" --graph "$graph" "$@"
}
java_bench

for scalar in f16 bf16 i8; do
  "$ann" run "${common[@]}" --engine "korvane-$scalar"
done


for engine in "${java_engines[@]}" "${l2sq_only_engines[@]}"; do
  peer_bench l2sq "$engine" "$figures"
done

# Further rounds of the engines the targets compare (hnswlib, korvane f32 in C++ and in Java); the report takes,
# for each ef, the median of an engine's rounds: how fast one process runs here depends on the machine's state
# during its turn (the same search varies by up to +-20% from one process to the next, in both directions), so
# a ratio must not rest on one process of each side. korvane searches the saved graph again; hnswlib builds anew
# (its build time is the median of its builds, korvane's that of its one build).
rounds=${BENCH_ROUNDS:-3}
for ((round = 2; round <= rounds; ++round)); do
  "$ann" run "${common[@]}" --engine hnswlib
  "$ann" run "${common[@]}" --engine korvane-f32 --load "$graph"
  "$ann" run "${common[@]}" --engine korvane-f32-codes8-r1 --load "$build/korvane_codes8.index"
  "$ann" run "${common[@]}" --engine korvane-f32-codes4-r2 --load "$build/korvane_codes4.index"
  "$ann" run "${common[@]}" --engine korvane-f16-codes8-r1 --load "$build/korvane_f16_codes8.index"
  "$ann" run "${common[@]}" --engine korvane-f16-codes4-r2 --load "$build/korvane_f16_codes4.index"
  java_bench --build no
done

fi

if wanted cos; then
rm -f "$cos_figures" "$build/skipped_peers_cos.txt" "$metric_pair"
# cos: the Java engines on the images scaled to unit length (the ground truth from exact integer sums).
java -Xmx8g -cp "$peer_cp" quarn.vemo.korvane.bench.peers.PeerBench "${common[@]}" --metric cos --engine truth
# The cos target compares a cos search with kept norms with an l2sq search of the same vectors (plain cos beside
# it): two processes minutes apart on two data sets swing by 20%, so the three indexes are built on the
# unit-length images in one process and searched in turns (on the truth just cached). They are built on one thread:
# insertions on two interleave differently each time, and on one the three graphs come out the same, so that the
# ratios compare the distances alone.
"$ann" metrics --data "$data" --base "$base" --queries "$queries" --threads 1 --ef "$efs" \
  --out "$metric_pair"
for engine in "${java_engines[@]}" "${cos_only_engines[@]}"; do
  peer_bench cos "$engine" "$cos_figures"
done
fi
cut -d' ' -f1-3 /proc/loadavg >"$work/load_after_${metrics//,/_}.txt"
fi

# The lines every report opens with: machine, load, command, the peers' versions and JDKs, and who was left out.
report_head() {
  echo "Machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cores; $(date -u +%Y-%m-%d)"
  for file in "$work"/load_before_*.txt; do
    part=${file#"$work"/load_before_}
    part=${part%.txt}
    echo "Load average (1, 5, 15 min) before the ${part//_/ and } run: $(cat "$file"); after it:" \
      "$(cat "$work/load_after_$part.txt" 2>/dev/null || echo "(running)")"
  done
  local variables=
  [ "$data_set" = fashion-mnist ] || variables="BENCH_DATA=$data_set "
  [ "$base" = 0 ] && [ "$queries" = 0 ] || variables+="BENCH_BASE=$base BENCH_QUERIES=$queries "
  echo "Command: ${BENCH_COMMAND:-${variables}scripts/bench.sh}"
  echo "Java peers (Maven Central): lucene-core $(peer_version lucene) on $(java -version 2>&1 | head -n 1 | tr -d '"')" \
    "and $(peer_version lucene bench/lucene10/pom.xml) on" \
    "$("$jdk25/bin/java" -version 2>&1 | head -n 1 | tr -d '"') with jdk.incubator.vector (rows \"Lucene 10.x\"), jvector" \
    "$(peer_version jvector) (on that Java 25 with jdk.incubator.vector), voyager $(peer_version voyager)," \
    "hnswlib-core $(peer_version hnswlib.java); the others on $(java -version 2>&1 | head -n 1 | tr -d '"')"
  if cat "$work"/skipped_peers_*.txt 2>/dev/null | grep -q .; then
    echo "Left out:"
    cat "$work"/skipped_peers_*.txt | sed 's/^/  /'
  fi
}

if [ "$data_set" = text ]; then
  txt=$results/text.txt
  png=$results/text.png
  shape="base $( [ "$base" = 0 ] && echo 51837 || echo "$base"), queries $( [ "$queries" = 0 ] && echo 10000 || echo "$queries"), M = 16, efConstruction = 128"
  "$ann" report --in "$text_out" --k 10,100 --txt "$work/text_k10.txt,$work/text_k100.txt" \
    --plot-data "$work/text_k10.dat,$work/text_k100.dat" --plot-script "$work/text.gp" --png "$png" \
    --title "Text (MiniLM-L6 sentence vectors, 384-d), cos, $shape, one search thread" >/dev/null
  gnuplot "$work/text.gp"
  {
    echo "Text: Debian package descriptions embedded by all-MiniLM-L6-v2 (384-dimensional unit vectors), $shape"
    echo "Data: $text_dir ($(sed -n 's/^entries: //p' "$text_dir/manifest.txt") descriptions; exact top 100 by cos)"
    report_head
    echo
    echo "Every engine under cos: korvane with its cos metric (the rows \"kept norms\" through kept norms), the peers"
    echo "with their inner product, their advice for unit vectors (hnswlib InnerProductSpace, FAISS METRIC_INNER_PRODUCT,"
    echo "Lucene DOT_PRODUCT, jvector DOT_PRODUCT, Voyager InnerProduct, hnswlib-java FLOAT_INNER_PRODUCT). Built once,"
    echo "searched at k = 10 and then at k = 100. Not run here, unlike Fashion-MNIST: the binding benchmark (korvane f32"
    echo "Java against C++ on one saved graph) and hnswlib at efConstruction 500."
    echo
    echo "== k = 10: recall@10"
    echo
    cat "$work/text_k10.txt"
    echo
    echo "== k = 100: recall@100"
    echo
    cat "$work/text_k100.txt"
  } >"$txt.tmp"
  mv "$txt.tmp" "$txt"
  cat "$txt"
  echo
  echo "Wrote $txt and $png"
  exit 0
fi

txt=$results/fashion_mnist.txt
png=$results/fashion_mnist.png
cos_png=$results/fashion_mnist_cos.png
shape="base $( [ "$base" = 0 ] && echo 60000 || echo "$base"), queries $( [ "$queries" = 0 ] && echo 10000 || echo "$queries"), k = 10, M = 16, efConstruction = 128"
"$ann" report --in "$figures" --txt "$build/l2sq.txt" --plot-data "$build/fashion_mnist.dat" \
  --plot-script "$build/fashion_mnist.gp" --png "$png" --title "Fashion-MNIST, l2sq, $shape, one search thread" >/dev/null
gnuplot "$build/fashion_mnist.gp"
"$ann" report --in "$cos_figures" --txt "$build/cos.txt" --plot-data "$build/fashion_mnist_cos.dat" \
  --plot-script "$build/fashion_mnist_cos.gp" --png "$cos_png" \
  --title "Fashion-MNIST, cos (unit vectors), $shape, one search thread" >/dev/null
gnuplot "$build/fashion_mnist_cos.gp"

{
  echo "Fashion-MNIST: $shape"
  report_head
  echo
  echo "== l2sq"
  echo
  cat "$build/l2sq.txt"
  echo
  echo "== cos, plain and with kept norms, against l2sq in one process"
  echo
  if [ -s "$metric_pair" ]; then
    cat "$metric_pair"
  else
    echo "not measured (the cos part of the run writes it)"
  fi
  echo
  echo "== cos: the same images scaled to unit length; korvane with its cos metric, the peers with their dot"
  echo "   product (their advice for unit vectors: Lucene DOT_PRODUCT, jvector DOT_PRODUCT, Voyager InnerProduct,"
  echo "   hnswlib-java FLOAT_INNER_PRODUCT)"
  echo
  cat "$build/cos.txt"
  if [ -x "$build/bench/kernels_bench" ]; then
    echo
    echo "Kernels at n = 784, cache-hot (Google Benchmark, median of 9 interleaved repetitions;"
    echo "reference_dot_f32 is a plain four-accumulator AVX2 FMA loop)"
    scripts/kernel_ratios.sh "$build/bench/kernels_bench"
  fi
  if [ -x "$build/bench/memory_bench" ]; then
    echo
    echo "What a random cache line costs here by the size of the memory it comes from (bench/memory_bench: one"
    echo "chain of dependent loads, and sixteen independent chains, as many misses as a core keeps in flight; the"
    echo "4-bit codes' rows and the graph's nodes of this data set take 23 + 12 MB, the f16 vectors 94 MB)"
    scripts/memory_lines.sh "$build/bench/memory_bench"
  fi
} >"$txt.tmp"
mv "$txt.tmp" "$txt"
cat "$txt"
echo
echo "Wrote $txt, $png and $cos_png"

# Filtered and batch search on clustered vectors (the library alone: no peer offers both filter forms).
echo
java -cp "$jar:examples/fashion-mnist/target/korvane-example-fashion-mnist-$version.jar" \
  quarn.vemo.korvane.examples.FilteredSearch 100000 300 | tee "$results/filtered_search.txt"
