"""Every process a run starts goes through here, each in a session of its
own, so that an interrupted run can end all of them, with whatever they
started in turn, and start no more.  A session, not only a process group:
Ninja puts each compile in a group of its own, and a compile must not
outlive the run.

Sessions of their own also keep a Ctrl-C at the terminal from reaching them
first: the run alone hears it, and ends them in order.
"""
import os
import shlex
import signal
import subprocess
import threading
import time

from vexmor_event.errors import Failed

_lock = threading.Lock()
_live = set()
_stopping = False


class Stopped(Exception):
    """The run is being stopped; no process is started any more."""


def popen(args, **kwargs):
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    with _lock:
        if _stopping:
            raise Stopped("the run is stopping")
        process = subprocess.Popen(args, start_new_session=True, **kwargs)
        _live.add(process)
    return process


def forget(process):
    with _lock:
        _live.discard(process)


def _kill(process, how):
    try:
        os.killpg(process.pid, how)
    except (ProcessLookupError, PermissionError):
        pass


def _session_members(leader):
    """The live processes of leader's session, zombies but the leader's
    own aside, by their pids."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as stat:
                # The fields after the command's name, which is in parentheses.
                fields = stat.read().rsplit(b")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == leader and fields[0] != b"Z":
            members.append(int(entry))
    return members


def _kill_session(process, rounds=50):
    """SIGKILLs every process left in process's session, whatever its
    group, round after round until none is left: one that was starting a
    compiler as it was killed may have forked it after the round began."""
    for _ in range(rounds):
        members = _session_members(process.pid)
        if not members:
            return
        for pid in members:
            try:
                os.kill(pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        time.sleep(0.01)


def run(args, input=None, capture_output=False, timeout=None, **kwargs):
    """As subprocess.run, through popen."""
    if capture_output:
        kwargs["stdout"] = kwargs["stderr"] = subprocess.PIPE
    if input is not None:
        kwargs["stdin"] = subprocess.PIPE
    process = popen(args, **kwargs)
    try:
        out, err = process.communicate(input, timeout)
    except BaseException:
        # A timeout, or the run interrupted while it waited: the whole
        # session goes, the groups its leader made in it too.
        _kill(process, signal.SIGKILL)
        _kill_session(process)
        process.wait()
        raise
    finally:
        forget(process)
    return subprocess.CompletedProcess(args, process.returncode, out, err)


def checked(args, cwd=None, what=None, **kwargs):
    """Runs args through popen and returns its output; raises Failed, with
    what it said, when it fails."""
    done = run(args, cwd=cwd, capture_output=True, **kwargs)
    if done.returncode != 0:
        said = (done.stdout + done.stderr).decode("utf-8", "replace").strip()
        raise Failed(f"{what or shlex.join(map(str, args))} failed ({done.returncode}): {said}")
    return done.stdout


def stop_all(grace=3.0):
    """Starts no more processes, and ends every group still running: asked
    with SIGTERM first, then SIGKILL after grace seconds."""
    global _stopping
    with _lock:
        _stopping = True
        live = list(_live)
    for process in live:
        _kill(process, signal.SIGTERM)
    deadline = time.monotonic() + grace
    for process in live:
        try:
            process.wait(max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            pass
    for process in live:
        _kill(process, signal.SIGKILL)
        _kill_session(process)


def kill_now():
    """Kills every session still running at once, taking no lock: for a
    signal handler, which may have come while the lock was held."""
    for process in list(_live):
        _kill(process, signal.SIGKILL)
        _kill_session(process)
