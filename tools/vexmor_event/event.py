"""An event's inputs, as the subcommands that need them read them: the
roster (--teams) or a pool of slots (--pool), the event key (--key) and the
signals' form (--form), and from them every team; and new-key, which makes
a key."""
import sys

from vexmor_event.derive import DEFAULT_FORM, check_form, new_key, read_key, read_roster, teams_of
from vexmor_event.errors import Refused


def add_team_options(parser):
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--teams", metavar="FILE", help="the roster, one team name a line")
    group.add_argument("--pool", metavar="N", type=int, help="N numbered slots without names")
    parser.add_argument("--key", metavar="FILE", required=True, help="the event key, mode 0600")
    parser.add_argument("--form", default=DEFAULT_FORM,
                        help="the signal's shape, with one '*' (default %(default)s)")


def teams_from(args):
    """Every team of the event that args name."""
    if args.pool is not None and args.pool < 1:
        raise Refused("--pool: needs at least 1 slot")
    key = read_key(args.key)
    form = check_form(args.form)
    names = read_roster(args.teams) if args.teams is not None else None
    return teams_of(key, form, names=names, pool=args.pool)


def add_parser(commands):
    parser = commands.add_parser("new-key", help="write a new event key of 32 random bytes, mode 0600",
                                 description="Writes a new event key of 32 random bytes to FILE, which must not "
                                             "exist, mode 0600. Keep it secret, and out of any checkout.")
    parser.add_argument("file", metavar="FILE")
    parser.set_defaults(run=run_new_key)


def run_new_key(args):
    new_key(args.file)
    print(f"vexmor-event new-key: a new event key in {args.file}, mode 0600; keep it secret, and out of any "
          "checkout", file=sys.stderr)
    return 0
