"""The platforms' own exports, read as they come: CTFd's API pages and its
CSV, GZCTF's list of submissions; and every malformed export refused in
one line naming the file and the place."""
import json

import pytest

from vexmor_event import decoys, derive
from conftest import (CTFD_SUBMISSION_COLUMNS, CTFD_TEAM_COLUMNS, csv_file, ctfd_page, ctfd_submission, ctfd_team,
                      ctfd_team_row, gzctf_submission, json_file, tool, write)

NAMES = ["Alpha", "Beta", "Gamma", "Delta"]
IDS = {"Alpha": 7, "Beta": 8, "Gamma": 9, "Delta": 12}


@pytest.fixture
def event(tmp_path, key):
    roster = write(tmp_path / "teams.txt", "\n".join(NAMES) + "\n")
    teams = derive.teams_of(key.read_bytes(), b"vexmor{*}", names=NAMES)
    made = decoys.Decoys(key.read_bytes(), b"vexmor{*}", teams, 3)
    return ["--teams", roster, "--key", key], {t.name: t.signal.decode() for t in teams}, made


def submitted(signals, made):
    """(CTFd's id, team, signal, CTFd's date, type) of an event's submissions."""
    return [(1, "Alpha", signals["Alpha"], "2025-06-21T10:00:00.250000+00:00", "correct"),
            (2, "Beta", signals["Alpha"], "2025-06-21T09:30:00+00:00", "correct"),
            (3, "Gamma", "vexmor{a_guess}", "2025-06-21T10:05:00+00:00", "incorrect"),
            (4, "Delta", made.of[2, 1].decode(), "2025-06-21T11:00:00+00:00", "incorrect"),
            (5, "Gamma", signals["Beta"], "2025-06-21T12:00:00+00:00", "correct")]


def facts(done):
    assert done.returncode == 1, done.stderr
    return [{k: v for k, v in row.items() if k not in ("file", "place", "owner_first_place")}
            for row in json.loads(done.stdout)["incidents"]]


def test_ctfds_api_pages_are_read_as_one_with_their_times(tmp_path, event):
    args, signals, made = event
    rows = submitted(signals, made)
    items = [ctfd_submission(i, IDS[team], team, signal, date, kind) for i, team, signal, date, kind in rows]
    # Three items a page; a page fetched while the event went on repeats
    # the last item of the one before.
    pages = [json_file(tmp_path / "s1.json", ctfd_page(items[:3], 1, 2, 3, 5)),
             json_file(tmp_path / "s2.json", ctfd_page(items[2:], 2, 2, 3, 5))]
    teams = [ctfd_team(IDS[name], name) for name in NAMES]
    team_pages = [json_file(tmp_path / "t1.json", ctfd_page(teams[:2], 1, 2, 2, 4)),
                  json_file(tmp_path / "t2.json", ctfd_page(teams[2:], 2, 2, 2, 4))]
    done = tool("submissions", *pages, "--team-ids", team_pages[1], "--team-ids", team_pages[0], *args, "--json")
    assert json.loads(done.stdout)["submissions"] == 5
    read = facts(done)
    assert [(r["submitter"], r["owner"], r["decoy"], r["time"], r["utc"], r["verdict"]) for r in read] == [
        ("Beta", "Alpha", None, "2025-06-21T09:30:00+00:00", "2025-06-21T09:30:00Z", "correct"),
        ("Delta", "Beta", 1, "2025-06-21T11:00:00+00:00", "2025-06-21T11:00:00Z", "incorrect"),
        ("Gamma", "Beta", None, "2025-06-21T12:00:00+00:00", "2025-06-21T12:00:00Z", "correct")]
    assert read[0]["owner_first_time"] == "2025-06-21T10:00:00.250000+00:00" and not read[0]["owner_first_before"]
    # The lines name each file and the item in it.
    done = tool("submissions", *pages, "--team-ids", team_pages[0], "--team-ids", team_pages[1], *args)
    assert done.stdout.splitlines() == [
        f"{pages[0]} item 2: 'Beta' submitted the signal of 0001 'Alpha'",
        f"{pages[1]} item 2: 'Delta' submitted decoy 1, given to 0002 'Beta'",
        f"{pages[1]} item 3: 'Gamma' submitted the signal of 0002 'Beta'"]

    # CTFd's CSV exports of the same tables give the same facts, its naive
    # times taken as UTC.
    csv_rows = [(i, 3, 100 + IDS[team], IDS[team], "203.0.113.9", signal,
                 kind, date.replace("T", " ").replace("+00:00", "")) for i, team, signal, date, kind in rows]
    table = csv_file(tmp_path / "submissions.csv", CTFD_SUBMISSION_COLUMNS, csv_rows)
    ids = csv_file(tmp_path / "teams.csv", CTFD_TEAM_COLUMNS, [ctfd_team_row(IDS[n], n) for n in NAMES])
    from_csv = facts(tool("submissions", table, "--team-ids", ids, *args, "--json"))
    assert [{**r, "time": None, "owner_first_time": None} for r in from_csv] == \
        [{**r, "time": None, "owner_first_time": None} for r in read]
    assert from_csv[0]["time"] == "2025-06-21 09:30:00"


def test_gzctfs_list_names_the_team_a_slot_went_to_by_the_verdict_it_gave(tmp_path, key):
    pool = derive.teams_of(key.read_bytes(), b"vexmor{*}", pool=4)
    made = decoys.Decoys(key.read_bytes(), b"vexmor{*}", pool, 3)
    s = {team.slot: team.signal.decode() for team in pool}
    # GZCTF gave slot 2 to Owls, slot 3 to Cats; it accepts a flag only from
    # the team it gave it to, and says so of another's.
    listing = [gzctf_submission("Cats", s[3], "2025-06-21T10:00:00.1234567+00:00"),
               gzctf_submission("Owls", s[3], "2025-06-21T10:02:00+02:00", "CheatDetected"),
               gzctf_submission("Owls", s[2], "2025-06-21T07:00:00Z"),
               gzctf_submission("Cats", "vexmor{wrong}", "2025-06-21T10:03:00Z", "WrongAnswer"),
               gzctf_submission("Cats", made.of[2, 2].decode(), "2025-06-21T11:00:00Z", "WrongAnswer"),
               gzctf_submission("Owls", made.of[2, 1].decode(), "2025-06-21T12:00:00Z", "WrongAnswer")]
    first = json_file(tmp_path / "gz1.json", listing[:3])
    second = json_file(tmp_path / "gz2.json", listing[3:])
    done = tool("submissions", first, second, "--pool", "4", "--key", key)
    assert done.returncode == 1, done.stderr
    assert done.stdout.splitlines() == [
        f"{first} item 2: 'Owls' submitted the signal of 0003 'Cats'",
        f"{second} item 2: 'Cats' submitted decoy 2, given to 0002 'Owls'",
        f"{second} item 3: 'Owls' submitted its own decoy 1, given to 0002 'Owls'",
        "ring of 2: 0002 'Owls', 0003 'Cats'"]
    read = json.loads(tool("submissions", first, second, "--pool", "4", "--key", key, "--json").stdout)
    assert [(r["utc"], r["owner_first_time"]) for r in read["incidents"]] == [
        ("2025-06-21T08:02:00Z", "2025-06-21T10:00:00.1234567+00:00"), ("2025-06-21T11:00:00Z", None),
        ("2025-06-21T12:00:00Z", None)]
    # Unknown fields are ignored; a slot named by its number is that slot.
    json_file(second, [{**gzctf_submission("2", s[2], "2025-06-21T13:00:00Z"), "extra": {"any": [1]}}])
    assert tool("submissions", second, "--pool", "4", "--key", key).returncode == 0


def page(items, **changes):
    return {**ctfd_page(items), **changes}


ITEM = ctfd_submission(1, 7, "Alpha", "vexmor{x}", "2025-06-21T10:00:00+00:00")
TEAM = ctfd_team(7, "Alpha")
CSV_HEADER = "team,signal\n"


# Each case: the files (name: content; a dict or list is written as JSON),
# the submissions' files given, and what the one line says.
@pytest.mark.parametrize("files, given, reason", [
    ({"s.json": b'{"success": true, "data": [\n  {"id": 1,}\n]}'}, ["s.json"],
     "s.json: not JSON: line 2, column 12: Expecting property name"),
    ({"s.json": b'{"success": true, "data": ["\xff"]}'}, ["s.json"], "s.json: not valid UTF-8 (at byte offset 28)"),
    ({"s.json": "[" * 100_000 + "]" * 100_000}, ["s.json"], "s.json: not JSON that can be read"),
    ({"s.json": {"success": False, "errors": ["nope"]}}, ["s.json"],
     "s.json: neither a page of CTFd's API"),
    ({"s.json": {"success": False, "data": []}}, ["s.json"], "s.json: field success is false"),
    ({"s.json": {"success": True, "data": {"id": 1}}}, ["s.json"], "s.json: field data is not a list"),
    ({"s.json": page([ITEM, 3])}, ["s.json"], "s.json: item 2 is not an object"),
    ({"s.json": page([ITEM, {**ITEM, "id": 2, "provided": None}])}, ["s.json"],
     "s.json: item 2: field provided is null, not a string"),
    ({"s.json": page([{k: v for k, v in ITEM.items() if k != "provided"}])}, ["s.json"],
     "s.json: item 1: field provided is absent, not a string"),
    ({"s.json": page([{**ITEM, "team_id": None}])}, ["s.json"], "s.json: item 1: field team_id is null, not a number"),
    ({"s.json": page([{**ITEM, "team_id": "7"}])}, ["s.json"], "s.json: item 1: field team_id is \"7\", not a number"),
    ({"s.json": page([{**ITEM, "team_id": True}])}, ["s.json"], "s.json: item 1: field team_id is true, not a number"),
    ({"s.json": page([{**ITEM, "team_id": 99}])}, ["s.json"], "s.json: item 1: team_id '99' is not in --team-ids"),
    ({"s.json": page([{**ITEM, "date": "yesterday"}])}, ["s.json"],
     "s.json: item 1: field date is 'yesterday', not an ISO 8601 time"),
    ({"s.json": page([{**ITEM, "date": 1750500000}])}, ["s.json"],
     "s.json: item 1: field date is 1750500000, not a string"),
    ({"s.json": page([{"id": 1, "flag": "x"}])}, ["s.json"],
     "s.json: item 1 has neither CTFd's fields team_id, provided nor GZCTF's team, answer"),
    ({"a.json": ctfd_page([ITEM], 1, 2), "b.json": ctfd_page([], 1, 2)}, ["a.json", "b.json"],
     "b.json: page 1 of CTFd's listing is given twice, also as a.json"),
    ({"a.json": ctfd_page([ITEM], 1, 3), "c.json": ctfd_page([], 3, 3)}, ["a.json", "c.json"],
     "c.json: page 3 of CTFd's listing is given, page 2 is not"),
    ({"a.json": ctfd_page([ITEM], 1, 2)}, ["a.json"],
     "a.json: field meta.pagination.next: page 2 of CTFd's listing follows page 1, and is not given"),
    ({"a.json": {**ctfd_page([ITEM]), "meta": {"pagination": {"page": "1"}}}}, ["a.json"],
     "a.json: field meta.pagination.page is \"1\", not a page number"),
    ({"g.json": [gzctf_submission("Alpha", "x", "2025-06-21T10:00:00Z"), {"answer": "x"}]}, ["g.json"],
     "g.json: item 2: field team is absent, not a string"),
    ({"g.json": [gzctf_submission("Alpha", "x", "21/06/2025 10:00")]}, ["g.json"],
     "g.json: item 1: field time is '21/06/2025 10:00', not an ISO 8601 time"),
    ({"ok.csv": CSV_HEADER, "s.csv": "team,signal\nAlpha," + "x" * 200_000 + "\n"}, ["ok.csv", "s.csv"],
     "s.csv: row 2: field larger than field limit"),
    ({"s.csv": "team,signal\nAlpha,\"unclosed\n"}, ["s.csv"], "s.csv: row 2: unexpected end of data"),
    ({"s.csv": b"team,signal\nAlpha,x\nBeta,\xff\n"}, ["s.csv"], "s.csv: not valid UTF-8 (row 3, at byte offset 25)"),
    ({"s.csv": "name,flag\nAlpha,x\n"}, ["s.csv"],
     "s.csv: the first row must be a header naming the columns team,signal or team_id,provided"),
    ({"s.csv": ""}, ["s.csv"], "s.csv: the first row must be a header"),
    ({"s.csv": "team,signal\nAlpha,x,y\n"}, ["s.csv"], "s.csv: row 2 has 3 fields, not 2 as the header"),
    ({"s.csv": "team,signal,date\nAlpha,x,noon\n"}, ["s.csv"], "s.csv: row 2: the time is 'noon', not an ISO 8601 time"),
    ({"s.csv": "team_id,provided\n7,x\n"}, ["s.csv"], "s.csv: names teams by team_id; give the map of ids to names"),
    ({"s.csv": CSV_HEADER}, ["s.csv", "nowhere.json"], "--submissions nowhere.json: No such file or directory"),
], ids=lambda value: None)
def test_malformed_exports_are_refused_in_one_line_naming_the_file_and_the_place(tmp_path, key, files, given, reason):
    for name, content in files.items():
        json_file(tmp_path / name, content) if isinstance(content, (dict, list)) else write(tmp_path / name, content)
    ids = ["--team-ids", "ids.json"] if any(isinstance(c, dict) for c in files.values()) else []
    json_file(tmp_path / "ids.json", ctfd_page([TEAM]))
    done = tool("submissions", *given, *ids, "--pool", "2", "--key", key, cwd=tmp_path)
    assert (done.returncode, done.stdout) == (2, ""), done.stderr
    assert done.stderr.count("\n") == 1 and "Traceback" not in done.stderr, done.stderr
    assert done.stderr.startswith("vexmor-event submissions: --submissions ") and reason in done.stderr, done.stderr


@pytest.mark.parametrize("content, reason", [
    (ctfd_page([TEAM, {**TEAM, "name": "Alpha again"}]), "ids.json: item 2 gives the id '7' a second time"),
    (ctfd_page([{**TEAM, "name": None}]), "ids.json: item 1: field name is null, not a string"),
    (ctfd_page([{"name": "Alpha"}]), "ids.json: item 1: field id is absent, not a number"),
    (ctfd_page([TEAM], 1, 2), "ids.json: field meta.pagination.next: page 2 of CTFd's listing follows page 1"),
    ("id,name\n7,Alpha\n7,Beta\n", "ids.json: row 3 gives the id '7' a second time"),
    ("id,team\n7,Alpha\n", "ids.json: the first row must be a header naming the columns id,name"),
])
def test_a_malformed_map_of_team_ids_is_refused_in_one_line(tmp_path, key, content, reason):
    json_file(tmp_path / "ids.json", content) if isinstance(content, dict) else write(tmp_path / "ids.json", content)
    json_file(tmp_path / "s.json", ctfd_page([ITEM]))
    done = tool("submissions", "s.json", "--team-ids", "ids.json", "--pool", "2", "--key", key, cwd=tmp_path)
    assert (done.returncode, done.stdout) == (2, ""), done.stderr
    assert done.stderr == f"vexmor-event submissions: --team-ids {reason}\n" or \
        (done.stderr.count("\n") == 1 and reason in done.stderr), done.stderr
