#!/usr/bin/python3 -B
"""Measures the handouts against the release, one after the other on this
machine: one release (tools/vexmor-event release), then the handouts
(tools/vexmor-event handouts) for a roster of each size given (by default
1,000 and 10,000 named teams).  Prints, for each, the wall time, its ratio
to the release's, the most memory any one process of the run held, and, for
the handouts, the most disk the run's folder took against what it leaves.
The lines are kept in build/bench/handouts.txt.  The release's signal and
the event key are fixed stand-ins; nothing made here is for handing out.

    bench/handouts.py [TEAMS...]
"""
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]
RESULTS = SOURCE / "build/bench/handouts.txt"
RELEASE = ["tools/vexmor-event", "release", "-DVEXMOR_SIGNAL=ci{not_the_example_signal}",
           "-DVEXMOR_KEY_MULTIPLIER=2862933555777941757", "-DVEXMOR_KEY_ADDEND=3037000493"]


def disk_use(folder):
    """Bytes the files below folder take, as they stand."""
    total = 0
    for root, _, files in os.walk(folder):
        for name in files:
            try:
                total += os.lstat(os.path.join(root, name)).st_blocks * 512
            except OSError:
                pass
    return total


def measure(command, log, watch=None):
    """(seconds, most memory of any one process in KiB, most disk below
    watch) of a command run to its end; a failure ends the benchmark."""
    peak = [0]
    done = threading.Event()

    def sample():
        while not done.wait(1.0):
            peak[0] = max(peak[0], disk_use(watch))
    sampler = threading.Thread(target=sample) if watch else None
    if sampler:
        sampler.start()
    started = time.monotonic()
    with open(log, "wb") as out:
        process = subprocess.Popen(command, cwd=SOURCE, stdout=out, stderr=subprocess.STDOUT)
        # wait4's usage covers the command and every process it waited for:
        # ru_maxrss is the largest of them, not their sum.
        _, status, usage = os.wait4(process.pid, 0)
    took = time.monotonic() - started
    done.set()
    if sampler:
        sampler.join()
    if os.waitstatus_to_exitcode(status):
        sys.stdout.write(Path(log).read_text(errors="replace")[-3000:])
        raise SystemExit(f"bench: {' '.join(map(str, command))} failed")
    return took, usage.ru_maxrss, peak[0]


def report(line):
    print(line, flush=True)
    with open(RESULTS, "a") as out:
        out.write(line + "\n")


def main(argv):
    if any(arg in ("-h", "--help") for arg in argv):
        print(__doc__.strip())
        return 0
    sizes = [int(arg) for arg in argv] or [1000, 10000]
    RESULTS.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)
        key = scratch / "event.key"
        key.write_bytes(b"b" * 32)
        key.chmod(0o600)  # a key others may read is refused
        load = open("/proc/loadavg").read().split()[0]
        report(f"bench: {time.strftime('%F %T', time.gmtime())} UTC, {os.cpu_count()} cores, load {load}")
        release, memory, _ = measure(RELEASE, scratch / "release.log")
        report(f"release: {release:.0f} s, at most {memory // 1024} MiB in one process")
        for teams in sizes:
            roster = scratch / "teams.txt"
            roster.write_text("".join(f"Team {n:05d} of the bench\n" for n in range(1, teams + 1)))
            into = scratch / "out"
            took, memory, disk = measure(["tools/vexmor-event", "handouts", "--teams", roster, "--key", key,
                                          "--into", into], scratch / "handouts.log", watch=into)
            output = disk_use(into)
            report(f"handouts, {teams} teams: {took:.0f} s, {took / release:.2f} of the release; "
                   f"at most {memory // 1024} MiB in one process; "
                   f"disk at most {disk / 2**20:.0f} MiB, leaving {output / 2**20:.0f} MiB")
            for line in (scratch / "handouts.log").read_text().splitlines():
                if " teams in " in line:
                    report("  " + line)
            subprocess.run(["rm", "-rf", into], check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
