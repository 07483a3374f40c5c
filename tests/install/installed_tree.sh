#!/bin/sh
# installed_tree.sh CMAKE BUILD_DIR PROGRAM.c DOC_DIR: installs the build
# tree into a scratch prefix and uses it from there as a user would.
set -eu
cmake=$1 build=$2 program=$3 doc=$4
prefix=$(mktemp -d /tmp/zel-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

# The programs find their libraries relative to themselves.
"$prefix/bin/zelboard" --version | grep -q '^zelboard ' || fail "zelboard --version"
out=$(env -u DISPLAY "$prefix/bin/liveshow" -help 2>&1 || true)
case $out in
    *"Can't open display"*) ;;  # it started: Xt looked for a display
    *) fail "liveshow did not start: $out" ;;
esac

# The pkg-config files name the prefix they were installed under.
pcdir=$(dirname "$(find "$prefix" -name xzel.pc | head -n 1)")
[ -d "$pcdir" ] || fail "no xzel.pc installed"
libdir=$(dirname "$pcdir")
export PKG_CONFIG_PATH="$pcdir"
for pc in xzel xzelcomp xzelwidgets; do
    inc=$(pkg-config --variable=includedir "$pc")
    [ "$(cd "$inc" && pwd)" = "$prefix/include" ] || fail "$pc: includedir $inc"
done
cc ${ZEL_PROGRAM_CFLAGS:-} -o "$prefix/uses_libraries" "$program" \
    $(pkg-config --cflags --libs xzel xzelcomp xzelwidgets xt) \
    || fail "a C program does not build against the installed libraries"
[ "$(LD_LIBRARY_PATH="$libdir" "$prefix/uses_libraries")" = ok ] || fail "the C program"

# What each section-3 page shows builds as it shows it.
mkdir "$prefix/synopsis"
sh "$(dirname "$0")/man_synopsis.sh" "$prefix/share/man/man3" "$libdir" "$prefix/synopsis" \
    "$doc"/*.3

# Man pages where man looks, the resource file where Xt looks.
for page in man1/zelboard.1 man1/liveshow.1 man5/zelboard-board.5 man3/XZel.3 man3/XVideoIn.3; do
    [ -f "$prefix/share/man/$page" ] || fail "man page $page not installed"
done
MANPATH="$prefix/share/man" man -w zelboard-board >/dev/null 2>&1 \
    || [ ! -x /usr/bin/man ] || fail "man does not find zelboard-board"
[ -f "$prefix/share/X11/app-defaults/XVideoIn" ] || fail "app-defaults file XVideoIn"

# Only the public C interface is exported: no C++ symbol.
for lib in "$libdir"/lib*.so; do
    cxx=$(nm -D --defined-only "$lib" | awk '$3 ~ /^_Z/ {print $3}' | head -n 3)
    [ -z "$cxx" ] || fail "$(basename "$lib") exports C++ symbols: $cxx"
done
echo "installed tree works"
