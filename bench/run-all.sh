#!/bin/bash
# Runs every benchmark of a build tree in turn, each with the arguments the
# README gives, and keeps what each printed in one report.  Each benchmark
# prints its own figures, ratios and verdicts; this script adds a progress
# line per benchmark on standard error (where the benchmarks' own progress
# goes too) and, at the end, the verdict lines of all of them together.
#
# usage: bench/run-all.sh [BUILD_DIR] [REPORT_FILE]
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
report=${2:-$build/bench-report.txt}

benchmarks=(
    "requests|$build/bench/requests/bench_requests"
    "proxy|bench/proxy/run.sh $build/board/zelboard 2 3"
    "painting|$build/bench/painting/bench_painting 3 10000"
    "compress|$build/bench/compress/bench_compress"
    "jpegwidget|$build/bench/jpegwidget/bench_jpegwidget"
    "liveshow|$build/bench/liveshow/bench_liveshow $build/generic/liveshow $build/bench/liveshow/plainwindow 5"
    "grab|$build/bench/grab/bench_grab 20 200"
    "latency|$build/bench/latency/bench_latency $build/board/zelboard 5"
    "busy|$build/bench/latency/bench_busy $build/board/zelboard 5"
    "output|$build/bench/output/bench_output $build/client/xt/example/feedshow 5 30"
    "scaling|$build/bench/scaling/bench_scaling 5"
    "overlay|$build/bench/overlay/bench_overlay 5"
    "inputfile|$build/bench/inputfile/bench_inputfile $build/board/zelboard 10 30 3"
    "livestream|$build/bench/livestream/bench_livestream $build/board/zelboard 20"
    "heavywork|$build/bench/heavywork/bench_heavywork 4 2 copy 1 $build/board/zelboard"
)

: > "$report"
failed=()
n=0
for entry in "${benchmarks[@]}"; do
    n=$((n + 1))
    name=${entry%%|*}
    command=${entry#*|}
    program=${command%% *}
    echo "[$n/${#benchmarks[@]}] $name: $command" >&2
    if [ ! -x "$program" ]; then
        echo "    not built: $program (cmake --build $build)" >&2
        failed+=("$name (not built)")
        continue
    fi
    start=$(date +%s)
    echo "== $name: $command" >> "$report"
    # Its own progress lines go to standard error, its figures to the report.
    $command >> "$report"
    status=$?
    echo >> "$report"
    echo "    done in $(( $(date +%s) - start )) s, status $status" >&2
    # A benchmark ends with a status other than 0 when it missed a target
    # or could not measure: its report says which.
    [ "$status" = 0 ] || failed+=("$name (status $status)")
done

echo "Report: $report"
echo "Verdicts:"
grep -i -E '^== |target|verdict| met| missed' "$report" | sed 's/^/  /'
if [ ${#failed[@]} -gt 0 ]; then
    echo "Missed a target or did not run to the end: ${failed[*]}"
    exit 1
fi
