#!/usr/bin/env bash
# Makes the text data set when it is missing: Debian's long package descriptions (the apt lists' Translation-en
# files; scripts/setup.sh text fetches them) embedded in process with the quantized all-MiniLM-L6-v2 sentence
# model from Maven Central (384-dimensional unit vectors), 10,000 of them held out as queries by a fixed seed,
# with each query's exact top 100 by cosine. Written once to
#   ${KORVANE_DATA:-$HOME/.cache/korvane}/minilm-debian/
# as base.fvecs, queries.fvecs, truth100.ivecs (little-endian, each row prefixed by its length), texts.tsv
# (id, package, short description) and manifest.txt (sources, hash of the texts, split, sizes, timings; written
# last, so a folder with a manifest is complete). Embedding takes about 8 minutes on 2 cores, the truth about one;
# progress lines every 5 s. A run stopped half way picks up where it stopped.
#
# Usage: scripts/dataset_text.sh          a second run prints "cached" and exits at once
#        KORVANE_DATA_REBUILD=1 scripts/dataset_text.sh   makes it anew
# BENCH_SKIP_BUILD=1 uses the bench module that an earlier Maven build left in bench/target.
set -euo pipefail
cd "$(dirname "$0")/.."

out=${KORVANE_DATA:-$HOME/.cache/korvane}/minilm-debian
manifest=$out/manifest.txt
lists=/var/lib/apt/lists

# The set is complete when the manifest is there and every file it lists has the size it lists.
complete() {
  [ -s "$manifest" ] && grep -q '^file: ' "$manifest" || return 1
  local name size
  while read -r name size; do
    [ "$(stat -L -c %s "$out/$name" 2>/dev/null)" = "$size" ] || return 1
  done < <(sed -n 's/^file: //p' "$manifest")
}

# "name size" of each Translation-en list apt holds now, sorted, as the manifest records its sources.
current_sources() {
  local file
  for file in "$lists"/*_i18n_Translation-en*; do
    if [ -f "$file" ]; then echo "$(basename "$file") $(stat -c %s "$file")"; fi
  done | sort
}

report_cached() {
  echo "dataset_text.sh: cached in $out: $(sed -n 's/^entries: //p' "$manifest") descriptions," \
    "$(sed -n 's/^base: //p' "$manifest") base vectors, $(sed -n 's/^queries: //p' "$manifest") queries"
  # The lists apt holds may have moved on since (or be gone: a plain apt-get update drops them). The set stays
  # as it is, since figures measured on it stay comparable; the manifest tells which lists it came from.
  local now
  now=$(current_sources)
  if [ -n "$now" ] && [ "$now" != "$(sed -n 's/^source: //p' "$manifest" | sort)" ]; then
    echo "dataset_text.sh: note: made from other apt lists than those on this machine now (see $manifest);" \
      "KORVANE_DATA_REBUILD=1 makes it anew from these" >&2
  fi
}

rebuild=${KORVANE_DATA_REBUILD:-0}
if [ "$rebuild" = 0 ] && complete; then
  report_cached
  exit 0
fi

mkdir -p "$out"
# One maker at a time (two benchmark runs may ask at once); the second finds the set made.
exec 9>"$out/.lock"
flock 9
if [ "$rebuild" = 0 ] && complete; then
  report_cached
  exit 0
fi
rm -f "$manifest"

scripts/setup.sh text
if [ "${BENCH_SKIP_BUILD:-0}" = 0 ]; then
  mvn -B -ntp -q -pl java,bench -am package -DskipTests
fi
version=$(sed -n 's:^  <version>\(.*\)</version>:\1:p' pom.xml | head -n 1)
classpath="$PWD/bench/target/korvane-bench-$version.jar:$(cat bench/target/classpath.txt)"

# Copies of the lists, read from there: any plain apt-get update on this machine removes the Translation-en files,
# and one may come while the model runs.
rm -rf "$out/sources"
mkdir -p "$out/sources"
if ! compgen -G "$lists/*_i18n_Translation-en*" >/dev/null; then
  echo "dataset_text.sh: apt's Translation-en lists went away after scripts/setup.sh text fetched them" \
    "(another apt-get update?); run this script again" >&2
  exit 1
fi
cp "$lists"/*_i18n_Translation-en* "$out/sources/"
sources=$(find "$out/sources" -type f | sort | paste -sd,)

echo "dataset_text.sh: making the text data set in $out"
start=$(date +%s)
java -Xmx4g -cp "$classpath" quarn.vemo.korvane.bench.text.TextEmbeddings --out "$out" --sources "$sources" \
  --queries 10000 --seed 42 --k 100 --threads "$(nproc)" 2>&1 | { grep --line-buffered -v "^SLF4J" || true; }
rm -rf "$out/sources"
complete || { echo "dataset_text.sh: the set in $out is incomplete" >&2; exit 1; }
echo "dataset_text.sh: made in $(($(date +%s) - start)) s; $(du -sh "$out" | cut -f1) in $out"
cat "$manifest"
