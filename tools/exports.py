#!/usr/bin/env python3
"""The one check that check_flag is the only function a vexmor program
exports, for Linux (ELF) and Windows (PE) programs alike.

    python3 tools/exports.py PROGRAM FACTS

FACTS is the vexmor-facts.json of the build whose binutils read PROGRAM.
Exits 0 when check_flag alone is exported, 1 (naming what is) when not,
and 2 when the program cannot be read.  tools/vexmor_event imports
exported_functions() and only_check_flag() from here.
"""
import json
import subprocess
import sys
from pathlib import Path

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


def main():
    if len(sys.argv) != 3 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if sys.argv[1:2] in (["-h"], ["--help"]) else 2
    program, facts = sys.argv[1:]
    try:
        binutils = json.loads(Path(facts).read_text())["binutils"]
        fault = only_check_flag(program, binutils)
    except (OSError, ValueError, KeyError, subprocess.CalledProcessError) as error:
        print(f"exports: {error}", file=sys.stderr)
        return 2
    if fault:
        print(f"exports: {program} {fault}", file=sys.stderr)
        return 1
    print(f"exports: {program} exports check_flag alone")
    return 0


if __name__ == "__main__":
    sys.exit(main())
