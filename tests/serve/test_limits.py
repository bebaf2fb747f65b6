"""The image's vexmor-limits, run here on the image's vexmor as a user that
is not root, as the image runs it: the margins the entry point's limits
leave, the timer, that what it cannot do starts nothing, and that nothing
of its caller's stays open."""

import os
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

import vexmor_client as client
from conftest import as_nobody, entrypoint_limits, need_tool
from test_image import layer_files

WRONG = b"Vexmor\nEnter the signal: wrong\n"


@pytest.fixture(scope="module")
def programs(image):
    """vexmor-limits and vexmor, as the image holds them, where nobody may
    run them."""
    files = layer_files(image.archive)
    with tempfile.TemporaryDirectory(prefix="vexmor-limits-") as folder:
        os.chmod(folder, 0o755)
        paths = {}
        for name, path in [("limits", "usr/libexec/vexmor/vexmor-limits"),
                           ("vexmor", "usr/bin/vexmor")]:
            paths[name] = Path(folder) / name
            paths[name].write_bytes(files[path][1])
            paths[name].chmod(0o755)
        yield paths


def limited(programs, *limits, line=b"a guess\n"):
    return subprocess.run([*as_nobody(), programs["limits"], *limits, programs["vexmor"]],
                          input=line, capture_output=True, timeout=10)


@pytest.mark.parametrize("limits", [
    # Five times what vexmor needs, as the entry point's comment says.
    lambda image: [f"as={int(image['as']) // 5}"],
    # All it needs: the connection, standard error, and the C library loading.
    lambda image: ["nofile=4"],
    # Every limit of the entry point at once.
    lambda image: [f"{name}={value}" for name, value in image.items()],
])
def test_vexmor_answers_within_the_margins(programs, limits):
    done = limited(programs, *limits(entrypoint_limits()))
    assert (done.returncode, done.stdout) == (1, WRONG), done.stderr


def test_one_open_file_fewer_and_vexmor_cannot_start(programs):
    done = limited(programs, "nofile=3")
    assert done.returncode != 1 and done.stdout == b""


@pytest.mark.parametrize("arguments, message", [
    (["cpu=one"], b"not a number: cpu=one"),
    (["cpu="], b"not a number: cpu="),
    (["cpu=-1"], b"not a number: cpu=-1"),
    (["cores=1"], b"no such limit: cores=1"),
    # alarm() takes an unsigned int, and 0 would set no timer.
    (["seconds=0"], b"out of range: seconds=0"),
    (["seconds=4294967296"], b"out of range: seconds=4294967296"),
    (["seconds=4294967297"], b"out of range: seconds=4294967297"),
    # The kernel would make a CPU limit of 0 one second.
    (["cpu=0"], b"out of range: cpu=0"),
    # RLIM_INFINITY, no limit at all, and past what rlim_t holds.
    (["as=18446744073709551615"], b"out of range: as=18446744073709551615"),
    (["nofile=99999999999999999999999"], b"out of range: nofile=99999999999999999999999"),
    (["as=100000"], None),
])
def test_a_fault_starts_no_vexmor(programs, arguments, message):
    """Bad limits stop vexmor-limits itself (status 127), and too small an
    address space stops vexmor before its prompt: no player is ever answered
    without the limits."""
    done = limited(programs, *arguments)
    assert done.stdout == b"" and done.returncode != 0
    if message:
        assert done.returncode == 127 and message in done.stderr, done.stderr


def test_the_largest_values_are_taken(programs):
    done = limited(programs, "seconds=4294967295", "as=18446744073709551614")
    assert (done.returncode, done.stdout) == (1, WRONG), done.stderr


def test_no_program_starts_nothing(programs):
    done = subprocess.run([*as_nobody(), programs["limits"], "cpu=1"], capture_output=True)
    assert done.returncode == 127 and b"no program to start" in done.stderr


def test_refuses_to_run_as_root(programs):
    """nproc=0 holds nothing for root."""
    if os.geteuid() != 0:
        pytest.skip("needs root")
    done = subprocess.run([programs["limits"], "nproc=0", programs["vexmor"]], input=b"x\n",
                          capture_output=True)
    assert (done.returncode, done.stdout) == (127, b"")
    assert b"refuses to run as root" in done.stderr


@pytest.mark.parametrize("close_range", ["works", "fails"])
def test_nothing_of_the_callers_stays_open(programs, close_range):
    """Descriptors above 2 are closed whatever their number, with close_range
    or, where it fails (strace makes it fail here), by /proc/self/fd; besides
    the two above, the pipe's own ends."""
    before = []
    if close_range == "fails":
        before = [need_tool("strace"), "-f", "-qq", "-o", "/dev/null",
                  "-e", "inject=close_range:error=ENOSYS"]
    client.allow_open_files(2000)
    read_end, write_end = os.pipe()
    # Far above the nofile=8 the program gets, and above 1024.
    kept = [1100, 1500]
    try:
        for number in kept:
            os.dup2(read_end, number)
        # ls itself opens /proc/self/fd as 3 to read it.
        done = subprocess.run([*before, *as_nobody(), programs["limits"], "nofile=8", "/bin/ls",
                               "/proc/self/fd"], capture_output=True, text=True,
                              pass_fds=kept + [read_end, write_end])
    finally:
        for number in kept + [read_end, write_end]:
            os.close(number)
    assert (done.returncode, done.stdout.split(), done.stderr) == (0, ["0", "1", "2", "3"], "")


# How a caller may leave SIGALRM to what it starts: as it found it, ignored,
# or blocked, each kept across exec.
CALLERS_ALARM = {
    "default": lambda: None,
    "ignored": lambda: signal.signal(signal.SIGALRM, signal.SIG_IGN),
    "blocked": lambda: signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM}),
}


@pytest.mark.parametrize("caller", CALLERS_ALARM)
def test_timer_ends_a_waiting_vexmor(programs, caller):
    """A player who never sends: vexmor waits on its input until SIGALRM,
    however the caller left that signal."""
    read_end, write_end = os.pipe()
    try:
        start = time.monotonic()
        done = subprocess.run([*as_nobody(), programs["limits"], "seconds=1", programs["vexmor"]],
                              stdin=read_end, capture_output=True, timeout=10,
                              preexec_fn=CALLERS_ALARM[caller])
        took = time.monotonic() - start
    finally:
        os.close(read_end)
        os.close(write_end)
    assert done.returncode == -14, done  # SIGALRM
    assert 0.9 <= took <= 3, took
    assert done.stdout == b"Vexmor\nEnter the signal: "
