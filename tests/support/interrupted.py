"""What the tests of a stopped tool run share: a folder's snapshot, to
show that the last output is as it was, the processes a run left, and the
signal sent to a run with the time it took to end."""
import contextlib
import hashlib
import os
import signal
import subprocess
import time


def snapshot(folder):
    """{path: (mode, sha256)} of everything below folder."""
    return {str(p.relative_to(folder)): (p.stat().st_mode & 0o7777,
                                         hashlib.sha256(p.read_bytes()).hexdigest() if p.is_file() else None)
            for p in sorted(folder.rglob("*"))}


def session(pid):
    """The live processes of the session that pid leads, but pid (an ended
    one may wait a moment as a zombie for its reaper)."""
    listing = subprocess.run(["ps", "-e", "-o", "pid=,sid=,stat=,args="], capture_output=True, text=True).stdout
    return [line for line in listing.splitlines()
            if line.split()[1] == str(pid) and line.split()[0] != str(pid) and not line.split()[2].startswith("Z")]


def wait_for_process(run, text, seconds):
    """Waits until a process of run's session has text in its command line."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not any(text in line for line in session(run.pid)):
        time.sleep(0.1)
    assert any(text in line for line in session(run.pid)), f"no process of the run ran {text!r} in {seconds} s"


@contextlib.contextmanager
def ended_at_last(run):
    """Whatever happens, run's session is killed at the end if it lives."""
    try:
        yield run
    finally:
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)


def interrupt(run, how, timeout):
    """Sends how to run; returns what it wrote to stderr and the seconds it
    took to end."""
    run.send_signal(how)
    sent = time.monotonic()
    _, stderr = run.communicate(timeout=timeout)
    return stderr, time.monotonic() - sent
