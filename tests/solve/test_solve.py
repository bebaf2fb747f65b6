"""vexmor-event solve: each platform's program solved from its bytes alone,
through the command line and in memory; programs compiled here, of other
signals and lengths and of both ways of measuring a length, solved one after
another in one process; the drivers as capstone reads them; and what is
refused, in one line with status 2, without reading a huge file whole.

The programs: this build's (VEXMOR_EXE, of signal VEXMOR_SIGNAL_HEX), each
other platform's build beside it in build/PRESET (tools/platforms) when
configured with the same signal, and the rows of the file VEXMOR_SOLVE_TABLE
names, if set: PROGRAM<TAB>SIGNAL-IN-HEX, one a line (a relative PROGRAM
from the table's folder), # for comments."""
import os
import random
import re
import resource
import struct
import subprocess
import sys
from pathlib import Path

import capstone
import pytest

from ci_rule import missing
from vexmor_event import solve
from vexmor_event.errors import Refused
from vexmor_event.facts import read as read_facts
from vexmor_event.tables import platform_rows

REPO = Path(__file__).resolve().parents[2]
TOOL = [sys.executable, "-B", str(REPO / "tools/vexmor-event"), "solve"]
if not {"VEXMOR_EXE", "VEXMOR_SIGNAL_HEX", "VEXMOR_BUILD_DIR"} <= os.environ.keys():
    raise SystemExit("VEXMOR_EXE, VEXMOR_SIGNAL_HEX or VEXMOR_BUILD_DIR is unset: run these tests through ctest")
OWN = Path(os.environ["VEXMOR_EXE"])
SIGNAL = bytes.fromhex(os.environ["VEXMOR_SIGNAL_HEX"])
BUILD = Path(os.environ["VEXMOR_BUILD_DIR"])
# A solve reads headers and segments: far less than this, whatever the file.
MOST_MEMORY = 512 << 20


def cache_signal(build):
    """The VEXMOR_SIGNAL line of a build's CMake cache, or None."""
    try:
        lines = (build / "CMakeCache.txt").read_text(encoding="utf-8", errors="replace").splitlines()
    except OSError:
        return None
    return next((line for line in lines if line.startswith("VEXMOR_SIGNAL:")), None)


def programs():
    """pytest params of (how to find the program, its signal)."""
    rows = [pytest.param(("own", OWN), SIGNAL, id=f"this build ({OWN.name})")]
    for platform in platform_rows()[1:]:
        rows.append(pytest.param(("beside", REPO / "build" / platform.preset), SIGNAL, id=platform.target))
    table = os.environ.get("VEXMOR_SOLVE_TABLE")
    if table:
        for number, line in enumerate(Path(table).read_text(encoding="utf-8").splitlines(), 1):
            if line.strip() and not line.lstrip().startswith("#"):
                path, signal = line.split("\t")
                rows.append(pytest.param(("table", Path(table).parent / path), bytes.fromhex(signal.strip()),
                                         id=f"{Path(table).name}:{number}"))
    return rows


def find(where):
    """The program a row names, or a skip saying why it is not here."""
    how, path = where
    if how == "own" and os.environ.get("VEXMOR_SANITIZED", "").upper() in ("1", "ON", "TRUE", "YES"):
        pytest.skip("a sanitized check_flag reads the sanitizer's shadow memory, which no program handed out does")
    if how == "beside":
        # The other platforms are built after this build's suite has run
        # (tools/test.sh), so one not configured yet is skipped, under CI too.
        if not (path / "vexmor-facts.json").exists():
            pytest.skip(f"{path} is not configured (tools/test.sh builds it after this build's tests)")
        if cache_signal(path) != cache_signal(BUILD):
            pytest.skip(f"{path} is configured with another signal than this build")
        path = path / read_facts(path)["program"]
    if not path.is_file():
        missing(f"{path} is not built")
    return path


def run(*args):
    done = subprocess.run([*TOOL, *map(str, args)], capture_output=True, timeout=300)
    assert b"Traceback" not in done.stderr, done.stderr.decode(errors="replace")
    assert resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024 < MOST_MEMORY
    return done


@pytest.mark.parametrize(("where", "signal"), programs())
def test_solves_each_platforms_program(where, signal):
    path = find(where)
    done = run(path)
    assert (done.returncode, done.stdout, done.stderr) == (0, signal + b"\n", b"")
    assert solve.solve_bytes(path.read_bytes()) == signal


# ---------------------------------------------------------------- programs of our own

# A check_flag to the program's contract, in C: the length (through strlen,
# or measured inline as on Windows, reading each byte once, in a loop: its
# bound is read at run time, or a short signal's loop would be unrolled and
# the bytes it read compared without being read again), then the bytes in
# ascending order, each exclusive-or'd with a key byte (i * 29 + KEY), against a table
# hidden from the optimiser, up to the first that differs.  BODY replaces
# the whole of it for the programs refused.
CHECKER = r"""
#include <stdio.h>
#include <string.h>

static const unsigned char scrambled[] = {SCRAMBLED};
#define LENGTH sizeof scrambled
static volatile size_t most = LENGTH;

static size_t measure(const char *text)
{
#ifdef INLINE_LENGTH
	size_t length = 0;
	while (length <= most && text[length] != '\0')
		length++;
	return length;
#else
	return strlen(text);
#endif
}

__attribute__((visibility("default"))) int check_flag(const char *candidate)
{
#ifdef BODY
	BODY
#else
	const unsigned char *table = scrambled;
	if (candidate == NULL || measure(candidate) != LENGTH)
		return 1;
	__asm__("" : "+r"(table));
	for (size_t i = 0; i < LENGTH; i++)
		if (((unsigned char)candidate[i] ^ (unsigned char)(i * 29 + KEY)) != table[i])
			return 1;
	return 0;
#endif
}

int main(void)
{
	return 0;
}
"""


@pytest.fixture(scope="module")
def compile_checker(tmp_path_factory):
    """compile_checker(signal, key=, inline=, sysv=, body=): the path of a
    PIE exporting such a check_flag (sysv: a DT_HASH symbol table, not
    GNU's)."""
    compiler = os.environ.get("VEXMOR_CC") or "cc"
    folder = tmp_path_factory.mktemp("checkers")
    source = folder / "checker.c"
    made = []

    def compile_checker(signal=b"-", key=7, inline=False, sysv=False, body=None):
        scrambled = ",".join(str(byte ^ (i * 29 + key) & 0xFF) for i, byte in enumerate(signal))
        out = folder / f"checker{len(made)}"
        source.write_text(CHECKER.replace("SCRAMBLED", scrambled))
        command = [compiler, "-O2", "-fPIE", "-pie", "-rdynamic", f"-DKEY={key}", "-o", out, source]
        command += ["-DINLINE_LENGTH"] * inline + ["-Wl,--hash-style=sysv"] * sysv + [f"-DBODY={body}"] * bool(body)
        try:
            subprocess.run(command, check=True, capture_output=True)
        except FileNotFoundError:
            missing(f"no C compiler: {compiler}")
        made.append(out)
        return out

    return compile_checker


# Lengths from 1 to the longest looked for; every byte value, those tried
# last (1, 0x7f, 0xff) among them; and two signals of one length, whose
# programs lie at the same addresses and differ in their code (the key)
# and table.
SIGNALS = [b"vexmor{first_of_two_alike}", b"vexmor{other_of_two_alike}", b"x", bytes(range(1, 256)),
           "ñ \x7f\t~\U0001f680".encode(), bytes(range(255, 0, -1))]


def test_signals_and_lengths_one_after_another(compile_checker):
    # In one process, so that each program is laid out where the last one
    # of its machine was: through strlen, measured inline, and again through
    # strlen, which the inline one's hook must not disturb.
    made = [(compile_checker(signal, key=key, inline=inline, sysv=inline), signal)
            for inline in (False, True) for key, signal in enumerate(SIGNALS, 7)]
    made += made[:2]
    for path, signal in made:
        assert solve.solve_file(path) == signal, path


# ---------------------------------------------------------------- drivers

DRIVERS = {
    "x86_64": ("x86_64", """
        mov rbx, qword ptr [rip + 0xff9]
        mov r12, qword ptr [rip + 0xffa]
        mov r13, qword ptr [rip + 0xffb]
        mov r14, qword ptr [rip + 0xffc]
        mov r15, qword ptr [rip + 0xffd]
        mov rbp, qword ptr [rip + 0xffe]
        mov rsp, qword ptr [rip + 0xfff]
        31: movzx eax, byte ptr [rbx]
        mov byte ptr [r13], al
        mov rdi, r15
        call rbp
        test eax, eax
        je 0x4c
        inc rbx
        add r13, r14
        dec r12
        jne 0x31
        4c: hlt"""),
    "i386": ("i386", """
        mov esi, dword ptr [0xe0001000]
        mov ebx, dword ptr [0xe0001004]
        mov edi, dword ptr [0xe0001008]
        mov esp, dword ptr [0xe0001018]
        e0000018: movzx eax, byte ptr [esi]
        mov byte ptr [edi], al
        mov eax, dword ptr [0xe0001010]
        mov dword ptr [esp], eax
        call dword ptr [0xe0001014]
        test eax, eax
        je 0xe0000039
        inc esi
        add edi, dword ptr [0xe000100c]
        dec ebx
        jne 0xe0000018
        e0000039: hlt"""),
    "aarch64": ("aarch64", """
        adr x9, #0x1000
        ldp x19, x22, [x9]
        ldp x20, x21, [x9, #0x10]
        ldp x23, x24, [x9, #0x20]
        ldr x10, [x9, #0x30]
        mov sp, x10
        18: ldrb w0, [x19]
        strb w0, [x20]
        mov x0, x23
        blr x24
        cbz w0, #0x3c
        add x19, x19, #1
        add x20, x20, x21
        subs x22, x22, #1
        b.ne #0x18
        3c: brk #0"""),
}
# The Windows x64 driver is the same but for the register that carries the
# argument.
DRIVERS["win64"] = ("x86_64", DRIVERS["x86_64"][1].replace("mov rdi, r15", "mov rcx, r15"))


@pytest.mark.parametrize("machine", DRIVERS)
def test_drivers_read_as_written(machine):
    # What the driver is meant to be, as capstone reads its bytes: its
    # parameters at the data page (+0x1000: values, count, target, step,
    # candidate, check_flag, stack), its loop, and its end (an address
    # before an instruction is where it lies).
    arch, listing = DRIVERS[machine]
    if arch == "i386":
        code, at, reader = solve._i386_driver(0xE000_0000), 0xE000_0000, capstone.Cs(capstone.CS_ARCH_X86,
                                                                                      capstone.CS_MODE_32)
    else:
        code, at = {"x86_64": solve.DRIVER_X86_64, "win64": solve.DRIVER_WIN64,
                    "aarch64": solve.DRIVER_AARCH64}[machine], 0
        reader = capstone.Cs(*((capstone.CS_ARCH_ARM64, capstone.CS_MODE_ARM) if arch == "aarch64" else
                               (capstone.CS_ARCH_X86, capstone.CS_MODE_64)))
    read = list(reader.disasm(code, at))
    assert sum(instruction.size for instruction in read) == len(code)
    expected = [line.strip() for line in listing.strip().splitlines()]
    got = []
    for instruction, line in zip(read, expected):
        text = f"{instruction.mnemonic} {instruction.op_str}".strip()
        got.append(f"{instruction.address:x}: {text}" if re.match(r"[0-9a-f]+: ", line) else text)
    assert got == expected


# ---------------------------------------------------------------- refusals

def elf_with(data, machine=None, memory=None):
    """A 64-bit ELF's bytes with its e_machine, or its first PT_LOAD's p_memsz, set."""
    data = bytearray(data)
    if machine is not None:
        struct.pack_into("<H", data, 18, machine)
    if memory is not None:
        phoff, = struct.unpack_from("<Q", data, 32)
        phentsize, phnum = struct.unpack_from("<HH", data, 54)
        load = next(phoff + k * phentsize for k in range(phnum)
                    if struct.unpack_from("<I", data, phoff + k * phentsize)[0] == 1)
        struct.pack_into("<Q", data, load + 40, memory)
    return bytes(data)


def pe_without_exports():
    """A PE32+ for x86-64 of headers alone: no section, no export."""
    dos = b"MZ".ljust(0x3C, b"\0") + struct.pack("<I", 0x40)
    coff = b"PE\0\0" + struct.pack("<HHIIIHH", 0x8664, 0, 0, 0, 0, 240, 0x22)
    optional = bytearray(240)
    struct.pack_into("<H", optional, 0, 0x20B)
    struct.pack_into("<QII", optional, 24, 0x1_4000_0000, 0x1000, 0x200)
    struct.pack_into("<II", optional, 56, 0x1000, 0x200)
    struct.pack_into("<I", optional, 108, 16)
    return (dos + coff + bytes(optional)).ljust(0x200, b"\0")


def sparse(path, size, start=b""):
    path.write_bytes(start)
    os.truncate(path, size)
    return path


def own_program():
    """This build's program, as bytes to make others from."""
    if not OWN.is_file():
        missing(f"{OWN} is not built")
    return OWN.read_bytes()


# (what, makes the file in a folder, the reason said)
REFUSALS = [
    ("missing file", lambda folder, checker: folder / "absent", "cannot be read: No such file or directory"),
    ("folder", lambda folder, checker: folder, "is a folder, not a program"),
    ("empty file", lambda folder, checker: b"", "is 0 bytes long, too short for a program"),
    ("random bytes", lambda folder, checker: random.Random(7).randbytes(4096), "is neither an ELF nor a PE program"),
    ("5 GiB of nothing", lambda folder, checker: sparse(folder / "huge", 5 << 30), "is neither an ELF nor a PE"),
    ("truncated ELF", lambda folder, checker: own_program()[:1500], "truncated: its .* ends past the file's 1500"),
    ("truncated PE", lambda folder, checker: pe_without_exports()[:0x100], "truncated: its optional header ends"),
    ("ELF without the export",
     lambda folder, checker: own_program().replace(b"check_flag\0", b"check_flax\0"), "exports no check_flag"),
    ("PE without the export", lambda folder, checker: pe_without_exports(), "exports no check_flag"),
    ("ELF of another machine", lambda folder, checker: elf_with(own_program(), machine=40),
     "is an ELF for machine 40"),
    ("ELF asking for 8 GiB", lambda folder, checker: elf_with(own_program(), memory=8 << 30),
     f"has a segment of {8 << 30} bytes, above the {solve.MAX_IMAGE}"),
    ("check_flag without end", lambda folder, checker: checker(body="for (;;) {}"),
     f"check_flag did not return within {solve.CALL_BUDGET} instructions"),
    ("check_flag calling puts", lambda folder, checker: checker(body="puts(candidate); return 1;"),
     "check_flag calls puts, which solve does not stand in for"),
    ("check_flag reading nowhere", lambda folder, checker: checker(body="return *(volatile const char *)16;"),
     r"check_flag faulted at 0x[0-9a-f]+: Invalid memory read \(UC_ERR_READ_UNMAPPED\)"),
    ("check_flag reading nothing", lambda folder, checker: checker(body="return 1;"),
     f"check_flag compares no candidate of 1 to {solve.MAX_LENGTH} bytes"),
]


@pytest.mark.parametrize(("make", "reason"), [pytest.param(make, reason, id=what) for what, make, reason in REFUSALS])
def test_refusals(tmp_path, compile_checker, make, reason):
    made = make(tmp_path, compile_checker)
    path = made if isinstance(made, Path) else tmp_path / "program"
    if not isinstance(made, Path):
        path.write_bytes(made)
    done = run(path)
    said = done.stderr.decode(errors="replace")
    assert (done.returncode, done.stdout, said.count("\n")) == (2, b"", 1), said
    assert re.fullmatch(f"vexmor-event solve: {re.escape(str(path))}: {reason}.*\n", said), said
    with pytest.raises(Refused, match=f"^{re.escape(str(path))}: {reason}"):
        solve.solve_file(path)
    if path.is_file() and path.stat().st_size < 1 << 20:
        with pytest.raises(Refused, match=f"^{reason}"):
            solve.solve_bytes(path.read_bytes())


def test_several_gib_program_read_in_part(tmp_path):
    # A program followed by 5 GiB of nothing is still solved, and its
    # padding never read.
    path = sparse(tmp_path / "padded", 5 << 30, find(("own", OWN)).read_bytes())
    done = run(path)
    assert (done.returncode, done.stdout) == (0, SIGNAL + b"\n"), done.stderr
