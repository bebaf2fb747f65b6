"""whose and submissions: whose a signal is, every submission of another
team's signal, the report's facts (time order, the owner's own first
submission, rings) as lines, CSV, JSON and HTML, hostile names in each,
and how fast."""
import csv
import html.parser
import io
import json
import random
import re
import subprocess
import sys
import time

import pytest

from vexmor_event import decoys, derive
from conftest import HOSTILE, REPO, csv_file, hostile_event, tool, write

TRICKY = ["Alpha Team", '"Quoted", comma; semi', "Équipe ünïcode 🚀", "L" * 290 + "ñ" * 5, "tab\tinside", "a"]


@pytest.fixture
def roster(tmp_path):
    return write(tmp_path / "teams.txt", "\n".join(TRICKY) + "\n")


def test_whose_names_each_team_and_no_team(roster, key):
    teams = derive.teams_of(key.read_bytes(), b"ctf{*}", names=TRICKY)
    for team in teams[:3]:
        done = tool("whose", team.signal.decode(), "--teams", roster, "--key", key, "--form", "ctf{*}")
        assert (done.returncode, done.stdout) == (0, f"{team.folder} {team.name}\n"), done.stderr
    # The same signal under the default form, or a near miss, is no team's.
    for signal in (teams[0].signal.decode().replace("ctf{", "vexmor{"), teams[0].signal.decode()[:-2] + "}"):
        done = tool("whose", signal, "--teams", roster, "--key", key, "--form", "ctf{*}")
        assert (done.returncode, done.stdout) == (1, "no team\n")
    [slot] = derive.teams_of(key.read_bytes(), b"vexmor{*}", pool=7)[6:]
    done = tool("whose", slot.signal.decode(), "--pool", "7", "--key", key)
    assert (done.returncode, done.stdout) == (0, "0007\n")


def test_submissions_lists_each_signal_of_another_team_naming_both(tmp_path, roster, key):
    a, quoted, unicode_, long_, *_ = derive.teams_of(key.read_bytes(), b"vexmor{*}", names=TRICKY)
    rows = [("team", "signal"), (a.name, a.signal), (quoted.name, a.signal), (unicode_.name, unicode_.signal),
            (a.name, b"vexmor{not_any_teams_at_all}"), (long_.name, quoted.signal), ("Not On The Roster", a.signal)]
    text = "\r\n".join(f'"{n.replace(chr(34), 2 * chr(34))}",{s.decode() if isinstance(s, bytes) else s}'
                       for n, s in rows)
    submitted = write(tmp_path / "submissions.csv", text + "\r\n")
    done = tool("submissions", submitted, "--teams", roster, "--key", key)
    assert done.returncode == 1, done.stderr
    assert done.stdout.splitlines() == [
        f"row 3: {quoted.name!r} submitted the signal of 0001 {a.name!r}",
        f"row 6: {long_.name!r} submitted the signal of 0002 {quoted.name!r}",
        f"row 7: 'Not On The Roster' submitted the signal of 0001 {a.name!r}"]
    assert done.stderr == "3 of 6 submissions carry another team's signal\n"

    pool = derive.teams_of(key.read_bytes(), b"vexmor{*}", pool=3)
    write(submitted, f"team,signal\n3,{pool[2].signal.decode()}\n0001,{pool[0].signal.decode()}\n")
    assert tool("submissions", submitted, "--pool", "3", "--key", key).returncode == 0
    write(submitted, f"team,signal\n2,{pool[2].signal.decode()}\n")
    assert tool("submissions", submitted, "--pool", "3", "--key", key).stdout == \
        "row 2: '2' submitted the signal of 0003 ''\n"


def test_submissions_match_names_as_people_read_them(tmp_path, key):
    names = ["Café Crème", "TEAM ALPHA", "Owls", "Night Owls"]
    roster = write(tmp_path / "teams.txt", "\n".join(names))
    cafe, alpha, owls, night = derive.teams_of(key.read_bytes(), b"vexmor{*}", names=names)
    # Each team its own signal, named in another form, case or spacing, the
    # signal with blanks around it: no one shared.
    own = [("Cafe\u0301 Cre\u0300me", cafe.signal.decode()), ("team alpha", alpha.signal.decode() + " "),
           ("Owls\u200b", "\t" + owls.signal.decode()), (" Night\u00a0Owls ", night.signal.decode())]
    submitted = csv_file(tmp_path / "submissions.csv", ["Team", " SIGNAL "], own)
    done = tool("submissions", submitted, "--teams", roster, "--key", key)
    assert (done.returncode, done.stdout) == (0, ""), done.stderr
    assert done.stderr == "0 of 4 submissions carry another team's signal\n"
    # Another team's signal, with a trailing blank, is still found.
    submitted = csv_file(tmp_path / "submissions.csv", ["\ufeffteam", "signal"],
                         [*own, ("owls", cafe.signal.decode() + " ")])
    done = tool("submissions", submitted, "--teams", roster, "--key", key)
    assert (done.returncode, done.stdout) == (1, "row 6: 'owls' submitted the signal of 0001 'Café Crème'\n")
    # So is a signal given to whose with blanks around it.
    done = tool("whose", f" {night.signal.decode()}\t", "--teams", roster, "--key", key)
    assert (done.returncode, done.stdout) == (0, "0004 Night Owls\n")


NAMES = ["Alpha", "Beta", "Gamma", "Delta", "Echo"]


def test_the_reports_facts_time_order_owners_first_submission_and_rings(tmp_path, key):
    """Two files read as one, in time order: a ring of three, a one-way
    share, decoys own and another's; the owner's own first submission
    before, after or never; the same facts in lines, CSV, JSON and HTML."""
    roster = write(tmp_path / "teams.txt", "\n".join(NAMES) + "\n")
    teams = derive.teams_of(key.read_bytes(), b"vexmor{*}", names=NAMES)
    s = {t.name: t.signal.decode() for t in teams}
    made = decoys.Decoys(key.read_bytes(), b"vexmor{*}", teams, 3)
    first = csv_file(tmp_path / "one.csv", ["team", "signal", "date"], [
        ("Alpha", s["Alpha"], "2025-06-21 09:00:00"),                 # Alpha's own, before Beta's copy
        ("Beta", s["Alpha"], "2025-06-21 10:00:00"),
        ("Gamma", s["Beta"], "2025-06-21 12:00:00"),                  # Beta never submits its own
        ("Echo", made.of[4, 2].decode(), "2025-06-21 15:00:00")])
    second = csv_file(tmp_path / "two.csv", ["team", "signal", "time", "status"], [
        ("Alpha", s["Gamma"], "2025-06-21T11:00:00+02:00", "late"),   # 09:00 UTC: before Gamma's own
        ("Gamma", s["Gamma"], "2025-06-21T13:00:00Z", "ok"),
        ("Delta", s["Alpha"], "2025-06-21T14:00:00Z", "ok"),          # one way: no ring
        ("Delta", made.of[4, 1].decode(), "2025-06-21T16:00:00Z", "wrong")])
    # Without a time: after those with one.
    third = csv_file(tmp_path / "three.csv", ["team", "signal"], [("Echo", s["Delta"])])
    event = ["--teams", roster, "--key", key]
    lines = tool("submissions", third, first, second, *event, "--html", tmp_path / "report.html")
    assert lines.returncode == 1, lines.stderr
    assert lines.stdout.splitlines() == [
        f"{second} row 2: 'Alpha' submitted the signal of 0003 'Gamma'",
        f"{first} row 3: 'Beta' submitted the signal of 0001 'Alpha'",
        f"{first} row 4: 'Gamma' submitted the signal of 0002 'Beta'",
        f"{second} row 4: 'Delta' submitted the signal of 0001 'Alpha'",
        f"{first} row 5: 'Echo' submitted decoy 2, given to 0004 'Delta'",
        f"{second} row 5: 'Delta' submitted its own decoy 1, given to 0004 'Delta'",
        f"{third} row 2: 'Echo' submitted the signal of 0004 'Delta'",
        "ring of 3: 0001 'Alpha', 0002 'Beta', 0003 'Gamma'"]
    assert lines.stderr == "5 of 9 submissions carry another team's signal; 2 carry a decoy; 1 ring of teams\n"
    files = [third, first, second]

    report = json.loads(tool("submissions", *files, *event, "--json").stdout)
    incidents = report["incidents"]
    assert [(i["submitter"], i["owner"], i["decoy"], i["own"], i["owner_first_place"], i["owner_first_before"],
             i["ring"]) for i in incidents] == [
        ("Alpha", "Gamma", None, False, f"{second} row 3", False, 1),
        ("Beta", "Alpha", None, False, f"{first} row 2", True, 1),
        ("Gamma", "Beta", None, False, None, False, 1),
        ("Delta", "Alpha", None, False, f"{first} row 2", True, None),
        ("Echo", "Delta", 2, False, None, False, None),
        ("Delta", "Delta", 1, True, None, False, None),
        ("Echo", "Delta", None, False, None, False, None)]
    assert [i["utc"] for i in incidents][:2] == ["2025-06-21T09:00:00Z", "2025-06-21T10:00:00Z"]
    assert [(i["time"], i["verdict"]) for i in incidents][::3] == [("2025-06-21T11:00:00+02:00", "late"),
                                                                    ("2025-06-21T14:00:00Z", "ok"), ("", "")]
    assert report["rings"] == [[{"name": n, "slot": k} for k, n in enumerate(NAMES[:3], start=1)]]
    assert {t["name"]: t["incidents"] for t in report["teams"]} == {
        "Alpha": [1, 2, 4], "Beta": [2, 3], "Gamma": [1, 3], "Delta": [4, 5, 6, 7], "Echo": [5, 7]}
    assert report["submissions"] == 9

    printed = tool("submissions", *files, *event, "--csv").stdout
    table = list(csv.DictReader(io.StringIO(printed)))
    # The columns, as docs/handouts.md names them.
    docs = (REPO / "docs/handouts.md").read_text()
    named = re.search(r"one row each with the columns (.*?); `--json`", docs, re.S).group(1)
    assert printed.splitlines()[0].split(",") == re.findall(r"`(\w+)`", named)
    assert [{k: row[k] for k in ("submitter", "owner_slot", "decoy", "own", "owner_first_before", "ring")}
            for row in table] == [
        {"submitter": i["submitter"], "owner_slot": f"{i['owner_slot']:04d}", "decoy": str(i["decoy"] or ""),
         "own": "yes" if i["own"] else "no", "owner_first_before": "yes" if i["owner_first_before"] else "no",
         "ring": str(i["ring"] or "")} for i in incidents]

    page = (tmp_path / "report.html").read_text()
    assert (tmp_path / "report.html").stat().st_mode & 0o777 == 0o600
    for i in incidents:
        assert f'<tr id="incident-{i["incident"]}">' in page and i["signal"] in page
        if i["utc"]:
            assert i["utc"].replace("T", " ").replace("Z", " UTC") in page
    # The picture: each team once, the ring's three arrows red, the two
    # decoys' dashed.
    assert page.count('<g class="team">') == 5 and "<svg" in page
    assert len(re.findall(r'<path [^>]*stroke="#c62828"', page)) == 3
    assert page.count('stroke-dasharray="5 3" marker-end') == 2


class Tags(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.tags, self.attributes = set(), set()

    def handle_starttag(self, tag, attrs):
        self.tags.add(tag)
        self.attributes.update(name for name, _ in attrs)


def test_hostile_names_stay_text_in_every_output(tmp_path, key):
    from vexmor_event.showing import shown
    roster, submitted = hostile_event(tmp_path, key)
    event = [submitted, "--teams", roster, "--key", key]
    lines = tool("submissions", *event, "--html", tmp_path / "report.html")
    as_csv, as_json = tool("submissions", *event, "--csv"), tool("submissions", *event, "--json")
    teams = derive.teams_of(key.read_bytes(), b"vexmor{*}", names=HOSTILE)
    whose = tool("whose", teams[4].signal.decode(), "--teams", roster, "--key", key)
    assert whose.stdout == "0005 Evil\\x1b]0;owned\\x07\\x1b[2J\n"

    # The terminal: no control or format character, each name escaped.
    for done in (lines, as_csv, as_json, whose):
        for said in (done.stdout, done.stderr):
            assert not any(ord(c) < 0x20 and c not in "\n\r" or 0x7f <= ord(c) < 0xa0 or c == "\u202e"
                           for c in said), said
    assert "'Evil\\u202eteam.exe' submitted the signal of 0004 " in lines.stdout
    assert "submitted the signal of 0005 'Evil\\x1b]0;owned\\x07\\x1b[2J'\n" in lines.stdout

    # CSV: a formula cell gets a leading '; the rest as the terminal shows it.
    table = list(csv.DictReader(io.StringIO(as_csv.stdout)))
    assert len(table) == 2 * len(HOSTILE)
    for row in table:
        name = next(name for name in HOSTILE if shown(name) in (row["submitter"], row["submitter"][1:]))
        assert row["submitter"] == ("'" if name[0] in "=+" else "") + shown(name)
        assert not any(cell[:1] in ("=", "+", "-", "@") for cell in row.values())

    # JSON: every name exact, the text itself ASCII.
    assert as_json.stdout.isascii()
    report = json.loads(as_json.stdout)
    assert {i["submitter"] for i in report["incidents"]} == set(HOSTILE)
    assert report["rings"] == [[{"name": name, "slot": n} for n, name in enumerate(HOSTILE, start=1)]]

    # HTML: no element nor attribute that a name brought, the names as text,
    # and a policy against scripts.
    page = (tmp_path / "report.html").read_text()
    parser = Tags()
    parser.feed(page)
    assert not parser.tags & {"script", "img", "link", "iframe", "object", "embed", "base", "form"}
    assert not {a for a in parser.attributes if a.startswith("on")} and "src" not in parser.attributes
    assert "&lt;img src=x onerror=alert(1)&gt;" in page and "&lt;/svg&gt;&lt;script&gt;" in page
    assert "Evil\\u202eteam.exe" in page and "\u202e" not in page and "\x1b" not in page
    assert "script-src 'none'" in page and 'http-equiv="Content-Security-Policy"' in page


def test_a_report_that_cannot_be_written_is_refused_in_one_line(tmp_path, key):
    submitted = csv_file(tmp_path / "s.csv", ["team", "signal"], [])
    done = tool("submissions", submitted, "--pool", "2", "--key", key, "--html", tmp_path / "no/such/r.html")
    assert (done.returncode, done.stderr) == \
        (2, f"vexmor-event submissions: --html {tmp_path}/no/such/r.html: No such file or directory\n")
    done = tool("submissions", submitted, "--pool", "2", "--key", key, "--csv", "--json")
    assert done.returncode == 2 and "not allowed with argument" in done.stderr


def test_an_internal_fault_is_status_2_in_one_line(key):
    # A fault of the tool itself is not a finding: status 2 and one line,
    # never 1 and a traceback.
    done = subprocess.run([sys.executable, "-B", "-c",
                           "import sys; sys.path.insert(0, sys.argv[1])\n"
                           "from vexmor_event import cli, tracing\n"
                           "def broken(*args, **options): raise MemoryError('out of memory')\n"
                           "tracing.submissions = broken\n"
                           "sys.exit(cli.main(sys.argv[2:]))",
                           REPO / "tools", "submissions", "x", "--pool", "1", "--key", key],
                          capture_output=True, text=True)
    assert (done.returncode, done.stderr) == (2, "vexmor-event submissions: internal error: MemoryError: out of memory\n")


def test_a_thousand_teams_are_traced_in_about_a_second(tmp_path, key):
    roster = write(tmp_path / "teams.txt", "".join(f"Team number {n}\n" for n in range(1000)))
    last = derive.teams_of(key.read_bytes(), b"vexmor{*}", names=[f"Team number {n}" for n in range(1000)])[-1]
    started = time.monotonic()
    done = tool("whose", last.signal.decode(), "--teams", roster, "--key", key)
    took = time.monotonic() - started
    assert done.stdout == "1000 Team number 999\n"
    assert took < 2.5, f"{took:.2f} s"


def test_200000_submissions_of_10000_teams_take_under_10_seconds(tmp_path, key):
    """With decoys in use and a tenth of the submissions shared or decoys,
    the report and all."""
    names = [f"Team number {n}" for n in range(10_000)]
    roster = write(tmp_path / "teams.txt", "\n".join(names) + "\n")
    teams = derive.teams_of(key.read_bytes(), b"vexmor{*}", names=names)
    made = decoys.Decoys(key.read_bytes(), b"vexmor{*}", teams, 3)
    pick = random.Random(29)
    out = io.StringIO()
    out.write("team,signal,date\n")
    for n in range(200_000):
        submitter = pick.randrange(10_000)
        roll = pick.random()
        signal = teams[submitter].signal if roll < 0.9 else teams[pick.randrange(10_000)].signal if roll < 0.95 \
            else made.of[pick.randrange(1, 10_001), pick.randrange(1, 4)]
        out.write(f"{names[submitter]},{signal.decode()},2025-06-21T{n // 3600 % 24:02d}:{n // 60 % 60:02d}:{n % 60:02d}Z\n")
    submitted = write(tmp_path / "s.csv", out.getvalue())
    started = time.monotonic()
    done = tool("submissions", submitted, "--teams", roster, "--key", key, "--csv", "--html", tmp_path / "r.html")
    took = time.monotonic() - started
    assert done.returncode == 1, done.stderr
    assert 18_000 < len(done.stdout.splitlines()) < 22_000
    assert took < 10, f"{took:.2f} s"
