"""Decoys: signals of a team's form, alphabet and length that are no
team's signal, to hand to whoever asks for a signal they should not have.
A decoy is derived from the event key, the team and its number, so nothing
is stored; and the decoy subcommand prints one.

A decoy is drawn with HMAC-SHA256 under the event key, over
b"decoy\\0", its number, the draw, the form and the team (as
derive.derive names it), so that no signal's or folder's HMAC is ever
over the same bytes.  Collisions are then ruled out, not merely unlikely:
every team's signal is taken first, then decoy 1 of every team in roster
order, decoy 2 of every team, and so on; a draw that gives a signal
already taken is dropped for the next draw (0, 1, 2, ...).  So decoy N of
a team depends on the roster and on the decoys before it in that order,
never on how many numbers are in use: asking again gives the same decoy,
and asking for the next number gives another.
"""
import base64
import hashlib
import hmac
import sys

from vexmor_event.derive import SIGNAL_LENGTH, check_form, read_key, same_name
from vexmor_event.errors import Refused
from vexmor_event.event import add_team_options, teams_from

# The numbers 1..IN_USE are the decoys whose and submissions recognise
# unless told otherwise (--decoys).
IN_USE = 3
MOST = 100


def who_of(team):
    """The team as derive.derive names it: b"team\\0" and the name, or
    b"slot\\0" and the slot number, in a pool."""
    return b"team\0" + team.name.encode("utf-8", "surrogateescape") if team.name else \
        b"slot\0" + str(team.slot).encode()


def candidate(key, form, who, number, draw):
    """Draw number draw of decoy number of the team named who."""
    message = b"decoy\0%d\0%d\0" % (number, draw) + form + b"\0" + who
    bits = hmac.digest(key, message, hashlib.sha256)
    fill = base64.b32encode(bits).lower()[:SIGNAL_LENGTH - (len(form) - 1)]
    return form.replace(b"*", fill)


class Decoys:
    """Decoys 1..numbers of every team: of[slot, number] is a decoy, and
    given[decoy] the (team, number) it was given as."""

    def __init__(self, key, form, teams, numbers):
        self.numbers = numbers
        self.of = {}
        self.given = {}
        taken = {team.signal for team in teams}
        whos = [who_of(team) for team in teams]
        for number in range(1, numbers + 1):
            for team, who in zip(teams, whos):
                draw = 0
                decoy = candidate(key, form, who, number, draw)
                while decoy in taken:
                    draw += 1
                    decoy = candidate(key, form, who, number, draw)
                taken.add(decoy)
                self.of[team.slot, number] = decoy
                self.given[decoy] = (team, number)


def decoys_of(args, teams, numbers):
    """Decoys 1..numbers of the teams, with the key and form that args name
    (read again: teams_from does not hand them on)."""
    return Decoys(read_key(args.key), check_form(args.form), teams, numbers)


def checked(option, value, least):
    if not least <= value <= MOST:
        raise Refused(f"{option}: {value} is not from {least} to {MOST}")
    return value


def add_decoys_option(parser):
    parser.add_argument("--decoys", metavar="N", type=int, default=IN_USE,
                        help=f"recognise decoys 1 to N of every team (default {IN_USE}; 0 for none; "
                             f"at most {MOST})")


def in_use(args, teams):
    """The decoys that whose and submissions recognise: 1..--decoys."""
    return decoys_of(args, teams, checked("--decoys", args.decoys, 0))


def team_named(teams, text):
    """The team that TEAM names: a roster's team by its name, as a person
    reads it (derive.same_name), or a pool's slot by its number (3 or 0003)."""
    if teams[0].name:
        wanted = same_name(text)
        for team in teams:
            if same_name(team.name) == wanted:
                return team
        raise Refused(f"no team of the roster is named {text!r}")
    digits = text.strip()
    if digits.isascii() and digits.isdigit() and 1 <= int(digits) <= len(teams):
        return teams[int(digits) - 1]
    raise Refused(f"{text!r} is not a slot of the pool: 1 to {len(teams)}")


def add_parser(commands):
    parser = commands.add_parser("decoy", help="print a decoy of a team: of its signal's form, no team's signal",
                                 description="Prints decoy N of TEAM: a signal of the team's form, alphabet and "
                                             "length that is no team's signal and no other decoy, derived from "
                                             "the event key, the team and N. whose and submissions recognise "
                                             f"decoys 1 to {IN_USE} unless given --decoys.")
    parser.add_argument("team", metavar="TEAM", help="a team's name, or a slot's number with --pool")
    parser.add_argument("--number", metavar="N", type=int, default=1, help=f"which decoy, 1 to {MOST} (default 1)")
    add_team_options(parser)
    parser.set_defaults(run=run)


def run(args):
    number = checked("--number", args.number, 1)
    teams = teams_from(args)
    team = team_named(teams, args.team)
    decoys = decoys_of(args, teams, number)
    print(decoys.of[team.slot, number].decode("utf-8", "surrogateescape"))
    if number > IN_USE:
        print(f"vexmor-event decoy: whose and submissions recognise decoy {number} only with --decoys {number} "
              f"or more", file=sys.stderr)
    return 0
