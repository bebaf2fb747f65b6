"""The one check that check_flag is the only function a vexmor program
exports, for Linux (ELF) and Windows (PE) programs alike, read with the
binutils of the build that made the program.  The handouts ask it of every
platform's written program; every build's tests ask it through the hidden
subcommand

    tools/vexmor-event exports PROGRAM BUILD

which exits 0 when check_flag alone is exported, 1 (naming what is) when
not, and 2 when the program or the build's facts cannot be read."""
import subprocess
from pathlib import Path

from vexmor_event import facts
from vexmor_event.errors import Failed, Refused

# nm's letters for functions: text, weak (defined or not), indirect.
FUNCTION_TYPES = set("TtWwiI")


def exported_functions(program, binutils):
    """The names of the functions that program exports, sorted; binutils is
    the "binutils" mapping of a build's facts."""
    with open(program, "rb") as file:
        magic = file.read(4)
    if magic[:2] == b"MZ":
        listing = subprocess.run([binutils["objdump"], "-p", program], capture_output=True, text=True,
                                 check=True).stdout
        # The names stand one a line after this heading, up to a blank line.
        lines = listing.splitlines()
        start = next((at for at, line in enumerate(lines) if line.startswith("[Ordinal/Name Pointer] Table")),
                     None)
        if start is None:
            return []
        names = []
        for line in lines[start + 1:]:
            if not line.strip():
                break
            names.append(line.split("]", 1)[1].strip())
        return sorted(names)
    if magic != b"\x7fELF":
        raise ValueError(f"{program} is neither an ELF nor a PE program")
    listing = subprocess.run([binutils["nm"], "-D", "--defined-only", program], capture_output=True, text=True,
                             check=True).stdout
    return sorted(fields[2] for fields in map(str.split, listing.splitlines())
                  if len(fields) == 3 and fields[1] in FUNCTION_TYPES)


def only_check_flag(program, binutils):
    """None when check_flag is the only export, else what is wrong."""
    functions = exported_functions(program, binutils)
    return None if functions == ["check_flag"] else f"exports the functions {functions}, not check_flag alone"


def add_parser(commands):
    # Hidden: the tests' command, not the organisers'.
    parser = commands.add_parser("exports", description="Exits 0 when check_flag is the only function PROGRAM "
                                                        "exports, read with the binutils of BUILD's facts.")
    parser.add_argument("program", metavar="PROGRAM")
    parser.add_argument("build", metavar="BUILD", type=Path)
    parser.set_defaults(run=run)


def run(args):
    try:
        binutils = facts.read(args.build)["binutils"]
    except (Failed, KeyError) as error:
        raise Refused(f"{args.build}: no binutils in its facts ({error})")
    try:
        fault = only_check_flag(args.program, binutils)
    except (OSError, ValueError, subprocess.CalledProcessError) as error:
        raise Refused(f"{args.program}: cannot read its exports: {getattr(error, 'strerror', None) or error}")
    if fault:
        raise Failed(f"{args.program} {fault}")
    print(f"vexmor-event exports: {args.program} exports check_flag alone")
    return 0
