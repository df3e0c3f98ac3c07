#!/usr/bin/env bash
# Builds the library and the Fashion-MNIST example with Maven, then indexes Fashion-MNIST from Java: 60,000
# training images added from several threads, 10,000 test queries, recall@10 against exact neighbours, build
# time, queries per second and memory. Installs what it needs on a fresh machine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh demo

echo "== Building (Maven; the tests run in scripts/test.sh)"
mvn -B -ntp -q install -DskipTests
version=$(sed -n 's:^  <version>\(.*\)</version>:\1:p' pom.xml | head -n 1)

train=$(dpkg -L dataset-fashion-mnist | grep '/train-images-idx3-ubyte.gz$')
data=$(dirname "$train")
cache=build/demo
mkdir -p "$cache"
exec java -Xmx3g \
  -cp "java/target/korvane-$version.jar:examples/fashion-mnist/target/korvane-example-fashion-mnist-$version.jar" \
  quarn.vemo.korvane.examples.FashionMnist --data "$data" --cache "$cache"
