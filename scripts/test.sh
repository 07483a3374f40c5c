#!/bin/bash
# Builds the project and runs every test under its own Xvfb and board
# emulator, twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer); compiles it as a release build, as a
# packager does; runs the tests of the parts with threads of their own
# under ThreadSanitizer; then runs the fuzz targets for a bounded time.
# Usage: scripts/test.sh            (ZEL_FUZZ_SECONDS=N to change fuzz time)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${ZEL_FUZZ_SECONDS:-30}

echo "== plain build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_WERROR=ON >/dev/null
cmake --build build -j"$JOBS"
ctest --test-dir build --output-on-failure -j"$JOBS" --timeout 600

echo "== release build (as a packager builds it: compiled, not tested)"
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DZEL_WERROR=ON \
      -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_BENCH=OFF >/dev/null
cmake --build build-release -j"$JOBS"

echo "== sanitizer build (address, undefined)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DZEL_SANITIZE=ON -DZEL_WERROR=ON \
      -DZEL_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j"$JOBS"
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j"$JOBS" --timeout 900

echo "== ThreadSanitizer build (the tests labelled thread)"
# ZEL_TSAN turns the multi-versioned functions off (ZEL_MULTIVERSION).
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_TSAN=ON -DZEL_WERROR=ON \
      -DZEL_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan -j"$JOBS" --target zel_thread_tests
# Without address randomisation (setarch -R): the ThreadSanitizer of
# gcc 12 knows the memory layout of up to 28 random bits and stops with
# "unexpected memory mapping" on kernels set to more (vm.mmap_rnd_bits).
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp" \
    setarch "$(uname -m)" -R \
    ctest --test-dir build-tsan --output-on-failure -j"$JOBS" --timeout 900 -L thread

echo "== fuzz targets (${FUZZ_SECONDS}s each)"
cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_FUZZ=ON -DZEL_BUILD_BENCH=OFF -DZEL_WERROR=ON \
      -DZEL_FUZZ_SECONDS="$FUZZ_SECONDS" >/dev/null
cmake --build build-fuzz -j"$JOBS" --target zel_fuzzers
ctest --test-dir build-fuzz --output-on-failure -j"$JOBS" -L fuzz
