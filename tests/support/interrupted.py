"""What the tests of a stopped tool run share: a folder's snapshot, to
show that the last output is as it was, the processes a run left, and the
signal sent to a run with the time it took to end.

The organisers' tool starts each step in a session of its own, so the
processes of a run are not all in the run's session: a run given an
environment by tagged() passes its tag to every process it starts, and
tagged_processes() finds them wherever they are."""
import contextlib
import hashlib
import os
import signal
import subprocess
import time
import uuid

TAG = "VEXMOR_TEST_RUN"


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
def ended_at_last(run, env=None):
    """Whatever happens, run's session, and every process that carries
    env's tag, is killed at the end if it lives."""
    try:
        yield run
    finally:
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
        for line in tagged_processes(env) if env else []:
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


def tagged(env=None):
    """env (by default this process's) with a tag of its own, which every
    process of a run started with it inherits."""
    return dict(os.environ if env is None else env, **{TAG: uuid.uuid4().hex})


def tagged_processes(env):
    """"PID ARGS" of every live process that carries env's tag."""
    tag = f"{TAG}={env[TAG]}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as environ:
                if tag not in environ.read().split(b"\0"):
                    continue
            with open(f"/proc/{entry}/stat", "rb") as stat:
                if stat.read().rsplit(b")", 1)[1].split()[0] == b"Z":
                    continue
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                args = cmdline.read().replace(b"\0", b" ").decode(errors="replace").strip()
            found.append(f"{entry} {args}")
        except OSError:
            continue
    return found


def wait_for_tagged(env, text, seconds):
    """Waits until a process that carries env's tag has text in its command line."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not any(text in line for line in tagged_processes(env)):
        time.sleep(0.1)
    assert any(text in line for line in tagged_processes(env)), f"no process of the run ran {text!r} in {seconds} s"
