# Shared by run.sh, compare.sh and cpu.sh: starting the server and the
# boards, and ending them.  Expects `pin` (a taskset prefix, possibly
# empty).

# Every process started and every socket made, ended and removed on exit.
pids=()
sockets=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    for s in "${sockets[@]}"; do rm -f "$s"; done
}
trap cleanup EXIT

# Starts Xvfb on a free display: sets xvfb_number and upstream (":N").
start_xvfb() {
    local fd
    exec {fd}< <("${pin[@]}" Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp -noreset 2>/dev/null)
    pids+=($!)
    read -r -t 20 xvfb_number <&"$fd"
    upstream=":$xvfb_number"
}

# Starts the zelboard binary $1 in front of $upstream: sets board_pid and
# board (the display it serves).
start_board() {
    local fd
    exec {fd}< <(exec "${pin[@]}" "$1" --upstream "$upstream" 2>/dev/null)
    board_pid=$!
    pids+=($board_pid)
    read -r -t 20 board <&"$fd"
}

# An awk function for the scripts' medians: med(a, k) of a[1..k] (sorts a).
awk_median='
    function med(a, k,  i, j, x) {
        for (i = 2; i <= k; i++) { x = a[i]; for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]; a[j + 1] = x }
        return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2 }'
