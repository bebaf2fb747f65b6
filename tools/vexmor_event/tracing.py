"""whose and submissions: tracing a signal back to its team, from the key,
form and roster alone: no build and no manifest is needed.

Names are matched as a person reads them (derive.same_name): another
Unicode form, another case, an invisible character or other blanks do not
make another team.  Signals are matched with the blanks around them
dropped.  Whatever comes from a file or the command line is printed with
its control characters escaped, so a name cannot move the cursor, retitle
the window or clear the screen.
"""
import csv
import sys

from vexmor_event.derive import same_name
from vexmor_event.errors import Refused
from vexmor_event.event import add_team_options, teams_from


def add_parser(commands):
    parser = commands.add_parser("whose", help="tell whose a signal is",
                                 description="Prints the slot and name of the team whose signal it is, and "
                                             "exits 0; prints 'no team' and exits 1 when it is no team's.")
    parser.add_argument("signal", metavar="SIGNAL")
    add_team_options(parser)
    parser.set_defaults(run=lambda args: whose(teams_from(args), args.signal))
    parser = commands.add_parser("submissions", help="list the submissions of another team's signal",
                                 description="Lists every submission of another team's signal, naming both "
                                             "teams; exits 1 when there is one, 0 when there is none.")
    parser.add_argument("file", metavar="FILE",
                        help="a CSV with the columns team,signal, or CTFd's team_id,provided with --team-ids")
    parser.add_argument("--team-ids", metavar="FILE", help="CTFd's export of teams: the columns id,name")
    add_team_options(parser)
    parser.set_defaults(run=lambda args: submissions(teams_from(args), args.file, args.team_ids))


def shown(text):
    """text with every character that is not printable, but the space,
    written as a Python escape: \\x1b, \\u200b."""
    return "".join(c if c.isprintable() or c == " " else
                   (f"\\x{ord(c):02x}" if ord(c) < 0x100 else f"\\u{ord(c):04x}" if ord(c) < 0x10000
                    else f"\\U{ord(c):08x}") for c in text)


def quoted(text):
    return "'" + shown(text).replace("'", "\\'") + "'"


def describe(team):
    return f"{team.folder} {shown(team.name)}" if team.name else team.folder


def whose(teams, signal):
    """Prints the slot and name of the team whose signal it is; 0, or 1 for no team."""
    raw = signal.strip().encode("utf-8", "surrogateescape")
    for team in teams:
        if team.signal == raw:
            print(describe(team))
            return 0
    print("no team")
    return 1


def rows_of(path, what, columns):
    """The rows of a CSV file as dicts of the columns asked for, found by
    name in its header (in any case, blanks and a byte order mark around
    them dropped), with each row's number; or Refused."""
    try:
        file = open(path, encoding="utf-8", newline="")
    except OSError as error:
        raise Refused(f"{what} {path}: {error.strerror}")
    with file:
        reader = csv.reader(file, strict=True)
        number = 1
        try:
            header = [cell.strip().lstrip("\ufeff").strip().lower() for cell in next(reader, [])]
            at = {}
            for choice in columns:
                if all(column in header for column in choice):
                    at = {column: header.index(column) for column in choice}
                    break
            else:
                wanted = " or ".join(",".join(choice) for choice in columns)
                raise Refused(f"{what} {path}: the first row must be a header naming the columns {wanted}")
            for row in reader:
                number = reader.line_num
                if not row or row == [""]:
                    continue
                if len(row) != len(header):
                    raise Refused(f"{what} {path}: row {number} has {len(row)} fields, not {len(header)} "
                                  f"as the header")
                yield number, {column: row[index] for column, index in at.items()}
        except UnicodeDecodeError as error:
            raise Refused(f"{what} {path}: not valid UTF-8 (near row {number + 1}, byte {error.start} of a block)")
        except csv.Error as error:
            raise Refused(f"{what} {path}: row {reader.line_num}: {error}")


def team_names(path):
    """CTFd's export of teams (or any CSV with the columns id,name): id -> name."""
    names = {}
    for number, row in rows_of(path, "--team-ids", [("id", "name")]):
        ident = row["id"].strip()
        if ident in names:
            raise Refused(f"--team-ids {path}: row {number} gives the id {quoted(ident)} a second time")
        names[ident] = row["name"]
    return names


def submissions(teams, path, team_ids=None):
    """Lists every submission of another team's signal, naming both teams;
    0 when there is none, 1 when there are some.  The file has the columns
    team,signal; or CTFd's team_id,provided with team_ids, the file that
    maps those ids to the names of the roster."""
    owner = {team.signal: team for team in teams}
    names = team_names(team_ids) if team_ids else None
    columns = [("team", "signal"), ("team_id", "provided")]
    shared, total = 0, 0
    for number, row in rows_of(path, "--submissions", columns):
        if "team_id" in row:
            if names is None:
                raise Refused(f"--submissions {path}: names teams by team_id; give the map of ids to names "
                              "with --team-ids FILE (CTFd's export of teams)")
            ident = row["team_id"].strip()
            if ident not in names:
                raise Refused(f"--submissions {path}: row {number}: team_id {quoted(ident)} is not in --team-ids")
            submitter, signal = names[ident], row["provided"]
        else:
            submitter, signal = row["team"], row["signal"]
        total += 1
        team = owner.get(signal.strip().encode("utf-8", "surrogateescape"))
        if team is None:
            continue
        # In a pool, a submitter is named by slot: 0003, or 3.
        if team.name:
            same = same_name(submitter) == same_name(team.name)
        else:
            same = submitter.strip().lstrip("0") == str(team.slot)
        if not same:
            shared += 1
            print(f"row {number}: {quoted(submitter.strip())} submitted the signal of "
                  f"{team.folder} {quoted(team.name)}")
    print(f"{shared} of {total} submissions carry another team's signal", file=sys.stderr)
    return 1 if shared else 0
