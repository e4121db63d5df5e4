"""Timing of whole commands for the benchmarks: wall time and peak
resident memory of one run, taken by a small C launcher (runstat.c, built
on first use with the system's C compiler) from wait4 on the command, so
the figures are the command's own and not the Python interpreter's."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
_runstat = None
_workdir = None


def _launcher():
    global _runstat, _workdir
    if _runstat is None:
        _workdir = tempfile.TemporaryDirectory(prefix="bench-runstat-")
        _runstat = os.path.join(_workdir.name, "runstat")
        cc = os.environ.get("CC", "cc")
        subprocess.check_call([cc, "-O2", "-o", _runstat, os.path.join(HERE, "runstat.c")])
    return _runstat


def run(cmd, stdin_path=os.devnull, stdout_path=os.devnull, env=None, check=True):
    """Runs cmd with the given files as standard input and output.
    Returns (seconds, peak RSS in KiB, exit status); with check, a status
    other than 0 ends the benchmark with a message."""
    launcher = _launcher()
    with tempfile.NamedTemporaryFile("r", prefix="runstat-") as report, \
            open(stdin_path, "rb") as fin, open(stdout_path, "wb") as fout:
        rc = subprocess.call([launcher, report.name] + list(cmd),
                             stdin=fin, stdout=fout, env=env)
        fields = report.read().split()
    if rc != 0 or len(fields) != 3:
        sys.exit("could not run %s" % " ".join(cmd))
    seconds, peak_kib, status = float(fields[0]), int(fields[1]), int(fields[2])
    if check and status != 0:
        sys.exit("%s failed with status %d" % (" ".join(cmd), status))
    return seconds, peak_kib, status
