#!/bin/sh
# Brings in what building and testing the kit need, and says what is
# still missing.
#
#   scripts/prerequisites.sh [build|check|deb|ci]
#
#   build  compiler, CMake, Ninja, make, the X client library (libxcb),
#          the Wayland headers and wayland-scanner (libwayland-dev, to build)
#   check  build, plus GoogleTest, the X programs the tests run (Xvfb,
#          xclip, xsel, and as real applications Tk and GTK 3 for Python
#          and the clipboard manager parcellite) and the Wayland ones
#          (sway, wl-clipboard, and wtype for a virtual keyboard), the
#          terminals the OSC 52 tests run (tmux, xterm, foot), and
#          bash-completion and fish, in which the completion tests run
#   deb    build, plus what `make deb` needs: dpkg-shlibdeps (dpkg-dev),
#          which computes the package's dependencies, and file, with
#          which CPack finds the programs to hand it
#   ci     check and deb, plus clang with its fuzzing runtime (libFuzzer)
#          and lintian, which checks the package
#
# On Debian and its derivatives the missing packages are installed with
# apt-get when this runs as root; otherwise the one command to run is
# printed.  Elsewhere the missing pieces are listed.  Exits 0 when
# everything is there (or was installed), 1 otherwise.
set -eu

level=${1:-build}
case $level in
build|check|deb|ci) ;;
*) echo "usage: $0 [build|check|deb|ci]" >&2; exit 2 ;;
esac

missing=""       # what is missing, for the message
packages=""      # the Debian packages that bring it

need() {         # need WHAT DEBIAN-PACKAGE: record a missing piece
    missing="$missing $1"
    packages="$packages $2"
}

have_command() { command -v "$1" >/dev/null 2>&1; }

have_python() {  # have_python CODE: the system's Python, else python3 on
                 # PATH, runs CODE (the toolkit tests look in this order)
    for python in /usr/bin/python3 python3; do
        have_command "$python" && "$python" -c "$1" >/dev/null 2>&1 && return 0
    done
    return 1
}

have_header() {  # have_header NAME: the C++ compiler finds <NAME>
    printf '#include <%s>\n' "$1" |
        ${CXX:-c++} -x c++ -std=c++20 -fsyntax-only - >/dev/null 2>&1
}

# --- build -------------------------------------------------------------
have_command c++ || have_command g++ || need "g++" g++
have_command cmake || need cmake cmake
have_command ninja || need ninja ninja-build
have_command make || need make make
if have_command c++ || have_command g++; then
    have_header xcb/xcb.h || need "libxcb (xcb/xcb.h)" libxcb1-dev
    { have_header wayland-client.h && have_header wayland-server.h &&
      have_command wayland-scanner; } ||
        need "libwayland (wayland-client.h, wayland-scanner)" libwayland-dev
fi

# --- check -------------------------------------------------------------
if [ "$level" = check ] || [ "$level" = ci ]; then
    if have_command c++ || have_command g++; then
        have_header gtest/gtest.h || need "GoogleTest (gtest/gtest.h)" libgtest-dev
        have_header gmock/gmock.h || need "GoogleMock (gmock/gmock.h)" libgmock-dev
    fi
    have_command Xvfb || need Xvfb xvfb
    have_command xclip || need xclip xclip
    have_command xsel || need xsel xsel
    have_command sway || need sway sway
    { have_command wl-copy && have_command wl-paste; } || need wl-clipboard wl-clipboard
    have_command setpriv || need setpriv util-linux
    have_command wtype || need wtype wtype
    have_command python3 || need python3 python3
    have_python 'import tkinter' || need "Tk for Python (tkinter)" python3-tk
    have_python 'import gi; gi.require_version("Gtk", "3.0")' ||
        need "GTK 3 for Python (gi with Gtk 3.0)" "python3-gi gir1.2-gtk-3.0"
    have_command parcellite || need parcellite parcellite
    have_command tmux || need tmux tmux
    have_command xterm || need xterm xterm
    have_command foot || need foot foot
    [ -r /usr/share/bash-completion/bash_completion ] || need bash-completion bash-completion
    [ -x /usr/bin/fish ] || need fish fish
fi

# --- deb ---------------------------------------------------------------
if [ "$level" = deb ] || [ "$level" = ci ]; then
    have_command dpkg-shlibdeps || need dpkg-shlibdeps dpkg-dev
    have_command file || need file file
fi

# --- ci ----------------------------------------------------------------
if [ "$level" = ci ]; then
    have_command lintian || need lintian lintian
    if have_command clang++; then
        probe=$(mktemp -d "${TMPDIR:-/tmp}/prereq-XXXXXX")
        printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
            'extern "C" int LLVMFuzzerTestOneInput(const uint8_t *, size_t) { return 0; }' \
            > "$probe/f.cpp"
        if ! clang++ -fsanitize=fuzzer "$probe/f.cpp" -o "$probe/f" >/dev/null 2>&1; then
            major=$(clang++ -dumpversion | cut -d. -f1)
            need "libFuzzer for clang $major" "libclang-rt-$major-dev"
        fi
        rm -rf "$probe"
    else
        need "clang++ (with libFuzzer)" "clang libclang-rt-dev"
    fi
fi

[ -z "$missing" ] && exit 0

if [ -r /etc/debian_version ] && have_command apt-get; then
    if [ "$(id -u)" = 0 ] && [ -z "${PREREQUISITES_INSTALLED:-}" ]; then
        echo "prerequisites: installing$packages"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        # shellcheck disable=SC2086
        apt-get install -y -qq --no-install-recommends $packages >/dev/null
        # Check again: everything must be there now.
        PREREQUISITES_INSTALLED=1 exec sh "$0" "$level"
    fi
    echo "prerequisites: missing$missing" >&2
    echo "run:  sudo apt-get install -y --no-install-recommends$packages" >&2
    exit 1
fi

echo "prerequisites: missing$missing" >&2
echo "install them with your system's package manager, then run make again" >&2
exit 1
