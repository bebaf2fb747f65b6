"""How a run of tools/vexmor-event handouts treats what it leaves behind, on this
machine's platform alone: --help and --dry-run change nothing, a failed or
interrupted run leaves the last handouts byte for byte, the organisers'
files and the working files are closed to other users whatever the umask,
and an interrupted run ends every process it started."""
import os
import pty
import re
import signal
import subprocess
import sys
import time

import pytest

from conftest import REPO, need_tools, tool
from interrupted import ended_at_last, interrupt, snapshot, tagged, tagged_processes, wait_for_tagged

HANDOUTS = [sys.executable, "-B", REPO / "tools/vexmor-event", "handouts"]
NATIVE = ["--platforms", "linux-x86_64:default"]


def native_run(key, into, *more, umask=0o022, pool=3):
    """The tool on this machine's platform alone, with the umask given."""
    def set_umask():
        os.umask(umask)
    return subprocess.run([*HANDOUTS, "--pool", str(pool), "--key", key, "--into", into, *NATIVE, *more],
                          capture_output=True, text=True, timeout=900, preexec_fn=set_umask,
                          env=dict(os.environ, SOURCE_DATE_EPOCH="1"))


@pytest.fixture(scope="module")
def first(tmp_path_factory):
    """A good run's output, and its key."""
    need_tools("cmake", "ninja", "g++")
    here = tmp_path_factory.mktemp("first")
    key = here / "event.key"
    key.write_bytes(bytes(range(40, 72)))
    key.chmod(0o600)
    done = native_run(key, here / "build")
    assert done.returncode == 0, done.stderr
    return key, here / "build"


def test_help_and_a_dry_run_change_nothing(first, tmp_path):
    key, build = first
    before = snapshot(build)
    for args in (["--help"], ["-h"]):
        done = tool(*args, cwd=tmp_path)
        assert done.returncode == 0 and done.stdout.count("usage:") == 1 and done.stderr == "", done
    done = tool("whose", "vexmor{x}", "--pool", "1", "--key", key, cwd=tmp_path)
    assert (done.returncode, done.stdout) == (1, "no team\n"), done.stderr
    done = tool("handouts", "--pool", "3", "--key", key, "--into", build, "--dry-run", "-DCMAKE_BUILD_TYPE=Debug",
                cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    said = done.stdout.splitlines()
    assert said[0].startswith("would install: ")
    assert "would build: linux-x86_64, configure (default) -DCMAKE_BUILD_TYPE=Debug, then 3 teams" in said
    assert f"would replace: {build / 'handouts'}/, once every team has passed" in said
    assert f"would replace: {build / 'handouts-private'}/, once every team has passed" in said
    assert list(tmp_path.iterdir()) == [] and snapshot(build) == before


@pytest.mark.parametrize("umask", [0o022, 0o000])
def test_the_organisers_files_are_closed_whatever_the_umask(first, tmp_path, umask):
    key, _ = first
    done = native_run(key, tmp_path / "build", umask=umask, pool=2)
    assert done.returncode == 0, done.stderr
    for path, (mode, digest) in snapshot(tmp_path / "build/handouts-private").items():
        assert mode == (0o600 if digest else 0o700), (path, oct(mode))
    assert (tmp_path / "build/handouts-private").stat().st_mode & 0o777 == 0o700
    # The public handouts are meant for everyone, and say so the same way each time.
    for path, (mode, digest) in snapshot(tmp_path / "build/handouts").items():
        assert mode == (0o644 if digest else 0o755), (path, oct(mode))
    assert sorted(p.name for p in (tmp_path / "build").iterdir()) == ["handouts", "handouts-private"]


def test_a_failed_run_leaves_the_last_handouts_as_they_were(first):
    key, build = first
    before = snapshot(build)
    done = native_run(key, build, "-DCMAKE_CXX_FLAGS=-fno-such-flag-at-all")
    assert done.returncode == 1
    assert "no handout written, the last ones are as they were" in done.stderr
    assert "-fno-such-flag-at-all" in done.stderr  # the reason, though its log is gone with the working files
    assert snapshot(build) == before
    assert sorted(p.name for p in build.iterdir()) == ["handouts", "handouts-private"]


# A compiler launcher that takes a minute over the verifier's compile, as a
# large platform's tools may: a run that only waited for its processes
# would not stop in time.
SLOW_LAUNCHER = """#!/bin/sh
case "$*" in *check_flag.cpp*) sleep 60 ;; esac
exec "$@"
"""


@pytest.mark.parametrize("how", [signal.SIGINT, signal.SIGTERM])
@pytest.mark.parametrize("phase", ["build", "teams"])
def test_an_interrupted_run_ends_its_processes_at_once_and_leaves_nothing(first, tmp_path, how, phase):
    """Stopped while it builds, or while its workers make the teams."""
    key, build = first
    before = snapshot(build)
    launcher = tmp_path / "slow-launcher"
    launcher.write_text(SLOW_LAUNCHER)
    launcher.chmod(0o755)
    more = [f"-DCMAKE_CXX_COMPILER_LAUNCHER={launcher}"] if phase == "build" else []
    env = tagged(dict(os.environ, SOURCE_DATE_EPOCH="1"))
    run = subprocess.Popen([*HANDOUTS, "--pool", "5000", "--key", key, "--into", build, *NATIVE, *more],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
                           env=env)
    with ended_at_last(run, env):
        if phase == "build":
            wait_for_tagged(env, " sleep 60", 300)
        else:
            wait_for_file(build, ".handouts-work-*/staging/handouts/0100", 300)
        # The working files hold every team's signal: closed to other users.
        [work] = build.glob(".handouts-work-*")
        assert work.stat().st_mode & 0o777 == 0o700
        assert (work / "linux-x86_64/CMakeCache.txt").stat().st_mode & 0o777 == 0o600
        stderr, took = interrupt(run, how, 90)
    assert run.returncode == 130, stderr
    print(f"{phase}, {how.name}: ended {took:.2f} s after the signal")
    assert took < 2, f"{took:.1f} s"
    assert f"stopped by {how.name}; working files removed" in stderr
    # Every process the run started, in whatever session: Ninja's compiles,
    # the workers, their gzip.
    assert tagged_processes(env) == []
    assert not list(build.glob(".handouts-work-*"))
    assert snapshot(build) == before


def wait_for_file(folder, pattern, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not list(folder.glob(pattern)):
        time.sleep(0.05)
    assert list(folder.glob(pattern)), f"no {pattern} in {seconds} s"


def test_progress_is_a_bar_on_a_terminal_a_line_a_tenth_in_a_pipe_and_nothing_when_quiet(first, tmp_path):
    key, _ = first
    # On a pseudo-terminal: tqdm's bar, with the count, the rate and the time left.
    leader, follower = pty.openpty()
    run = subprocess.Popen([*HANDOUTS, "--pool", "40", "--key", key, "--into", tmp_path / "tty", *NATIVE],
                           stdout=subprocess.DEVNULL, stderr=follower, env=dict(os.environ, SOURCE_DATE_EPOCH="1"))
    os.close(follower)
    shown = b""
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:  # the terminal's other end closed
            break
        if not chunk:
            break
        shown += chunk
    os.close(leader)
    assert run.wait(timeout=600) == 0, shown
    assert re.search(rb"handouts: 100%.* 40/40 \[\d\d:\d\d<00:00, +[\d.]+ ?team/s\]", shown), shown
    assert b"teams done" not in shown
    # In a pipe: a plain line at each tenth, and no bar.
    piped = native_run(key, tmp_path / "pipe", pool=40)
    assert piped.returncode == 0, piped.stderr
    lines = [line for line in piped.stderr.splitlines() if "teams done" in line]
    assert [line.split()[2] for line in lines] == [f"{n}/40" for n in range(8, 41, 8)], piped.stderr
    assert re.fullmatch(r"vexmor-event handouts: 40/40 teams done, \d+ a second, 0 s left", lines[-1])
    assert "%|" not in piped.stderr
    # --quiet: nothing but errors.
    quiet = native_run(key, tmp_path / "quiet", "--quiet", pool=40)
    assert (quiet.returncode, quiet.stderr) == (0, "")
