#!/usr/bin/env bash
# Runs every test: Maven builds the library (the native part through CMake), runs the Java tests under
# Surefire and installs quarn.vemo:korvane into the local repository; the quick-start project is then built
# against those coordinates alone and run; CMake builds the C++ tests (plain, ASan+UBSan and TSan variants,
# fuzzers) and CTest runs them. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test

echo "== Maven: the library, its Java tests, the examples"
mvn -B -ntp install
# -Xcheck:jni reports a misused JNI call as a warning, and the tests would still pass: fail on it here.
if grep -rl "in native method" java/target/surefire-reports 2>/dev/null; then
  echo "test.sh: the JVM's JNI check warned (files above)" >&2
  exit 1
fi

echo "== The quick start, against the installed coordinates"
mvn -B -ntp -q -f examples/quickstart/pom.xml verify

echo "== CTest: the C++ tests"
build=${KORVANE_TEST_BUILD:-build/test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_WITH_SANITIZERS=ON >/dev/null
cmake --build "$build" --parallel "$(nproc)"
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" "$@"
