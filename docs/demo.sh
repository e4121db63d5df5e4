#!/bin/sh
# Shown by `make`: the freshly built programs at work on small samples.
# Output lines of the programs end in CR LF, as text streams do on their
# original platform; a terminal shows them as ordinary lines.
bin=${1:-build/bin}
set -e

echo "== rowsift: sort a small sample, case-insensitively"
printf 'pear\nApple\nbanana\ncherry\napple pie\n' | "$bin/rowsift"

echo "== rowsift -R: the same, reversed"
printf 'pear\nApple\nbanana\ncherry\napple pie\n' | "$bin/rowsift" -R

echo "== rowsift -G: by date, day.month.year"
printf '24.12.2026 Christmas Eve\n01.01.2026 New Year\n14.07.1789 Bastille Day\n' | "$bin/rowsift" -G

# The clipboard demonstration works on a desktop of its own and never on
# the display, so the clipboard of the user's desktop stays as it is.
unset DISPLAY WAYLAND_DISPLAY
BORDEX_DESKTOP=$(mktemp -d "${TMPDIR:-/tmp}/bordex-demo-XXXXXX")/desktop
export BORDEX_DESKTOP
trap 'rm -rf "$(dirname "$BORDEX_DESKTOP")"' EXIT

echo "== bordex -r on the new, empty clipboard: an error line and status 8, as designed"
"$bin/bordex" -r || echo "(status $?)"
echo "== bordex -w: a line into the clipboard"
echo "hello from the clipboard" | "$bin/bordex" -w
echo "== bordex -a: another line behind it"
date +"written on %Y-%m-%d" | "$bin/bordex" -a
echo "== bordex -r: the clipboard text, as it is"
"$bin/bordex" -r
echo "== bordex -c: empty the clipboard"
"$bin/bordex" -c && echo "(status $?)"
echo "== rowsift | bordex, then bordex -r: the two kits together"
printf 'pear\nApple\nbanana\n' | "$bin/rowsift" | "$bin/bordex" -w
"$bin/bordex" -r
