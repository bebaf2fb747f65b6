"""The checks a handout's files pass before anything is put in place.

One written program of each platform is checked whole: check_flag the only
function it exports, the release's hardening in its headers, and, with the
files every handout shares, no plain signal in it (the build's own signal
search, tools/handouts/scan.cpp).  Every other program is the same file but
for the bytes its team's data was written to; the run proves that of each,
and searches those bytes, with what stands around them, for its team's
signal (window_holds_signal), since nothing else of it is the team's own.
"""
import struct
import sys
from pathlib import Path

from vexmor_event import procs

from vexmor_event.exports import only_check_flag

# A signal spread over code has each byte at most this far after the one
# before (tools/support/signal_search.h).
SPREAD_GAP = 16


def exports(platform, program):
    """None when check_flag is the only function program exports."""
    try:
        return only_check_flag(program, platform.binutils)
    except (OSError, ValueError) as error:
        return f"its exports cannot be read: {error}"
    except procs.subprocess.CalledProcessError as error:
        return f"its exports cannot be read: {error}"


def hardening(program):
    """None when the program's headers carry the release's hardening
    (docs/hardening.md), else what is missing."""
    if program[:2] == b"MZ":
        header, = struct.unpack_from("<I", program, 0x3C)
        flags, = struct.unpack_from("<H", program, header + 24 + 70)
        missing = [name for bit, name in ((0x20, "HIGH_ENTROPY_VA"), (0x40, "DYNAMIC_BASE"),
                                          (0x100, "NX_COMPAT")) if not flags & bit]
        return f"lacks {', '.join(missing)}" if missing else None
    wide = program[4] == 2
    kind, = struct.unpack_from("<H", program, 16)
    phoff, = struct.unpack_from("<Q" if wide else "<I", program, 0x20 if wide else 0x1C)
    phentsize, phnum = struct.unpack_from("<HH", program, 0x36 if wide else 0x2A)
    segments, dynamic = {}, None
    for index in range(phnum):
        entry = phoff + index * phentsize
        if wide:
            seg, seg_flags, offset, _, _, size = struct.unpack_from("<IIQQQQ", program, entry)
        else:
            seg, offset, _, _, size, _, seg_flags = struct.unpack_from("<IIIIIII", program, entry)
        segments[seg] = seg_flags
        if seg == 2:  # PT_DYNAMIC
            dynamic = (offset, size)
    bind_now = False
    if dynamic:
        step = 16 if wide else 8
        for at in range(dynamic[0], dynamic[0] + dynamic[1], step):
            tag, value = struct.unpack_from("<qQ" if wide else "<iI", program, at)
            bind_now |= (tag == 30 and value & 0x8) or (tag == 0x6FFFFFFB and value & 0x1)  # DT_FLAGS, DT_FLAGS_1
    missing = [name for ok, name in ((kind == 3, "PIE"), (0x6474E552 in segments, "RELRO"),
                                     (bind_now, "immediate binding"),
                                     (segments.get(0x6474E551, 1) & 1 == 0, "a stack that cannot run code"))
               if not ok]
    return f"lacks {', '.join(missing)}" if missing else None


def holds_spread(data, signal, gap=SPREAD_GAP):
    """True when signal's bytes stand in data in order, each at most gap
    bytes after the one before."""
    ends = [at for at, byte in enumerate(data) if byte == signal[0]]
    for byte in signal[1:]:
        if not ends:
            return False
        reach = set()
        for end in ends:
            reach.update(range(end + 1, end + gap + 1))
        ends = sorted(at for at in reach if at < len(data) and data[at] == byte)
    return bool(ends)


def window_holds_signal(program, ranges, signal):
    """True when the bytes written (ranges), with as much around them as a
    signal whole, in halves or spread could reach, give signal away."""
    margin = len(signal) * SPREAD_GAP
    half = len(signal) // 2
    for at, size in ranges:
        window = program[max(0, at - margin):at + size + margin]
        if signal[:half] in window or signal[half:] in window or holds_spread(window, signal):
            return True
    return False


class Scanner:
    """The build's handouts_scan (program), with every team's signal in a file."""

    def __init__(self, program, work, teams):
        self.program = program
        self.signals = work / "signals.hex"
        self.signals.write_text("".join(team.signal.hex() + "\n" for team in teams))

    def scan(self, team, files):
        done = procs.run([self.program, self.signals, str(team.slot), *files], capture_output=True)
        if done.returncode == 0:
            return None
        return (done.stdout + done.stderr).decode("utf-8", "replace").strip()
