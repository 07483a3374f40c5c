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
# by its class, given a few frames, and read back through the board.
"$board" -- /bin/bash -c '
    set -eu
    shot=$1; shift
    "$@" &
    pid=$!
    trap "kill $pid 2>/dev/null || true" EXIT
    win=$(timeout 20 xdotool search --sync --onlyvisible --class "^XVideoIn\$" | head -n 1)
    sleep 1
    import -window "$win" "$shot"
' liveshow-shot "$shot" "$liveshow" "$@"

if [ ! -s "$shot" ]; then
    echo "run-main: no screenshot was taken" >&2
    exit 1
fi
echo "$shot"
