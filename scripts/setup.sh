#!/usr/bin/env bash
# Installs, from Debian packages and only when missing, what the build, the tests, the demo and the
# benchmarks need; Maven fetches the Java dependencies itself.
# Usage: scripts/setup.sh [test|demo|bench|text|arm|spring]... (no argument: test). arm: the aarch64 cross
# compiler, the arm64 GoogleTest and JDK (Debian multiarch) and qemu-user, which build the aarch64 library for the
# jar and run its tests under emulation. spring: the build tools alone, for scripts/spring_demo.sh.
# text: the English package descriptions of apt's lists (the Translation-en files that
# scripts/dataset_text.sh embeds), which apt fetches only when asked for a language.
set -euo pipefail

want=(g++ cmake ninja-build openjdk-17-jdk-headless maven)
descriptions=0
foreign=
for goal in "${@:-test}"; do
  case "$goal" in
    test) want+=(libgtest-dev libbenchmark-dev clang-14 libclang-rt-14-dev qemu-user) ;;
    demo) want+=(dataset-fashion-mnist) ;;
    bench) want+=(libgtest-dev libbenchmark-dev dataset-fashion-mnist libhnswlib-dev libfaiss-dev gnuplot-nox
      linux-perf) ;;
    arm) want+=(g++-aarch64-linux-gnu libgtest-dev:arm64 openjdk-17-jdk-headless:arm64 qemu-user); foreign=arm64 ;;
    text) descriptions=1 ;;
    spring) ;;
    *) echo "setup.sh: unknown goal '$goal' (test, demo, bench, text, arm, spring)" >&2; exit 2 ;;
  esac
done

missing=()
for pkg in $(printf '%s\n' "${want[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
# A plain apt-get update drops the Translation-en lists, so the one update below asks for English whenever the
# descriptions are wanted.
update=(apt-get update -qq)
if [ "$descriptions" = 1 ]; then
  update=(apt-get -o Acquire::Languages=en update -qq)
  compgen -G '/var/lib/apt/lists/*_i18n_Translation-en*' >/dev/null || descriptions=missing
fi
[ ${#missing[@]} -eq 0 ] && [ "$descriptions" != missing ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
# The arm64 packages come from Debian's multiarch archive, which apt consults only once the architecture is added.
if [ -n "$foreign" ] && ! dpkg --print-foreign-architectures | grep -qx "$foreign"; then
  "${sudo_cmd[@]}" dpkg --add-architecture "$foreign"
fi
export DEBIAN_FRONTEND=noninteractive
[ "$descriptions" = missing ] && echo "setup.sh: fetching apt's English package descriptions" >&2
"${sudo_cmd[@]}" "${update[@]}"
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup.sh: installing ${missing[*]}" >&2
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
