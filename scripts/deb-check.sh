#!/bin/sh
# The Debian package, checked as a user meets it; run by CI, as root.
# Builds it (make deb), has lintian check it (no error, no warning),
# installs it with dpkg -i, runs the programs by name from /usr/bin (a
# sort; bordex writing and reading the private store, on a desktop folder
# of its own, and the clipboard of an Xvfb display of its own), finds the
# completion where bash-completion (and fish) look, removes the package with
# dpkg --purge, and checks that no file of the package and no process of
# the kit is left.  Refuses to run where the kit is installed already
# (from the package, or files of it in /usr): the purge would take it.
#
#   scripts/deb-check.sh [BUILD]
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
package=bordex-kit
programs='rowsift bordex bordexpm bordexsel'

work=$(mktemp -d "${TMPDIR:-/tmp}/bordex-deb-XXXXXX")
installed=""     # set once dpkg -i has run: the exit purges then
xvfb=""          # the pid of our Xvfb
unset DISPLAY WAYLAND_DISPLAY

cleanup() {
    [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
    [ -z "$installed" ] || dpkg --purge "$package" > /dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "deb-check: $*" >&2
    exit 1
}

# quietly CMD...: runs it with its output kept, shown only if it fails.
quietly() {
    if ! "$@" > "$work/log" 2>&1; then
        cat "$work/log" >&2
        fail "failed: $*"
    fi
}

# kit_processes: the running processes of the kit's programs in /usr/bin,
# as "pid path", also those whose program file is gone.
kit_processes() {
    for proc in /proc/[0-9]*; do
        exe=$(readlink "$proc/exe" 2>/dev/null) || continue
        for program in $programs; do
            case $exe in
            "/usr/bin/$program"|"/usr/bin/$program (deleted)") echo "${proc#/proc/} $exe" ;;
            esac
        done
    done
}

[ "$(id -u)" = 0 ] || fail "dpkg -i and dpkg --purge need root"
if dpkg-query -W "$package" > /dev/null 2>&1; then
    fail "$package is installed already; the check would remove it"
fi

# --- build and lintian ----------------------------------------------------
quietly make deb BUILD="$build"
set -- "$build"/${package}_*.deb
[ $# = 1 ] && [ -f "$1" ] || fail "make deb left not one package in $build: $*"
deb=$1
version=$(dpkg-deb -f "$deb" Version)
[ "$(dpkg-deb -f "$deb" Package)" = "$package" ] || fail "$deb is not $package"

# lintian fails on any error or warning; the E:/W: lines are checked too,
# should its options change.
lintian --fail-on error,warning "$deb" > "$work/lintian" 2>&1 || {
    cat "$work/lintian" >&2
    fail "lintian found errors or warnings in $deb"
}
if grep -E '^[EW]: ' "$work/lintian" >&2; then
    fail "lintian found errors or warnings in $deb"
fi

# Every override carries its reason: a comment right above it.
awk '/^#/ { reason = 1; next }
     /^[[:space:]]*$/ { reason = 0; next }
     !reason { print; bad = 1 }
     { reason = 0 }
     END { exit bad }' packaging/deb/lintian-overrides > "$work/bare" ||
    fail "lintian overrides without a comment giving the reason: $(cat "$work/bare")"

# The programs are static PIEs, which map no shared library: dpkg-shlibdeps
# finds nothing to depend on, and nothing is named by hand.
for field in Depends Pre-Depends Recommends; do
    [ -z "$(dpkg-deb -f "$deb" "$field")" ] ||
        fail "the package has $field: $(dpkg-deb -f "$deb" "$field")"
done
mkdir "$work/unpacked"
dpkg-deb -x "$deb" "$work/unpacked"
for program in $programs; do
    case $(file -b "$work/unpacked/usr/bin/$program") in
    *static-pie\ linked*) ;;
    *) fail "/usr/bin/$program is not a static PIE: $(file -b "$work/unpacked/usr/bin/$program")" ;;
    esac
done

# What the package holds, as absolute paths: its files and its own
# folders (those that hold nothing but the package's).
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|; s|/$||; /^$/d' | LC_ALL=C sort > "$work/contents"
for path in $(cat "$work/contents"); do
    if [ -f "$path" ] || [ -L "$path" ]; then
        fail "$path is there before the package is installed; the check would remove it"
    fi
done
[ -z "$(kit_processes)" ] || fail "processes of the kit run already: $(kit_processes)"

# --- installed ------------------------------------------------------------
installed=yes
quietly dpkg -i "$deb"

(
    cd "$work"
    PATH=/usr/bin:/bin
    export PATH
    for program in $programs; do
        [ "$(command -v "$program")" = "/usr/bin/$program" ] ||
            fail "$program is not /usr/bin/$program but $(command -v "$program")"
    done

    sorted=$(printf 'pear\nApple\nbanana\n' | timeout 30 rowsift | od -An -c)
    [ "$sorted" = "$(printf 'Apple\r\nbanana\r\npear\r\n' | od -An -c)" ] ||
        fail "rowsift sorted wrongly:$sorted"
    shown=$(timeout 30 rowsift --version)
    [ "$shown" = "$(printf 'rowsift (bordex kit) %s\r' "${version%-*}")" ] ||
        fail "rowsift --version said: $shown"
    shown=$(timeout 30 bordex --version) || fail "bordex --version ended with status $?"
    [ "$shown" = "$(printf 'bordex (bordex kit) %s\r' "${version%-*}")" ] ||
        fail "bordex --version said: $shown"
    for program in rowsift bordex; do
        shown=$(timeout 30 "$program" --help) || fail "$program --help ended with status $?"
        case $shown in
        *ROWSIFT*|*Usage:*) ;;
        *) fail "$program --help showed no usage: $shown" ;;
        esac
    done

    # The private store, in a desktop folder of the check's own.
    BORDEX_DESKTOP=$work/desktop
    export BORDEX_DESKTOP
    text='text through the packaged kit, one line
and another'
    printf '%s' "$text" | timeout 30 bordex -w || fail "bordex -w on the private store failed"
    read_back=$(timeout 30 bordex -r) || fail "bordex -r on the private store failed (status $?)"
    [ "$read_back" = "$text" ] || fail "bordex -r on the private store gave: $read_back"

    # The completion, loaded on demand as an interactive bash does.
    for program in rowsift bordex; do
        spec=$(bash --norc --noprofile -c '
            . /usr/share/bash-completion/bash_completion
            _completion_loader "$1"
            complete -p "$1"' bash "$program" 2>&1) || true
        [ "$spec" = "complete -F _$program $program" ] ||
            fail "bash-completion does not find the completion of $program: $spec"
    done

    # And fish's, where fish looks for what packages bring.
    if command -v fish > /dev/null 2>&1; then
        for program in rowsift bordex; do
            offered=$(HOME=$work/home XDG_CONFIG_HOME=$work/home XDG_DATA_HOME=$work/home \
                fish -c 'complete -C "$argv[1] --"' "$program" 2>&1 | cut -f1 | tr '\n' ' ')
            [ "$offered" = "--help --version " ] ||
                fail "fish does not find the completion of $program: $offered"
        done
    fi

    for program in $programs; do
        zcat "/usr/share/man/man1/$program.1.gz" |
            grep -q "^\.TH .*\"bordex kit ${version%-*}\"" ||
            fail "the manual page of $program does not carry version ${version%-*}"
    done
)

# An X display of the check's own: bordex serves what it writes with
# /usr/bin/bordexsel; xclip, another client, reads it, and so does bordex.
if command -v Xvfb > /dev/null 2>&1 && command -v xclip > /dev/null 2>&1; then
    Xvfb -displayfd 3 -nolisten tcp -screen 0 640x480x24 3> "$work/display" \
        < /dev/null > /dev/null 2>&1 &
    xvfb=$!
    tries=0
    until grep -q '^[0-9][0-9]*$' "$work/display" 2>/dev/null; do
        tries=$((tries + 1))
        [ $tries -le 200 ] || fail "Xvfb did not report its display"
        sleep 0.1
    done
    (
        cd "$work"
        PATH=/usr/bin:/bin
        DISPLAY=:$(cat "$work/display")
        BORDEX_DESKTOP=$work/x-desktop
        export PATH DISPLAY BORDEX_DESKTOP
        text='on the display of the check'
        printf '%s' "$text" | timeout 30 bordex -w || fail "bordex -w on Xvfb failed"
        served=$(kit_processes | grep -c ' /usr/bin/bordexsel$' || true)
        [ "$served" = 1 ] || fail "not one bordexsel serves the display: $(kit_processes)"
        pasted=$(timeout 30 xclip -selection clipboard -o) || fail "xclip could not read the clipboard"
        [ "$pasted" = "$text" ] || fail "xclip read from bordexsel: $pasted"
        read_back=$(timeout 30 bordex -r) || fail "bordex -r on Xvfb failed"
        [ "$read_back" = "$text" ] || fail "bordex -r on Xvfb gave: $read_back"
    )
    # The display goes away, and bordexsel with it.
    kill "$xvfb"
    wait "$xvfb" 2>/dev/null || true
    xvfb=""
elif [ "${BORDEX_REQUIRE_XVFB:-}" = 1 ]; then
    fail "Xvfb or xclip is missing"
else
    echo "deb-check: no Xvfb or xclip: the package is not tried on an X display"
fi

# --- purged ---------------------------------------------------------------
quietly dpkg --purge "$package"
installed=""
if dpkg-query -W "$package" > /dev/null 2>&1; then
    fail "dpkg still knows $package after the purge"
fi
for path in $(cat "$work/contents"); do
    if [ -f "$path" ] || [ -L "$path" ]; then
        fail "$path is left after the purge"
    fi
done
for dir in "/usr/share/doc/$package" /usr/share/lintian/overrides/$package; do
    [ ! -e "$dir" ] || fail "$dir is left after the purge"
done

# Every process of the kit ends with its work; a bordexsel ends when its
# display goes away, within a few seconds.
tries=0
while [ -n "$(kit_processes)" ]; do
    tries=$((tries + 1))
    [ $tries -le 100 ] || fail "processes of the kit are left: $(kit_processes)"
    sleep 0.1
done

echo "deb-check: $deb built, lintian-clean, installed, run, purged without a trace"
