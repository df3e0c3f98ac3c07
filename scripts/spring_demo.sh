#!/usr/bin/env bash
# Builds and starts the Spring search example (examples/spring-search): Debian's package descriptions embedded
# with the quantized MiniLM model (in process) into the korvane vector store, searched at
#   http://127.0.0.1:${PORT:-8080}/search?q=...&section=...&k=...
# The package list (package, section, short description) comes from apt's package lists (apt-cache dumpavail)
# and is kept in ${KORVANE_DATA:-~/.cache/korvane}/spring-search/packages.tsv, the store beside it in store/.
# The first start embeds ${LIMIT:-5000} packages spread over the list (about a minute on 2 cores); later starts
# find them in the store and embed nothing. A larger LIMIT embeds only the packages not yet in the store.
#
# Usage: scripts/spring_demo.sh                 then, in another shell:
#        curl 'http://127.0.0.1:8080/search?q=play+chess+against+the+computer&section=games&k=5'
#        PORT=9090 LIMIT=20000 scripts/spring_demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh spring

data=${KORVANE_DATA:-$HOME/.cache/korvane}/spring-search
packages=$data/packages.tsv
mkdir -p "$data"
if [ ! -s "$packages" ]; then
  if ! compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null; then
    echo "== apt has no package lists yet: apt-get update"
    sudo_cmd=()
    [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
  fi
  echo "== Writing the package list to $packages"
  # One line per package: name, section (without its archive area, e.g. contrib/), short description.
  apt-cache dumpavail | awk -F': ' '
    /^Package: / { p = $2 }
    /^Section: / { s = $2; sub(/.*\//, "", s) }
    /^Description: / { d = substr($0, 14) }
    /^$/ { if (p != "" && d != "") print p "\t" (s == "" ? "unknown" : s) "\t" d; p = ""; s = ""; d = "" }' \
    | LC_ALL=C sort -t "$(printf '\t')" -k1,1 -u > "$packages.tmp"
  mv "$packages.tmp" "$packages"
fi
echo "== $(wc -l < "$packages") packages listed"

echo "== Building the example (Maven; the tests run in scripts/test.sh)"
log=$(mktemp)
if ! mvn -B -ntp -q -pl examples/spring-search -am package -DskipTests >"$log" 2>&1; then
  cat "$log" >&2
  rm -f "$log"
  exit 1
fi
rm -f "$log"
version=$(sed -n 's:^  <version>\(.*\)</version>:\1:p' pom.xml | head -n 1)

echo "== Starting on http://127.0.0.1:${PORT:-8080}/search (Ctrl-C stops it; the store closes cleanly)"
exec java -Xmx2g -jar "examples/spring-search/target/korvane-example-spring-search-$version.jar" \
  --server.address=127.0.0.1 --server.port="${PORT:-8080}" \
  --spring.ai.vectorstore.korvane.directory="$data/store" \
  --korvane.demo.packages="$packages" --korvane.demo.limit="${LIMIT:-5000}"
