"""solve FILE: the signal a vexmor program accepts, from its bytes alone.

The program is never run natively, and nothing is read out of its data: its
exported check_flag is run in an emulator (Unicorn) and watched.  check_flag
takes the candidate's length first, then compares the candidate byte by
byte, in ascending order, stopping at the first byte that differs; so it
reads byte i + 1 in its compare phase only when byte i matched.

The imports check_flag calls are stood in for: strlen by a stub that answers
a length of our choosing without reading the candidate; any other import by
a trap that refuses, naming it.  Where the length is measured inline
(Windows), the measuring reads each byte once a call: that count, the
baseline, is learnt from a call on the empty string.
 1. Length: a driver, a few instructions of the program's own machine code,
    calls check_flag for every length from 1 up inside the emulator (through
    the stub, or on a candidate that grows a byte a call); the first for
    which byte 0 is read more than the baseline is the length.
 2. Bytes: for each position i, the driver calls check_flag once for each
    byte value, written at position i, and stops at the call that reads
    byte i + 1 more than the baseline: byte i matched.  With a baseline of
    0, byte i + 1 lies at the start of a page made unreadable, so that no
    hook slows the other reads; otherwise a read hook counts.  The last byte
    is the one for which check_flag returns 0.
 3. The signal found must make check_flag return 0, or it is refused.

Supported: ELF x86-64, aarch64 and i386 (check_flag found in .dynsym; its
GOT filled from the JUMP_SLOT and GLOB_DAT relocations, the RELATIVE ones
applied), and PE x86-64 (check_flag found in the export directory; its
import address table filled).  Only a file's headers and loadable segments
are read; images above MAX_IMAGE bytes, and emulation beyond an instruction
budget or a deadline, are refused.  One emulator per kind of machine and
thread is kept from one program to the next.

solve_bytes(data) and solve_file(path) return the signal as bytes, or raise
Refused with a one-line reason (Failed when python3-unicorn is missing)."""
import gc
import os
import stat
import struct
import sys
import threading
import time

from vexmor_event.errors import Failed, Refused

# The most memory an image may ask to be mapped.
MAX_IMAGE = 64 << 20
# The longest signal looked for; the console's line is shorter still.
MAX_LENGTH = 255
# Instructions one call of check_flag may take (the driver's own included),
# and the seconds a whole solve may spend emulating.
CALL_BUDGET = 20_000
DEADLINE = 10.0
# Headers beyond these counts are refused rather than read.
MAX_PROGRAM_HEADERS = 512
MAX_SECTIONS = 96
MAX_SYMBOLS = 1 << 16
MAX_RELOCATIONS = 1 << 16
MAX_IMPORTS = 16_384
PAGE = 0x1000

# Byte values in the order they are tried, so that a signal's bytes are
# found after few calls: the characters signals are made of, then the bytes
# that start the commonest UTF-8 sequences, the others that start one, those
# that go on one, and every other nonzero byte.  Inside a UTF-8 sequence,
# those that go on one come first (INSIDE).
_LIKELY = (b"etaoinsrhldcumfpgwybvkxjqz_{}0123456789ETAOINSRHLDCUMFPGWYBVKXJQZ"
           b"!-.@#$%&*+?=:;,'\"()[]<>/\\^`|~ \xc3\xc2\xe2\xf0")
_GOING_ON = bytes(range(0x80, 0xC0))
ORDER = (_LIKELY + bytes(v for v in [*range(0xC2, 0xF5)] if v not in _LIKELY) + _GOING_ON
         + bytes(v for v in [*range(1, 0x80), 0xC0, 0xC1, *range(0xF5, 0x100)] if v not in _LIKELY))
INSIDE = _GOING_ON + bytes(v for v in ORDER if v not in _GOING_ON)


def _order(prefix):
    """The order to try the byte after prefix in: INSIDE when prefix ends
    within a UTF-8 sequence, else ORDER."""
    going_on = len(prefix) - len(prefix.rstrip(_GOING_ON))
    if not prefix[:len(prefix) - going_on] or going_on >= 3:
        return ORDER
    lead = prefix[len(prefix) - going_on - 1]
    needs = 1 if 0xC2 <= lead <= 0xDF else 2 if 0xE0 <= lead <= 0xEF else 3 if 0xF0 <= lead <= 0xF4 else 0
    return INSIDE if going_on < needs else ORDER


def _load_unicorn():
    try:
        import unicorn  # noqa: PLC0415 - only solve needs it
        from unicorn import arm64_const, x86_const  # noqa: PLC0415
    except ImportError:
        raise Failed("needs python3-unicorn (Debian's package), which is not installed") from None
    return unicorn, arm64_const, x86_const


# The scratch mapping, at a fixed place far from where programs load (see
# _SCRATCH): the driver's and the stand-in's code on a page of their own
# (never written while they run), two data pages, a zeroed block for
# thread-local reads, and the stack; the trap region follows it.
DRIVER_AT, STUB_AT, DATA_AT, TLS_AT = 0x0000, 0x0100, 0x1000, 0x4000
STACK_TOP, SCRATCH_SIZE = 0x1F000, 0x20000
# On the data pages: the driver's parameters (values, count, target, step,
# candidate, check_flag, stack pointer: words of the machine's width), the
# length the strlen stand-in answers, the values, and the candidate area
# around WATCH_AT, the one address watched, at the second page's start: the
# candidate is placed so that the byte of interest lies there, and that page
# is made unreadable when a read of it is to stop the run.
CELL_AT, VALUES_AT, WATCH_AT = 0x080, 0x100, 0x1000
TRAP_SIZE = 16  # bytes of trap region per import no stub stands in for


def _x86_64_driver(win64):
    """The driver for x86-64: loads its state (rbx values, r12 count, r13
    target, r14 step, r15 candidate, rbp check_flag, rsp) from the
    parameters, then calls check_flag(candidate) once per value byte, after
    writing that byte at target (target += step after each call); it ends
    at its last byte, where emulation stops, after the last value or on the
    first call that returned 0.  The Win64 one passes the candidate in rcx
    rather than rdi; rsp is 16-aligned at each call, with 32 bytes of
    shadow space above it."""
    code = b""
    for prefix in ("488b1d", "4c8b25", "4c8b2d", "4c8b35", "4c8b3d", "488b2d", "488b25"):
        # mov rbx/r12/r13/r14/r15/rbp/rsp, qword ptr [rip + parameter]
        code += bytes.fromhex(prefix) + struct.pack("<i", DATA_AT + len(code) // 7 * 8 - (DRIVER_AT + len(code) + 7))
    return code + bytes.fromhex(
        "0fb603"      # loop: movzx eax, byte ptr [rbx]
        "41884500"    #       mov byte ptr [r13], al
        + ("4c89f9" if win64 else "4c89ff") +  # mov rcx, r15 / mov rdi, r15
        "ffd5"        #       call rbp
        "85c0"        #       test eax, eax
        "740b"        #       je done
        "48ffc3"      #       inc rbx
        "4d01f5"      #       add r13, r14
        "49ffcc"      #       dec r12
        "75e5"        #       jne loop
        "f4")         # done: hlt (not run)


def _i386_driver(scratch):
    """The driver for i386 (cdecl), as the x86-64 one, with esi values, ebx
    count, edi target, and the rest read from the parameters, which it
    addresses absolutely: so it is made for the scratch mapping's place."""
    def parameter(k):
        return struct.pack("<I", scratch + DATA_AT + 4 * k)
    return (b"\x8b\x35" + parameter(0)      # mov esi, dword ptr [values]
            + b"\x8b\x1d" + parameter(1)    # mov ebx, dword ptr [count]
            + b"\x8b\x3d" + parameter(2)    # mov edi, dword ptr [target]
            + b"\x8b\x25" + parameter(6)    # mov esp, dword ptr [stack]
            + b"\x0f\xb6\x06"              # loop: movzx eax, byte ptr [esi]
            + b"\x88\x07"                  #       mov byte ptr [edi], al
            + b"\xa1" + parameter(4)        #       mov eax, dword ptr [candidate]
            + b"\x89\x04\x24"              #       mov dword ptr [esp], eax
            + b"\xff\x15" + parameter(5)    #       call dword ptr [check_flag]
            + b"\x85\xc0"                  #       test eax, eax
            + b"\x74\x0a"                  #       je done
            + b"\x46"                      #       inc esi
            + b"\x03\x3d" + parameter(3)    #       add edi, dword ptr [step]
            + b"\x4b"                      #       dec ebx
            + b"\x75\xdf"                  #       jne loop
            + b"\xf4")                     # done: hlt (not run)


# The driver for aarch64: as the x86-64 one, with x19 values, x22 count,
# x20 target, x21 step, x23 candidate, x24 check_flag.
DRIVER_AARCH64 = struct.pack(
    "<16I",
    0x10008009,   #       adr x9, parameters (+0x1000)
    0xA9405933,   #       ldp x19, x22, [x9]
    0xA9415534,   #       ldp x20, x21, [x9, #16]
    0xA9426137,   #       ldp x23, x24, [x9, #32]
    0xF940192A,   #       ldr x10, [x9, #48]
    0x9100015F,   #       mov sp, x10
    0x39400260,   # loop: ldrb w0, [x19]
    0x39000280,   #       strb w0, [x20]
    0xAA1703E0,   #       mov x0, x23
    0xD63F0300,   #       blr x24
    0x340000A0,   #       cbz w0, done
    0x91000673,   #       add x19, x19, #1
    0x8B150294,   #       add x20, x20, x21
    0xF10006D6,   #       subs x22, x22, #1
    0x54FFFF01,   #       b.ne loop
    0xD4200000)   # done: brk #0 (not run)
DRIVER_X86_64 = _x86_64_driver(win64=False)
DRIVER_WIN64 = _x86_64_driver(win64=True)

# strlen's stand-in: answers the length cell, and reads nothing else.
STUB_X86_64 = bytes.fromhex("488b05") + struct.pack("<i", DATA_AT + CELL_AT - (STUB_AT + 7)) + b"\xc3"
#             mov rax, qword ptr [rip + cell]; ret
STUB_AARCH64 = struct.pack("<2I", 0x58000000 | (DATA_AT + CELL_AT - STUB_AT) // 4 << 5, 0xD65F03C0)
#             ldr x0, cell; ret


def _stub_i386(scratch):
    return b"\xa1" + struct.pack("<I", scratch + DATA_AT + CELL_AT) + b"\xc3"  # mov eax, [cell]; ret


# ---------------------------------------------------------------- reading

class _Bytes:
    """What the parsers read from: a file by positioned reads, or bytes."""

    def __init__(self, size, read):
        self.size, self._read = size, read

    def at(self, offset, length, what):
        if offset < 0 or length < 0 or offset + length > self.size:
            raise Refused(f"truncated: its {what} ends past the file's {self.size} bytes")
        data = self._read(offset, length)
        if len(data) != length:
            raise Refused(f"truncated: its {what} could not be read whole")
        return data


class _Image:
    """The memory a program asks for: page-aligned regions filled from its
    file, read and written at the program's own (unrelocated) addresses."""

    def __init__(self, ranges):
        spans = sorted((start // PAGE * PAGE, -(-end // PAGE) * PAGE) for start, end in ranges if end > start)
        merged = []
        for start, end in spans:
            if merged and start <= merged[-1][1]:
                merged[-1][1] = max(merged[-1][1], end)
            else:
                merged.append([start, end])
        total = sum(end - start for start, end in merged)
        if not merged:
            raise Refused("loads nothing")
        if total > MAX_IMAGE:
            raise Refused(f"asks for {total} bytes of memory, above the {MAX_IMAGE} solve maps")
        self.regions = [(start, bytearray(end - start)) for start, end in merged]
        self.low, self.high = merged[0][0], merged[-1][1]

    def _find(self, address, length):
        for start, data in self.regions:
            if start <= address and address + length <= start + len(data):
                return data, address - start
        raise Refused(f"refers to address {address:#x}, outside what it loads")

    def read(self, address, length):
        data, at = self._find(address, length)
        return bytes(data[at:at + length])

    def write(self, address, data):
        region, at = self._find(address, len(data))
        region[at:at + len(data)] = data

    def string(self, address, limit=256):
        text = bytearray()
        while len(text) < limit:
            region, at = self._find(address + len(text), 1)
            chunk = region[at:at + limit - len(text)]
            end = chunk.find(0)
            if end >= 0:
                return bytes(text + chunk[:end])
            text += chunk
        return bytes(text)


class _Program:
    """What the emulator needs of a program: its machine, its image at base,
    check_flag's address and the import slots to fill."""

    def __init__(self, machine, image, base, entry):
        self.machine, self.image, self.base, self.entry = machine, image, base, entry
        # (slot address in the image, import name, addend): filled when the
        # program is loaded, strlen's with the stand-in, any other's with a
        # trap.
        self.slots = []


# ---------------------------------------------------------------- ELF

_ELF_MACHINES = {62: ("x86_64", 64), 183: ("aarch64", 64), 3: ("i386", 32)}
# Relocation types: those that add the load address (B + A), and those that
# name a symbol (S + A); the others (COPY, IRELATIVE, TLS) are left alone.
_ELF_RELOCS = {
    "x86_64": ({8}, {6, 7, 1}),
    "aarch64": ({1027}, {1025, 1026, 257}),
    "i386": ({8}, {6, 7, 1}),
}
_ELF_BASE = 0x400000


def _elf(source):
    ident = source.at(0, 16, "ELF identification")
    if ident[5] != 1:
        raise Refused("is a big-endian ELF; solve knows little-endian ones")
    if ident[4] not in (1, 2):
        raise Refused("is an ELF of unknown class")
    wide = ident[4] == 2
    header = source.at(0, 64 if wide else 52, "ELF header")
    if wide:
        kind, machine, _, _, phoff, _, _, _, phentsize, phnum = struct.unpack_from("<HHIQQQIHHH", header, 16)
    else:
        kind, machine, _, _, phoff, _, _, _, phentsize, phnum = struct.unpack_from("<HHIIIIIHHH", header, 16)
    if machine not in _ELF_MACHINES:
        raise Refused(f"is an ELF for machine {machine}; solve knows x86-64, aarch64 and i386")
    arch, bits = _ELF_MACHINES[machine]
    if bits != (64 if wide else 32):
        raise Refused(f"is an ELF for {arch} of the wrong class")
    if kind not in (2, 3):
        raise Refused("is an ELF that is neither an executable nor a shared object")
    if phnum == 0 or phnum > MAX_PROGRAM_HEADERS or phentsize < (56 if wide else 32):
        raise Refused(f"has {phnum} program headers of {phentsize} bytes")
    table = source.at(phoff, phnum * phentsize, "program header table")
    loads, dynamic = [], None
    for k in range(phnum):
        if wide:
            ptype, _, offset, vaddr, _, filesz, memsz, _ = struct.unpack_from("<IIQQQQQQ", table, k * phentsize)
        else:
            ptype, offset, vaddr, _, filesz, memsz, _, _ = struct.unpack_from("<IIIIIIII", table, k * phentsize)
        if ptype == 1:
            if filesz > memsz:
                raise Refused("has a segment with more bytes in the file than in memory")
            if memsz > MAX_IMAGE:
                raise Refused(f"has a segment of {memsz} bytes, above the {MAX_IMAGE} solve maps")
            loads.append((offset, vaddr, filesz, memsz))
        elif ptype == 2:
            dynamic = (vaddr, memsz)
    if dynamic is None:
        raise Refused("has no dynamic section, so exports nothing")
    image = _Image((vaddr, vaddr + memsz) for _, vaddr, _, memsz in loads)
    for offset, vaddr, filesz, _ in loads:
        image.write(vaddr, source.at(offset, filesz, "loadable segment"))
    base = _ELF_BASE if kind == 3 else 0
    if base and image.high + base >= (1 << bits):
        raise Refused("loads above its address space")

    word, entry_size = ("Q", 16) if wide else ("I", 8)
    raw = image.read(dynamic[0], dynamic[1] // entry_size * entry_size)
    tags = {}
    for tag, value in struct.iter_unpack(f"<{word}{word}", raw):
        if tag == 0:
            break
        tags.setdefault(tag, value)
    if 5 not in tags or 6 not in tags:
        raise Refused("has no dynamic symbol table, so exports nothing")
    strtab, symtab = tags[5], tags[6]
    symbol_size = 24 if wide else 16

    def symbol(index):
        raw = image.read(symtab + index * symbol_size, symbol_size)
        if wide:
            name, info, _, shndx, value = struct.unpack_from("<IBBHQ", raw)
        else:
            name, value, _, info, _, shndx = struct.unpack_from("<IIIBBH", raw)
        return image.string(strtab + name), info, shndx, value

    entry = None
    for index in range(1, _symbol_count(image, tags, wide)):
        name, info, shndx, value = symbol(index)
        if name == b"check_flag" and shndx != 0 and info >> 4 in (1, 2):
            entry = base + value
            break
    if entry is None:
        raise Refused("exports no check_flag")

    program = _Program(arch, image, base, entry)
    relative, by_symbol = _ELF_RELOCS[arch]
    point = "<Q" if wide else "<I"
    for address, size, with_addend in _elf_relocation_tables(tags):
        entry_bytes = (24 if with_addend else 16) if wide else (12 if with_addend else 8)
        if size // entry_bytes > MAX_RELOCATIONS:
            raise Refused(f"has more than {MAX_RELOCATIONS} relocations in a table")
        for record in range(size // entry_bytes):
            raw = image.read(address + record * entry_bytes, entry_bytes)
            if wide:
                offset, info = struct.unpack_from("<QQ", raw)
                index, rtype = info >> 32, info & 0xFFFFFFFF
                addend = struct.unpack_from("<q", raw, 16)[0] if with_addend else None
            else:
                offset, info = struct.unpack_from("<II", raw)
                index, rtype = info >> 8, info & 0xFF
                addend = struct.unpack_from("<i", raw, 8)[0] if with_addend else None
            if addend is None:  # REL: the addend is what the slot holds
                addend = struct.unpack(point, image.read(offset, bits // 8))[0]
                if rtype in (6, 7):  # i386 GLOB_DAT, JMP_SLOT: S alone
                    addend = 0
            if rtype in relative:
                image.write(offset, struct.pack(point, (base + addend) % (1 << bits)))
            elif rtype in by_symbol and index:
                name, _, shndx, value = symbol(index)
                if shndx != 0:
                    image.write(offset, struct.pack(point, (base + value + addend) % (1 << bits)))
                else:
                    program.slots.append((offset, name.decode("ascii", "replace"), addend))
    return program


def _symbol_count(image, tags, wide):
    """The number of .dynsym entries, from the hash table a loader uses."""
    if 4 in tags:  # DT_HASH: nbucket, nchain
        count = struct.unpack("<I", image.read(tags[4] + 4, 4))[0]
    elif 0x6FFFFEF5 in tags:  # DT_GNU_HASH: past the highest bucket's chain
        at = tags[0x6FFFFEF5]
        buckets, offset, blooms, _ = struct.unpack("<4I", image.read(at, 16))
        if buckets > MAX_SYMBOLS or blooms > MAX_SYMBOLS:
            raise Refused("has a symbol hash table too large to be real")
        at += 16 + blooms * (8 if wide else 4)
        last = max(struct.unpack(f"<{buckets}I", image.read(at, 4 * buckets)), default=0)
        count = offset
        if last >= offset:
            chains = at + 4 * buckets
            while not struct.unpack("<I", image.read(chains + 4 * (last - offset), 4))[0] & 1 and last < MAX_SYMBOLS:
                last += 1
            count = last + 1
    else:
        raise Refused("has no symbol hash table, so its exports cannot be counted")
    if count > MAX_SYMBOLS:
        raise Refused(f"has more than {MAX_SYMBOLS} dynamic symbols")
    return count


def _elf_relocation_tables(tags):
    """(address, size, with addend) of DT_RELA, DT_REL and DT_JMPREL."""
    tables = []
    if 7 in tags:
        tables.append((tags[7], tags.get(8, 0), True))
    if 17 in tags:
        tables.append((tags[17], tags.get(18, 0), False))
    if 23 in tags:
        tables.append((tags[23], tags.get(2, 0), tags.get(20) == 7))
    return tables


# ---------------------------------------------------------------- PE

def _pe(source):
    lfanew = struct.unpack("<I", source.at(0x3C, 4, "DOS header"))[0]
    if source.at(lfanew, 4, "PE signature") != b"PE\0\0":
        raise Refused("is an MS-DOS program, not a PE one")
    machine, sections, _, _, _, optional_size, _ = struct.unpack("<HHIIIHH", source.at(lfanew + 4, 20, "COFF header"))
    if machine != 0x8664:
        raise Refused(f"is a PE for machine {machine:#x}; solve knows x86-64 ones")
    optional = source.at(lfanew + 24, optional_size, "optional header")
    if len(optional) < 112 or struct.unpack_from("<H", optional)[0] != 0x20B:
        raise Refused("is a PE for x86-64 without a PE32+ optional header")
    image_base, = struct.unpack_from("<Q", optional, 24)
    image_size, header_size = struct.unpack_from("<II", optional, 56)
    directories = min(struct.unpack_from("<I", optional, 108)[0], (optional_size - 112) // 8)
    if directories < 1:
        raise Refused("has no export directory")
    export_rva, export_size = struct.unpack_from("<II", optional, 112)
    import_rva = struct.unpack_from("<I", optional, 120)[0] if directories > 1 else 0
    if sections > MAX_SECTIONS:
        raise Refused(f"has {sections} sections")
    if image_size > MAX_IMAGE:
        raise Refused(f"asks for {image_size} bytes of memory, above the {MAX_IMAGE} solve maps")
    if image_base % 0x10000 or image_base + image_size >= 1 << 47:
        raise Refused(f"has an unusable image base {image_base:#x}")
    image = _Image([(0, image_size)])
    image.write(0, source.at(0, min(header_size, image_size, source.size), "headers"))
    table = source.at(lfanew + 24 + optional_size, 40 * sections, "section table")
    for k in range(sections):
        virtual_size, rva, raw_size, raw_at = struct.unpack_from("<IIII", table, 40 * k + 8)
        length = min(raw_size, virtual_size or raw_size)
        if length:
            image.write(rva, source.at(raw_at, length, "section"))

    if not export_rva:
        raise Refused("exports no check_flag")
    (_, _, _, _, _, _, functions, names, functions_at, names_at, ordinals_at) = struct.unpack(
        "<IIHHIIIIIII", image.read(export_rva, 40))
    entry = None
    for k in range(min(names, 1 << 16)):
        name_rva, = struct.unpack("<I", image.read(names_at + 4 * k, 4))
        if image.string(name_rva) == b"check_flag":
            ordinal, = struct.unpack("<H", image.read(ordinals_at + 2 * k, 2))
            if ordinal >= functions:
                raise Refused("exports check_flag at an ordinal it does not have")
            entry, = struct.unpack("<I", image.read(functions_at + 4 * ordinal, 4))
            break
    if entry is None:
        raise Refused("exports no check_flag")
    if export_rva <= entry < export_rva + export_size:
        raise Refused("forwards check_flag to another module")

    program = _Program("win64", image, image_base, image_base + entry)
    for k in range(MAX_IMPORTS if import_rva else 0):
        lookup, _, _, dll_rva, thunks = struct.unpack("<5I", image.read(import_rva + 20 * k, 20))
        if not (lookup or dll_rva or thunks):
            break
        dll = image.string(dll_rva).decode("ascii", "replace")
        lookup = lookup or thunks
        for slot in range(MAX_IMPORTS):
            value, = struct.unpack("<Q", image.read(lookup + 8 * slot, 8))
            if not value:
                break
            if len(program.slots) >= MAX_IMPORTS:
                raise Refused(f"imports more than {MAX_IMPORTS} functions")
            name = f"#{value & 0xFFFF}" if value >> 63 else image.string((value & 0x7FFFFFFF) + 2).decode(
                "ascii", "replace")
            program.slots.append((thunks + 8 * slot, f"{dll}!{name}" if name != "strlen" else name, 0))
    return program


# ---------------------------------------------------------------- emulation

# Where each kind of machine keeps the scratch mapping and, past it, the trap
# region: far from where programs load.
_SCRATCH = {"x86_64": 0x7E00_0000_0000, "win64": 0x7E00_0000_0000, "aarch64": 0x7E00_0000_0000,
            "i386": 0xE000_0000}
TRAPS_MAX = MAX_IMPORTS * TRAP_SIZE
# Programs an engine lays out before it is replaced: each leaves its code's
# translation behind (some 60 KiB), which the emulator reclaims only when
# its buffer, of a gigabyte, is full.
ENGINE_PROGRAMS = 500


class _Engine:
    """An emulator for one kind of machine, kept for the programs of that
    kind that follow: opening one costs half a millisecond and closing it
    six, more than a solve.  Each program is laid out afresh (its image,
    the trap region, the driver and stand-in, and the processor state saved
    when the engine was made); an engine that saw a refusal, or laid out
    ENGINE_PROGRAMS programs, is dropped."""

    def __init__(self, machine):
        unicorn, arm64, x86 = _load_unicorn()
        self.unicorn, self.machine = unicorn, machine
        self.scratch = scratch = _SCRATCH[machine]
        self.traps = scratch + SCRATCH_SIZE
        if machine == "aarch64":
            self.uc = unicorn.Uc(unicorn.UC_ARCH_ARM64, unicorn.UC_MODE_ARM)
            self.pc, self.result, self.values_register = (arm64.UC_ARM64_REG_PC, arm64.UC_ARM64_REG_X0,
                                                          arm64.UC_ARM64_REG_X19)
            self.code = {DRIVER_AT: DRIVER_AARCH64, STUB_AT: STUB_AARCH64}
            self.width = 8
        elif machine == "i386":
            self.uc = unicorn.Uc(unicorn.UC_ARCH_X86, unicorn.UC_MODE_32)
            self.pc, self.result, self.values_register = x86.UC_X86_REG_EIP, x86.UC_X86_REG_EAX, x86.UC_X86_REG_ESI
            self.code = {DRIVER_AT: _i386_driver(scratch), STUB_AT: _stub_i386(scratch)}
            self.width = 4
        else:
            self.uc = unicorn.Uc(unicorn.UC_ARCH_X86, unicorn.UC_MODE_64)
            self.pc, self.result, self.values_register = x86.UC_X86_REG_RIP, x86.UC_X86_REG_EAX, x86.UC_X86_REG_RBX
            self.code = {DRIVER_AT: DRIVER_WIN64 if machine == "win64" else DRIVER_X86_64, STUB_AT: STUB_X86_64}
            self.width = 8
        self.bases = (x86.UC_X86_REG_FS_BASE, x86.UC_X86_REG_GS_BASE) if machine in ("x86_64", "win64") else ()
        self.done = scratch + DRIVER_AT + len(self.code[DRIVER_AT]) - (4 if machine == "aarch64" else 1)
        self.data = scratch + DATA_AT
        self.cell = self.data + CELL_AT
        self.watch = watch = self.data + WATCH_AT
        self.page = bytearray(WATCH_AT + 2 * (MAX_LENGTH + 1))
        self.stack = scratch + STACK_TOP - (0x40 if self.width == 8 else 0x10)
        uc = self.uc
        uc.mem_map(scratch, SCRATCH_SIZE)
        # What the hooks do in the current run: nothing ("off"); stop at the
        # first read of the watched byte, which is made to fault ("trap");
        # count its reads ("count"); or stop at the first call that reads it
        # more than baseline times ("more"), a call being told from the
        # others by the candidate the driver left.  Only the last two need a
        # hook on every read, which slows every read: it is added if needed.
        self.seen = seen = {"mode": "off", "reads": 0, "baseline": 0, "call": None, "stopped": False,
                            "told_by": (0, 0)}
        self.readable, self.read_hook = True, None

        def on_fault(uc, access, address, size, value, user):
            seen["stopped"] = seen["mode"] == "trap" and address == watch
            return False

        uc.hook_add(unicorn.UC_HOOK_MEM_READ_PROT, on_fault)
        self.context = uc.context_save()
        self.loaded = []
        self.programs = 0

    def load(self, program):
        """Lays program out in place of the last one."""
        uc, unicorn, scratch, width = self.uc, self.unicorn, self.scratch, self.width
        self.programs += 1
        image = program.image
        names = sorted({name for _, name, _ in program.slots if name != "strlen"})
        self.program, self.trap_names = program, names
        self.deadline = time.monotonic() + DEADLINE
        if program.base + image.high > scratch and program.base + image.low < self.traps + TRAPS_MAX:
            raise Refused(f"loads at {program.base + image.low:#x}, where solve keeps its own code")
        if len(names) * TRAP_SIZE > TRAPS_MAX:
            raise Refused(f"imports {len(names)} functions")
        point = "<Q" if width == 8 else "<I"
        for slot, name, addend in program.slots:
            target = scratch + STUB_AT if name == "strlen" else self.traps + TRAP_SIZE * names.index(name) + addend
            image.write(slot, struct.pack(point, target % (1 << (8 * width))))
        # Code translated for the last program must not run for this one:
        # its translations are dropped with its memory, and any at the new
        # program's addresses after it is mapped.
        for address, size in self.loaded:
            uc.ctl_remove_cache(address, address + size)
            uc.mem_unmap(address, size)
        self.loaded = []
        uc.context_restore(self.context)
        try:
            for start, data in image.regions:
                uc.mem_map(program.base + start, len(data))
                self.loaded.append((program.base + start, len(data)))
                uc.mem_write(program.base + start, bytes(data))
                uc.ctl_remove_cache(program.base + start, program.base + start + len(data))
        except unicorn.UcError as error:
            raise Refused(f"cannot be laid out in the emulator: {error}") from None
        trap_size = max(PAGE, -(-len(names) * TRAP_SIZE // PAGE) * PAGE)
        uc.mem_map(self.traps, trap_size, unicorn.UC_PROT_READ | unicorn.UC_PROT_WRITE)
        self.loaded.append((self.traps, trap_size))
        uc.mem_write(scratch, bytes(SCRATCH_SIZE))
        for at, code in self.code.items():
            uc.mem_write(scratch + at, code)
        uc.ctl_remove_cache(scratch, scratch + SCRATCH_SIZE)
        # Stack-protector reads (fs:0x28, gs:) find zeros, not a fault.
        for register in self.bases:
            uc.reg_write(register, scratch + TLS_AT)

    def _on_read(self, uc, access, address, size, value, seen):
        mode = seen["mode"]
        if mode == "count":
            seen["reads"] += 1
        elif mode == "more":
            call = bytes(uc.mem_read(*seen["told_by"]))
            if call != seen["call"]:
                seen["call"], seen["reads"] = call, 0
            seen["reads"] += 1
            if seen["reads"] > seen["baseline"]:
                seen["stopped"] = True
                uc.emu_stop()

    def candidate(self, offset):
        """Where a candidate starts whose byte offset is the watched one."""
        return self.watch - offset

    def peek(self, address, length):
        return bytes(self.uc.mem_read(address, length))

    def calls(self, values, text, offset, target, step=0, mode="off", baseline=0, length=0, call=None):
        """Calls check_flag(candidate) once per byte of values, written at
        target + k * step before call k, where the candidate, NUL-terminated
        text, has its byte offset at the watched address, and strlen's
        stand-in answers length; the hooks act as mode says, telling a call
        from the last by the bytes at call, (address, length): by default
        the whole candidate area.  Returns
        ("read", None) when a hook stopped the run, ("zero", the value for
        which check_flag returned 0), ("none", None) when no call did, and,
        in mode "count", ("count", reads of the watched byte)."""
        if time.monotonic() > self.deadline:
            raise Refused(f"check_flag took longer than {DEADLINE:g} s of emulation")
        uc, page, width, seen, unicorn = self.uc, self.page, self.width, self.seen, self.unicorn
        if mode in ("count", "more") and self.read_hook is None:
            self.read_hook = uc.hook_add(unicorn.UC_HOOK_MEM_READ, self._on_read, seen, self.watch, self.watch)
            # Code translated before the hook was added would not call it.
            # (ctl_flush_tb would do, at the cost of a tenth of a second.)
            for address, size in self.loaded + [(self.scratch, SCRATCH_SIZE)]:
                uc.ctl_remove_cache(address, address + size)
        if self.readable != (mode != "trap"):
            self.readable = mode != "trap"
            uc.mem_protect(self.watch, PAGE, unicorn.UC_PROT_ALL if self.readable else unicorn.UC_PROT_WRITE)
        candidate = self.candidate(offset)
        parameters = (self.data + VALUES_AT, len(values), target, step % (1 << (8 * width)), candidate,
                      self.program.entry, self.stack)
        page[:7 * width] = struct.pack("<7Q" if width == 8 else "<7I", *parameters)
        page[CELL_AT:CELL_AT + 8] = struct.pack("<Q", length)
        page[VALUES_AT:VALUES_AT + len(values)] = values
        at = candidate - self.data
        page[at:at + MAX_LENGTH + 1] = bytes(MAX_LENGTH + 1)
        page[at:at + len(text)] = text
        uc.mem_write(self.data, bytes(page))
        seen.update(mode=mode, reads=0, baseline=baseline, call=None, stopped=False,
                    told_by=call or (candidate, MAX_LENGTH + 1))
        try:
            uc.emu_start(self.scratch + DRIVER_AT, self.done, count=CALL_BUDGET * len(values) + 64)
        except unicorn.UcError as error:
            if not seen["stopped"]:
                raise Refused(self._fault(error)) from None
        finally:
            seen["mode"] = "off"
        if mode == "count":
            return "count", seen["reads"]
        if seen["stopped"]:
            return "read", None
        if uc.reg_read(self.pc) != self.done:
            raise Refused(f"check_flag did not return within {CALL_BUDGET} instructions")
        if uc.reg_read(self.result) & 0xFFFFFFFF == 0:
            return "zero", values[uc.reg_read(self.values_register) - (self.data + VALUES_AT)]
        return "none", None

    def _fault(self, error):
        pc = self.uc.reg_read(self.pc)
        if self.traps <= pc < self.traps + TRAP_SIZE * len(self.trap_names):
            name = self.trap_names[(pc - self.traps) // TRAP_SIZE]
            return f"check_flag calls {name}, which solve does not stand in for"
        return f"check_flag faulted at {pc:#x}: {error}"


# The engines kept, for each thread: machine -> _Engine.  A process forked
# from one that kept some starts without them.
_kept = threading.local()
os.register_at_fork(after_in_child=lambda: _kept.__dict__.clear())


def _solve(program):
    engines = _kept.__dict__.setdefault("engines", {})
    engine = engines.pop(program.machine, None) or _Engine(program.machine)
    engine.load(program)
    signal = _signal(engine)
    if engine.programs < ENGINE_PROGRAMS:
        engines[program.machine] = engine  # kept only after a clean solve
    else:
        # Unicorn's binding holds every engine in reference cycles, which
        # only the cycle collector frees: free this one's memory now.
        engine = None
        gc.collect()
    return signal


def _signal(engine):
    """The signal of the program engine has laid out."""
    # How often a call reads a byte of the candidate without comparing it:
    # once per call where the length is measured inline, never where strlen
    # (the stand-in) answers it.  (A run that traps must not write to the
    # watched page: a write would let later reads of it through.)
    how, _ = engine.calls(b"\0", b"", 0, engine.cell, mode="trap")
    baseline = engine.calls(b"\0", b"", 0, engine.cell, mode="count")[1] if how == "read" else 0
    # The length: the first for which check_flag compares byte 0.
    if baseline == 0:
        # Every length through the stand-in, for one candidate.
        how, _ = engine.calls(bytes(range(1, MAX_LENGTH + 1)), b"A" * MAX_LENGTH, 0, engine.cell, mode="trap")
        length = engine.peek(engine.cell, 1)[0]
    else:
        # A candidate that grows by one byte a call.
        how, _ = engine.calls(b"A" * MAX_LENGTH, b"", 0, engine.candidate(0), step=1, mode="more",
                              baseline=baseline)
        length = engine.peek(engine.candidate(0), MAX_LENGTH + 1).index(0)
    if how != "read":
        raise Refused(f"check_flag compares no candidate of 1 to {MAX_LENGTH} bytes")
    # Each byte: byte i matched when check_flag goes on to read byte i + 1;
    # the last when check_flag returns 0.
    signal = bytearray(b"A" * length)
    for position in range(length):
        last = position + 1 == length
        at = engine.candidate(position + 1) + position
        how, value = engine.calls(_order(signal[:position]), signal, position + 1, at,
                                  mode="off" if last else "trap" if baseline == 0 else "more",
                                  baseline=baseline, length=length, call=(at, 1))
        if how == "none":
            raise Refused(f"check_flag takes no byte at position {position} after {bytes(signal[:position])!r}")
        signal[position] = value if how == "zero" else engine.peek(at, 1)[0]
    how, _ = engine.calls(signal[-1:], signal, length, engine.candidate(length) + length - 1, length=length)
    if how != "zero":
        raise Refused(f"check_flag refuses the signal found, {bytes(signal)!r}")
    return bytes(signal)


def _parse(source):
    magic = source.at(0, min(4, source.size), "header")
    if magic == b"\x7fELF":
        return _elf(source)
    if magic[:2] == b"MZ":
        return _pe(source)
    if source.size < 4:
        raise Refused(f"is {source.size} bytes long, too short for a program")
    raise Refused("is neither an ELF nor a PE program")


def solve_bytes(data):
    """The signal the vexmor program whose file is data accepts; raises
    Refused, with a one-line reason, for anything else."""
    view = memoryview(data).cast("B")
    return _solve(_parse(_Bytes(len(view), lambda offset, length: bytes(view[offset:offset + length]))))


def solve_file(path):
    """As solve_bytes, for the file at path, reading only its headers and
    loadable segments; the reason names the file."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        raise Refused(f"{path}: cannot be read: {error.strerror}") from None
    try:
        status = os.fstat(descriptor)
        if stat.S_ISDIR(status.st_mode):
            raise Refused("is a folder, not a program")
        if not stat.S_ISREG(status.st_mode):
            raise Refused("is not a regular file")

        def read(offset, length):
            return os.pread(descriptor, length, offset)
        program = _parse(_Bytes(status.st_size, read))
    except Refused as refusal:
        raise Refused(f"{path}: {refusal}") from None
    except OSError as error:
        raise Refused(f"{path}: cannot be read: {error.strerror}") from None
    finally:
        os.close(descriptor)
    try:
        return _solve(program)
    except Refused as refusal:
        raise Refused(f"{path}: {refusal}") from None


def add_parser(commands):
    parser = commands.add_parser("solve", help="print the signal a vexmor program accepts, from its bytes alone")
    parser.add_argument("file", metavar="FILE",
                        help="a vexmor program: ELF for x86-64, aarch64 or i386, or PE for x86-64")
    parser.set_defaults(run=run)


def run(args):
    signal = solve_file(args.file)
    sys.stdout.buffer.write(signal + b"\n")
    sys.stdout.flush()
    return 0
