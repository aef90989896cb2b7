#!/usr/bin/env bash
# Installs what the build and the tests need, builds everything and runs every test: the normal
# build with every test that talks to a real peer (the browser, desktop, keyring, IMAP and SMTP,
# MCP client tests), then the sanitizer build with the unit tests, under AddressSanitizer + UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash scripts/install-deps.sh --with-tests

# The npm packages of a test folder, exactly as its package-lock.json pins them. npm ci runs only
# when what is installed is not what the lock names, so a repeated run needs no network.
npm_ci_once() {
  if ! cmp -s "$1/package-lock.json" "$1/node_modules/.installed-lock.json"; then
    (cd "$1" && npm ci --prefer-offline --no-audit --no-fund)
    cp "$1/package-lock.json" "$1/node_modules/.installed-lock.json"
  fi
}
# The browser tests (playwright-core), the MCP SDK client that tests the assistant connector, and
# mcpb, which checks the desktop extension bundle as Claude Desktop's own tool does.
npm_ci_once tests/browser
npm_ci_once tests/mcp
npm_ci_once tests/extension

# Both builds use ccache when it is installed (the top-level CMakeLists sets it as the compiler
# launcher, with the sloppiness precompiled headers need); CCACHE_DISABLE=1 builds without it.
# Optimised without debug information: it costs a quarter of the compile time, and the sanitizer
# build below keeps line tables for the failures that need a backtrace. The unit tests are built
# and run once, in the sanitizer build, which catches more of what they could show.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" -DWELKINOR_UNIT_TESTS=OFF
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")

# The sanitizer build covers the unit tests and builds only the programs they run (no window:
# WebKit never runs under ASan). clang compiles it in two thirds of the time g++ takes for the
# same instrumentation; the program itself ships built by g++, the build above, which also
# replays the fuzz corpora. Line tables are all a report's backtrace needs (-g1).
# A folder that another compiler configured is made afresh: CMake would drop its cache on the
# change of compiler, and with it the options given here.
if [ -f build-asan/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-14$' build-asan/CMakeCache.txt; then
  rm -rf build-asan
fi
cmake -S . -B build-asan -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=Debug -DWELKINOR_SANITIZE=ON \
  -DWELKINOR_BENCHMARKS=OFF -DWELKINOR_APP=ON -DWELKINOR_UNIT_TESTS=ON -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DCMAKE_C_FLAGS_DEBUG=-g1
cmake --build build-asan -j "$jobs" --target welkinor_unit_tests
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure -j "$jobs" -L unit)
