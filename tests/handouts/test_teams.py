"""Who gets which signal, and tracing a signal back: the roster, the form,
the key, the derivation as docs/handouts.md gives it, --whose and
--submissions.  Nothing here builds vexmor."""
import base64
import re
import subprocess
import sys
import time

import pytest

import derive
from conftest import REPO, need, tool, write

TRICKY = ["Alpha Team", '"Quoted", comma; semi', "Équipe ünïcode 🚀", "L" * 290 + "ñ" * 5, "tab\tinside", "a"]


def fill_of(signal, form):
    start = form.index(b"*")
    return signal[start:start + len(signal) - (len(form) - 1)]


def test_roster_keeps_any_name_and_trims_only_around_it(tmp_path):
    roster = write(tmp_path / "teams", "\ufeffAlpha Team\r\n  \"Quoted\", comma; semi \t\n\n \r\n"
                   "Équipe ünïcode 🚀\n" + "L" * 290 + "ñ" * 5 + "\ntab\tinside\na")
    assert derive.read_roster(roster) == TRICKY
    assert len(TRICKY[3].encode()) == 300


@pytest.mark.parametrize("args, files, reason", [
    (["--teams", "teams"], {"teams": "one\ntwo\n  one \nthree\n"}, "lines 1 and 3 both name 'one'"),
    (["--teams", "teams"], {"teams": b"one\n\xff\xfe two\n"}, "line 2 is not valid UTF-8"),
    (["--teams", "teams"], {"teams": "\n \n"}, "names no team"),
    (["--pool", "2", "--key", "short.key"], {}, "10 bytes; an event key needs at least 16"),
    (["--pool", "0"], {}, "--pool: needs at least 1 slot"),
    (["--pool", "2", "--form", "ctf{}"], {}, "needs exactly one '*'"),
    (["--pool", "2", "--form", "ctf{*}*"], {}, "needs exactly one '*'"),
    (["--pool", "2", "--form", "a_form_far_too_long{*}"], {}, "too long: 21 bytes besides the '*' leave 5"),
    (["--pool", "2", "--form", "prefix_14_byte*"], {}, "too long: 14 bytes besides the '*' leave 12"),
    (["--pool", "2", "--form", "ctf{\n*}"], {}, "holds a line feed or a NUL"),
    (["--pool", "2", "--form", "ctf{*} "], {}, "ends in a blank"),
    (["--pool", "2", "--form", "ctf{*}\r"], {}, "ends in a blank, tab or carriage return"),
    (["--pool", "2", "-DVEXMOR_SIGNAL=x"], {}, "derived from the event key"),
])
def test_refusals_say_why_in_one_line(tmp_path, key, args, files, reason):
    for name, text in files.items():
        write(tmp_path / name, text)
    write(tmp_path / "short.key", b"0123456789")
    if "--key" not in args:
        args = [*args, "--key", str(key)]
    # Through tools/handouts.sh, before it installs or builds anything.
    done = tool(*args, cwd=tmp_path, script=True)
    assert done.returncode == 2, done.stderr
    assert done.stderr.count("\n") == 1 and reason in done.stderr, done.stderr
    assert done.stdout == ""


@pytest.mark.parametrize("form", ["vexmor{*}", "ctf{*}", "*", "prefix_13_byt*", "ñ{*}", "*;'\""])
def test_forms_give_26_bytes_with_at_least_13_of_the_alphabet(key, form):
    raw = derive.check_form(form)
    for team in derive.teams_of(key.read_bytes(), raw, pool=20):
        assert len(team.signal) == 26
        fill = fill_of(team.signal, raw)
        assert len(fill) >= 13 and set(fill) <= set(derive.ALPHABET.encode())
        assert team.signal.replace(fill, b"*", 1) == raw


def test_a_nul_in_the_form_is_refused():
    with pytest.raises(derive.Refused, match="line feed or a NUL"):
        derive.check_form("ctf{\0*}")


def doc_snippet():
    page = (REPO / "docs/handouts.md").read_text()
    return re.search(r"```python\n(.*?)```", page, re.S).group(1)


def test_the_docs_derivation_computes_what_the_tool_does(tmp_path, key):
    namespace = {}
    exec(doc_snippet().split("\nkey = ")[0], namespace)
    handout = namespace["handout"]
    for form in ("vexmor{*}", "ctf{*}", "*", "ñ{*}"):
        raw = derive.check_form(form)
        for team in derive.teams_of(key.read_bytes(), raw, names=TRICKY):
            assert handout(key.read_bytes(), form, team=team.name) == \
                (team.signal.decode(), team.multiplier, team.addend)
        for team in derive.teams_of(key.read_bytes(), raw, pool=12):
            assert handout(key.read_bytes(), form, slot=team.slot) == \
                (team.signal.decode(), team.multiplier, team.addend)

    # The snippet as written, next to an event.key, prints Night Owls' values.
    write(tmp_path / "event.key", key.read_bytes())
    done = subprocess.run([sys.executable, "-c", doc_snippet()], cwd=tmp_path, capture_output=True, text=True)
    [night_owls] = derive.teams_of(key.read_bytes(), b"vexmor{*}", names=["Night Owls"])
    assert done.stdout == repr((night_owls.signal.decode(), night_owls.multiplier, night_owls.addend)) + "\n"


def test_another_key_gives_entirely_different_signals(key):
    teams = derive.teams_of(key.read_bytes(), b"vexmor{*}", pool=200)
    others = derive.teams_of(key.read_bytes()[::-1], b"vexmor{*}", pool=200)
    assert not {team.signal for team in teams} & {team.signal for team in others}
    # Position by position, the fills agree about as often as chance does (1 in 32).
    same = sum(a == b for one, two in zip(teams, others)
               for a, b in zip(fill_of(one.signal, b"vexmor{*}"), fill_of(two.signal, b"vexmor{*}")))
    assert same < 0.08 * 200 * 18
    assert not {(t.multiplier, t.addend) for t in teams} & {(t.multiplier, t.addend) for t in others}


def test_every_team_has_key_constants_of_its_own_whose_key_bytes_all_differ(key):
    teams = derive.teams_of(key.read_bytes(), b"vexmor{*}", pool=1000)
    assert len({(team.multiplier, team.addend) for team in teams}) == 1000
    for team in teams:
        key_bytes = {(i * team.multiplier + team.addend) % 2**64 % 256 for i in range(26)}
        assert len(key_bytes) == 26, team.folder


@pytest.fixture
def roster(tmp_path):
    return write(tmp_path / "teams.txt", "\n".join(TRICKY) + "\n")


def test_whose_names_each_team_and_no_team(roster, key):
    teams = derive.teams_of(key.read_bytes(), b"ctf{*}", names=TRICKY)
    for team in teams[:3]:
        done = tool("--whose", team.signal.decode(), "--teams", roster, "--key", key, "--form", "ctf{*}",
                    script=True)
        assert (done.returncode, done.stdout) == (0, f"{team.folder} {team.name}\n"), done.stderr
    # The same signal under the default form, or a near miss, is no team's.
    for signal in (teams[0].signal.decode().replace("ctf{", "vexmor{"), teams[0].signal.decode()[:-2] + "}"):
        done = tool("--whose", signal, "--teams", roster, "--key", key, "--form", "ctf{*}", script=True)
        assert (done.returncode, done.stdout) == (1, "no team\n")
    [slot] = derive.teams_of(key.read_bytes(), b"vexmor{*}", pool=7)[6:]
    done = tool("--whose", slot.signal.decode(), "--pool", "7", "--key", key)
    assert (done.returncode, done.stdout) == (0, "0007\n")


def test_submissions_lists_each_signal_of_another_team_naming_both(tmp_path, roster, key):
    a, quoted, unicode_, long_, *_ = derive.teams_of(key.read_bytes(), b"vexmor{*}", names=TRICKY)
    rows = [("team", "signal"), (a.name, a.signal), (quoted.name, a.signal), (unicode_.name, unicode_.signal),
            (a.name, b"vexmor{not_any_teams_at_all}"), (long_.name, quoted.signal), ("Not On The Roster", a.signal)]
    text = "\r\n".join(f'"{n.replace(chr(34), 2 * chr(34))}",{s.decode() if isinstance(s, bytes) else s}'
                       for n, s in rows)
    csv_file = write(tmp_path / "submissions.csv", text + "\r\n")
    done = tool("--submissions", csv_file, "--teams", roster, "--key", key)
    assert done.returncode == 1, done.stderr
    assert done.stdout.splitlines() == [
        f"row 3: {quoted.name!r} submitted the signal of 0001 {a.name!r}",
        f"row 6: {long_.name!r} submitted the signal of 0002 {quoted.name!r}",
        f"row 7: 'Not On The Roster' submitted the signal of 0001 {a.name!r}"]

    pool = derive.teams_of(key.read_bytes(), b"vexmor{*}", pool=3)
    write(csv_file, f"team,signal\n3,{pool[2].signal.decode()}\n0001,{pool[0].signal.decode()}\n")
    assert tool("--submissions", csv_file, "--pool", "3", "--key", key).returncode == 0
    write(csv_file, f"team,signal\n2,{pool[2].signal.decode()}\n")
    assert tool("--submissions", csv_file, "--pool", "3", "--key", key).stdout == \
        "row 2: '2' submitted the signal of 0003 ''\n"


def test_a_thousand_teams_are_traced_in_about_a_second(tmp_path, key):
    roster = write(tmp_path / "teams.txt", "".join(f"Team number {n}\n" for n in range(1000)))
    last = derive.teams_of(key.read_bytes(), b"vexmor{*}", names=[f"Team number {n}" for n in range(1000)])[-1]
    started = time.monotonic()
    done = tool("--whose", last.signal.decode(), "--teams", roster, "--key", key, script=True)
    took = time.monotonic() - started
    assert done.stdout == "1000 Team number 999\n"
    assert took < 2.5, f"{took:.2f} s"

    submissions = write(tmp_path / "submissions.csv", "team,signal\n" + f"Team number 0,{last.signal.decode()}\n" * 1000)
    started = time.monotonic()
    done = tool("--submissions", submissions, "--teams", roster, "--key", key, script=True)
    took = time.monotonic() - started
    assert len(done.stdout.splitlines()) == 1000 and done.returncode == 1
    assert took < 2.5, f"{took:.2f} s"


def test_other_options_reach_every_configure(tmp_path, key):
    need("cmake", "ninja")
    done = tool("--pool", "1", "--key", key, "--into", tmp_path, "--platforms", "linux-x86_64:default",
                "-DCMAKE_CXX_COMPILER=/nonexistent/c++", env={"SOURCE_DATE_EPOCH": "1"})
    assert done.returncode == 1
    log = tmp_path / "handouts-work/linux-x86_64.log"
    assert f"linux-x86_64: cmake --preset default failed; see {log}; no handout written" in done.stderr
    assert "/nonexistent/c++" in log.read_text()


def test_the_search_finds_signals_whole_in_halves_and_spread(tmp_path):
    need("g++")
    import checks
    teams = derive.teams_of(b"k" * 16, b"vexmor{*}", pool=3)
    scanner = checks.Scanner(REPO, tmp_path, teams)
    own, other = teams[0].signal, teams[2].signal
    cases = {"clean": b"\0" * 100 + own[:12] + b"\0" + own[14:] + b"\0",
             "whole": b"\x90" * 50 + own + b"\x90",
             "first-half": own[:13],
             "second-half": b"x" + own[13:] + b"y",
             "spread": b"".join(bytes([c]) + b"\x48\x83" for c in own),
             "other-half": b"\0" + other[13:]}
    for name, data in cases.items():
        write(tmp_path / name, data)
    found = {name: scanner.scan(teams[0], [tmp_path / name]) for name in cases}
    assert found == {"clean": None, **{name: f"{tmp_path / name}: holds its own team's signal"
                                       for name in ("whole", "first-half", "second-half", "spread")},
                     "other-half": f"{tmp_path / 'other-half'}: holds half of the signal of slot 3"}


def test_a_teams_signal_depends_on_its_name_not_its_place(key):
    before = {t.name: t for t in derive.teams_of(key.read_bytes(), b"vexmor{*}", names=TRICKY)}
    after = derive.teams_of(key.read_bytes(), b"vexmor{*}", names=["Newcomers", *reversed(TRICKY)])
    for team in after[1:]:
        assert (team.signal, team.multiplier, team.addend) == \
            (before[team.name].signal, before[team.name].multiplier, before[team.name].addend)
