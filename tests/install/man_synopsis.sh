#!/bin/sh
# man_synopsis.sh MAN3_DIR LIBDIR WORK_DIR PAGE.3...: a program written
# from each section-3 page's SYNOPSIS builds against the installed tree.
# It includes the headers the SYNOPSIS names, refers to every function and
# widget class the SYNOPSIS declares, is compiled and linked with the
# pkg-config commands the SYNOPSIS gives, and runs.  PKG_CONFIG_PATH names
# the installed pkg-config files.
set -eu
man3=$1 libdir=$2 work=$3
shift 3
fail() { echo "FAIL: $*"; exit 1; }

# The SYNOPSIS of a page, its font escapes and quotes taken out; the lines
# of its .nf block start with "|".
synopsis() {
    awk '/^\.SH/ { on = ($2 == "SYNOPSIS"); next }
         !on { next }
         /^\.nf/ { nf = 1; next }
         /^\.fi/ { nf = 0; next }
         { gsub(/\\f[BIRP]|\\[&%]|"/, ""); gsub(/\\-/, "-");
           sub(/^\.[A-Z]+ /, ""); print (nf ? "|" : "") $0 }' "$1"
}

# The flags of the `pkg-config --$1 PACKAGE...` command that text $2 gives.
flags() {
    packages=$(printf '%s\n' "$2" | sed -n "s/.*\`pkg-config --$1 \\([^\`]*\\)\`.*/\\1/p")
    [ -n "$packages" ] || { echo "its SYNOPSIS gives no pkg-config --$1"; return 1; }
    pkg-config "--$1" $packages 2>&1
}

for page in "$@"; do
    name=$(basename "$page")
    installed="$man3/$name"
    [ -f "$installed" ] || fail "$name is not installed in $man3"
    text=$(synopsis "$installed")
    headers=$(printf '%s\n' "$text" | grep -o '<[A-Za-z0-9_/.]*\.h>\|"[A-Za-z0-9_/.]*\.h"' || true)
    [ -n "$headers" ] || fail "$name: its SYNOPSIS names no header"
    cflags=$(flags cflags "$text") || fail "$name: $cflags"
    libs=$(flags libs "$text") || fail "$name: $libs"
    declared=$(printf '%s\n' "$text" | grep '^|' | grep -v '#include' || true)
    functions=$(printf '%s\n' "$declared" | grep -o '[A-Za-z_][A-Za-z0-9_]*(' | tr -d '(' | sort -u)
    classes=$(printf '%s\n' "$declared" | grep -o '[A-Za-z_][A-Za-z0-9_]*WidgetClass\b' | sort -u)

    src="$work/${name%.3}.c"
    {
        printf '#include %s\n' $headers
        echo 'int main(void) {'
        echo '    int missing = 0;'
        for f in $functions; do
            echo "    { void (*volatile p)(void) = (void (*)(void))$f; missing |= !p; }"
        done
        for c in $classes; do
            echo "    { const void *volatile p = &$c; missing |= !p; }"
        done
        echo '    return missing;'
        echo '}'
    } >"$src"
    # shellcheck disable=SC2086  # the flags are words
    cc -std=c99 -Wall -Wextra -pedantic -Werror ${ZEL_PROGRAM_CFLAGS:-} \
        $cflags -o "${src%.c}" "$src" $libs \
        || fail "$name: a program written from its SYNOPSIS does not build:" "$(cat "$src")"
    LD_LIBRARY_PATH="$libdir" "${src%.c}" || fail "$name: the program written from its SYNOPSIS"
done
