#!/bin/bash
# Proxy overhead: x11perf against one Xvfb directly, through zelboard,
# through xtrace and through a plain socat relay, all in one run.
# Prints each path's rate and its ratio to the direct rate, and the
# board's CPU time per operation.
#
# usage: run.sh [ZELBOARD] [SECONDS] [REPEATS] [CPUS]
# CPUS (a taskset list such as 0,1) pins the server, every relay and
# x11perf to those processors.
set -euo pipefail

ZELBOARD=${1:-zelboard}
SECONDS_PER_REP=${2:-2}
REPEATS=${3:-3}
CPUS=${4:-}
pin=()
[ -n "$CPUS" ] && pin=(taskset -c "$CPUS")
TESTS=(noop rect10 putimage100 putimage500 prop getimage100)

pids=()
sockets=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    for s in "${sockets[@]}"; do rm -f "$s"; done
}
trap cleanup EXIT

# A display number with neither a socket nor a lock file.
free_display() {
    local n=$1
    while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
    echo "$n"
}

wait_for_socket() {
    for _ in $(seq 200); do [ -S "$1" ] && return 0; sleep 0.05; done
    echo "no socket $1" >&2
    return 1
}

. "$(dirname "$0")/common.sh"
start_xvfb
start_board "$ZELBOARD"

xtrace_number=$(free_display 60)
"${pin[@]}" xtrace -n -k -b -o /dev/null -d "$upstream" -D ":$xtrace_number" >/dev/null 2>&1 &
pids+=($!)
sockets+=("/tmp/.X11-unix/X$xtrace_number")
wait_for_socket "/tmp/.X11-unix/X$xtrace_number"

socat_number=$(free_display $((xtrace_number + 1)))
socat_socket="/tmp/.X11-unix/X$socat_number"
"${pin[@]}" socat "UNIX-LISTEN:$socat_socket,fork" "UNIX-CONNECT:/tmp/.X11-unix/X$xvfb_number" &
pids+=($!)
sockets+=("$socat_socket")
wait_for_socket "$socat_socket"

rate() {  # display test -> operations per second (the average line)
    DISPLAY=$1 "${pin[@]}" x11perf -repeat "$REPEATS" -time "$SECONDS_PER_REP" "-$2" 2>/dev/null |
        sed -n 's/.*( *\([0-9.]*\)\/sec).*/\1/p' | tail -1
}

# The board's user and system time so far, in clock ticks.
board_ticks() { awk '{ print $14 + $15 }' "/proc/$board_pid/stat"; }
ticks_per_second=$(getconf CLK_TCK)

echo "x11perf -repeat $REPEATS -time $SECONDS_PER_REP; direct $upstream, zelboard $board," \
     "xtrace :$xtrace_number, socat :$socat_number${CPUS:+; on processors $CPUS}"
echo "cpu/op: the board's CPU time over its run divided by run time x rate"
echo "(about $(( ${#TESTS[@]} * 4 * (REPEATS + 1) * SECONDS_PER_REP )) s; progress on standard error)"
printf '%-12s %12s %12s %6s %10s %12s %6s %12s %6s\n' test direct zelboard ratio cpu/op \
    xtrace ratio socat ratio
results=()
for t in "${TESTS[@]}"; do
    printf '%s:' "$t" >&2
    printf ' direct' >&2; direct=$(rate "$upstream" "$t")
    printf ' zelboard' >&2
    ticks0=$(board_ticks); start=$(date +%s.%N)
    viaBoard=$(rate "$board" "$t")
    end=$(date +%s.%N); ticks1=$(board_ticks)
    printf ' xtrace' >&2; viaXtrace=$(rate ":$xtrace_number" "$t")
    printf ' socat\n' >&2; viaSocat=$(rate ":$socat_number" "$t")
    awk -v t="$t" -v d="$direct" -v b="$viaBoard" -v x="$viaXtrace" -v s="$viaSocat" \
        -v ticks=$((ticks1 - ticks0)) -v hz="$ticks_per_second" -v wall="$start $end" 'BEGIN {
        split(wall, w, " "); cpu = ticks / hz / ((w[2] - w[1]) * b)
        unit = cpu >= 1e-3 ? "ms" : "us"; cpu *= cpu >= 1e-3 ? 1e3 : 1e6
        printf "%-12s %12.1f %12.1f %6.2f %7.2f %s %12.1f %6.2f %12.1f %6.2f\n",
               t, d, b, b / d, cpu, unit, x, x / d, s, s / d }'
    results+=("$t $direct $viaBoard $viaSocat")
done

# The verdict against the targets: round trips (prop, getimage100) at
# 0.8 of direct or better, and the board ahead of a plain relay on every
# test.
echo
printf '%s\n' "${results[@]}" | awk '
    { ratio = $3 / $2; ahead = $3 >= $4
      if (!ahead) { behind = behind " " $1 }
      if ($1 == "prop" || $1 == "getimage100") {
          verdict = ratio >= 0.8 ? "met" : "MISSED"
          printf "target %-12s zelboard/direct >= 0.80: %.2f %s\n", $1, ratio, verdict
          if (ratio < 0.8) missed++ }
      n++ }
    END {
      if (behind == "") print "target zelboard ahead of socat on every test: met"
      else { print "target zelboard ahead of socat on every test: MISSED (behind on" behind ")"; missed++ }
      print missed ? "verdict: " missed " target(s) missed" : "verdict: every target met" }'
