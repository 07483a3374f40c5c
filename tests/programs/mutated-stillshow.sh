#!/bin/sh
# stillshow of many damaged JFIF files on the board, outside the test
# suite: prints "N files, K programs killed, S sanitizer reports" and the
# files that failed (kept in KEEP_DIR when one is given).
#
# usage: tests/programs/mutated-stillshow.sh [BUILD_DIR] [FILES] [SEED] [KEEP_DIR]
# In a sanitizer tree the ASAN_OPTIONS and UBSAN_OPTIONS of the caller
# apply to the board and every stillshow.
set -eu
build=${1:-build}
program=$build/tests/programs/programs_mutated
if [ ! -x "$program" ]; then
    echo "not built: $program (cmake --build $build --target programs_mutated)" >&2
    exit 2
fi
ZEL_MUTATED_FILES=${2:-3000} ZEL_MUTATION_SEED=${3:-2025} ZEL_MUTATED_KEEP=${4:-} \
    exec "$program" --gtest_brief=1
