#!/bin/sh
# Runs every fuzz target of a fuzzing build for a bounded time.
#
#   scripts/fuzz.sh BUILD-DIR [SECONDS-PER-TARGET]
#
# Each target tests/fuzz/fuzz_NAME starts from a copy of its seed corpus
# tests/fuzz/corpus/NAME (the committed seeds are never changed).  A crash,
# a sanitizer report, a leak or a time-out ends the run with status 1,
# leaving the reproducer in BUILD-DIR/tests/fuzz/crashes/.
set -eu
build=$1
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
bindir=$build/tests/fuzz
crashes=$bindir/crashes
mkdir -p "$crashes"

work=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT

found=0
failed=""
for target in "$bindir"/fuzz_*; do
    [ -x "$target" ] || continue
    found=1
    name=${target##*/fuzz_}
    corpus=$work/$name
    mkdir -p "$corpus"
    if [ -d "$root/tests/fuzz/corpus/$name" ]; then
        cp -r "$root/tests/fuzz/corpus/$name/." "$corpus/"
    fi
    echo "== fuzz $name: ${seconds} s"
    if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -print_final_stats=1 -artifact_prefix="$crashes/$name-" \
            "$corpus" > "$work/$name.log" 2>&1; then
        tail -n 60 "$work/$name.log"
        failed="$failed $name"
    else
        grep -E '^stat::number_of_executed_units|^Done' "$work/$name.log" || true
    fi
done

if [ "$found" = 0 ]; then
    echo "fuzz: no fuzz targets in $bindir" >&2
    exit 1
fi
if [ -n "$failed" ]; then
    echo "fuzz: failed:$failed" >&2
    exit 1
fi
