#!/usr/bin/env bash
# Runs every test: Maven builds the library (the native part through CMake), runs the Java tests under
# Surefire and installs quarn.vemo:korvane into the local repository; the quick-start project is then built
# against those coordinates alone and run; CMake builds the C++ tests (plain, ASan+UBSan and TSan variants,
# fuzzers) and CTest runs them; last, the kernel and dense index tests of the aarch64 build run under qemu-aarch64
# (the Java tests run the aarch64 library of the jar on an emulated arm64 JVM). Extra arguments go to the first
# ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test arm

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

echo "== CTest under qemu-aarch64: the kernels and a dense index test of the aarch64 build"
# Maven's cross build of the jar's aarch64 library, with the tests added: its core is compiled already.
arm_build=java/target/native-aarch64
cmake -S . -B "$arm_build" -DKORVANE_WITH_TESTS=ON >/dev/null
cmake --build "$arm_build" --parallel "$(nproc)" --target kernels_test kernels_capability_report dense_index_test
ctest --test-dir "$arm_build" --output-on-failure \
  -R '^(kernels_test|kernels_test_.*|kernels_capability_report_.*|dense_index_test)$'
