"""What the tests of a stopped tool run share: a folder's snapshot, to
show that the last output is as it was, the processes a run left, and the
signal sent to a run with the time it took to end."""
import contextlib
import hashlib
import os
import signal
import subprocess
import time
import uuid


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


def marked(env=None):
    """(environment, mark) for a run: the mark is in the environment, which
    every process the run starts inherits, whatever session it leads."""
    mark = uuid.uuid4().hex
    return dict(env if env is not None else os.environ, VEXMOR_TEST_RUN=mark), mark


def marked_processes(mark):
    """The live processes whose environment carries mark, but zombies, each
    as "PID COMMAND LINE"."""
    needle = f"VEXMOR_TEST_RUN={mark}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as environ:
                if needle not in environ.read().split(b"\0"):
                    continue
            with open(f"/proc/{entry}/stat", "rb") as stat:
                if stat.read().rsplit(b")", 1)[1].split()[0] == b"Z":
                    continue
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                found.append(f"{entry} " + cmdline.read().replace(b"\0", b" ").decode(errors="replace"))
        except OSError:
            continue
    return found


def wait_for_process(run, text, seconds, mark=None):
    """Waits until a process of run's session, or one carrying mark, has
    text in its command line."""
    def live():
        return marked_processes(mark) if mark else session(run.pid)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not any(text in line for line in live()):
        time.sleep(0.1)
    assert any(text in line for line in live()), f"no process of the run ran {text!r} in {seconds} s"


@contextlib.contextmanager
def ended_at_last(run, mark=None):
    """Whatever happens, run's session, and every process carrying mark,
    is killed at the end if it lives."""
    try:
        yield run
    finally:
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
        for line in marked_processes(mark) if mark else []:
            try:
                os.kill(int(line.split()[0]), signal.SIGKILL)
            except ProcessLookupError:
                pass


def interrupt(run, how, timeout):
    """Sends how to run; returns what it wrote to stderr and the seconds it
    took to end."""
    run.send_signal(how)
    sent = time.monotonic()
    _, stderr = run.communicate(timeout=timeout)
    return stderr, time.monotonic() - sent
