#!/usr/bin/env bash
# Builds the libFuzzer binaries with clang 14 (AddressSanitizer + UBSan) in build-fuzz and runs every
# one of them for a bounded time, starting from its committed corpus in fuzz/corpus. New inputs go
# to build-fuzz/corpus/NAME, crash files to build-fuzz/crashes/; the source tree is never written.
# Exits non-zero when any fuzzer found a crash, a leak, a time-out or ran out of memory; the others
# still run. Copy a crash file into the fuzzer's corpus folder once fixed, so the replay test keeps it.
#
#     scripts/fuzz.sh [SECONDS] [FUZZER...]
#
# SECONDS is the time per fuzzer (default: $WELKINOR_FUZZ_SECONDS, else 60); FUZZER names default to
# every fuzzer of fuzz/CMakeLists.txt. WELKINOR_JOBS caps the parallel compile jobs (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-${WELKINOR_FUZZ_SECONDS:-60}}
shift || true
jobs=${WELKINOR_JOBS:-$(nproc)}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz: the time per fuzzer must be a whole number of seconds, not '$seconds'" >&2
  exit 2
fi

bash scripts/install-deps.sh

build=build-fuzz
# With the desktop program's libraries: the window channel's messages are outside input too.
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DWELKINOR_FUZZ=ON -DWELKINOR_SANITIZE=ON -DWELKINOR_TESTS=ON -DWELKINOR_BENCHMARKS=OFF -DWELKINOR_APP=ON

fuzzers=("$@")
if [ ${#fuzzers[@]} -eq 0 ]; then
  # Every one, also those registered inside an if() and so indented.
  mapfile -t fuzzers < <(sed -n 's/^[[:space:]]*welkinor_add_fuzzer(\([a-z0-9_]*\).*/\1/p' fuzz/CMakeLists.txt)
fi
if [ ${#fuzzers[@]} -eq 0 ]; then
  echo "fuzz: no fuzzer found in fuzz/CMakeLists.txt" >&2
  exit 2
fi

nice cmake --build "$build" -j "$jobs" --target "${fuzzers[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$build/crashes"
failed=()
for name in "${fuzzers[@]}"; do
  seeds=fuzz/corpus/${name%_fuzz}
  work=$build/corpus/$name
  if [ ! -d "$seeds" ]; then
    echo "fuzz: $name has no seed corpus at $seeds" >&2
    failed+=("$name")
    continue
  fi
  mkdir -p "$work"
  echo "== $name for ${seconds}s"
  if ! "$build/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
      -artifact_prefix="$build/crashes/$name-" "$work" "$seeds"; then
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: failed: ${failed[*]} (inputs in $build/crashes/)" >&2
  exit 1
fi
echo "fuzz: ${#fuzzers[@]} fuzzers ran ${seconds}s each without a failure"
