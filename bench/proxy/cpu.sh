#!/bin/bash
# Where the processors go: x11perf directly and through each relay, with
# the CPU time of every process of the path (x11perf, Xvfb, the relay)
# per operation, their total, the wall time per operation, and how busy
# that keeps the processors given.  When the processors are saturated
# (busy near 1.00 of them all), a path is as fast as its total CPU per
# operation lets it be, and what a relay costs more than another is its
# own CPU per operation plus what it makes the others spend.
#
# usage: cpu.sh [ZELBOARD] [SECONDS] [ROUNDS] [CPUS] [RELAY...]
# Every RELAY is NAME=PROGRAM, started as `PROGRAM DISPLAY_NUMBER
# UPSTREAM_NUMBER` (it prints its display and serves it); by default
# the spinrelay built beside ZELBOARD.  zelboard is always one of them;
# a second board binary, OLD=path/to/zelboard, runs as a board too.
# PROXY_TESTS (x11perf tests without the dash) replaces the list;
# PROXY_PERF=1 adds each relay's system calls, context switches and
# minor faults per operation (perf stat -p on the relay only).
set -euo pipefail

ZELBOARD=${1:-zelboard}
SECONDS_PER_REP=${2:-2}
ROUNDS=${3:-3}
CPUS=${4:-}
shift $(($# < 4 ? $# : 4))
RELAYS=("$@")
[ ${#RELAYS[@]} -eq 0 ] && RELAYS=("spinrelay=$(dirname "$ZELBOARD")/../bench/proxy/spinrelay")
pin=()
[ -n "$CPUS" ] && pin=(taskset -c "$CPUS")
TESTS=(${PROXY_TESTS:-noop putimage100 putimage500})
processors=$(if [ -n "$CPUS" ]; then "${pin[@]}" nproc; else nproc; fi)

. "$(dirname "$0")/common.sh"

start_xvfb
xvfb_pid=${pids[-1]}
start_board "$ZELBOARD"
names=(direct zelboard) displays=("$upstream" "$board") relay_pids=(0 "$board_pid")

free_display() {
    local n=$1
    while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
    echo "$n"
}
number=70
for r in "${RELAYS[@]}"; do
    name=${r%%=*} program=${r#*=}
    if [ "$(basename "$program")" = zelboard ]; then
        start_board "$program"
        relay_pids+=("$board_pid") displays+=("$board")
    else
        number=$(free_display "$number")
        "${pin[@]}" "$program" "$number" "$xvfb_number" >/dev/null &
        pids+=($!) relay_pids+=($!) displays+=(":$number")
        sockets+=("/tmp/.X11-unix/X$number")
        for _ in $(seq 200); do [ -S "/tmp/.X11-unix/X$number" ] && break; sleep 0.05; done
        number=$((number + 1))
    fi
    names+=("$name")
done
paths=${#names[@]}

hz=$(getconf CLK_TCK)
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# The processors the server runs on, as /proc/stat names them, and their
# busy and total time so far: "BUSY TOTAL" in clock ticks.
cpu_names=$(awk '/^Cpus_allowed_list/ { n = split($2, r, ",")
    for (i = 1; i <= n; i++) { if (split(r[i], b, "-") == 1) b[2] = b[1]
                               for (c = b[1]; c <= b[2]; c++) printf "cpu%d ", c } }' \
    "/proc/$xvfb_pid/status")
cpu_time() {
    awk -v names=" $cpu_names" 'index(names, " " $1 " ") {
        for (i = 2; i <= NF; i++) total += $i; idle += $5 + $6 }
        END { print total - idle, total }' /proc/stat
}

# One x11perf run on display $1 of test $2 with the relay $3 (0: none):
# "RATE WALL X11PERF XVFB RELAY" (seconds; CPU seconds of each process).
measure() {
    local x0 x1 r0=0 r1=0 s e got perf_pid=0 c0 c1
    c0=$(cpu_time)
    x0=$(ticks "$xvfb_pid")
    [ "$3" != 0 ] && r0=$(ticks "$3")
    if [ "${PROXY_PERF:-}" = 1 ] && [ "$3" != 0 ]; then
        perf stat -x, -o "$perf_out" -p "$3" -e 'syscalls:sys_enter_re*,syscalls:sys_enter_se*' \
            -e 'syscalls:sys_enter_epoll_wait,syscalls:sys_enter_sched_yield,syscalls:sys_enter_poll' \
            -e 'syscalls:sys_enter_write*,syscalls:sys_enter_epoll_ctl,syscalls:sys_enter_timerfd_settime' \
            -e 'context-switches,minor-faults' 2>/dev/null &
        perf_pid=$!
        sleep 0.3
    fi
    s=$(date +%s.%N)
    # The subshell's children's time is x11perf's once it has been waited for.
    got=$(DISPLAY=$1 "${pin[@]}" x11perf -repeat 1 -time "$SECONDS_PER_REP" "-$2" 2>/dev/null |
              sed -n 's/.*( *\([0-9.]*\)\/sec).*/\1/p' | tail -1
          awk '{ print $16 + $17 }' /proc/$BASHPID/stat)
    e=$(date +%s.%N)
    x1=$(ticks "$xvfb_pid")
    [ "$3" != 0 ] && r1=$(ticks "$3")
    c1=$(cpu_time)
    if [ "$perf_pid" != 0 ]; then
        kill -INT "$perf_pid"
        wait "$perf_pid" || true
    fi
    set -- $got $c0 $c1
    awk -v r="$1" -v c="$2" -v s="$s" -v e="$e" -v x=$((x1 - x0)) -v rl=$((r1 - r0)) -v hz="$hz" \
        -v cores=$(($5 - $3)) -v all=$(($6 - $4)) \
        'BEGIN { printf "%s %.4f %.4f %.4f %.4f %.3f\n", r, e - s, c / hz, x / hz, rl / hz, cores / all }'
}
perf_out=$(mktemp)
trap 'cleanup; rm -f "$perf_out"' EXIT

echo "x11perf -repeat 1 -time $SECONDS_PER_REP, $ROUNDS rounds, $processors processor(s)${CPUS:+ ($CPUS)}"
echo "per operation (us): wall = 1 / rate; CPU of x11perf, Xvfb, the relay and their total over"
echo "the whole x11perf run, divided by its wall time x rate; busy: total CPU / (wall x processors);"
echo "cores: how busy the processors were over the run, with whatever else ran on them"
echo "each figure the median over the rounds; the paths' order turns from round to round"
printf '%-12s %-10s %10s %8s %8s %8s %8s %8s %6s %6s\n' test path rate wall x11perf Xvfb relay total busy cores
[ "${PROXY_PERF:-}" = 1 ] && perf_lines=()
for t in "${TESTS[@]}"; do
    lines=()
    for round in $(seq "$ROUNDS"); do
        printf '%s %d\n' "$t" "$round" >&2
        for ((k = 0; k < paths; k++)); do
            i=$(( (k + round) % paths ))
            read -r rate wall cx cv cr cb < <(measure "${displays[i]}" "$t" "${relay_pids[i]}")
            lines+=("${names[i]} $rate $wall $cx $cv $cr $cb")
            if [ "${PROXY_PERF:-}" = 1 ] && [ "${relay_pids[i]}" != 0 ]; then
                ops=$(awk -v r="$rate" -v w="$wall" 'BEGIN { print r * w }')
                perf_lines+=("$(awk -F, -v t="$t" -v p="${names[i]}" -v ops="$ops" '
                    $1 ~ /^[0-9]/ && $1 > 0 { sub(/syscalls:sys_enter_/, "", $3)
                                              s = s sprintf(" %s %.3g", $3, $1 / ops) }
                    END { printf "%-12s %-10s%s", t, p, s }' "$perf_out")")
            fi
        done
    done
    for ((i = 0; i < paths; i++)); do
        printf '%s\n' "${lines[@]}" | awk -v p="${names[i]}" '$1 == p' |
            awk -v t="$t" -v n="$processors" "$awk_median"'
                { rate[NR] = $2; ops = $2 * $3
                  wall[NR] = 1e6 / $2; x[NR] = 1e6 * $4 / ops; v[NR] = 1e6 * $5 / ops
                  r[NR] = 1e6 * $6 / ops; tot[NR] = x[NR] + v[NR] + r[NR]
                  busy[NR] = ($4 + $5 + $6) / ($3 * n); cores[NR] = $7 }
                END { printf "%-12s %-10s %10.1f %8.3f %8.3f %8.3f %8.3f %8.3f %6.2f %6.2f\n", t, $1,
                      med(rate, NR), med(wall, NR), med(x, NR), med(v, NR), med(r, NR),
                      med(tot, NR), med(busy, NR), med(cores, NR) }'
    done
done
if [ "${PROXY_PERF:-}" = 1 ]; then
    echo
    echo "per operation of each relay's run (perf stat -p; calibration included):"
    printf '%s\n' "${perf_lines[@]}"
fi
