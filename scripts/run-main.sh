#!/bin/bash
# The README's main command: installs what the project needs, builds it in
# build/, and runs liveshow on the board emulator.  With DISPLAY set the
# video appears on your desktop; without one liveshow runs on the board's
# own Xvfb, a screenshot of its window is saved and its path printed.
# Arguments are passed to liveshow (for example: -channel 2).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

scripts/install-deps.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target zelboard liveshow

board=$top/build/board/zelboard
liveshow=$top/build/generic/liveshow

if [ -n "${DISPLAY:-}" ]; then
    exec "$board" --upstream "$DISPLAY" -- "$liveshow" "$@"
fi

shot=$top/build/liveshow.png
rm -f "$shot"
# Inside the board's command DISPLAY names the board; the window is found
# by its class once it is mapped (at most 20 s), given a few frames (the board's status
# counts them; at most 10 s) and read back through the board.
"$board" -- /bin/bash -c '
    set -eu
    board=$1 shot=$2; shift 2
    "$@" &
    pid=$!
    trap "kill $pid 2>/dev/null || true" EXIT
    # xdotool gives up when a window vanishes under its search (the
    # widget creates and destroys a private window at start): search again.
    win=""
    for _ in $(seq 100); do
        win=$(xdotool search --onlyvisible --class "^XVideoIn\$" 2>/dev/null | head -n 1) || true
        [ -n "$win" ] && break
        sleep 0.2
    done
    if [ -z "$win" ]; then
        echo "run-main: the liveshow window did not appear" >&2
        exit 1
    fi
    for _ in $(seq 100); do
        painted=$("$board" status "$DISPLAY" | grep -o "\"framesPainted\": *[0-9]*" |
                  grep -o "[0-9]*\$" | sort -n | tail -n 1)
        [ "${painted:-0}" -ge 3 ] && break
        sleep 0.1
    done
    timeout 30 import -window "$win" "$shot"
' liveshow-shot "$board" "$shot" "$liveshow" "$@"

if [ ! -s "$shot" ]; then
    echo "run-main: no screenshot was taken" >&2
    exit 1
fi
echo "$shot"
