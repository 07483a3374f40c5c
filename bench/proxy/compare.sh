#!/bin/bash
# Two zelboard binaries side by side in front of one Xvfb: each round
# runs every test directly and through each board in turn, so that both
# see the same load of the machine.  Prints every round's ratios to the
# direct rate and the boards' CPU per operation, then the medians.
#
# usage: compare.sh OLD NEW [SECONDS] [ROUNDS] [CPUS] [TESTS...]
# CPUS (a taskset list such as 0,1, or "" for none) pins the server, both
# boards and x11perf to those processors.
set -euo pipefail

OLD=$1
NEW=$2
SECONDS_PER_REP=${3:-2}
ROUNDS=${4:-5}
CPUS=${5:-}
shift $(($# < 5 ? $# : 5))
TESTS=("$@")
[ ${#TESTS[@]} -eq 0 ] && TESTS=(prop getimage100 noop rect10)
pin=()
[ -n "$CPUS" ] && pin=(taskset -c "$CPUS")

. "$(dirname "$0")/common.sh"

start_xvfb
start_board "$OLD"
old_pid=$board_pid old_display=$board
start_board "$NEW"
new_pid=$board_pid new_display=$board

rate() {  # display test -> operations per second (one repetition)
    DISPLAY=$1 "${pin[@]}" x11perf -repeat 1 -time "$SECONDS_PER_REP" "-$2" 2>/dev/null |
        sed -n 's/.*( *\([0-9.]*\)\/sec).*/\1/p' | tail -1
}
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

# rate and CPU per operation (us) of a board: "RATE CPU"
measured() {  # pid display test
    local t0 t1 s e r
    t0=$(ticks "$1"); s=$(date +%s.%N)
    r=$(rate "$2" "$3")
    e=$(date +%s.%N); t1=$(ticks "$1")
    awk -v r="$r" -v t=$((t1 - t0)) -v hz="$hz" -v s="$s" -v e="$e" \
        'BEGIN { printf "%s %.2f\n", r, t / hz / ((e - s) * r) * 1e6 }'
}

echo "old $OLD on $old_display, new $NEW on $new_display, direct $upstream${CPUS:+, on processors $CPUS}"
printf '%-12s %5s %10s %10s %10s %6s %6s %8s %8s\n' test round direct old new \
    old/d new/d oldcpu newcpu
lines=()
for t in "${TESTS[@]}"; do
    for round in $(seq "$ROUNDS"); do
        # The order alternates so that neither board always follows the
        # direct run.
        d=$(rate "$upstream" "$t")
        if [ $((round % 2)) -eq 1 ]; then
            read -r o oc < <(measured "$old_pid" "$old_display" "$t")
            read -r n nc < <(measured "$new_pid" "$new_display" "$t")
        else
            read -r n nc < <(measured "$new_pid" "$new_display" "$t")
            read -r o oc < <(measured "$old_pid" "$old_display" "$t")
        fi
        line=$(awk -v t="$t" -v r="$round" -v d="$d" -v o="$o" -v n="$n" -v oc="$oc" -v nc="$nc" \
            'BEGIN { printf "%-12s %5d %10.1f %10.1f %10.1f %6.3f %6.3f %8.2f %8.2f",
                     t, r, d, o, n, o / d, n / d, oc, nc }')
        echo "$line"
        lines+=("$line")
    done
done

echo
echo "medians (ratio to direct, CPU us per operation):"
for t in "${TESTS[@]}"; do
    printf '%s\n' "${lines[@]}" | awk -v t="$t" '$1 == t' |
        awk "$awk_median"'
             { o[NR] = $6; n[NR] = $7; oc[NR] = $8; nc[NR] = $9 }
             END { printf "%-12s old %.3f new %.3f   cpu old %.2f new %.2f\n",
                   $1, med(o, NR), med(n, NR), med(oc, NR), med(nc, NR) }'
done
