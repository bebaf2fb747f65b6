"""The checks a handout's files pass before anything is put in place.

One written program of each platform is checked whole: check_flag the only
function it exports, the release's hardening in its headers, and, with the
files every handout shares, no plain signal in it (files_hold_signal).
Every other program is the same file but for the bytes its team's data was
written to; the run proves that of each, and searches those bytes, with
what stands around them, for its team's signal
(scanner.window_holds_signal), since nothing else of it is the team's own.
"""
import struct
import subprocess

from vexmor_event import scanner
from vexmor_event.exports import only_check_flag


def exports(platform, program):
    """None when check_flag is the only function program exports."""
    try:
        return only_check_flag(program, platform.binutils)
    except (OSError, ValueError, subprocess.CalledProcessError) as error:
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


def files_hold_signal(files, own, signals):
    """None when no file of files, {name: bytes}, holds own whole, in halves
    or spread, or any of signals whole or in halves; else which and whose."""
    for name, data in files.items():
        if scanner.holds_signal(data, own):
            return f"{name} holds its own team's signal"
        found = scanner.half_of_any(data, signals)
        if found is not None:
            return f"{name} holds half of the signal of slot {found + 1:04d}"
    return None
