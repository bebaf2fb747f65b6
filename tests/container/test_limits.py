"""The image's vexmor-limits, run here on the image's vexmor: the margins the
entry point's limits leave, the timer, and that a fault starts nothing."""

import os
import subprocess
import time

import pytest

from conftest import entrypoint_limits
from test_image import layer_files

WRONG = b"Vexmor\nEnter the signal: wrong\n"


@pytest.fixture(scope="module")
def programs(image, tmp_path_factory):
    """vexmor-limits and vexmor, as the image holds them."""
    folder = tmp_path_factory.mktemp("image")
    files = layer_files(image.archive)
    paths = {}
    for name, path in [("limits", "usr/libexec/vexmor/vexmor-limits"), ("vexmor", "usr/bin/vexmor")]:
        paths[name] = folder / name
        paths[name].write_bytes(files[path][1])
        paths[name].chmod(0o755)
    return paths


def limited(programs, *limits, line=b"a guess\n"):
    return subprocess.run([programs["limits"], *limits, programs["vexmor"]], input=line,
                          capture_output=True, timeout=10)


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
    (["cpu=99999999999999999999999"], b"not a number"),
    (["cores=1"], b"no such limit: cores=1"),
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


def test_no_program_starts_nothing(programs):
    done = subprocess.run([programs["limits"], "cpu=1"], capture_output=True)
    assert done.returncode == 127 and b"no program to start" in done.stderr


def test_timer_ends_a_waiting_vexmor(programs):
    """A player who never sends: vexmor waits on its input until SIGALRM."""
    read_end, write_end = os.pipe()
    try:
        start = time.monotonic()
        done = subprocess.run([programs["limits"], "seconds=1", programs["vexmor"]],
                              stdin=read_end, capture_output=True, timeout=10)
        took = time.monotonic() - start
    finally:
        os.close(read_end)
        os.close(write_end)
    assert done.returncode == -14, done  # SIGALRM
    assert 0.9 <= took <= 3, took
    assert done.stdout == b"Vexmor\nEnter the signal: "
