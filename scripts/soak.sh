#!/usr/bin/env bash
# A long run under load, not part of the test command: 8 threads add, search, read back, remove, rename, save and
# view on two indexes (f32 l2sq 128 dimensions, f16 cos 64) for the given time (default 30 minutes), checking
# results as they go; the resident set is sampled every minute. Reports operations per kind, errors, and the
# resident set's growth after the warm-up beside the indexes' own memory usage. Exits non-zero on any error.
#
#   scripts/soak.sh            # 30 minutes
#   scripts/soak.sh 2m         # a short run; also 90s, 1h, or a bare number of minutes
#   scripts/soak.sh 30m --threads 4 --identities 5000 --warmup 3m --sample 30s --folder /var/tmp
set -euo pipefail
cd "$(dirname "$0")/.."

args=()
if [ $# -gt 0 ] && [[ $1 != --* ]]; then
  args+=(--duration "$1")
  shift
fi
args+=("$@")

echo "== Building (Maven)"
mvn -B -ntp -q install -DskipTests
version=$(sed -n 's:^  <version>\(.*\)</version>:\1:p' pom.xml | head -n 1)

# A fixed, pre-touched heap keeps the Java heap's share of the resident set constant from the start, so that what
# grows after the warm-up is native memory.
exec java -Xms256m -Xmx256m -XX:+AlwaysPreTouch \
  -cp "java/target/korvane-$version.jar:soak/target/korvane-soak-$version.jar" \
  quarn.vemo.korvane.soak.Soak "${args[@]}"
