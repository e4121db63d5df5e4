#!/usr/bin/env python3
"""Benchmark bordex's clipboard transfers against cat, on an X display
against xclip, and on a Wayland compositor against wl-clipboard.

On a private desktop in a temporary folder, with no display, times side by
side, alternately, after one warm-up run of each:

  write  bordex -w < f        against  cat f > g    (a 60 MB text)
  read   bordex -r > g        against  cat f > g    (the same text)
  short  bordex -r > g        against  cat s > g    (a 12-byte text)

Then, on an Xvfb display of its own (when Xvfb and xclip are there), the
same three against xclip, each tool reading what it wrote:

  write  bordex -w < f        against  xclip -selection clipboard -i < f
  read   bordex -r > g        against  xclip -selection clipboard -o > g
  short  bordex -r > g        against  xclip -selection clipboard -o > g

and both reading what xclip wrote, the common case of a text copied in
another application (xclip -i runs once, untimed, for each text):

  other  bordex -r > g        against  xclip -selection clipboard -o > g
  oshort bordex -r > g        against  xclip -selection clipboard -o > g

Then, on a headless sway of its own (when sway and wl-clipboard are there;
under root sway runs as the unprivileged user 65534), the same three
against wl-copy and wl-paste, each reading what it wrote:

  write  bordex -w < f        against  wl-copy < f
  read   bordex -r > g        against  wl-paste -n > g
  short  bordex -r > g        against  wl-paste -n > g
  other  bordex -r > g        against  wl-paste -n > g   (wl-copy's 60 MB)
  oshort bordex -r > g        against  wl-paste -n > g   (wl-copy's 12 bytes)

and prints the median seconds of each, their ratio and the peak resident
memory of each (bench/timing.py), and for the display and the compositor
the peak resident memory of the process that serves the large text
(bordexsel, or the wl-copy that stays behind).  A short read takes milliseconds, where
the machine's noise weighs most, so it has more runs (--short-runs,
default five times --runs).

    python3 bench/clipboard.py [--bin build/bin] [--runs 7] [--short-runs N]
                               [--megabytes 60] [--side store|x11|wayland|both]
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
import time

import timing


def run(cmd, stdin_path, stdout_path, env):
    """Runs cmd with the given files as standard input and output; returns
    (seconds, peak RSS in KiB)."""
    seconds, peak, _ = timing.run(cmd, stdin_path, stdout_path, env)
    return seconds, peak


def compare(name, ours, theirs, runs, env, peer="cat", setup=(None, None)):
    """ours and theirs are (cmd, stdin, stdout) triples; setup holds, for
    each side, a triple run untimed before each of its runs, or None."""
    def timed(triple, before):
        if before is not None:
            run(*before, env)
        return run(*triple, env)

    timed(ours, setup[0])
    timed(theirs, setup[1])
    t_ours, t_theirs, m_ours, m_theirs = [], [], 0, 0
    for _ in range(runs):
        t, m = timed(ours, setup[0])
        t_ours.append(t)
        m_ours = max(m_ours, m)
        t, m = timed(theirs, setup[1])
        t_theirs.append(t)
        m_theirs = max(m_theirs, m)
    a, b = statistics.median(t_ours), statistics.median(t_theirs)
    print("%-6s bordex %8.4f s  %s %8.4f s  ratio %5.2f  RSS bordex %6.1f MB  %s %5.1f MB"
          % (name, a, peer, b, a / b, m_ours / 1024, peer, m_theirs / 1024))
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--bin", default=os.path.join(here, "..", "build", "bin"))
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--short-runs", type=int,
                    help="timed runs of each short read (default: 5 x --runs)")
    ap.add_argument("--megabytes", type=int, default=60)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--desktop-in", metavar="DIR",
                    help="make the desktop in DIR (default: the temporary folder)")
    ap.add_argument("--side", choices=("store", "x11", "wayland", "both"), default="both",
                    help="the private store against cat, the X display against "
                         "xclip, the Wayland compositor against wl-clipboard, or "
                         "all three (both, the default)")
    args = ap.parse_args()
    if args.short_runs is None:
        args.short_runs = 5 * args.runs
    bordex = os.path.abspath(os.path.join(args.bin, "bordex"))
    if not os.access(bordex, os.X_OK):
        sys.exit("no bordex at %s (build it first, or pass --bin)" % bordex)
    sides = {"store", "x11", "wayland"} if args.side == "both" else {args.side}
    if "x11" in sides and not (shutil.which("Xvfb") and shutil.which("xclip")):
        if args.side == "x11":
            sys.exit("the X side needs Xvfb and xclip")
        print("no Xvfb or xclip: the X side is left out")
        sides.discard("x11")
    if "wayland" in sides and not all(shutil.which(p) for p in ("sway", "wl-copy", "wl-paste")):
        if args.side == "wayland":
            sys.exit("the Wayland side needs sway and wl-clipboard")
        print("no sway or wl-clipboard: the Wayland side is left out")
        sides.discard("wayland")

    with tempfile.TemporaryDirectory(prefix="bordex-bench-") as tmp:
        desk = tempfile.mkdtemp(prefix="bordex-bench-desktop-", dir=args.desktop_in or tmp)
        env = dict(os.environ, BORDEX_DESKTOP=os.path.join(desk, "desktop"))
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "BORDEX_X11", "BORDEX_WAYLAND",
                     "OS2API_CLIPBOARD"):
            env.pop(name, None)
        try:
            big, short, out = make_texts(args, tmp)
            if "store" in sides:
                measure_store(args, bordex, big, short, out, env)
            if "x11" in sides:
                with xvfb() as display:
                    measure_x11(args, bordex, big, short, out, dict(env, DISPLAY=display))
            if "wayland" in sides:
                with sway() as (runtime, socket):
                    measure_wayland(args, bordex, big, short, out,
                                    dict(env, WAYLAND_DISPLAY=socket, XDG_RUNTIME_DIR=runtime))
        finally:
            shutil.rmtree(desk, ignore_errors=True)


def make_texts(args, tmp):
    """The big and the short text, and the output file's name."""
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
    return big, short, out


class xvfb:
    """An Xvfb display of the benchmark's own, stopped at the end."""

    def __enter__(self):
        rfd, wfd = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-nolisten", "tcp"],
                                     pass_fds=(wfd,), stderr=subprocess.DEVNULL)
        os.close(wfd)
        with os.fdopen(rfd) as f:
            number = f.readline().strip()
        if not number:
            self.proc.kill()
            sys.exit("Xvfb did not start")
        return ":" + number

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait()


class sway:
    """A headless sway of the benchmark's own in a runtime folder of its
    own, ended at the end; under root it runs as the user 65534 (sway
    refuses root)."""

    def __enter__(self):
        self.runtime = tempfile.mkdtemp(prefix="bordex-bench-wayland-")
        config = os.path.join(self.runtime, "config")
        with open(config, "w") as f:
            f.write("xwayland disable\n")
        cmd = ["sway", "-c", config]
        if os.geteuid() == 0:
            for path in (self.runtime, config):
                os.chown(path, 65534, 65534)
            cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + cmd
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET")}
        env.update(XDG_RUNTIME_DIR=self.runtime, HOME=self.runtime, WLR_BACKENDS="headless",
                   WLR_LIBINPUT_NO_DEVICES="1", WLR_RENDERER="pixman")
        self.proc = subprocess.Popen(cmd, env=env, cwd=self.runtime, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(2000):
            names = [n for n in os.listdir(self.runtime)
                     if n.startswith("wayland-") and "." not in n]
            if names:
                return self.runtime, os.path.join(self.runtime, names[0])
            if self.proc.poll() is not None:
                break
            time.sleep(0.01)
        self.__exit__()
        sys.exit("sway did not start")

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait()
        shutil.rmtree(self.runtime, ignore_errors=True)


def serving_peak(program, marker):
    """The peak resident memory in MB of the running process whose command
    line starts with program and holds marker; 0 when there is none."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                args = f.read().split(b"\0")
            if not os.path.basename(args[0].decode()).startswith(program) or \
                    not any(marker.encode() in a for a in args):
                continue
            with open("/proc/%s/status" % pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        return int(line.split()[1]) / 1024
        except (OSError, IndexError, UnicodeDecodeError):
            continue
    return 0


def measure_foreign(args, bordex, big, short, out, env, writer, reader, peer):
    """Both sides read the text another application wrote (writer), the
    large one and the short one; the writer serves it from one untimed run
    on.  The text read is checked once."""
    run(writer, big, os.devnull, env)
    run([bordex, "-r"], os.devnull, out, env)
    if not filecmp.cmp(out, big, shallow=False):
        sys.exit("bordex read back another application's text wrongly")
    compare("other", ([bordex, "-r"], os.devnull, out), (reader, os.devnull, out),
            args.runs, env, peer)
    run(writer, short, os.devnull, env)
    compare("oshort", ([bordex, "-r"], os.devnull, out), (reader, os.devnull, out),
            args.short_runs, env, peer)


def measure_store(args, bordex, big, short, out, env):
    """The private store (no display) against cat."""
    print("private store: %.1f MB text, %d timed runs of each (the short read %d), medians"
          % (os.path.getsize(big) / 1e6, args.runs, args.short_runs))
    compare("write", ([bordex, "-w"], big, os.devnull), (["cat"], big, out), args.runs, env)
    compare("read", ([bordex, "-r"], os.devnull, out), (["cat"], big, out), args.runs, env)
    run([bordex, "-r"], os.devnull, out, env)
    if not filecmp.cmp(out, big, shallow=False):
        sys.exit("the text read back differs from the text written")
    run([bordex, "-w"], short, os.devnull, env)
    compare("short", ([bordex, "-r"], os.devnull, out), (["cat"], short, out),
            args.short_runs, env)


def measure_x11(args, bordex, big, short, out, env):
    """The X display against xclip; each tool reads what it wrote."""
    xclip_in = ["xclip", "-selection", "clipboard", "-i"]
    xclip_out = ["xclip", "-selection", "clipboard", "-o"]
    print("X display %s: %.1f MB text, %d timed runs of each (the short read %d), medians"
          % (env["DISPLAY"], os.path.getsize(big) / 1e6, args.runs, args.short_runs))
    compare("write", ([bordex, "-w"], big, os.devnull), (xclip_in, big, os.devnull),
            args.runs, env, "xclip")
    compare("read", ([bordex, "-r"], os.devnull, out), (xclip_out, os.devnull, out),
            args.runs, env, "xclip",
            setup=(([bordex, "-w"], big, os.devnull), (xclip_in, big, os.devnull)))
    for writer in ([bordex, "-w"], xclip_in):
        run(writer, big, os.devnull, env)
        run(xclip_out if writer is xclip_in else [bordex, "-r"], os.devnull, out, env)
        if not filecmp.cmp(out, big, shallow=False):
            sys.exit("the text read back from the display differs from the text written")
    compare("short", ([bordex, "-r"], os.devnull, out), (xclip_out, os.devnull, out),
            args.short_runs, env, "xclip",
            setup=(([bordex, "-w"], short, os.devnull), (xclip_in, short, os.devnull)))
    measure_foreign(args, bordex, big, short, out, env, xclip_in, xclip_out, "xclip")
    # The last owner lets go before the display ends.
    run([bordex, "-c"], os.devnull, os.devnull, env)


def measure_wayland(args, bordex, big, short, out, env):
    """The Wayland compositor against wl-clipboard; each tool reads what it
    wrote."""
    print("Wayland compositor %s: %.1f MB text, %d timed runs of each (the short read %d), "
          "medians" % (env["WAYLAND_DISPLAY"], os.path.getsize(big) / 1e6, args.runs,
                        args.short_runs))
    compare("write", ([bordex, "-w"], big, os.devnull), (["wl-copy"], big, os.devnull),
            args.runs, env, "wl-copy")
    compare("read", ([bordex, "-r"], os.devnull, out), (["wl-paste", "-n"], os.devnull, out),
            args.runs, env, "wl-paste",
            setup=(([bordex, "-w"], big, os.devnull), (["wl-copy"], big, os.devnull)))
    peaks = {}
    for writer, reader in (([bordex, "-w"], [bordex, "-r"]), (["wl-copy"], ["wl-paste", "-n"])):
        run(writer, big, os.devnull, env)
        run(["wl-paste", "-n"], os.devnull, out, env)     # the server sends it all once
        run(reader, os.devnull, out, env)
        if not filecmp.cmp(out, big, shallow=False):
            sys.exit("the text read back from the compositor differs from the text written")
        peaks[writer[0]] = (serving_peak("bordexsel", env["BORDEX_DESKTOP"])
                            if writer[0] == bordex else serving_peak("wl-copy", ""))
    print("serving  bordexsel peak %.1f MB  wl-copy peak %.1f MB  (text %.1f MB)"
          % (peaks[bordex], peaks["wl-copy"], os.path.getsize(big) / 1e6))
    compare("short", ([bordex, "-r"], os.devnull, out), (["wl-paste", "-n"], os.devnull, out),
            args.short_runs, env, "wl-paste",
            setup=(([bordex, "-w"], short, os.devnull), (["wl-copy"], short, os.devnull)))
    measure_foreign(args, bordex, big, short, out, env, ["wl-copy"], ["wl-paste", "-n"],
                    "wl-paste")
    # The last owner lets go before the compositor ends.
    run([bordex, "-c"], os.devnull, os.devnull, env)


if __name__ == "__main__":
    main()
