#!/usr/bin/env python3
"""Benchmark rowsift against GNU sort (LC_ALL=C) on generated inputs.

Generates seeded inputs into a temporary folder, runs each pair of commands
alternately several times with output to /dev/null (after one warm-up run of
each), and prints per mode the median seconds of each, their ratio, and the
peak resident memory of each (bench/timing.py).

    python3 bench/sorter.py [--rowsift build/bin/rowsift] [--runs 5]
                            [--lines 1000000] [--scale 10000000]

--scale N also times rowsift alone on N lines of text, alternately with the
--lines lines of text, and reports how much longer the larger input takes
(0 skips it).
"""
import argparse
import os
import random
import statistics
import sys
import tempfile

import timing

ALPHABET = bytes(range(0x20, 0x7F))


def gen_text(path, n, rng):
    """n lines of 10 to 110 random printable ASCII bytes."""
    table = bytes(ALPHABET[i % len(ALPHABET)] for i in range(256))
    with open(path, "wb") as f:
        done = 0
        while done < n:
            k = min(100000, n - done)
            lens = [rng.randint(10, 110) for _ in range(k)]
            blob = rng.randbytes(sum(lens)).translate(table)
            out = []
            pos = 0
            for ln in lens:
                out.append(blob[pos:pos + ln])
                pos += ln
            f.write(b"\n".join(out) + b"\n")
            done += k


def write_lines(path, n, make_line):
    """Writes n lines made by make_line() to path, 100,000 at a time."""
    with open(path, "wb") as f:
        done = 0
        while done < n:
            k = min(100000, n - done)
            f.write(b"\n".join(make_line() for _ in range(k)) + b"\n")
            done += k


def words(rng, length):
    return [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(length))
            for _ in range(1000)]


def gen_float(path, n, rng):
    """n lines like "-12345.6 xyz"."""
    tails = words(rng, 3)

    def line():
        v = rng.randint(-999999, 999999)
        return b"%d.%d %s" % (v // 10 if v >= 0 else -((-v) // 10), abs(v) % 10,
                              rng.choice(tails))
    write_lines(path, n, line)


def gen_date(path, n, rng):
    """n lines like "31.12.1999 rest"."""
    tails = words(rng, 4)
    write_lines(path, n, lambda: b"%02d.%02d.%d %s" % (
        rng.randint(1, 28), rng.randint(1, 12), rng.randint(1900, 2099), rng.choice(tails)))


def run(cmd, path):
    """Runs cmd with path as standard input and output to /dev/null; returns
    (seconds, peak RSS in KiB)."""
    seconds, peak, _ = timing.run(cmd, path, os.devnull, dict(os.environ, LC_ALL="C"))
    return seconds, peak


def compare(name, ours, theirs, path, runs):
    run(ours, path)
    run(theirs, path)
    t_ours, t_theirs, m_ours, m_theirs = [], [], 0, 0
    for _ in range(runs):
        t, m = run(ours, path)
        t_ours.append(t)
        m_ours = max(m_ours, m)
        t, m = run(theirs, path)
        t_theirs.append(t)
        m_theirs = max(m_theirs, m)
    a, b = statistics.median(t_ours), statistics.median(t_theirs)
    size = os.path.getsize(path) / 1e6
    print("%-6s %6.1f MB  rowsift %6.3f s  sort %6.3f s  ratio %5.3f  "
          "RSS rowsift %6.1f MB (%.2fx input)  sort %6.1f MB (%.2fx)"
          % (name, size, a, b, a / b, m_ours * 1024 / 1e6, m_ours * 1024 / 1e6 / size,
             m_theirs * 1024 / 1e6, m_theirs * 1024 / 1e6 / size))
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--rowsift", default=os.path.join(here, "..", "build", "bin", "rowsift"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--lines", type=int, default=1000000)
    ap.add_argument("--scale", type=int, default=10000000)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    rowsift = os.path.abspath(args.rowsift)
    if not os.access(rowsift, os.X_OK):
        sys.exit("no rowsift at %s (build it first, or pass --rowsift)" % rowsift)

    with tempfile.TemporaryDirectory(prefix="rowsift-bench-") as tmp:
        rng = random.Random(args.seed)
        text, flt, date = (os.path.join(tmp, n) for n in ("text", "float", "date"))
        gen_text(text, args.lines, rng)
        gen_float(flt, args.lines, rng)
        gen_date(date, args.lines, rng)
        print("%d lines per input, %d timed runs of each, medians" % (args.lines, args.runs))
        compare("text", [rowsift], ["sort", "-f"], text, args.runs)
        compare("float", [rowsift, "-F"], ["sort", "-g"], flt, args.runs)
        compare("date", [rowsift, "-G"], ["sort", "-t.", "-k3,3n", "-k2,2n", "-k1,1n"],
                date, args.runs)
        if args.scale:
            os.unlink(flt)
            os.unlink(date)
            big = os.path.join(tmp, "big")
            gen_text(big, args.scale, rng)
            # Both sizes alternately, so a change in the machine's load
            # weighs on both alike.
            run([rowsift], big)
            small, large = [], []
            for _ in range(3):
                small.append(run([rowsift], text)[0])
                large.append(run([rowsift], big)[0])
            a, b = statistics.median(small), statistics.median(large)
            print("scale  %d lines: rowsift %.3f s, %d lines %.3f s: %.1f times as long"
                  % (args.scale, b, args.lines, a, b / a))

if __name__ == "__main__":
    main()
