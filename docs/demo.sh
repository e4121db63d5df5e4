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
