#!/usr/bin/env python3
"""Benchmark the other applications' reads of a text that bordex serves on
an X display, against the same text served by xsel.

On an Xvfb display of its own, with a private desktop and a private home
for the applications, for each size (600 KB, 5 MB and 60 MB by default) a
text of lines of ASCII and of two- and three-byte characters ending in
CR LF is put on the clipboard by `bordex -w` (its bordexsel serves it) and
by `xsel --clipboard --input --nodetach`, in turn, and each reader takes it
while that owner serves it:

  Tk     tkinter's clipboard_get          (python3-tk)
  GTK    Gtk.Clipboard.wait_for_text      (python3-gi, gir1.2-gtk-3.0)
  Qt     QApplication.clipboard().text()  (python3-pyqt5)
  xclip  xclip -selection clipboard -o
  xsel   xsel --clipboard --output
  bordex bordex -r on another desktop, which reads through the display

Every read gets an owner that has served no one before (an xsel owner
often ends with BadWindow after a few requestors have come and gone) and
is checked byte for byte; a reader that ends in failure, runs past
--timeout or gets other bytes is reported so instead of a time.  It
prints the median seconds of each reader from each owner, the start-up
included (a read of a 12-byte text shows what that costs), and the ratio
bordex / xsel.  The toolkits run under the system's Python when it has
them, else under python3 along PATH; a reader whose module is missing is
left out.

    python3 bench/x11_readers.py [--bin build/bin] [--runs 3]
                                 [--sizes 600000,5000000,60000000]
"""
import argparse
import filecmp
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import timing
from clipboard import xvfb

TK = ("import sys, tkinter\n"
      "text = tkinter.Tk().clipboard_get()\n"
      "sys.stdout.buffer.write(text.encode('utf-8', 'surrogatepass'))\n")
GTK = ("import sys, gi\n"
       "gi.require_version('Gdk', '3.0'); gi.require_version('Gtk', '3.0')\n"
       "from gi.repository import Gdk, Gtk\n"
       "text = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text()\n"
       "sys.exit(1) if text is None else sys.stdout.buffer.write(text.encode('utf-8'))\n")
QT = ("import sys\n"
      "from PyQt5.QtWidgets import QApplication\n"
      "app = QApplication(sys.argv)\n"
      "text = app.clipboard().text()\n"
      "sys.exit(1) if not text else sys.stdout.buffer.write(text.encode('utf-8', 'surrogatepass'))\n")
PROBES = {"Tk": "import tkinter",
          "GTK": "import gi; gi.require_version('Gtk', '3.0')",
          "Qt": "import PyQt5.QtWidgets"}


def python_with(probe):
    """The system's Python, else python3 along PATH, when it runs probe."""
    for python in ("/usr/bin/python3", shutil.which("python3")):
        if python and os.access(python, os.X_OK) and subprocess.call(
                [python, "-c", probe], stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL) == 0:
            return python
    return None


def readers(bordex, tmp):
    """(name, command, environment changes) of each reader that is there."""
    found = []
    for name, code in (("Tk", TK), ("GTK", GTK), ("Qt", QT)):
        python = python_with(PROBES[name])
        if python:
            found.append((name, [python, "-c", code], {}))
        else:
            print("no Python with %s: left out" % name)
    found.append(("xclip", ["xclip", "-selection", "clipboard", "-o"], {}))
    found.append(("xsel", ["xsel", "--clipboard", "--output"], {}))
    found.append(("bordex", [bordex, "-r"],
                  {"BORDEX_DESKTOP": os.path.join(tmp, "reading-desktop")}))
    return found


def make_text(path, size):
    """size bytes of lines ending in CR LF, of ASCII and of two- and
    three-byte characters (no four-byte ones: Tk mangles those when a
    piece boundary cuts them)."""
    line = "line of text, grüße € naïve 日本語\r\n".encode("utf-8")
    whole = size // len(line)
    with open(path, "wb") as f:
        f.write(line * whole)
        f.write(b"." * (size - whole * len(line)))


class Owners:
    """Puts a text on the clipboard: bordex -w, or an xsel that keeps it
    until the next owner takes the selection."""

    def __init__(self, bordex, env):
        self.bordex, self.env, self.xsel = bordex, env, None
        self.xsel_ended = 0     # xsel owners that ended by themselves

    def offers_text(self):
        targets = subprocess.run(["xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"],
                                 env=self.env, capture_output=True).stdout
        return b"UTF8_STRING" in targets

    def take(self, owner, path):
        if owner == "bordex":
            with open(path, "rb") as f:
                subprocess.check_call([self.bordex, "-w"], stdin=f, env=self.env)
            self.end_xsel()
            return
        # From an emptied clipboard (a server that offers no text) the
        # first text targets to appear are xsel's.
        subprocess.check_call([self.bordex, "-c"], env=self.env)
        self.end_xsel()
        with open(path, "rb") as f:
            self.xsel = subprocess.Popen(["xsel", "--clipboard", "--input", "--nodetach"],
                                         stdin=f, env=self.env, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not self.offers_text():
            if time.monotonic() > deadline:
                sys.exit("xsel did not take the clipboard")
            time.sleep(0.05)

    def end_xsel(self):
        if self.xsel is not None:
            if self.xsel.poll() is not None and self.xsel.returncode != 0:
                self.xsel_ended += 1
            self.xsel.kill()
            self.xsel.wait()
            self.xsel = None


def first_difference(a_path, b_path):
    with open(a_path, "rb") as a, open(b_path, "rb") as b:
        x, y = a.read(), b.read()
    at, common = 0, min(len(x), len(y))
    while at < common and x[at:at + 65536] == y[at:at + 65536]:
        at += 65536
    while at < common and x[at] == y[at]:
        at += 1
    return "%d bytes, differs at byte %d" % (len(x), at)


def read_once(cmd, text, out, env, timeout):
    """Seconds of one read, or what went wrong."""
    seconds, _, status = timing.run(["timeout", str(timeout)] + cmd, os.devnull, out, env,
                                    check=False)
    if status == 124:
        return "no end in %d s" % timeout
    if status != 0:
        return "status %d" % status
    if not filecmp.cmp(out, text, shallow=False):
        return first_difference(out, text)
    return seconds


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--bin", default=os.path.join(here, "..", "build", "bin"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--sizes", default="600000,5000000,60000000",
                    help="text sizes in bytes, comma-separated")
    ap.add_argument("--timeout", type=int, default=120, help="seconds one read may take")
    args = ap.parse_args()
    bordex = os.path.abspath(os.path.join(args.bin, "bordex"))
    if not os.access(bordex, os.X_OK):
        sys.exit("no bordex at %s (build it first, or pass --bin)" % bordex)
    for program in ("Xvfb", "xclip", "xsel", "timeout"):
        if not shutil.which(program):
            sys.exit("%s is missing" % program)

    with tempfile.TemporaryDirectory(prefix="bordex-readers-") as tmp:
        home = os.path.join(tmp, "home")
        for sub in ("", "/config", "/data", "/cache", "/runtime"):
            os.mkdir(home + sub, 0o700)
        env = dict(os.environ, BORDEX_DESKTOP=os.path.join(tmp, "desktop"), HOME=home,
                   XDG_CONFIG_HOME=home + "/config", XDG_DATA_HOME=home + "/data",
                   XDG_CACHE_HOME=home + "/cache", XDG_RUNTIME_DIR=home + "/runtime",
                   DBUS_SESSION_BUS_ADDRESS="unix:path=" + home + "/no-bus",
                   GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1", QT_QPA_PLATFORM="xcb")
        for name in ("WAYLAND_DISPLAY", "BORDEX_X11"):
            env.pop(name, None)
        found = readers(bordex, tmp)
        sizes = [12] + [int(s) for s in args.sizes.split(",")]
        with xvfb() as display:
            env["DISPLAY"] = display
            owners = Owners(bordex, env)
            print("Xvfb %s, bordex from %s; medians of %d runs, each reader's start-up included"
                  % (display, args.bin, args.runs))
            print("%-11s %-6s %14s %14s %7s" % ("size", "reader", "from bordex", "from xsel",
                                                 "ratio"))
            try:
                for size in sizes:
                    measure(size, found, owners, tmp, env, args)
                owners.end_xsel()
                print("xsel owners that ended by themselves: %d" % owners.xsel_ended)
            finally:
                owners.end_xsel()
                subprocess.call([bordex, "-c"], env=env)


def measure(size, found, owners, tmp, env, args):
    text, out = os.path.join(tmp, "text"), os.path.join(tmp, "out")
    make_text(text, size)
    times = {(name, owner): [] for name, _, _ in found for owner in ("bordex", "xsel")}
    failed = {}
    # A warm-up run, then the timed ones; the owners take turns.
    for run in range(args.runs + 1):
        for owner in ("bordex", "xsel"):
            for name, cmd, changes in found:
                if (name, owner) in failed:
                    continue
                owners.take(owner, text)
                result = read_once(cmd, text, out, dict(env, **changes), args.timeout)
                if isinstance(result, str):
                    failed[(name, owner)] = result
                elif run > 0:
                    times[(name, owner)].append(result)
    label = ("%d bytes" % size if size < 1000 else "%g KB" % (size / 1e3) if size < 1000000
             else "%g MB" % (size / 1e6))
    for name, _, _ in found:
        cells = []
        for owner in ("bordex", "xsel"):
            if (name, owner) in failed:
                cells.append("FAILS")
            else:
                cells.append("%12.3f s" % statistics.median(times[(name, owner)]))
        ratio = ("%7.2f" % (statistics.median(times[(name, "bordex")]) /
                            statistics.median(times[(name, "xsel")]))
                 if not any((name, o) in failed for o in ("bordex", "xsel")) else "")
        print("%-11s %-6s %14s %14s %7s" % (label, name, cells[0], cells[1], ratio))
        for owner in ("bordex", "xsel"):
            if (name, owner) in failed:
                print("%-11s %-6s   from %s: %s" % ("", "", owner, failed[(name, owner)]))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
