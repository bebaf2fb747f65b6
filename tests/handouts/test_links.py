"""What a batch of named teams publishes, on this machine's platform alone:
the CTFd entry (every team's signal a flag, no handout attached, ctfcli's
lint rules), links.csv, whose links lead each team to its own archive and
to no other when the public folder is served, and a late team, which is
added without the other teams rebuilt or their bytes and links changed."""
import base64
import csv
import hashlib
import hmac
import re
import io
import os
import subprocess
import sys
import tarfile
import urllib.error
import urllib.request

import pytest

from vexmor_event import derive
from ci_rule import missing
from conftest import ARCHIVE, REPO, TOP, need_tools, write

sys.path.insert(0, str(REPO / "tests/entries"))
sys.path.insert(0, str(REPO / "tests/serve"))
import vexmor_client as client  # noqa: E402

HANDOUTS = [sys.executable, "-B", REPO / "tools/vexmor-event", "handouts"]
NATIVE = ["--platforms", "linux-x86_64:default"]
NAMES = ["Alpha", '"Quoted", and; more', "Café Crème", "=HYPERLINK(\"x\")"]
BASE = "https://files.example.org/ctf/handouts/"


def run(key, roster, into, *more):
    done = subprocess.run([*HANDOUTS, "--teams", roster, "--key", key, "--into", into, *NATIVE, *more],
                          capture_output=True, text=True, timeout=900, env=dict(os.environ, SOURCE_DATE_EPOCH="1"))
    assert done.returncode == 0, done.stderr
    return done


def files_of(folder):
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def links_of(private):
    raw = (private / "links.csv").read_text(encoding="utf-8")
    return list(csv.DictReader(io.StringIO(raw, newline="")))


@pytest.fixture(scope="module")
def batch(tmp_path_factory):
    need_tools("cmake", "ninja", "g++")
    here = tmp_path_factory.mktemp("links")
    key = write(here / "event.key", bytes(range(90, 122)))
    key.chmod(0o600)
    roster = write(here / "teams.txt", "\n".join(NAMES) + "\n")
    run(key, roster, here / "build", "--base-url", BASE)
    teams = derive.teams_of(key.read_bytes(), b"vexmor{*}", names=NAMES)
    return key, roster, here / "build", teams


def test_the_ctfd_entry_holds_every_signal_and_no_handout(batch):
    try:
        import yaml
        from ctfcli_lint import lint
    except ImportError as absent:
        missing(f"missing: {absent.name}")
    _, _, build, teams = batch
    folder = build / "handouts-private/ctfd"
    assert sorted(p.name for p in folder.iterdir()) == ["challenge.yml"]
    entry = yaml.safe_load((folder / "challenge.yml").read_text(encoding="utf-8"))
    assert entry["flags"] == [{"type": "static", "content": team.signal.decode(), "data": "case_sensitive"}
                              for team in teams]
    # CTFd shows a challenge's files to every team.
    assert entry["files"] == []
    assert entry["state"] == "hidden" and "own link" in entry["description"]
    for team in teams:
        assert lint(folder, team.signal) == []


def test_links_lead_each_team_to_its_own_archive_and_to_no_other(batch):
    _, _, build, teams = batch
    rows = links_of(build / "handouts-private")
    assert [(row["slot"], row["team"]) for row in rows] == \
        [(team.folder, "'" + team.name if team.name.startswith("=") else team.name) for team in teams]
    public = build / "handouts"
    with served(public) as port:
        local = f"http://127.0.0.1:{port}/"
        # The top folder lists nothing, so a folder can only be had by its link.
        assert fetch(local) == b""
        places = set()
        for row, team in zip(rows, teams, strict=True):
            assert row["url"] == BASE + row["path"]
            place, name = row["path"].split("/")
            # 100 bits from the key, nothing of the slot.
            assert name == ARCHIVE and len(place) == derive.PLACE_LENGTH and team.folder not in place
            places.add(place)
            archive = fetch(local + row["path"])
            with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
                program = tar.extractfile(f"{TOP}/linux-x86_64/vexmor").read()
            answers = {}
            for other in teams:
                path = write(build.parent / "program", program)
                path.chmod(0o700)
                said = subprocess.run([path], input=other.signal + b"\n", capture_output=True, timeout=30)
                answers[other.folder] = said.stdout.endswith(b"correct\n")
            assert answers == {other.folder: other is team for other in teams}, row
            sums = fetch(f"{local}{place}/SHA256SUMS").decode()
            assert sums == f"{hashlib.sha256(archive).hexdigest()}  {ARCHIVE}\n"
        assert len(places) == len(teams)


def test_a_late_team_changes_no_other_teams_bytes_or_link(batch, tmp_path):
    key, roster, build, teams = batch
    into = tmp_path / "build"
    # A copy of the batch, so that the other tests keep theirs.
    subprocess.run(["cp", "-a", build, into], check=True)
    before, links = files_of(into / "handouts"), links_of(into / "handouts-private")
    late = write(tmp_path / "teams.txt", roster.read_text(encoding="utf-8") + "Late Owls\n")
    done = run(key, late, into, "--base-url", BASE)
    after = files_of(into / "handouts")
    assert {name: after.get(name) for name in before} == before
    (new_place,) = {name.split("/")[0] for name in after} - {name.split("/")[0] for name in before}
    assert links_of(into / "handouts-private") == links + [
        {"slot": "0005", "team": "Late Owls", "path": f"{new_place}/{ARCHIVE}", "url": f"{BASE}{new_place}/{ARCHIVE}"}]
    # Copied from the last run, not built again.
    assert f"{len(teams)} teams as the last run made them, 1 to make" in done.stderr

    # A handout changed since is made again, and only that one.
    spoiled = into / "handouts" / links[1]["path"]
    spoiled.write_bytes(b"not the archive")
    done = run(key, late, into, "--base-url", BASE)
    assert f"{len(teams)} teams as the last run made them, 1 to make" in done.stderr
    assert {name: files_of(into / "handouts")[name] for name in before} == before


def served(folder):
    """folder served on 127.0.0.1 as a static web host would serve it."""
    port = client.free_port()
    return client.serving_at([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", "--directory", folder,
                              str(port)], port, "the web server")


def fetch(url):
    with urllib.request.urlopen(url, timeout=10) as answer:
        return answer.read()


def test_a_folder_not_linked_is_not_found(batch):
    _, _, build, teams = batch
    with served(build / "handouts") as port:
        for guess in (teams[0].folder, "1", derive.place_of(b"another key of its own.........", b"vexmor{*}",
                                                              b"team\0" + teams[0].name.encode())):
            with pytest.raises(urllib.error.HTTPError) as refused:
                fetch(f"http://127.0.0.1:{port}/{guess}/{ARCHIVE}")
            assert refused.value.code == 404


def test_the_docs_say_what_a_batch_is(batch):
    """docs/handouts.md: the organisers' files, the folder's derivation and
    its size, and the header of links.csv."""
    key, _, build, teams = batch
    doc = (REPO / "docs/handouts.md").read_text(encoding="utf-8")
    table = doc.split("`build/handouts-private/` is for the organisers alone")[1].split("\n\n")[1]
    named = {name for name in re.findall(r"^\| `([^`]+)` \|", table, re.M)}
    made = {str(p.relative_to(build / "handouts-private")) for p in (build / "handouts-private").rglob("*")
            if p.is_file()}
    assert named == made
    assert f"{derive.PLACE_LENGTH} characters of base32 derived from the event key and its name " \
           f"({derive.PLACE_LENGTH * 5}\nbits)" in doc
    for team in teams:
        message = b"vexmor{*}\0team\0" + team.name.encode()
        # As the docs compute it.
        place = base64.b32encode(hmac.new(key.read_bytes(), b"place\0" + message, hashlib.sha256).digest())
        assert place.decode().lower()[:derive.PLACE_LENGTH] == team.place
    assert "slot,team,path,url\n" in doc and links_of(build / "handouts-private")[0].keys() == \
        {"slot", "team", "path", "url"}
