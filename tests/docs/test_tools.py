"""The tools, in a copy of the checkout so that the checkout's own build/ is
never touched: every tool and subcommand answers --help and -h with its
usage, once, and changes nothing, installing nothing; bad input to the
release, the image and the entries is refused in one line, status 2,
changing nothing; and the release's handling of what it leaves behind:
--dry-run changes nothing, a failed run and a stopped one leave the last
release byte for byte and no process, staging folder or open build behind.
A whole release is made by .ci/release-twice."""
import os
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "support"))
from ci_rule import need_tools, under_ci  # noqa: E402
from interrupted import ended_at_last, interrupt, snapshot, tagged, tagged_processes, wait_for_tagged  # noqa: E402
from vexmor_event.staging import swap_in  # noqa: E402
OPTIONS = ["-DVEXMOR_SIGNAL=ci{not_the_example_signal}", "-DVEXMOR_KEY_MULTIPLIER=2862933555777941757",
           "-DVEXMOR_KEY_ADDEND=3037000493"]


@pytest.fixture
def checkout(tmp_path):
    """A copy of the checkout's files, with a last release in build/release/."""
    copy = tmp_path / "checkout"
    listed = subprocess.run(["git", "-C", REPO, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            capture_output=True)
    if listed.returncode == 0:
        for name in filter(None, listed.stdout.decode().split("\0")):
            if (REPO / name).is_file():
                (copy / name).parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(REPO / name, copy / name)
    else:  # a copy of the files without their history
        shutil.copytree(REPO, copy, ignore=lambda folder, names: ["build", ".git"] if Path(folder) == REPO else [])
    last = copy / "build/release"
    last.mkdir(parents=True)
    (last / "the-last-good-release.tar.gz").write_bytes(b"the last good release")
    (last / "SHA256SUMS").write_text("the last good sums\n")
    return copy


def release(checkout, *args, umask=0o022, env=None, **kwargs):
    def set_umask():
        os.umask(umask)
    return subprocess.Popen([checkout / "tools/vexmor-event", "release", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, preexec_fn=set_umask,
                            env=dict(env or os.environ, SOURCE_DATE_EPOCH="1"), **kwargs)


# Each tool (and each subcommand of tools/vexmor-event, the hidden ones
# too), and a line its usage begins with.
SUBCOMMANDS = ("release", "image", "entries", "handouts", "whose", "submissions", "decoy", "solve", "new-key",
               "exports", "install", "test")
TOOLS = {"tools/start.sh": "The quick start's first command", "tools/test.sh": "The quick start's second command",
         "tools/vexmor-event": "usage: vexmor-event [-h] SUBCOMMAND",
         **{f"tools/vexmor-event {name}": f"usage: vexmor-event {name}" for name in SUBCOMMANDS}}


def test_every_tool_answers_help_once_and_installs_nothing(checkout, tmp_path):
    # apt-get, sudo and dpkg-query that only note that they were called.
    fake = tmp_path / "fake-bin"
    fake.mkdir()
    for program in ("apt-get", "sudo", "dpkg-query"):
        (fake / program).write_text(f"#!/bin/sh\necho {program} \"$@\" >>{tmp_path}/called\nexit 1\n")
        (fake / program).chmod(0o755)
    before = snapshot(checkout)
    for tool, usage in TOOLS.items():
        path, *subcommand = tool.split()
        command = ["bash", checkout / path] if path.endswith(".sh") else [checkout / path, *subcommand]
        for flag in ("--help", "-h"):
            done = subprocess.run([*command, flag], capture_output=True, text=True, cwd=tmp_path,
                                  env=dict(os.environ, PATH=f"{fake}:{os.environ['PATH']}"), timeout=60)
            assert (done.returncode, done.stderr) == (0, ""), (tool, flag, done.stderr)
            assert done.stdout.count(usage) == 1, (tool, flag, done.stdout)
    assert not (tmp_path / "called").exists(), (tmp_path / "called").read_text()
    assert snapshot(checkout) == before


def test_help_and_a_dry_run_change_nothing(checkout):
    before = snapshot(checkout)
    for args in (["--help"], ["-h"], ["--dry-run", *OPTIONS]):
        run = release(checkout, *args)
        stdout, stderr = run.communicate(timeout=60)
        assert run.returncode == 0 and stderr == "", stderr
        if args[0] == "--dry-run":
            said = stdout.splitlines()
            assert said[0].startswith("would install: ")
            assert f"would build: linux-x86_64, configure (default) {' '.join(OPTIONS)}, " \
                   "in build/release-build/linux-x86_64; pack TGZ DEB; test" in said
            assert "would replace: build/release/, once every target has passed" in said
        else:
            assert stdout.count("usage: vexmor-event release [--dry-run] -DVEXMOR_SIGNAL=") == 1
    for args, reason in ((["--bogus", *OPTIONS], "unknown argument '--bogus'"), ([], "no -D option")):
        run = release(checkout, *args)
        _, stderr = run.communicate(timeout=60)
        assert run.returncode == 2 and stderr.count("\n") == 1 and reason in stderr, stderr
    assert snapshot(checkout) == before


# Bad input to the subcommands that make what an event runs on: (arguments,
# environment, what the one line says).  FAKE is a configured build's facts
# and signal, made by the test; "folder" a folder, "signal" a signal file.
REFUSALS = [
    (["release", "--bogus", *OPTIONS], {}, "unknown argument '--bogus'"),
    (["release", "--dry-run"], {}, "no -D option"),
    (["release", *OPTIONS], {"VEXMOR_RELEASE_EXTRA_TARGETS": "linux-nowhere"},
     "VEXMOR_RELEASE_EXTRA_TARGETS: no target linux-nowhere in tools/platforms"),
    (["release", "--dry-run", *OPTIONS], {"SOURCE_DATE_EPOCH": "yesterday"}, "SOURCE_DATE_EPOCH 'yesterday' is not"),
    (["image", "--build", "FAKE", "nowhere.tar.gz", "vexmor-0-linux-x86_64.oci.tar"], {}, "nowhere.tar.gz does not exist"),
    (["image", "--build", "nowhere", "FAKE", "vexmor-0-linux-x86_64.oci.tar"], {}, "--build nowhere does not exist"),
    (["image", "FAKE", "image.tar"], {}, "must be named vexmor-<version>-linux-x86_64.oci.tar, not image.tar"),
    (["image", "FAKE", "vexmor-0-linux-x86_64.oci.tar", "--bogus"], {}, "unknown argument '--bogus'"),
    (["entries", "--release", "nowhere", "--build", "FAKE"], {}, "nowhere has no SHA256SUMS: is it a release?"),
    (["entries", "--release", "folder", "--build", "nowhere"], {}, "--build: nowhere/vexmor-facts.json: No such file"),
    (["entries", "--release", "folder", "--build", "FAKE", "--signal-file", "folder"], {}, "--signal-file folder: Is a directory"),
    (["entries", "--release", "folder", "--build", "FAKE", "--signal-file", "nowhere"], {}, "--signal-file nowhere: No such file"),
    (["entries", "--release", "folder", "--build", "FAKE", "--signal-file", "/dev/zero"], {}, "holds more than a signal"),
    (["entries", "--release", "folder", "--build", "FAKE", "--signal-file", "latin1"], {}, "the signal is not UTF-8"),
    (["entries", "--release", "folder", "--build", "FAKE", "--about", "folder"], {}, "--about folder: Is a directory"),
    (["entries", "--release", "folder", "--build", "FAKE", "--about", "signal"], {}, "is not a YAML mapping"),
    (["entries", "--release", "folder", "--build", "FAKE", "--value", "many"], {}, "invalid int value: 'many'"),
    (["entries", "--release", "folder", "--build", "FAKE", "--bogus"], {}, "unknown argument '--bogus'"),
    (["exports", "nowhere", "FAKE"], {}, "nowhere: cannot read its exports: No such file or directory"),
    (["bogus"], {}, "invalid choice: 'bogus'"),
]


def test_bad_input_is_refused_in_one_line_and_changes_nothing(checkout, tmp_path):
    fake = tmp_path / "build"
    fake.mkdir()
    (fake / "vexmor-facts.json").write_text('{"version": "0", "serving": {"port": 4000}, "binutils": {}}')
    (fake / "vexmor-signal.hex").write_text(b"ci{not_the_example_signal}".hex() + "\n")
    (tmp_path / "folder").mkdir()
    (tmp_path / "signal").write_text("ci{not_the_example_signal}\n")
    (tmp_path / "latin1").write_bytes(b"ci{not_the_\xe9xample_signal}\n")
    before = snapshot(checkout), snapshot(tmp_path)
    for args, env, reason in REFUSALS:
        args = [str(fake) if arg == "FAKE" else arg for arg in args]
        done = subprocess.run([checkout / "tools/vexmor-event", *args], capture_output=True, text=True, cwd=tmp_path,
                              env=dict(os.environ, **env), timeout=60)
        assert done.returncode == 2, (args, done.stderr)
        assert done.stderr.startswith(f"vexmor-event {args[0]}: ".replace(" bogus", "")), (args, done.stderr)
        assert done.stderr.count("\n") == 1 and reason in done.stderr, (args, done.stderr)
        assert done.stdout == "", (args, done.stdout)
        assert (snapshot(checkout), snapshot(tmp_path)) == before, args


def test_a_platform_is_one_row_of_the_table(checkout, tmp_path):
    """docs/release.md: another platform is one more row.  A row that reuses
    a preset is picked up by the release and the handouts with nothing else
    changed."""
    with open(checkout / "tools/platforms", "a") as table:
        table.write("linux-again | default | | TGZ | yes\n")
    run = release(checkout, "--dry-run", *OPTIONS)
    stdout, stderr = run.communicate(timeout=60)
    assert run.returncode == 0, stderr
    assert f"would build: linux-again, configure (default) {' '.join(OPTIONS)}, " \
           "in build/release-build/linux-again; pack TGZ; test" in stdout.splitlines()
    key = tmp_path / "event.key"
    made = subprocess.run([checkout / "tools/vexmor-event", "new-key", key], capture_output=True, text=True)
    assert made.returncode == 0, made.stderr
    done = subprocess.run([checkout / "tools/vexmor-event", "handouts", "--pool", "2", "--key", key, "--dry-run"],
                          cwd=checkout, capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, SOURCE_DATE_EPOCH="1"))
    assert done.returncode == 0, done.stderr
    assert "would build: linux-again, configure (default), then 2 teams" in done.stdout.splitlines()


@pytest.mark.parametrize("umask", [0o022, 0o000])
def test_a_failed_run_leaves_the_last_release_and_closes_its_builds(checkout, umask):
    need_tools("cmake", "ninja", "g++")
    before = snapshot(checkout / "build/release")
    run = release(checkout, *OPTIONS, "-DCMAKE_CXX_FLAGS=-fno-such-flag-at-all", umask=umask)
    _, stderr = run.communicate(timeout=600)
    assert run.returncode == 1, stderr
    assert stderr.startswith("vexmor-event release: linux-x86_64: the configure failed:\n"), stderr
    assert "-fno-such-flag-at-all" in stderr
    assert snapshot(checkout / "build/release") == before
    assert sorted(p.name for p in (checkout / "build").iterdir()) == ["release", "release-build"]
    # The build's configuration holds the signal: it and its folder are
    # closed to other users.
    work = checkout / "build/release-build"
    assert work.stat().st_mode & 0o777 == 0o700
    assert (work / "linux-x86_64/CMakeCache.txt").stat().st_mode & 0o777 == 0o600


@pytest.mark.parametrize("how", [signal.SIGINT, signal.SIGTERM])
def test_a_stopped_run_ends_its_processes_and_leaves_the_last_release(checkout, how):
    need_tools("cmake", "ninja", "g++")
    before = snapshot(checkout / "build/release")
    env = tagged()
    run = release(checkout, *OPTIONS, env=env, start_new_session=True)
    with ended_at_last(run):
        # Until the first target's build is under way.
        wait_for_tagged(env, "cmake --build", 300)
        stderr, took = interrupt(run, how, 60)
    assert run.returncode == 130, stderr
    assert stderr.splitlines()[-1] == f"vexmor-event release: stopped by {how.name}; the last release is as it was"
    assert took < 5, f"{took:.1f} s"
    assert tagged_processes(env) == []
    assert snapshot(checkout / "build/release") == before
    assert sorted(p.name for p in (checkout / "build").iterdir()) == ["release", "release-build"]


def test_the_swap_puts_all_in_place_or_none(tmp_path):
    """The release, its entries and the handouts put their outputs in
    place by one swap: every last output is replaced, or, when a rename
    fails, every one is as it was and the new ones are where they were."""
    def tree(**files):
        for name, text in files.items():
            (tmp_path / name).mkdir(parents=True, exist_ok=True)
            (tmp_path / name / "file").write_text(text)
    tree(**{"out/a": "last a", "out/b": "last b", "new/a": "new a", "new/b": "new b"})
    aside = tmp_path / "aside"
    aside.mkdir()
    pairs = [(tmp_path / "new/a", tmp_path / "out/a"), (tmp_path / "new/b", tmp_path / "out/b")]

    # The second new folder is missing: its rename fails after the first's.
    (tmp_path / "new/b").rename(tmp_path / "elsewhere")
    before = snapshot(tmp_path)
    with pytest.raises(OSError):
        swap_in(pairs, aside=aside)
    assert snapshot(tmp_path) == before

    (tmp_path / "elsewhere").rename(tmp_path / "new/b")
    swap_in(pairs, aside=aside)
    assert [(tmp_path / f"out/{n}/file").read_text() for n in "ab"] == ["new a", "new b"]
    assert list(aside.iterdir()) == [] and list((tmp_path / "new").iterdir()) == []
    # A first output: nothing to put aside, and no folder left beside it.
    tree(**{"fresh": "fresh"})
    swap_in([(tmp_path / "fresh", tmp_path / "first")])
    assert (tmp_path / "first/file").read_text() == "fresh"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["aside", "first", "new", "out"]


def test_ci_is_one_rule_in_cmake_and_python(tmp_path, monkeypatch):
    """docs/development.md's rule: CI is on for any value of CI but empty, 0,
    false, no and off, in any case; the configure and the tests agree."""
    need_tools("cmake")
    script = tmp_path / "under_ci.cmake"
    script.write_text(f'include("{REPO}/cmake/UnderCI.cmake")\nvexmor_under_ci(on)\nmessage("${{on}}")\n')
    for value, on in ((None, False), ("", False), ("0", False), ("false", False), ("False", False),
                      ("no", False), ("OFF", False), ("true", True), ("1", True), ("yes", True),
                      ("github", True)):
        env = {k: v for k, v in os.environ.items() if k != "CI"}
        if value is not None:
            env["CI"] = value
        said = subprocess.run(["cmake", "-P", script], env=env, capture_output=True, text=True).stderr.strip()
        assert said == ("ON" if on else "OFF"), (value, said)
        monkeypatch.delenv("CI", raising=False)
        if value is not None:
            monkeypatch.setenv("CI", value)
        assert under_ci() == on, value
