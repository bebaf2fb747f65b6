"""test (hidden): the README's second command's work, behind tools/test.sh,
which installs Debian's python3 first.  It installs what the whole test
suite needs and is missing (tools/packages, and the tools of every platform
in tools/platforms), then runs each platform's workflow: the default
preset's suite, then each other platform's build, whose own tests run its
program under its emulator with the default build's suite (tests/cross).
Wine's servers, which outlive the programs they ran, end with it."""
import shutil

from vexmor_event import procs, tables, wine
from vexmor_event.derive import SOURCE
from vexmor_event.errors import Failed
from vexmor_event.installs import needed

KINDS = ("build", "test", "package", "image", "container", "handouts", "entries")


def add_parser(commands):
    parser = commands.add_parser("test", description="Installs what every test needs, then runs every "
                                                     "platform's workflow (tools/test.sh).")
    parser.set_defaults(run=run)


def say(text):
    print(f"test: {text}", flush=True)


def run(args):
    presets = [row.preset for row in tables.platform_rows()]
    # npm, for the manifests' validator, comes with NodeSource's nodejs and
    # is a package of its own with Debian's.
    more = [] if shutil.which("npm") else ["npm"]
    tables.install_missing(needed(KINDS, True, more), say)
    try:
        for preset in presets:
            say(f"the {preset} workflow")
            if procs.run(["cmake", "--workflow", "--preset", preset], cwd=SOURCE).returncode != 0:
                raise Failed(f"the {preset} workflow failed")
    finally:
        procs.stop_all()
        wine.end_servers([SOURCE / "build" / preset for preset in presets])
    say(f"every workflow passed: {' '.join(presets)}")
    return 0
