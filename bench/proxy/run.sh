#!/bin/bash
# Proxy overhead: x11perf against one Xvfb directly, through zelboard,
# through xtrace, through a plain socat relay and through spinrelay (the
# cheapest relay there is: the floor for any proxy on this machine), all
# in one run.
#
# Every test runs in rounds; in each round every path runs once, in an
# order that turns from round to round, and its rate is divided by the
# direct rate of the same round, so that all paths see the same load of
# a noisy machine.  Prints each path's median rate and median ratio to
# direct, and the board's CPU time per operation.
#
# usage: run.sh [ZELBOARD] [SECONDS] [ROUNDS] [CPUS] [SPINRELAY]
# CPUS (a taskset list such as 0,1, or "" for none) pins the server,
# every relay and x11perf to those processors.  SPINRELAY defaults to the
# one built beside ZELBOARD; without it that column is left out.
# PROXY_TESTS (x11perf test names without the dash) replaces the list.
set -euo pipefail

ZELBOARD=${1:-zelboard}
SECONDS_PER_REP=${2:-2}
ROUNDS=${3:-3}
CPUS=${4:-}
SPINRELAY=${5:-$(dirname "$ZELBOARD")/../bench/proxy/spinrelay}
pin=()
[ -n "$CPUS" ] && pin=(taskset -c "$CPUS")
TESTS=(${PROXY_TESTS:-noop rect10 putimage100 putimage500 prop getimage100 copywinwin100 ftext})

. "$(dirname "$0")/common.sh"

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

start_xvfb
start_board "$ZELBOARD"

xtrace_number=$(free_display 60)
"${pin[@]}" xtrace -n -k -b -o /dev/null -d "$upstream" -D ":$xtrace_number" >/dev/null 2>&1 &
pids+=($!)
sockets+=("/tmp/.X11-unix/X$xtrace_number")
wait_for_socket "/tmp/.X11-unix/X$xtrace_number"

socat_number=$(free_display $((xtrace_number + 1)))
socat_socket="/tmp/.X11-unix/X$socat_number"
# With a buffer as large as the board's reads, a fair peer on bulk data.
"${pin[@]}" socat -b 262144 "UNIX-LISTEN:$socat_socket,fork" "UNIX-CONNECT:/tmp/.X11-unix/X$xvfb_number" &
pids+=($!)
sockets+=("$socat_socket")
wait_for_socket "$socat_socket"

names=(direct zelboard xtrace socat)
displays=("$upstream" "$board" ":$xtrace_number" ":$socat_number")
if [ -x "$SPINRELAY" ]; then
    spin_number=$(free_display $((socat_number + 1)))
    "${pin[@]}" "$SPINRELAY" "$spin_number" "$xvfb_number" >/dev/null &
    pids+=($!)
    sockets+=("/tmp/.X11-unix/X$spin_number")
    wait_for_socket "/tmp/.X11-unix/X$spin_number"
    names+=(spinrelay)
    displays+=(":$spin_number")
else
    echo "no spinrelay at $SPINRELAY: that column is left out" >&2
fi
paths=${#names[@]}

rate() {  # display test -> operations per second (one repetition)
    DISPLAY=$1 "${pin[@]}" x11perf -repeat 1 -time "$SECONDS_PER_REP" "-$2" 2>/dev/null |
        sed -n 's/.*( *\([0-9.]*\)\/sec).*/\1/p' | tail -1
}

# The board's user and system time so far, in clock ticks.
board_ticks() { awk '{ print $14 + $15 }' "/proc/$board_pid/stat"; }
ticks_per_second=$(getconf CLK_TCK)

echo "x11perf -repeat 1 -time $SECONDS_PER_REP, $ROUNDS rounds; direct $upstream, zelboard $board," \
     "xtrace :$xtrace_number, socat :$socat_number${spin_number:+, spinrelay :$spin_number}" \
     "${CPUS:+; on processors $CPUS}"
echo "each figure is the median over the rounds; ratio: to the direct rate of the same round"
echo "cpu/op: the board's CPU time over its runs divided by their run time x rate"
echo "(about $(( ${#TESTS[@]} * paths * ROUNDS * (2 * SECONDS_PER_REP + 4) )) s; progress on standard error)"
printf '%-12s %10s' test direct
for ((i = 1; i < paths; i++)); do printf ' %10s %6s' "${names[i]}" ratio; done
printf ' %10s\n' cpu/op

# "rates..." lines of one test -> medians of the rates and of the ratios.
medians() {
    awk -v paths="$paths" "$awk_median"'
        { for (i = 1; i <= paths; i++) { r[i, NR] = $i; q[i, NR] = $i / $1 } }
        END { for (i = 1; i <= paths; i++) {
                  for (k = 1; k <= NR; k++) { a[k] = r[i, k]; b[k] = q[i, k] }
                  printf "%s %s ", med(a, NR), med(b, NR) }
              print "" }'
}

results=()
for t in "${TESTS[@]}"; do
    printf '%s:' "$t" >&2
    rounds=()
    board_ops=0 board_cpu=0  # operations and CPU seconds of the board's runs
    for round in $(seq "$ROUNDS"); do
        printf ' %d' "$round" >&2
        declare -a got=()
        for ((k = 0; k < paths; k++)); do
            i=$(( (k + round) % paths ))
            if [ "$i" = 1 ]; then
                ticks0=$(board_ticks); start=$(date +%s.%N)
                got[i]=$(rate "${displays[i]}" "$t")
                end=$(date +%s.%N); ticks1=$(board_ticks)
                read -r board_ops board_cpu < <(awk -v s="$start" -v e="$end" -v r="${got[i]}" \
                    -v ticks=$((ticks1 - ticks0)) -v hz="$ticks_per_second" \
                    -v bo="$board_ops" -v bc="$board_cpu" \
                    'BEGIN { print bo + (e - s) * r, bc + ticks / hz }')
            else
                got[i]=$(rate "${displays[i]}" "$t")
            fi
        done
        rounds+=("${got[*]}")
    done
    echo >&2
    m=($(printf '%s\n' "${rounds[@]}" | medians))
    awk -v t="$t" -v paths="$paths" -v m="${m[*]}" -v ops="$board_ops" -v cpu="$board_cpu" 'BEGIN {
        split(m, v, " ")
        printf "%-12s %10.1f", t, v[1]
        for (i = 2; i <= paths; i++) printf " %10.1f %6.2f", v[2 * i - 1], v[2 * i]
        c = cpu / ops; unit = c >= 1e-3 ? "ms" : "us"; c *= c >= 1e-3 ? 1e3 : 1e6
        printf " %7.2f %s\n", c, unit }'
    # test, then median rate and ratio of every path
    results+=("$t ${m[*]}")
done

# Round trips timed one by one: the same calls as -prop and -getimage100
# in many short rounds, which shows the spread of one round trip and the
# board against the floor more steadily than x11perf's few long runs.
ROUNDTRIPS=$(dirname "$SPINRELAY")/roundtrips
if [ -x "$ROUNDTRIPS" ]; then
    echo
    trip_paths=(direct="$upstream" zelboard="$board" socat=":$socat_number")
    [ -n "${spin_number:-}" ] && trip_paths+=(spinrelay=":$spin_number" --floor spinrelay)
    "${pin[@]}" "$ROUNDTRIPS" 150 100 "${trip_paths[@]}"
else
    echo "no roundtrips at $ROUNDTRIPS: round trips one by one are left out" >&2
fi

# The verdict against the targets: the large puts (putimage100,
# putimage500), which the board carries by shared memory, at 0.95 of
# direct or better and ahead of xtrace; every other test at 0.97 of the
# cheapest relay (spinrelay) or better; the board ahead of socat on every
# test.
echo
printf '%s\n' "${results[@]}" | awk -v spin="${spin_number:+1}" '
    { board = $5; ahead = $5 >= $9   # median ratios: zelboard against socat
      if (!ahead) { behind = behind " " $1 }
      if ($1 == "putimage100" || $1 == "putimage500") {
          ok = board >= 0.95 && board >= $7
          printf "target %-13s zelboard/direct >= 0.95 and ahead of xtrace: %.2f (xtrace %.2f) %s\n",
                 $1, board, $7, ok ? "met" : "MISSED"
          if (!ok) missed++
      } else if (spin) {
          share = board / $11; ok = share >= 0.97
          printf "target %-13s zelboard/spinrelay >= 0.97: %.2f (zelboard/direct %.2f, spinrelay/direct %.2f) %s\n",
                 $1, share, board, $11, ok ? "met" : "MISSED"
          if (!ok) missed++
      }
      n++ }
    END {
      if (behind == "") print "target zelboard ahead of socat on every test: met"
      else { print "target zelboard ahead of socat on every test: MISSED (behind on" behind ")"; missed++ }
      print missed ? "verdict: " missed " target(s) missed" : "verdict: every target met" }'
