"""Real handouts for a few teams with tricky names, for every platform of the
release, checked from outside the tool: what each folder holds, how each
program answers, what no public file may hold, the manifests, the same bytes
from a second run elsewhere, and a run that a faulty team stops."""
import csv
import hashlib
import io
import json
import os
import re
import subprocess
import sys
import tarfile
from pathlib import Path
from types import SimpleNamespace

import pytest

from build_facts import BUILD
from conftest import ARCHIVE, REPO, TOP, need_tools, tool, write
from vexmor_event import derive, facts, tables

from vexmor_event.exports import exported_functions

NAMES = ["Alpha Team", '"Quoted", comma; semi', "Équipe ünïcode 🚀", "L" * 290 + "ñ" * 5]
ROSTER = "  Alpha Team \r\n\n\"Quoted\", comma; semi\nÉquipe ünïcode 🚀\n" + NAMES[3] + "\n"
# Wine and its server as the build found them (cmake/Wine.cmake).
WINE = os.environ.get("VEXMOR_WINE") or "wine64"
WINESERVER = os.environ.get("VEXMOR_WINESERVER") or "wineserver"
# Packed files carry the last commit's time unless SOURCE_DATE_EPOCH is set.
EPOCH = facts.source_date_epoch() if "SOURCE_DATE_EPOCH" not in os.environ else int(os.environ["SOURCE_DATE_EPOCH"])


def need_platforms():
    need_tools("cmake", "ninja", "g++", "aarch64-linux-gnu-g++", "qemu-aarch64", "x86_64-w64-mingw32-g++-posix",
         "aarch64-linux-gnu-nm", "x86_64-w64-mingw32-objdump", "sha256sum", WINE)


def make(into, roster, key, *more):
    # The first run's time, should a commit have come in between.
    done = tool("handouts", "--teams", roster, "--key", key, "--into", into, *more,
                env={"SOURCE_DATE_EPOCH": str(EPOCH)})
    assert done.returncode == 0, done.stderr
    return done


def unpack(archive):
    """{member name: bytes or None for a folder}, and the members' TarInfo."""
    with tarfile.open(archive) as tar:
        infos = tar.getmembers()
        return {i.name: tar.extractfile(i).read() if i.isfile() else None for i in infos}, infos


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    need_platforms()
    os.environ.pop("SOURCE_DATE_EPOCH", None)
    here = tmp_path_factory.mktemp("first")
    roster = write(here / "teams.txt", ROSTER)
    # The key made as the docs say, in the home folder, and the files named
    # from where they are.
    key_command = re.search(r"\n(tools/vexmor-event new-key .*)\n", (REPO / "docs/handouts.md").read_text())
    subprocess.run(["sh", "-c", key_command.group(1)], cwd=REPO, check=True, env=dict(os.environ, HOME=str(here)))
    key = here / "event.key"
    assert key.stat().st_mode & 0o777 == 0o600 and len(key.read_bytes()) == 32
    done = tool("handouts", "--teams", "teams.txt", "--key", "event.key", "--into", "build", cwd=here)
    assert done.returncode == 0, done.stderr
    teams = derive.teams_of(key.read_bytes(), b"vexmor{*}", names=NAMES)
    out = here / "build/handouts"
    archives = {team.folder: unpack(out / team.place / ARCHIVE)[0] for team in teams}
    wine_prefix = here / "wine"
    yield SimpleNamespace(here=here, roster=roster, key=key, out=out, private=here / "build/handouts-private",
                          teams=teams, archives=archives, log=done.stderr, wine_prefix=wine_prefix)
    subprocess.run([WINESERVER, "-k"], env=dict(os.environ, WINEPREFIX=str(wine_prefix)))


def platforms(made):
    """{target: how its build runs and reads its program}, for every row of
    tools/platforms that the handouts were made for, as the tool recorded
    from each platform's build (handouts-private/build.json)."""
    return json.loads((made.private / "build.json").read_text())["made_for"]


def test_each_folder_holds_one_archive_of_the_same_name_and_its_sums(made):
    assert sorted(p.name for p in made.out.iterdir()) == sorted([team.place for team in made.teams] + ["index.html"])
    made_for = platforms(made)
    assert sorted(made_for) == sorted(row.target for row in tables.release_rows())
    members = {f"{TOP}/" + name for name in ("", "LICENSE", "vexmor.1", "include/", "include/vexmor/",
                                             "include/vexmor/check_flag.h")}
    members |= {f"{TOP}/{target}/" for target in made_for}
    members |= {f"{TOP}/{target}/{made['program']}" for target, made in made_for.items()}
    assert (made.out / "index.html").read_bytes() == b""
    for folder in (made.out / team.place for team in made.teams):
        assert sorted(p.name for p in folder.iterdir()) == ["SHA256SUMS", ARCHIVE]
        checked = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=folder, capture_output=True, text=True)
        assert checked.stdout == f"{ARCHIVE}: OK\n", checked.stderr
        _, infos = unpack(folder / ARCHIVE)
        assert [i.name.rstrip("/") for i in infos] == sorted(m.rstrip("/") for m in members)
        for info in infos:
            executable = info.isdir() or info.name.endswith(("/vexmor", "/vexmor.exe"))
            assert (info.uid, info.gid, info.uname, info.gname, info.mtime, info.mode) == \
                (0, 0, "root", "root", EPOCH, 0o755 if executable else 0o644), info.name
    assert made.archives["0001"][f"{TOP}/vexmor.1"] == (REPO / "man/vexmor.1").read_bytes()
    # The header that the manual page's example of a caller includes.
    assert made.archives["0001"][f"{TOP}/include/vexmor/check_flag.h"] == \
        (BUILD / "verifier/include/check_flag.h").read_bytes()
    assert "handouts: 4/4 teams done" in made.log


def test_every_program_answers_its_own_teams_signal_and_no_other(made, tmp_path):
    env = dict(os.environ, WINEPREFIX=str(made.wine_prefix), WINEDEBUG="-all")
    subprocess.run([WINE, "wineboot", "--init"], env=env, capture_output=True, check=True)
    for index, team in enumerate(made.teams):
        other = made.teams[(index + 1) % len(made.teams)]
        for target, made_with in platforms(made).items():
            name = made_with["program"]
            program = write(tmp_path / f"{team.folder}-{name}", made.archives[team.folder][f"{TOP}/{target}/{name}"])
            program.chmod(0o755)
            assert exported_functions(program, made_with["binutils"]) == ["check_flag"], (team.folder, target)
            for signal, answer, status in ((team.signal, b"correct\n", 0), (other.signal, b"wrong\n", 1)):
                run = subprocess.run([*made_with["emulator"], program], input=signal + b"\n",
                                     capture_output=True, env=env, timeout=120)
                assert (run.stdout, run.returncode) == (b"Vexmor\nEnter the signal: " + answer, status), \
                    (team.folder, target, signal)


def public_files(made):
    """Every public file, and every member of every archive, by a name."""
    for path in sorted(made.out.rglob("*")):
        if path.is_file():
            yield str(path), path.read_bytes()
    for folder, members in made.archives.items():
        for name, data in members.items():
            if data is not None:
                yield f"{folder}:{name}", data


def test_no_public_file_holds_a_signal_the_key_or_a_team_name(made):
    key = made.key.read_bytes()
    needles = [key, key.hex().encode(), key[:16], key[16:]]
    for team in made.teams:
        needles += [team.signal[:13], team.signal[13:], team.name.encode(), team.name.encode("utf-16-le")]
    for name, data in public_files(made):
        for needle in needles:
            assert needle not in data, (name, needle)


def test_the_manifests_say_the_same_of_every_team(made):
    raw = (made.private / "manifest.csv").read_bytes()
    assert raw.startswith(b"slot,team,signal,file,sha256\r\n") and raw.count(b"\n") == raw.count(b"\r\n") == 5
    rows = list(csv.DictReader(io.StringIO(raw.decode(), newline="")))
    assert rows == json.loads((made.private / "manifest.json").read_text())
    for row, team in zip(rows, made.teams, strict=True):
        archive = made.out / row["file"]
        assert row == {"slot": team.folder, "team": team.name, "signal": team.signal.decode(),
                       "file": f"{team.place}/{ARCHIVE}",
                       "sha256": hashlib.sha256(archive.read_bytes()).hexdigest()}
    # GZCTF pairs each flag with the attachment whose SHA-256 it names: each
    # team's signal with the hash of that team's own archive, read off disk.
    flags = json.loads((made.private / "gzctf-flags.json").read_text())
    own = {hashlib.sha256((made.out / team.place / ARCHIVE).read_bytes()).hexdigest(): team.signal.decode()
           for team in made.teams}
    assert {flag["fileHash"]: flag["flag"] for flag in flags} == own and len(flags) == len(own)
    assert {flag["attachmentType"] for flag in flags} == {"Local"}


def test_the_same_inputs_elsewhere_give_the_same_bytes(made, tmp_path):
    # Another roster file and key file with the same bytes, another folder.
    roster = write(tmp_path / "roster", made.roster.read_bytes())
    key = write(tmp_path / "key", made.key.read_bytes())
    key.chmod(0o600)
    make(tmp_path / "elsewhere", roster, key)
    for kind in ("handouts", "handouts-private"):
        first = {p.relative_to(made.here / "build" / kind): p.read_bytes()
                 for p in sorted((made.here / "build" / kind).rglob("*")) if p.is_file()}
        second = {p.relative_to(tmp_path / "elsewhere" / kind): p.read_bytes()
                  for p in sorted((tmp_path / "elsewhere" / kind).rglob("*")) if p.is_file()}
        assert first.keys() == second.keys()
        assert [name for name in first if first[name] != second[name]] == []


# The tool run in-process, with one platform's program of one team spoilt
# after it was written: a byte of its data, or a byte elsewhere.  The run
# must catch either, on whichever platform and however late it comes.
FAULTY_RUN = """
import sys
sys.path.insert(0, sys.argv[1])
from vexmor_event import cli, teams, writer
target, slot, spoil = sys.argv[2], sys.argv[3], sys.argv[4]
MACHINES = {62: "linux-x86_64", 183: "linux-aarch64", 3: "linux-i686"}
real_make, real_written = teams.make_programs, writer.written
def make_programs(team, data, bases):
    def written(base, block):
        program = bytearray(real_written(base, block))
        machine = int.from_bytes(program[18:20], "little")
        platform = "windows-x86_64" if program[:2] == b"MZ" else MACHINES[machine]
        if team.folder == slot and platform == target:
            program[base.at + base.size - 1 if spoil == "data" else base.at - 1] ^= 0x01
        return bytes(program)
    writer.written = written
    try:
        return real_make(team, data, bases)
    finally:
        writer.written = real_written
teams.make_programs = make_programs
sys.exit(cli.main(["handouts", *sys.argv[6:]]))
"""


def pool_run(tmp_path, key, target="", slot="", spoil=""):
    """The tool in-process on a pool of 3, one program spoilt as asked."""
    rows = [f"{row.target}:{row.preset}" for row in tables.release_rows()]
    return subprocess.run([sys.executable, "-B", "-c", FAULTY_RUN, REPO / "tools", target, slot, spoil, "unused",
                           "--pool", "3", "--key", key, "--into", tmp_path / "build",
                           "--platforms", " ".join(rows)], capture_output=True, text=True, timeout=1800,
                          env=dict(os.environ, SOURCE_DATE_EPOCH=str(EPOCH)))


@pytest.mark.parametrize("target, slot, spoil, said", [
    ("windows-x86_64", "0003", "data", "its program accepts '.*', not its team's signal"),
    ("linux-aarch64", "0002", "data", "its program accepts '.*', not its team's signal"),
    ("linux-x86_64", "0003", "code", "its program differs from the checked one beyond its team's data"),
    # The first team's programs are checked whole, and solved as every other.
    ("linux-aarch64", "0001", "data", "its program accepts '.*', not its team's signal"),
])
def test_a_faulty_team_stops_the_run_and_the_last_handouts_stay(made, tmp_path, target, slot, spoil, said):
    (tmp_path / "build/handouts/0001").mkdir(parents=True)
    write(tmp_path / "build/handouts/0001/old", "a file of an earlier run")
    done = pool_run(tmp_path, made.key, target, slot, spoil)
    assert done.returncode == 1
    assert re.search(f"team {slot}, {target}: {said}", done.stderr), done.stderr
    assert [p.relative_to(tmp_path) for p in sorted((tmp_path / "build").rglob("*"))] == \
        [Path("build/handouts"), Path("build/handouts/0001"), Path("build/handouts/0001/old")]
    assert (tmp_path / "build/handouts/0001/old").read_text() == "a file of an earlier run"


def test_a_pool_gives_numbered_folders_and_nameless_manifests(made, tmp_path):
    done = pool_run(tmp_path, made.key)
    assert done.returncode == 0, done.stderr
    assert sorted(p.name for p in (tmp_path / "build").iterdir()) == ["handouts", "handouts-private"]
    assert sorted(p.name for p in (tmp_path / "build/handouts").iterdir()) == ["0001", "0002", "0003", "index.html"]
    teams = derive.teams_of(made.key.read_bytes(), b"vexmor{*}", pool=3)
    rows = json.loads((tmp_path / "build/handouts-private/manifest.json").read_text())
    assert [(row["slot"], row["team"], row["signal"]) for row in rows] == \
        [(team.folder, "", team.signal.decode()) for team in teams]
