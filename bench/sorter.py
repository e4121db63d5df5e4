#!/usr/bin/env python3
"""Benchmark rowsift against GNU sort (LC_ALL=C), uutils sort and a plain copy.

Generates seeded inputs into a temporary folder and, per mode, runs rowsift,
GNU sort, uutils sort (when installed) and, for text, the copy floor
`cat in | cat > out` alternately several times after one warm-up run of
each, all reading a regular file and writing into the same folder.  Prints
the median seconds of each, the ratios side by side, and the peak resident
memory of rowsift with the input from a file and from a pipe
(bench/timing.py).

Peers: GNU sort from coreutils, and uutils sort from Debian's
rust-coreutils (`apt-get install rust-coreutils`; its multi-call binary
invoked as sort, /usr/lib/cargo/bin/coreutils/sort), left out with a note
when missing.

Every rowsift output is checked: with CR removed it must equal what GNU sort
gives under the same key rules with -s (stable ties); a wrong answer ends the
benchmark.  GNU sort -f folds letters to upper case, rowsift to lower case
(which orders [ \\ ] ^ _ ` otherwise), so text is checked against GNU sort
run on a lower-cased copy of each line.

    python3 bench/sorter.py [--rowsift build/bin/rowsift] [--runs 5]
                            [--lines 1000000] [--scale 10000000]
                            [--external-mb 2000 [--external-only]]

--scale N also times rowsift on N lines of text, from the file and through
a pipe (`cat in | rowsift`), alternately with the copy floor on the same
file (0 skips it).  --external-mb M sorts M MB of text with a memory budget
of a tenth of it (ROWSIFT_MEMORY) against GNU sort -f -S and uutils sort -f
-S with the same budget, beside its I/O floor: the same bytes read from the
input, written to a temporary file and read back, and written to the output
(`cat in > tmp; cat tmp > out`); it checks that the output is the one of the
sort in memory, byte for byte, and reports peak memory against the budget.

At the end it prints the goals, each met or missed with its figure: text at
least 6x GNU sort -f, float at least 20x sort -g, date at least 6.5x its
sort, peak memory at most 1.3x the input (from a file and through a pipe),
a pipe within 10% of a file, rowsift at most 1.5x cat | cat, the external
sort at most 1.2x its I/O floor.
"""
import argparse
import filecmp
import os
import random
import shutil
import statistics
import subprocess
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


def gen_text_mb(path, mb, rng):
    """Random text lines (as gen_text) up to mb megabytes."""
    lines = int(mb * 1e6 / 61)
    gen_text(path, lines, rng)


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


# What each mode times: rowsift's options, the sort options of the peers,
# and GNU sort under rowsift's key rules for the check: equal numbers and
# dates go on as text from the line's start (the tails are lower case, so
# bytes order them as rowsift does), ties stay in input order.
MODES = {
    "text": ([], ["-f"], None),
    "float": (["-F"], ["-g"], ["sort", "-s", "-k1,1g", "-k1"]),
    "date": (["-G"], ["-t.", "-k3,3n", "-k2,2n", "-k1,1n"],
             ["sort", "-s", "-t.", "-k3,3n", "-k2,2n", "-k1,1n", "-k3"]),
}

C_ENV = dict(os.environ, LC_ALL="C")

UUTILS_SORT = "/usr/lib/cargo/bin/coreutils/sort"


def uutils_sort():
    """uutils sort as a command, or None when rust-coreutils is missing."""
    if os.access(UUTILS_SORT, os.X_OK):
        return [UUTILS_SORT]
    coreutils = shutil.which("coreutils")
    if coreutils and subprocess.call([coreutils, "sort", "--version"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL) == 0:
        return [coreutils, "sort"]
    return None


def copy_floor(path):
    """The plain copy of path through user space: cat in | cat."""
    return ["sh", "-c", 'exec cat "$0" | cat', path]


def expected_output(mode, path, out, tmp):
    """Writes what rowsift must write (CR aside) for path into out."""
    env = dict(C_ENV, TMPDIR=tmp)
    with open(path, "rb") as f:
        if b"\t" in f.read(1 << 20):
            sys.exit("the check needs inputs without TAB")
    if mode != "text":
        with open(path, "rb") as fin, open(out, "wb") as fout:
            subprocess.check_call(MODES[mode][2], stdin=fin, stdout=fout, env=env)
        return
    low = os.path.join(tmp, "lower")
    with open(path, "rb") as fin, open(low, "wb") as fout:
        subprocess.check_call(["tr", "A-Z", "a-z"], stdin=fin, stdout=fout, env=env)
    paste = subprocess.Popen(["paste", "-d", "\t", low, path], stdout=subprocess.PIPE, env=env)
    sort = subprocess.Popen(["sort", "-s", "-t", "\t", "-k1,1"], stdin=paste.stdout,
                            stdout=subprocess.PIPE, env=env)
    paste.stdout.close()
    with open(out, "wb") as fout:
        cut = subprocess.Popen(["cut", "-f2-"], stdin=sort.stdout, stdout=fout, env=env)
        sort.stdout.close()
        if cut.wait() != 0 or sort.wait() != 0 or paste.wait() != 0:
            sys.exit("the check's sort failed")
    os.unlink(low)


def without_cr(path, out):
    with open(path, "rb") as fin, open(out, "wb") as fout:
        subprocess.check_call(["tr", "-d", "\r"], stdin=fin, stdout=fout)


def check(name, got, expected, tmp):
    """Ends the benchmark unless got (CR removed) equals expected."""
    plain = os.path.join(tmp, "got-plain")
    without_cr(got, plain)
    same = filecmp.cmp(plain, expected, shallow=False)
    os.unlink(plain)
    if not same:
        sys.exit("%s: rowsift's output differs from GNU sort's under the same rules" % name)


def run(cmd, path, out, env=None, pipe=False):
    """Runs cmd on path (as standard input, or through a pipe from cat) with
    output to out; returns (seconds, peak RSS in MB)."""
    if pipe:
        cmd = ["sh", "-c", 'cat "$0" | "$@"', path] + cmd
        path = os.devnull
    seconds, peak, _ = timing.run(cmd, path, out, env or C_ENV)
    return seconds, peak * 1024 / 1e6


def compare(name, rowsift, path, runs, tmp, uutils):
    """Times rowsift, GNU sort, uutils sort and (text) the copy floor on
    path; checks rowsift's output."""
    args, sort_args, _ = MODES[name]
    ours = [rowsift] + args
    cmds = [("rowsift", ours, True), ("sort", ["sort"] + sort_args, True)]
    if uutils:
        cmds.append(("uutils", uutils + sort_args, True))
    if name == "text":
        cmds.append(("cat|cat", copy_floor(path), False))
    outs = {label: os.path.join(tmp, "out-" + label.replace("|", "")) for label, _, _ in cmds}

    def once(label, cmd, stdin):
        return run(cmd, path if stdin else os.devnull, outs[label])

    for label, cmd, stdin in cmds:
        once(label, cmd, stdin)
    times = {label: [] for label, _, _ in cmds}
    rss = {label: 0 for label, _, _ in cmds}
    for _ in range(runs):
        for label, cmd, stdin in cmds:
            t, m = once(label, cmd, stdin)
            times[label].append(t)
            rss[label] = max(rss[label], m)
    _, rss_pipe = run(ours, path, outs["rowsift"], pipe=True)

    expected = os.path.join(tmp, "expected")
    expected_output(name, path, expected, tmp)
    check(name, outs["rowsift"], expected, tmp)
    os.unlink(expected)

    size = os.path.getsize(path) / 1e6
    med = {label: statistics.median(t) for label, t in times.items()}
    a = med["rowsift"]
    line = "%-6s %6.1f MB  rowsift %6.3f s  sort %6.3f s (%4.1fx)" % (name, size, a, med["sort"], med["sort"] / a)
    if uutils:
        line += "  uutils %6.3f s (%4.1fx)" % (med["uutils"], med["uutils"] / a)
    if name == "text":
        c = med["cat|cat"]
        line += "  cat|cat %6.3f s  rowsift/cat|cat %4.2f" % (c, a / c)
    line += ("  RSS file %6.1f MB (%.2fx)  pipe %6.1f MB (%.2fx)  sort %6.1f MB%s  output checked"
             % (rss["rowsift"], rss["rowsift"] / size, rss_pipe, rss_pipe / size, rss["sort"],
                "  uutils %6.1f MB" % rss["uutils"] if uutils else ""))
    print(line)
    sys.stdout.flush()
    for out in outs.values():
        os.unlink(out)
    speedup = {"text": 6.0, "float": 20.0, "date": 6.5}[name]
    goal("%s: GNU sort / rowsift at least %.1fx" % (name, speedup), med["sort"] / a, ">=", speedup)
    goal("%s: peak memory from a file at most 1.3x the input" % name, rss["rowsift"] / size, "<=", 1.3)
    goal("%s: peak memory through a pipe at most 1.3x the input" % name, rss_pipe / size, "<=", 1.3)


def scale(rowsift, path, runs, tmp):
    """Times rowsift on path from the file and through a pipe, alternately
    with the copy floor on the same file."""
    out = os.path.join(tmp, "out")
    cmds = [("file", lambda: run([rowsift], path, out)),
            ("pipe", lambda: run([rowsift], path, out, pipe=True)),
            ("cat|cat", lambda: run(copy_floor(path), os.devnull, out))]
    for _, fn in cmds:
        fn()
    times = {label: [] for label, _ in cmds}
    rss = {label: 0 for label, _ in cmds}
    for _ in range(runs):
        for label, fn in cmds:
            t, m = fn()
            times[label].append(t)
            rss[label] = max(rss[label], m)
    med = {label: statistics.median(t) for label, t in times.items()}
    size = os.path.getsize(path) / 1e6
    lines = sum(1 for _ in open(path, "rb"))
    print("scale  %d lines, %.1f MB: rowsift %.3f s, through a pipe %.3f s (%+.0f%%), cat|cat %.3f s: "
          "rowsift/cat|cat %.2f (pipe %.2f)  RSS file %.1f MB (%.2fx)  pipe %.1f MB (%.2fx)"
          % (lines, size, med["file"], med["pipe"], (med["pipe"] / med["file"] - 1) * 100, med["cat|cat"],
             med["file"] / med["cat|cat"], med["pipe"] / med["cat|cat"], rss["file"], rss["file"] / size,
             rss["pipe"], rss["pipe"] / size))
    sys.stdout.flush()
    os.unlink(out)
    goal("%d lines: through a pipe / from the file at most 1.10x" % lines, med["pipe"] / med["file"], "<=", 1.10)
    goal("%d lines: rowsift / cat|cat at most 1.5x" % lines, med["file"] / med["cat|cat"], "<=", 1.5)


def external(rowsift, mb, tmp, rng, uutils):
    """Sorts mb MB of text with a budget of a tenth of it, against GNU sort
    and uutils sort with the same budget, the I/O floor and rowsift in
    memory."""
    path = os.path.join(tmp, "big")
    gen_text_mb(path, mb, rng)
    size = os.path.getsize(path)
    budget_mb = max(1, int(size / 10 / 2**20))
    env = dict(C_ENV, TMPDIR=tmp, ROWSIFT_MEMORY="%dM" % budget_mb)
    out_ext, out_mem, out_sort, spill = (os.path.join(tmp, n) for n in ("ext", "mem", "sort", "spill"))

    def floor():
        t_in, _ = run(["cat"], path, spill)
        t_out, _ = run(["cat"], spill, out_sort)
        os.unlink(spill)
        return t_in + t_out

    # rowsift and its floor alternately, three times each; the peers once.
    floor()
    t_exts, m_ext, t_floors = [], 0, []
    for _ in range(3):
        t, m = run([rowsift], path, out_ext, env=env)
        t_exts.append(t)
        m_ext = max(m_ext, m)
        t_floors.append(floor())
    t_ext, t_floor = statistics.median(t_exts), statistics.median(t_floors)
    t_sort, m_sort = run(["sort", "-f", "-S", "%dM" % budget_mb], path, out_sort,
                         env=dict(C_ENV, TMPDIR=tmp))
    uu = ""
    if uutils:
        t_uu, m_uu = run(uutils + ["-f", "-S", "%dM" % budget_mb], path, out_sort, env=dict(C_ENV, TMPDIR=tmp))
        uu = "  uutils sort -S %.1f s (RSS %.1f MB, %.1fx)" % (t_uu, m_uu, t_uu / t_ext)
    os.unlink(out_sort)
    t_mem, m_mem = run([rowsift], path, out_mem, env=dict(C_ENV, TMPDIR=tmp))
    same_as_memory = filecmp.cmp(out_ext, out_mem, shallow=False)
    os.unlink(out_mem)
    if not same_as_memory:
        sys.exit("external: the spilled sort differs from the sort in memory")
    expected = os.path.join(tmp, "expected")
    expected_output("text", path, expected, tmp)
    check("external", out_ext, expected, tmp)
    os.unlink(expected)
    os.unlink(out_ext)
    budget = budget_mb * 2**20 / 1e6
    print("external %.0f MB, budget %d MiB: rowsift %.2f s (RSS %.1f MB, budget %+.1f MB)  "
          "I/O floor %.2f s (cat in > tmp; cat tmp > out): rowsift/floor %.2f  "
          "sort -S %.1f s (RSS %.1f MB, %.1fx)%s;  rowsift in memory %.2f s (RSS %.1f MB);  "
          "output the same as in memory and checked"
          % (size / 1e6, budget_mb, t_ext, m_ext, m_ext - budget, t_floor, t_ext / t_floor,
             t_sort, m_sort, t_sort / t_ext, uu, t_mem, m_mem))
    os.unlink(path)
    goal("external: rowsift / I/O floor at most 1.2x", t_ext / t_floor, "<=", 1.2)


GOALS = []


def goal(what, value, op, bound):
    """Notes a goal and the figure measured against it."""
    GOALS.append((what, value, op, bound, value >= bound if op == ">=" else value <= bound))


def print_goals():
    print("goals:")
    for what, value, _, _, met in GOALS:
        print("  %-62s %6.2f  %s" % (what, value, "met" if met else "MISSED"))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--rowsift", default=os.path.join(here, "..", "build", "bin", "rowsift"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--lines", type=int, default=1000000)
    ap.add_argument("--scale", type=int, default=10000000)
    ap.add_argument("--external-mb", type=float, default=0)
    ap.add_argument("--external-only", action="store_true")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    rowsift = os.path.abspath(args.rowsift)
    if not os.access(rowsift, os.X_OK):
        sys.exit("no rowsift at %s (build it first, or pass --rowsift)" % rowsift)

    uutils = uutils_sort()
    if not uutils:
        print("uutils sort not found (apt-get install rust-coreutils): left out")
    print("load average at the start: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    with tempfile.TemporaryDirectory(prefix="rowsift-bench-") as tmp:
        rng = random.Random(args.seed)
        if not args.external_only:
            text, flt, date = (os.path.join(tmp, n) for n in ("text", "float", "date"))
            gen_text(text, args.lines, rng)
            gen_float(flt, args.lines, rng)
            gen_date(date, args.lines, rng)
            print("%d lines per input, %d timed runs of each, medians" % (args.lines, args.runs))
            compare("text", rowsift, text, args.runs, tmp, uutils)
            scale(rowsift, text, args.runs, tmp)
            compare("float", rowsift, flt, args.runs, tmp, uutils)
            compare("date", rowsift, date, args.runs, tmp, uutils)
            os.unlink(flt)
            os.unlink(date)
            os.unlink(text)
            if args.scale:
                big = os.path.join(tmp, "big")
                gen_text(big, args.scale, rng)
                scale(rowsift, big, 3, tmp)
                os.unlink(big)
        if args.external_mb:
            external(rowsift, args.external_mb, tmp, rng, uutils)
    print_goals()
    print("load average at the end: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))


if __name__ == "__main__":
    main()
