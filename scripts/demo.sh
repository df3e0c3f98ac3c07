#!/usr/bin/env bash
# Builds the library and the Fashion-MNIST example with Maven, then indexes Fashion-MNIST from Java: 60,000
# training images added from several threads into a plain f32 index and into an f16 one that walks on 4-bit
# codes, 10,000 test queries, and side by side recall@10 against exact neighbours, queries per second, build time
# and memory. The exact neighbours are computed once and kept in ${KORVANE_DATA:-~/.cache/korvane}/fashion-mnist.
# Installs what it needs on a fresh machine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh demo

echo "== Building the library and the example (Maven; the tests run in scripts/test.sh)"
# The native build reports every step even under -q: its output is shown only when the build fails.
log=$(mktemp)
if ! mvn -B -ntp -q -pl java,examples/fashion-mnist -am package -DskipTests >"$log" 2>&1; then
  cat "$log" >&2
  rm -f "$log"
  exit 1
fi
rm -f "$log"
version=$(sed -n 's:^  <version>\(.*\)</version>:\1:p' pom.xml | head -n 1)

train=$(dpkg -L dataset-fashion-mnist | grep '/train-images-idx3-ubyte.gz$')
exec java -Xmx3g \
  -cp "java/target/korvane-$version.jar:examples/fashion-mnist/target/korvane-example-fashion-mnist-$version.jar" \
  quarn.vemo.korvane.examples.FashionMnist --data "$(dirname "$train")"
