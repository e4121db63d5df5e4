#!/usr/bin/env python3
"""Benchmark bordex's clipboard transfers against cat.

On a private desktop in a temporary folder, times side by side, alternately,
after one warm-up run of each:

  write  bordex -w < f        against  cat f > g    (a 60 MB text)
  read   bordex -r > g        against  cat f > g    (the same text)
  short  bordex -r > g        against  cat s > g    (a 12-byte text)

and prints the median seconds of each, their ratio and the peak resident
memory of each (bench/timing.py).

    python3 bench/clipboard.py [--bin build/bin] [--runs 7] [--megabytes 60]
"""
import argparse
import filecmp
import os
import random
import shutil
import statistics
import sys
import tempfile

import timing


def run(cmd, stdin_path, stdout_path, env):
    """Runs cmd with the given files as standard input and output; returns
    (seconds, peak RSS in KiB)."""
    seconds, peak, _ = timing.run(cmd, stdin_path, stdout_path, env)
    return seconds, peak


def compare(name, ours, theirs, runs, env):
    """ours and theirs are (cmd, stdin, stdout) triples."""
    run(*ours, env)
    run(*theirs, env)
    t_ours, t_theirs, m_ours, m_theirs = [], [], 0, 0
    for _ in range(runs):
        t, m = run(*ours, env)
        t_ours.append(t)
        m_ours = max(m_ours, m)
        t, m = run(*theirs, env)
        t_theirs.append(t)
        m_theirs = max(m_theirs, m)
    a, b = statistics.median(t_ours), statistics.median(t_theirs)
    print("%-6s bordex %8.4f s  cat %8.4f s  ratio %5.2f  RSS bordex %6.1f MB  cat %5.1f MB"
          % (name, a, b, a / b, m_ours / 1024, m_theirs / 1024))
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--bin", default=os.path.join(here, "..", "build", "bin"))
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--megabytes", type=int, default=60)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--desktop-in", metavar="DIR",
                    help="make the desktop in DIR (default: the temporary folder)")
    args = ap.parse_args()
    bordex = os.path.abspath(os.path.join(args.bin, "bordex"))
    if not os.access(bordex, os.X_OK):
        sys.exit("no bordex at %s (build it first, or pass --bin)" % bordex)

    with tempfile.TemporaryDirectory(prefix="bordex-bench-") as tmp:
        desk = tempfile.mkdtemp(prefix="bordex-bench-desktop-", dir=args.desktop_in or tmp)
        try:
            measure(args, bordex, tmp, dict(os.environ, BORDEX_DESKTOP=os.path.join(desk, "desktop")))
        finally:
            shutil.rmtree(desk, ignore_errors=True)


def measure(args, bordex, tmp, env):
    """Generates the texts in tmp and prints the three comparisons."""
    big, short, out = (os.path.join(tmp, n) for n in ("big", "short", "out"))
    rng = random.Random(args.seed)
    line = bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz ") for _ in range(78)) + b"\r\n"
    with open(big, "wb") as f:
        block = line * (1000000 // len(line))
        for _ in range(args.megabytes):
            f.write(block)
        del block
    with open(short, "wb") as f:
        f.write(b"short text\r\n")

    print("%.1f MB text, %d timed runs of each, medians"
          % (os.path.getsize(big) / 1e6, args.runs))
    compare("write", ([bordex, "-w"], big, os.devnull), (["cat"], big, out), args.runs, env)
    compare("read", ([bordex, "-r"], os.devnull, out), (["cat"], big, out), args.runs, env)
    run([bordex, "-r"], os.devnull, out, env)
    if not filecmp.cmp(out, big, shallow=False):
        sys.exit("the text read back differs from the text written")
    run([bordex, "-w"], short, os.devnull, env)
    compare("short", ([bordex, "-r"], os.devnull, out), (["cat"], short, out), args.runs, env)


if __name__ == "__main__":
    main()
