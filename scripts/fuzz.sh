#!/usr/bin/env bash
# Builds the libFuzzer binaries with clang (AddressSanitizer + UBSan) in build-fuzz and runs each
# for a bounded time, starting from its committed corpus. New inputs go to build-fuzz/corpus/NAME;
# crash files land in build-fuzz/crashes/. Copy a crash file into the fuzzer's corpus folder once
# fixed, so the replay test keeps it.
#
#     scripts/fuzz.sh [SECONDS] [FUZZER...]     (default: 60 seconds, every fuzzer)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-60}
shift || true

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DWELKINOR_FUZZ=ON -DWELKINOR_SANITIZE=ON -DWELKINOR_TESTS=ON -DWELKINOR_BENCHMARKS=OFF -DWELKINOR_APP=OFF

fuzzers=("$@")
if [ ${#fuzzers[@]} -eq 0 ]; then
  mapfile -t fuzzers < <(sed -n 's/^welkinor_add_fuzzer(\([a-z0-9_]*\).*/\1/p' fuzz/CMakeLists.txt)
fi

nice cmake --build build-fuzz -j 4 --target "${fuzzers[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p build-fuzz/crashes
for name in "${fuzzers[@]}"; do
  seeds=fuzz/corpus/${name%_fuzz}
  work=build-fuzz/corpus/$name
  mkdir -p "$work"
  echo "== $name for ${seconds}s"
  "build-fuzz/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
    -artifact_prefix=build-fuzz/crashes/"$name"- "$work" "$seeds"
done
