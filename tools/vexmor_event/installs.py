"""install (hidden): installs the Debian packages that the project's other
scripts need, those of the kinds of work that tools/packages lists, those
of every platform of tools/platforms, and any named, where they are
missing: for fuzz/run.sh, bench/run.sh and CI, which run after Python is
there.  Installing is vexmor_event.tables' job; this only reads the command."""
import sys

from vexmor_event import tables


def add_parser(commands):
    parser = commands.add_parser("install", usage="%(prog)s [--kind KIND]... [--platforms] [PACKAGE...]",
                                 description="Installs the Debian packages given, those that tools/packages lists "
                                             "for each KIND and, with --platforms, those of every row of "
                                             "tools/platforms, where they are missing.")
    parser.add_argument("--kind", action="append", default=[], metavar="KIND",
                        help="a kind of work of tools/packages (build, test, ...)")
    parser.add_argument("--platforms", action="store_true", help="the packages of every platform too")
    parser.add_argument("packages", nargs="*", metavar="PACKAGE")
    parser.set_defaults(run=run)


def needed(kinds, platforms, packages):
    """The packages that kinds, every platform's row (when platforms) and
    packages come to."""
    rows = tables.platform_rows() if platforms else []
    return tables.packages_for(*kinds) + [p for row in rows for p in row.packages] + list(packages)


def run(args):
    tables.install_missing(needed(args.kind, args.platforms, args.packages),
                           lambda text: print(f"vexmor-event install: {text}", file=sys.stderr, flush=True))
    return 0
