#!/bin/sh
# Install smoke test, run by CI: `make install` into a temporary prefix,
# the installed programs run from there (PATH without the build tree, no
# display), `make uninstall` without a build tree, and nothing of the kit
# left; then the same under DESTDIR.  Installs from the build tree BUILD
# (default build/), building it first if needed, as `make install` does.
#
#   scripts/install-check.sh [BUILD]
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}

# Every file an install puts under its prefix, one a line.  Programs are
# those under bin/: each must be there and executable.
expected='
bin/bordex
bin/bordexpm
bin/bordexsel
bin/rowsift
share/bash-completion/completions/bordex
share/bash-completion/completions/rowsift
share/bordex-kit/install-manifest.txt
share/fish/vendor_completions.d/bordex.fish
share/fish/vendor_completions.d/rowsift.fish
share/doc/bordex-kit/examples/comspec-sh
share/man/man1/bordex.1
share/man/man1/bordexpm.1
share/man/man1/bordexsel.1
share/man/man1/rowsift.1
'

work=$(mktemp -d "${TMPDIR:-/tmp}/bordex-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
unset DISPLAY WAYLAND_DISPLAY DESTDIR

fail() {
    echo "install-check: $*" >&2
    exit 1
}

# quietly CMD...: runs it with its output kept, shown only if it fails.
quietly() {
    if ! "$@" > "$work/log" 2>&1; then
        cat "$work/log" >&2
        fail "failed: $*"
    fi
}

# files ROOT: the files and links under ROOT, relative, sorted.
files() {
    (cd "$1" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
}

# expect_installed ROOT: exactly the expected files, programs executable.
expect_installed() {
    printf '%s\n' "$expected" | sed '/^$/d' | LC_ALL=C sort > "$work/expected"
    files "$1" > "$work/found"
    diff -u "$work/expected" "$work/found" >&2 ||
        fail "installed files under $1 differ from the expected (- expected, + found)"
    for program in $(grep '^bin/' "$work/expected"); do
        [ -x "$1/$program" ] || fail "$1/$program is not executable"
    done
}

# expect_gone ROOT: no file of the kit left, nor a directory of its own.
expect_gone() {
    left=$(files "$1")
    [ -z "$left" ] || fail "left under $1 after uninstall: $left"
    if [ -n "$(find "$1" -name bordex-kit)" ]; then
        fail "kit directories left under $1: $(find "$1" -name bordex-kit)"
    fi
}

# --- into a prefix ------------------------------------------------------
prefix=$work/prefix
quietly make install BUILD="$build" PREFIX="$prefix"
expect_installed "$prefix"

# The installed programs, away from the source and build trees, along a
# PATH that holds no helper: bordex must find the one beside it.  Each
# gets a bounded time, so a hang fails the check.
(
    cd "$work"
    PATH=/usr/bin:/bin
    export PATH
    if helper=$(command -v bordexpm); then
        fail "a bordexpm along PATH ($helper) would hide whether the installed bordex finds its own"
    fi
    BORDEX_DESKTOP=$work/desktop
    export BORDEX_DESKTOP

    sorted=$(printf 'pear\nApple\nbanana\n' | timeout 30 "$prefix/bin/rowsift" | od -An -c)
    [ "$sorted" = "$(printf 'Apple\r\nbanana\r\npear\r\n' | od -An -c)" ] ||
        fail "installed rowsift sorted wrongly:$sorted"

    text='text from the installed kit, one line
and another'
    printf '%s' "$text" | timeout 30 "$prefix/bin/bordex" -w || fail "installed bordex -w failed"
    read_back=$(timeout 30 "$prefix/bin/bordex" -r) || fail "installed bordex -r failed (status $?)"
    [ "$read_back" = "$text" ] || fail "installed bordex -r gave: $read_back"
)

# A second install keeps the record of the first: a file that only an
# earlier install wrote is still removed by uninstall.
manifest=$prefix/share/bordex-kit/install-manifest.txt
echo old > "$prefix/share/bordex-kit/from-an-earlier-install"
echo share/bordex-kit/from-an-earlier-install >> "$manifest"
quietly make install BUILD="$build" PREFIX="$prefix"
grep -qx share/bordex-kit/from-an-earlier-install "$manifest" ||
    fail "the second install lost the record of the first"
[ -z "$(grep -v '^#' "$manifest" | sort | uniq -d)" ] || fail "entries recorded twice"

# Uninstall reads only the prefix's own record: no build tree needed.
quietly make uninstall BUILD="$work/no-build-tree" PREFIX="$prefix"
expect_gone "$prefix"
if make --no-print-directory uninstall PREFIX="$prefix" > "$work/log" 2>&1; then
    fail "a second uninstall found something to remove"
fi
grep -q 'nothing of the kit recorded' "$work/log" || fail "a second uninstall said: $(cat "$work/log")"

# --- under DESTDIR --------------------------------------------------------
# Staged for /usr/local: everything lands under the stage, and the record
# there holds paths relative to it, not paths of the running system.
stage=$work/stage
quietly make install BUILD="$build" PREFIX=/usr/local DESTDIR="$stage"
expect_installed "$stage/usr/local"
[ -z "$(files "$stage" | grep -v '^usr/local/')" ] || fail "written outside $stage/usr/local"
if grep -q '^/' "$stage/usr/local/share/bordex-kit/install-manifest.txt"; then
    fail "the staged record names absolute paths"
fi
quietly make uninstall BUILD="$work/no-build-tree" PREFIX=/usr/local DESTDIR="$stage"
expect_gone "$stage"

echo "install-check: install, installed programs and uninstall all right"
