"""The CTFd entry passes the rules of ctfcli's `ctf challenge lint
--flag_format SIGNAL` (ctfcli itself is not on Debian, so they are checked
here), its flag is the signal and nothing else, its files are the release's,
and the folder is the organisers' alone."""

import io
import os
import shutil
import signal as signals
import stat
import subprocess
import tarfile
from pathlib import Path

import pytest
import yaml

from vexmor_event import ctfd
from conftest import entries_command, make_entries, write_sums
from ctfcli_lint import lint


def test_entry_passes_lint_and_holds_the_signal(entries, signal):
    folder = entries / "ctfd"
    assert lint(folder, signal) == []
    entry = yaml.safe_load((folder / "challenge.yml").read_text(encoding="utf-8"))
    assert entry["flags"] == [{"type": "static", "content": signal.decode(), "data": "case_sensitive"}]
    assert entry["state"] == "hidden"
    assert entry["version"] == "0.1"
    assert os.access(folder / entry["healthcheck"], os.X_OK)
    # Nothing but the flag holds the signal.
    text = (folder / "challenge.yml").read_text(encoding="utf-8")
    assert text.count(signal.decode()) == 1


def test_files_are_the_players_and_match_the_sums(entries, release):
    entry = yaml.safe_load((entries / "ctfd" / "challenge.yml").read_text(encoding="utf-8"))
    sums = dict(reversed(line.split("  ")) for line in (release / "SHA256SUMS").read_text().splitlines())
    players = sorted(name for name in sums if not name.endswith(".oci.tar"))
    assert entry["files"] == [f"dist/{name}" for name in players] + ["dist/SHA256SUMS"]
    done = subprocess.run(["sha256sum", "-c", "--ignore-missing", "SHA256SUMS"], cwd=entries / "ctfd" / "dist",
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.count(": OK\n") == len(players)


def edit(folder, change):
    entry = yaml.safe_load((folder / "challenge.yml").read_text(encoding="utf-8"))
    change(entry, folder)
    (folder / "challenge.yml").write_text(yaml.safe_dump(entry, sort_keys=False, allow_unicode=True))


def leak(entry, folder, signal):
    (folder / "dist" / "notes.txt").write_bytes(b"the answer: " + signal + b"\n")
    entry["files"].append("dist/notes.txt")


def dynamic_without_value(entry, _):
    fields = list(entry.items())
    entry.clear()
    for key, value in fields:
        if key == "type":
            entry["type"] = "dynamic"
            entry["extra"] = {"initial": 500, "decay": 20, "minimum": 100, "function": "logarithmic"}
        elif key != "value":
            entry[key] = value


# Each rule broken once: lint must say so.  None: still fine.
BROKEN = {
    "no attribution": (lambda e, f, s: e.pop("attribution"), "attribution is missing"),
    "empty author": (lambda e, f, s: e.update(author=""), "author is missing"),
    "no value": (lambda e, f, s: e.pop("value"), "value is missing"),
    "dynamic, no value": (lambda e, f, s: dynamic_without_value(e, f), None),
    "missing file": (lambda e, f, s: (f / e["files"][0]).unlink(), "does not exist"),
    "signal in a file": (leak, "strings finds the signal in dist/notes.txt"),
    "same base name": (lambda e, f, s: e["files"].append("other/SHA256SUMS"), "two files of one base name"),
    "out of order": (lambda e, f, s: e.update(name=e.pop("name")), "out of ctfcli's order"),
}


@pytest.mark.parametrize("case", BROKEN)
def test_lint_finds_each_broken_rule(entries, signal, tmp_path, case):
    change, expected = BROKEN[case]
    folder = tmp_path / "ctfd"
    shutil.copytree(entries / "ctfd", folder)
    edit(folder, lambda entry, f: change(entry, f, signal))
    problems = lint(folder, signal)
    if expected is None:
        assert problems == []
    else:
        assert any(expected in problem for problem in problems), problems


@pytest.mark.parametrize("umask", [0o000, 0o777])
def test_closed_whatever_the_umask(release, signal, tmp_path, umask):
    into = tmp_path / "release-private"
    done = make_entries(release, into, signal=signal, umask=umask)
    assert done.returncode == 0, done.stderr
    modes = {str(path.relative_to(into)): stat.S_IMODE(path.stat().st_mode) for path in [into, *into.rglob("*")]}
    for name, mode in modes.items():
        wanted = 0o700 if (into / name).is_dir() or name == "ctfd/healthcheck" else 0o600
        assert mode == wanted, f"{name}: {mode:o}"
    assert "kctf/challenge.yaml" in modes and "ctfd/healthcheck" in modes


def test_about_by_file_and_options(release, signal, tmp_path):
    about = tmp_path / "about.yml"
    about.write_text("name: Quiet Signal\nauthor: Ada\nvalue: 250\ndescription: |\n  Two lines\n  of text.\n")
    into = tmp_path / "release-private"
    done = make_entries(release, into, "--about", about, "--author", "Grace", "--category", "rev",
                        "--connection-info", "nc quiet.example.org 31337", signal=signal)
    assert done.returncode == 0, done.stderr
    entry = yaml.safe_load((into / "ctfd" / "challenge.yml").read_text(encoding="utf-8"))
    assert {k: entry[k] for k in ("name", "author", "category", "value", "description", "attribution",
                                  "connection_info")} == {
        "name": "Quiet Signal", "author": "Grace", "category": "rev", "value": 250,
        "description": "Two lines\nof text.\n", "attribution": ctfd.ABOUT["attribution"],
        "connection_info": "nc quiet.example.org 31337"}
    assert yaml.safe_load((into / "kctf" / "challenge.yaml").read_text())["metadata"]["name"] == "quiet-signal"


@pytest.mark.parametrize("signal_text", [
    'vexmor{qu13t_s1gn4l_ñ0w!}', 'a: "b" # c \'d\' - e * & ! %', '- [x] {y}: z, |>', ' leading blank',
    '0x1F', 'null', 'tab\there', '\u2028line separator',
])
def test_flag_is_the_signal_byte_for_byte(signal_text):
    """Whatever YAML makes of a signal's characters, the flag reads back as it."""
    about = dict(ctfd.ABOUT)
    text = ctfd.dump(ctfd.challenge(about, [signal_text.encode()], ["a.tar.gz"]))
    assert yaml.safe_load(text)["flags"][0]["content"] == signal_text


def test_refusals_leave_the_last_folder(release, signal, tmp_path):
    into = tmp_path / "release-private"
    assert make_entries(release, into, signal=signal).returncode == 0
    before = (into / "ctfd" / "challenge.yml").read_bytes()

    bad = tmp_path / "bad-release"
    shutil.copytree(release, bad)
    wrong = signal[:-1] + (b"x" if signal[-1:] != b"x" else b"y")
    # A release refused is status 1; input that cannot be taken, a signal
    # that can be no platform's flag among it, status 2.
    cases = {
        "does not take this signal": (release, {"signal": wrong}, [], 1),
        "is not UTF-8": (release, {"signal": b"\xff" * len(signal)}, [], 2),
        "knows no colour": (release, {"signal": signal}, ["--about", tmp_path / "about.yml"], 2),
        "value 'many'": (release, {"signal": signal}, ["--about", tmp_path / "value.yml"], 2),
        "does not match SHA256SUMS": (bad, {"signal": signal}, [], 1),
        "holds more than a signal": (release, {"signal_file": Path("/dev/zero")}, [], 2),
    }
    (tmp_path / "about.yml").write_text("colour: blue\n")
    (tmp_path / "value.yml").write_text("value: many\n")
    with open(next(bad.glob("vexmor_*_amd64.deb")), "ab") as f:
        f.write(b"changed after the sums\n")
    for why, (folder, signal_option, options, status) in cases.items():
        done = make_entries(folder, into, *options, **signal_option)
        assert done.returncode == status, why
        assert done.stderr.startswith("vexmor-event entries: "), done.stderr
        assert why in done.stderr and done.stderr.count("\n") == 1, done.stderr
        assert (into / "ctfd" / "challenge.yml").read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(("release-private.staging", "."))) == []


def packed(name, data):
    """A .tar.gz holding one file, name, of data."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as archive:
        member = tarfile.TarInfo(name)
        member.size = len(data)
        archive.addfile(member, io.BytesIO(data))
    return buffer.getvalue()


# A players' file that gives the signal away, where it does so: plain, and
# where `strings` on the file, as ctfcli's lint runs it, sees nothing.
LEAKS = {
    "plain": ("README.txt", lambda s: b"for the organisers: " + s + b"\n", "README.txt"),
    "packed": ("extra.tar.gz", lambda s: packed("extra/notes", s), "extra.tar.gz/extra/notes"),
    "half": ("README.txt", lambda s: b"half of it: " + s[:len(s) // 2], "README.txt"),
    "spread": ("extra.tar.gz", lambda s: packed("extra/code", b"\x90\x90".join(s[i:i + 1] for i in range(len(s)))),
               "extra.tar.gz/extra/code"),
}


@pytest.mark.parametrize("case", LEAKS)
def test_refuses_a_player_file_that_gives_the_signal_away(release, signal, tmp_path, case):
    name, content, where = LEAKS[case]
    leaky = tmp_path / "leaky"
    shutil.copytree(release, leaky)
    (leaky / name).write_bytes(content(signal))
    write_sums(leaky)
    done = make_entries(leaky, tmp_path / "release-private", signal=signal)
    assert done.returncode == 1, done.stderr
    assert f"the signal stands in {where}, which every player gets" in done.stderr
    assert not (tmp_path / "release-private").exists()


def test_a_stopped_run_removes_what_it_made_aside(release, signal, tmp_path):
    """Stopped while it runs the release's program (a release's Ctrl-C ends
    the step with SIGTERM), it removes the folder it was making, which holds
    the signal, and nothing else is left."""
    from interrupted import ended_at_last, interrupt, tagged, tagged_processes, wait_for_tagged
    slow = tmp_path / "slow-release"
    shutil.copytree(release, slow)
    [archive] = slow.glob("vexmor-*-linux-x86_64.tar.gz")
    program = b"#!/bin/sh\nexec sleep 60\n"
    with tarfile.open(archive, "w:gz") as packed:
        member = tarfile.TarInfo(archive.name.removesuffix(".tar.gz") + "/bin/vexmor")
        member.size, member.mode = len(program), 0o755
        packed.addfile(member, io.BytesIO(program))
    write_sums(slow)
    (tmp_path / "signal").write_bytes(signal + b"\n")
    env = tagged()
    run = subprocess.Popen(entries_command(slow, tmp_path / "release-private", signal_file=tmp_path / "signal"),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True, env=env)
    with ended_at_last(run):
        wait_for_tagged(env, "sleep 60", 60)
        stderr, took = interrupt(run, signals.SIGTERM, 30)
    assert run.returncode == 130 and took < 5, stderr
    assert stderr == "vexmor-event entries: stopped by SIGTERM\n"
    assert tagged_processes(env) == []
    assert sorted(p.name for p in tmp_path.iterdir()) == ["signal", "slow-release"]
