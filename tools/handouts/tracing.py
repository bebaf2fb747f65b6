"""Tracing a signal back to its team, from the key, form and roster alone:
no build and no manifest is needed."""
import csv
import io
import sys

from derive import Refused


def describe(team):
    return f"{team.folder} {team.name}" if team.name else team.folder


def whose(teams, signal):
    """Prints the slot and name of the team whose signal it is; 0, or 1 for no team."""
    raw = signal.encode("utf-8", "surrogateescape")
    for team in teams:
        if team.signal == raw:
            print(describe(team))
            return 0
    print("no team")
    return 1


def submissions(teams, path):
    """Lists every submission of another team's signal, naming both teams;
    0 when there is none, 1 when there are some."""
    owner = {team.signal: team for team in teams}
    try:
        with open(path, "rb") as file:
            text = file.read().decode("utf-8")
    except OSError as error:
        raise Refused(f"--submissions {path}: {error.strerror}")
    except UnicodeDecodeError as error:
        raise Refused(f"--submissions {path}: not valid UTF-8 (byte {error.start})")
    rows = csv.reader(io.StringIO(text, newline=""))
    header = next(rows, None)
    if header is None or [cell.strip(" \t").lstrip("\ufeff") for cell in header] != ["team", "signal"]:
        raise Refused(f"--submissions {path}: the first row must be the header team,signal")
    shared, total = 0, 0
    for number, row in enumerate(rows, start=2):
        if not row:
            continue
        if len(row) != 2:
            raise Refused(f"--submissions {path}: row {number} has {len(row)} fields, not 2 (team,signal)")
        total += 1
        submitter = row[0].strip(" \t")
        team = owner.get(row[1].encode("utf-8"))
        # In a pool, a submitter is named by slot: 0003, or 3.
        same = submitter == team.name if team and team.name else team and submitter.lstrip("0") == str(team.slot)
        if team is not None and not same:
            shared += 1
            print(f"row {number}: {submitter!r} submitted the signal of {team.folder} {team.name!r}")
    print(f"{shared} of {total} submissions carry another team's signal", file=sys.stderr)
    return 1 if shared else 0
