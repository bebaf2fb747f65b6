"""Each team's program, made from the one its platform's build made, by
writing the team's data in place: no compiler, linker or strip per team.

check_flag.cpp keeps everything that makes a program's signal in one block
of constant data (verifier/flag_data.h; vexmor_event.blocks gives each
team's).  The build was configured with the first team's signal, so its
program holds that team's block exactly once; every other team's program is the same file with its
own block written there.  An ELF program's build ID, which names its bytes,
is made anew from the written file, so that no two teams' programs share
one, and a Windows program's checksum is summed again.  Nothing else
changes.
"""
import hashlib
import struct
from dataclasses import dataclass

from vexmor_event.errors import Failed

NT_GNU_BUILD_ID = 3


@dataclass(frozen=True)
class Base:
    program: bytes  # the build's program, stripped as handed out
    at: int  # where its block of data starts
    size: int  # the block's length
    build_id: tuple  # (offset, length) of an ELF build ID, or ()
    checksum: tuple  # (offset, 4) of a PE checksum, or ()

    def ranges(self):
        """Where a written program may differ from this one."""
        return [(self.at, self.size)] + [r for r in (self.build_id, self.checksum) if r]


def elf_build_id(program):
    """(offset, length) of the GNU build ID's bytes in an ELF program, or ()."""
    if program[:4] != b"\x7fELF" or program[5] != 1:  # little-endian only, as every platform is
        return ()
    wide = program[4] == 2
    if wide:
        phoff, = struct.unpack_from("<Q", program, 0x20)
        phentsize, phnum = struct.unpack_from("<HH", program, 0x36)
    else:
        phoff, = struct.unpack_from("<I", program, 0x1C)
        phentsize, phnum = struct.unpack_from("<HH", program, 0x2A)
    for index in range(phnum):
        entry = phoff + index * phentsize
        kind, = struct.unpack_from("<I", program, entry)
        if kind != 4:  # PT_NOTE
            continue
        if wide:
            offset, = struct.unpack_from("<Q", program, entry + 8)
            size, = struct.unpack_from("<Q", program, entry + 32)
        else:
            offset, size = struct.unpack_from("<I", program, entry + 4)[0], struct.unpack_from("<I", program, entry + 16)[0]
        at = offset
        while at + 12 <= offset + size:
            namesz, descsz, note = struct.unpack_from("<III", program, at)
            name_at = at + 12
            desc_at = name_at + (namesz + 3) // 4 * 4
            if note == NT_GNU_BUILD_ID and program[name_at:name_at + namesz] == b"GNU\0":
                return (desc_at, descsz)
            at = desc_at + (descsz + 3) // 4 * 4
    return ()


def pe_checksum(program):
    """(offset, 4) of a PE program's CheckSum field when it is set, or ()."""
    if program[:2] != b"MZ":
        return ()
    header, = struct.unpack_from("<I", program, 0x3C)
    at = header + 4 + 20 + 64
    return (at, 4) if program[at:at + 4] != bytes(4) else ()


def pe_sum(program, at):
    """The PE checksum of program, as the linker sums it: the file's 16-bit
    words, the checksum's own taken as 0, folded to 16 bits, plus the
    file's length."""
    padded = bytes(program[:at]) + bytes(4) + bytes(program[at + 4:]) + bytes(len(program) % 2)
    total = sum(struct.unpack(f"<{len(padded) // 2}H", padded))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total + len(program)


def base_of(program, data, target):
    """The Base of a build's program, which holds data, the first team's
    block, exactly once."""
    found = program.count(data)
    if found != 1:
        raise Failed(f"{target}: the build's program holds its signal's data {found} times, not once; "
                     "it cannot be written for other teams")
    checksum = pe_checksum(program)
    if checksum and pe_sum(program, checksum[0]) != struct.unpack_from("<I", program, checksum[0])[0]:
        raise Failed(f"{target}: the build's program carries a PE checksum that is not its own")
    return Base(program, program.index(data), len(data), elf_build_id(program), checksum)


def written(base, data):
    """The program of the team whose block is data."""
    if len(data) != base.size:
        raise Failed(f"a signal's data of {len(data)} bytes, not {base.size}")
    program = bytearray(base.program)
    program[base.at:base.at + base.size] = data
    if base.build_id:
        at, size = base.build_id
        program[at:at + size] = bytes(size)
        program[at:at + size] = hashlib.sha1(program).digest()[:size].ljust(size, b"\0")
    if base.checksum:
        at = base.checksum[0]
        struct.pack_into("<I", program, at, pe_sum(program, at))
    return bytes(program)


def differs_only_in(base, program):
    """True when program is base.program but for the bytes that written()
    writes."""
    if len(program) != len(base.program):
        return False
    start = 0
    for at, size in sorted(base.ranges()):
        if program[start:at] != base.program[start:at]:
            return False
        start = at + size
    return program[start:] == base.program[start:]
