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

# without_wayland CMD...: runs CMD where libwayland-client cannot be loaded
# (an empty file mounted over it, in a mount namespace of its own).
wayland_library=$(readlink -f "$(ldconfig -p |
    sed -n 's/^[[:space:]]*libwayland-client\.so\.0 (.*) => //p' | head -n 1)" 2>/dev/null || true)
without_wayland() {
    unshare -m sh -c 'mount --bind /dev/null "$0" && exec "$@"' "$wayland_library" "$@"
}
# can_hide_wayland: whether without_wayland can be had here (root, and
# mount namespaces allowed).
can_hide_wayland() {
    [ -f "$wayland_library" ] && without_wayland true 2> /dev/null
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

# Depends is what dpkg-shlibdeps read from the programs: the C library,
# with a version.  libwayland-client, which the programs load only when
# they connect to a compositor, is recommended, from a version that has
# every function of it they look up (by name, as the library's symbols
# file lists them with the version that brought each in).
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
case ", $depends," in
*", libc6 (>= "*) ;;
*) fail "Depends does not come from dpkg-shlibdeps (no libc6 with a version): $depends" ;;
esac
case $depends in
*libwayland*) fail "Depends names libwayland-client, which the programs run without: $depends" ;;
esac
symbols=$(dpkg-query --control-path libwayland-client0 symbols 2>/dev/null) && [ -r "$symbols" ] ||
    fail "no symbols file of libwayland-client0, to check the version recommended"
mkdir "$work/unpacked"
dpkg-deb -x "$deb" "$work/unpacked"
for program in $programs; do
    grep -aoE 'wl_[a-z0-9_]+' "$work/unpacked/usr/bin/$program" || true
done | LC_ALL=C sort -u > "$work/looked-up"
awk '$1 ~ /@Base$/ { sub(/@Base$/, "", $1); print $1, $2 }' "$symbols" |
    LC_ALL=C sort > "$work/symbols"
needed=$(LC_ALL=C join "$work/looked-up" "$work/symbols" | awk '{ print $2 }' |
    sort -V | tail -n 1)
[ -n "$needed" ] || fail "the programs name no function of libwayland-client"
case $recommends in
"libwayland-client0 (>= "*")") recommended=${recommends#*>= }; recommended=${recommended%)} ;;
*) fail "Recommends is not libwayland-client0 with a version: $recommends" ;;
esac
dpkg --compare-versions "$recommended" ge "$needed" ||
    fail "libwayland-client0 (>= $recommended) is recommended, but the programs look up functions of $needed"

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

    # And without libwayland-client, which is only recommended: the store
    # serves all the same, a compositor that is named fails with the reason.
    if can_hide_wayland; then
        printf 'without the library' | without_wayland timeout 30 bordex -w ||
            fail "bordex -w on the private store failed without libwayland-client"
        read_back=$(without_wayland timeout 30 bordex -r) ||
            fail "bordex -r on the private store failed without libwayland-client"
        [ "$read_back" = "without the library" ] ||
            fail "bordex -r on the private store gave without libwayland-client: $read_back"
        python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(8)
time.sleep(30)' "$work/wayland-0" &
        listener=$!
        tries=0
        until [ -S "$work/wayland-0" ]; do
            tries=$((tries + 1))
            [ $tries -le 100 ] || fail "the socket for the compositor did not come"
            sleep 0.1
        done
        status=0
        WAYLAND_DISPLAY=$work/wayland-0 without_wayland timeout 30 bordex -r \
            > /dev/null 2> "$work/said" || status=$?
        kill "$listener"
        wait "$listener" 2>/dev/null || true
        [ "$status" = 8 ] && grep -q 'cannot be reached: .*libwayland-client' "$work/said" ||
            fail "a compositor without libwayland-client gave status $status: $(cat "$work/said")"
    else
        echo "deb-check: no mount namespace: the kit is not tried without libwayland-client"
    fi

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
        # Without libwayland-client where that can be arranged: X needs
        # none of it, and bordexsel serves on from the same namespace.
        run=""
        ! can_hide_wayland || run=without_wayland
        printf '%s' "$text" | $run timeout 30 bordex -w || fail "bordex -w on Xvfb failed"
        served=$(kit_processes | grep -c ' /usr/bin/bordexsel$' || true)
        [ "$served" = 1 ] || fail "not one bordexsel serves the display: $(kit_processes)"
        pasted=$(timeout 30 xclip -selection clipboard -o) || fail "xclip could not read the clipboard"
        [ "$pasted" = "$text" ] || fail "xclip read from bordexsel: $pasted"
        read_back=$($run timeout 30 bordex -r) || fail "bordex -r on Xvfb failed"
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
