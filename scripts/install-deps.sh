#!/bin/sh
# Installs the Debian packages this project builds, tests and runs with.
# Idempotent: packages already present are left alone; apt-get runs only
# when something is missing.
set -eu

PACKAGES="
build-essential cmake pkg-config git
libx11-dev libxcb1-dev libxext-dev libxt-dev libxaw7-dev libxmu-dev libxpm-dev
libjpeg62-turbo-dev libturbojpeg0-dev libjpeg-turbo-progs
libavformat-dev libavcodec-dev libswscale-dev libavutil-dev libavdevice-dev
nlohmann-json3-dev
libgtest-dev googletest
clang libclang-rt-14-dev
xvfb xauth x11-utils x11-apps x11-xserver-utils xdotool imagemagick
xtrace socat ffmpeg python3
xfonts-base
"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -z "$missing" ]; then
    exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi

echo "install-deps: installing:$missing" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q >/dev/null
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing >/dev/null
