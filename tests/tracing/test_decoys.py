"""Decoys: derived from the key, the team and a number; of the team's form,
alphabet and length; never a signal nor another decoy; told apart by whose
and by submissions."""
import re

import pytest

from vexmor_event import decoys, derive
from conftest import LENGTH, REPO, csv_file, tool, write

NAMES = ["Alpha", "Night Owls", "Café Crème"]


def fill_of(signal, form):
    start = form.index(b"*")
    return signal[start:start + len(signal) - (len(form) - 1)]


@pytest.mark.parametrize("form", ["vexmor{*}", "ctf{*}", "*", "prefix_13_byt*", "ñ{*}"])
def test_a_decoy_has_its_teams_form_alphabet_and_length_and_is_no_signal(key, form):
    raw = derive.check_form(form)
    teams = derive.teams_of(key.read_bytes(), raw, names=NAMES)
    made = decoys.Decoys(key.read_bytes(), raw, teams, 4)
    signals = {team.signal for team in teams}
    assert len(made.given) == 12 and not signals & set(made.given)
    for (slot, number), decoy in made.of.items():
        fill = fill_of(decoy, raw)
        assert len(decoy) == LENGTH and decoy.replace(fill, b"*", 1) == raw
        assert set(fill) <= set(derive.ALPHABET.encode())
        assert made.given[decoy] == (teams[slot - 1], number)


def test_a_decoy_depends_on_key_team_and_number_and_not_on_the_numbers_in_use(key):
    teams = derive.teams_of(key.read_bytes(), b"vexmor{*}", names=NAMES)
    three = decoys.Decoys(key.read_bytes(), b"vexmor{*}", teams, 3)
    # Asked again, or with more numbers in use, the same decoys.
    assert decoys.Decoys(key.read_bytes(), b"vexmor{*}", teams, 3).of == three.of
    ten = decoys.Decoys(key.read_bytes(), b"vexmor{*}", teams, 10)
    assert {place: ten.of[place] for place in three.of} == three.of
    # Another key, and a pool's slots, give others.
    other = decoys.Decoys(key.read_bytes()[::-1], b"vexmor{*}", teams, 3)
    pool = decoys.Decoys(key.read_bytes(), b"vexmor{*}", derive.teams_of(key.read_bytes(), b"vexmor{*}", pool=3), 3)
    assert len(set(three.given) | set(other.given) | set(pool.given)) == 27
    # A team's decoys keep their values when the roster is reordered.
    moved = derive.teams_of(key.read_bytes(), b"vexmor{*}", names=NAMES[::-1])
    again = decoys.Decoys(key.read_bytes(), b"vexmor{*}", moved, 3)
    assert {again.given[d][0].name: d for d in again.given if again.given[d][1] == 2} == \
        {three.given[d][0].name: d for d in three.given if three.given[d][1] == 2}


def test_the_docs_draw_computes_what_the_tool_does(key):
    page = (REPO / "docs/handouts.md").read_text()
    snippet = next(block for block in re.findall(r"```python\n(.*?)```", page, re.S) if "def decoy_draw" in block)
    namespace = {}
    exec(snippet, namespace)
    for form in ("vexmor{*}", "ñ{*}"):
        named = derive.teams_of(key.read_bytes(), form.encode(), names=NAMES)
        pool = derive.teams_of(key.read_bytes(), form.encode(), pool=3)
        for number, draw in ((1, 0), (2, 0), (7, 3)):
            for team in named:
                assert namespace["decoy_draw"](key.read_bytes(), form, number, draw, team=team.name) == \
                    decoys.candidate(key.read_bytes(), form.encode(), decoys.who_of(team), number, draw).decode()
            for team in pool:
                assert namespace["decoy_draw"](key.read_bytes(), form, number, draw, slot=team.slot) == \
                    decoys.candidate(key.read_bytes(), form.encode(), decoys.who_of(team), number, draw).decode()


def test_a_draw_that_clashes_is_drawn_again_in_a_fixed_order(key, monkeypatch):
    teams = derive.teams_of(key.read_bytes(), b"vexmor{*}", pool=3)
    honest = decoys.candidate
    first = honest(key.read_bytes(), b"vexmor{*}", decoys.who_of(teams[0]), 1, 0)
    calls = []

    def clashing(key_, form, who, number, draw):
        calls.append((who, number, draw))
        # Slot 2's first draw of decoy 1 is slot 1's signal; slot 3's first
        # draws of decoys 1 and 2 are slot 1's decoy 1.
        if draw == 0 and (who, number) == (decoys.who_of(teams[1]), 1):
            return teams[0].signal
        if draw == 0 and who == decoys.who_of(teams[2]):
            return first
        return honest(key_, form, who, number, draw)

    monkeypatch.setattr(decoys, "candidate", clashing)
    made = decoys.Decoys(key.read_bytes(), b"vexmor{*}", teams, 2)
    assert len(set(made.of.values())) == 6 and not set(made.of.values()) & {t.signal for t in teams}
    assert made.of[1, 1] == first
    assert made.of[2, 1] == honest(key.read_bytes(), b"vexmor{*}", decoys.who_of(teams[1]), 1, 1)
    assert made.of[3, 2] == honest(key.read_bytes(), b"vexmor{*}", decoys.who_of(teams[2]), 2, 1)
    slot3 = decoys.who_of(teams[2])
    assert [(n, d) for who, n, d in calls if who == slot3] == [(1, 0), (1, 1), (2, 0), (2, 1)]


def test_decoy_prints_a_teams_decoy_and_whose_tells_it_is_one(tmp_path, key):
    roster = write(tmp_path / "teams.txt", "\n".join(NAMES) + "\n")
    teams = derive.teams_of(key.read_bytes(), b"ctf{*}", names=NAMES)
    made = decoys.Decoys(key.read_bytes(), b"ctf{*}", teams, 5)
    event = ["--teams", roster, "--key", key, "--form", "ctf{*}"]
    # By name as a person reads it; the first number by default.
    done = tool("decoy", "night\u00a0owls", *event)
    assert (done.returncode, done.stdout, done.stderr) == (0, made.of[2, 1].decode() + "\n", "")
    done = tool("decoy", "Cafe\u0301 Crème", "--number", "2", *event)
    assert done.stdout == made.of[3, 2].decode() + "\n"
    done = tool("whose", made.of[3, 2].decode(), *event)
    assert (done.returncode, done.stdout) == (3, "decoy 2, given to 0003 Café Crème\n")
    # A number beyond those recognised by default is recognised when asked.
    done = tool("decoy", "Alpha", "--number", "5", *event)
    assert done.stdout == made.of[1, 5].decode() + "\n" and "--decoys 5" in done.stderr
    assert tool("whose", made.of[1, 5].decode(), *event).stdout == "no team\n"
    done = tool("whose", made.of[1, 5].decode(), "--decoys", "5", *event)
    assert (done.returncode, done.stdout) == (3, "decoy 5, given to 0001 Alpha\n")
    assert tool("whose", made.of[1, 1].decode(), "--decoys", "0", *event).returncode == 1
    # A team's signal stays 0; in a pool, a slot by its number.
    assert tool("whose", teams[0].signal.decode(), *event).returncode == 0
    pool = derive.teams_of(key.read_bytes(), b"vexmor{*}", pool=12)
    in_pool = decoys.Decoys(key.read_bytes(), b"vexmor{*}", pool, 1)
    for slot in ("0012", "12"):
        done = tool("decoy", slot, "--pool", "12", "--key", key)
        assert done.stdout == in_pool.of[12, 1].decode() + "\n"
    done = tool("whose", in_pool.of[12, 1].decode(), "--pool", "12", "--key", key)
    assert (done.returncode, done.stdout) == (3, "decoy 1, given to 0012\n")


@pytest.mark.parametrize("args, reason", [
    (["decoy", "Nobody", "--teams", "teams.txt"], "no team of the roster is named 'Nobody'"),
    (["decoy", "4", "--pool", "3"], "'4' is not a slot of the pool: 1 to 3"),
    (["decoy", "Alpha", "--pool", "3"], "'Alpha' is not a slot of the pool"),
    (["decoy", "Alpha", "--teams", "teams.txt", "--number", "0"], "--number: 0 is not from 1 to 100"),
    (["decoy", "Alpha", "--teams", "teams.txt", "--number", "101"], "--number: 101 is not from 1 to 100"),
    (["decoy", "Alpha", "--teams", "teams.txt", "--number", "x"], "argument --number: invalid int value: 'x'"),
    (["whose", "x", "--teams", "teams.txt", "--decoys", "-1"], "--decoys: -1 is not from 0 to 100"),
    (["submissions", "s.csv", "--teams", "teams.txt", "--decoys", "101"], "--decoys: 101 is not from 0 to 100"),
    (["decoy", "--teams", "teams.txt"], "the following arguments are required: TEAM"),
])
def test_decoy_refusals_say_why_in_one_line(tmp_path, key, args, reason):
    write(tmp_path / "teams.txt", "\n".join(NAMES) + "\n")
    csv_file(tmp_path / "s.csv", ["team", "signal"], [])
    done = tool(*args, "--key", key, cwd=tmp_path)
    assert (done.returncode, done.stdout) == (2, ""), done.stderr
    assert done.stderr.count("\n") == 1 and reason in done.stderr, done.stderr


def test_submissions_list_every_decoy_submitted_own_and_another_teams(tmp_path, key):
    roster = write(tmp_path / "teams.txt", "\n".join(NAMES) + "\n")
    teams = derive.teams_of(key.read_bytes(), b"vexmor{*}", names=NAMES)
    made = decoys.Decoys(key.read_bytes(), b"vexmor{*}", teams, 3)
    rows = [("Alpha", teams[0].signal), ("Night Owls", made.of[1, 1]), ("alpha", made.of[1, 3]),
            ("Someone Else", made.of[3, 2]), ("Alpha", made.of[1, 1])]
    submitted = csv_file(tmp_path / "s.csv", ["team", "signal"], [(n, s.decode()) for n, s in rows])
    done = tool("submissions", submitted, "--teams", roster, "--key", key)
    assert done.returncode == 1, done.stderr
    assert done.stdout.splitlines() == [
        "row 3: 'Night Owls' submitted decoy 1, given to 0001 'Alpha'",
        "row 4: 'alpha' submitted its own decoy 3, given to 0001 'Alpha'",
        "row 5: 'Someone Else' submitted decoy 2, given to 0003 'Café Crème'",
        "row 6: 'Alpha' submitted its own decoy 1, given to 0001 'Alpha'"]
    assert done.stderr == "0 of 5 submissions carry another team's signal; 4 carry a decoy\n"
    # Decoys beyond those in use are no team's.
    done = tool("submissions", submitted, "--teams", roster, "--key", key, "--decoys", "2")
    assert "decoy 3" not in done.stdout and len(done.stdout.splitlines()) == 3
