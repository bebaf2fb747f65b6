"""tools/vexmor-event: reads the command line, hands it to the subcommand's
module, and turns what it raises into one line on standard error and an
exit status: 0 done, 1 a failed step or a finding, 2 bad input or usage,
130 stopped.  --help on the program or a subcommand prints and does nothing
else.  exports, install and test are hidden: the tests', the other
scripts' and tools/test.sh's, not the organisers'."""
import argparse
import signal
import sys

from vexmor_event import decoys, entries, event, exports, handouts, image, installs, release, solve, suite, tracing
from vexmor_event.errors import Failed, Interrupted, Refused
from vexmor_event.showing import shown

PROGRAM = "vexmor-event"
# Each subcommand's module: add_parser(subparsers), which sets run (and
# options=True where the subcommand takes -D options for a configure).
SUBCOMMANDS = (release, image, entries, handouts, tracing, decoys, solve, event, exports, installs, suite)


class Parser(argparse.ArgumentParser):
    """Usage errors are refusals, reported as every other."""

    def error(self, message):
        raise Refused(message)


def parser():
    top = Parser(prog=PROGRAM, allow_abbrev=False,
                 description="The organisers' tool: see docs/handouts.md and docs/release.md.")
    commands = top.add_subparsers(dest="command", metavar="SUBCOMMAND", parser_class=Parser)
    for module in SUBCOMMANDS:
        module.add_parser(commands)
    top.subcommands = commands.choices
    return top


def interrupted(number, frame):
    # The first signal ends the run; those that follow while it cleans up
    # are let pass, so that the clean-up ends.
    for name in ("SIGINT", "SIGTERM", "SIGHUP"):
        signal.signal(getattr(signal, name), signal.SIG_IGN)
    raise Interrupted(signal.Signals(number).name)


def main(argv):
    for name in ("SIGINT", "SIGTERM", "SIGHUP"):
        signal.signal(getattr(signal, name), interrupted)
    command = None
    try:
        top = parser()
        # Named from the start, so that a usage error in its options names it too.
        if argv and argv[0] in top.subcommands:
            command = argv[0]
        args, options = top.parse_known_args(argv)
        command = args.command
        if command is None:
            raise Refused("needs a subcommand; see --help")
        if options and not getattr(args, "options", False):
            raise Refused(f"unknown argument {options[0]!r}; see --help")
        args.options = options
        return args.run(args) or 0
    except SystemExit as done:  # --help
        return done.code or 0
    except (Refused, Failed, Interrupted) as error:
        said = f"stopped by {error}" if isinstance(error, Interrupted) else str(error)
        where = f"{PROGRAM} {command}" if command else PROGRAM
        # A failed step may quote a tool's own words over several lines
        # (CMake's errors); each is shown safe.
        lines = said.splitlines() if isinstance(error, Failed) else [said]
        print(f"{where}: " + "\n".join(shown(line) for line in lines), file=sys.stderr)
        return error.status
    except BaseException as error:  # noqa: BLE001 - a fault of the tool, not a finding
        message = shown(str(error).splitlines()[0] if str(error) else "")
        where = f"{PROGRAM} {command}" if command else PROGRAM
        print(f"{where}: internal error: {type(error).__name__}: {message}", file=sys.stderr)
        return 2
