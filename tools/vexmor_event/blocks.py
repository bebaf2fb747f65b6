"""Each team's block of data, the bytes that make a program's signal, from
the build's own vexmor-flag-data (tools/flag_data), which scrambles with
the very code check_flag.cpp is compiled with: the tools keep no copy of
the scrambling."""
from vexmor_event import procs
from vexmor_event.errors import Failed

PROGRAM = "tools/flag_data/vexmor-flag-data"  # in a native build made with VEXMOR_BUILD_ORGANISER_TOOLS


def blocks_of(build, choices):
    """[block] for each (signal, multiplier, addend) of choices, in order,
    made by the native build's vexmor-flag-data."""
    lines = "".join(f"{signal.hex()} {multiplier} {addend}\n" for signal, multiplier, addend in choices)
    out = procs.checked([build / PROGRAM], input=lines.encode(), what="vexmor-flag-data")
    blocks = [bytes.fromhex(line) for line in out.decode().split()]
    if len(blocks) != len(choices):
        raise Failed(f"vexmor-flag-data gave {len(blocks)} blocks for {len(choices)} teams")
    return blocks


def team_blocks(build, teams):
    """{slot folder: block} of every team."""
    blocks = blocks_of(build, [(team.signal, team.multiplier, team.addend) for team in teams])
    return {team.folder: block for team, block in zip(teams, blocks)}
