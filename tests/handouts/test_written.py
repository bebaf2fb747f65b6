"""A team's program written into a build's (vexmor_event.writer) is the
program that a build configured with the team's signal and key makes, on
every platform: the same bytes but for the build ID, which the writer makes
anew, and it answers the team's signal alone.  The cases are those whose
data could be laid out or compiled otherwise: key bytes 0 and 0xff, a
multiplier whose low byte is 1, every bit of both constants set, the form
at its shortest and its longest, and the first and the last team of the
largest pool."""
import json
import os
import subprocess

import pytest

from build_facts import BUILD
from conftest import REPO, need_tools
from vexmor_event import blocks, derive, solve, writer

# Every row of the platforms table: TARGET | PRESET | ...
PLATFORMS = [[cell.strip() for cell in line.split("|")][:2]
             for line in (REPO / "tools/platforms").read_text().splitlines()
             if line.strip() and not line.lstrip().startswith("#")]
KEY = bytes(range(100, 132))
LONGEST_FORM = b"vexmor{" + b"e" * (derive.SIGNAL_LENGTH - derive.LEAST_FILL - 9) + b"_*}"
POOL = derive.teams_of(KEY, derive.DEFAULT_FORM.encode(), pool=10000)
CASES = {
    "key bytes 0xff and 0, multiplier's low byte 1": (b"vexmor{keys_0xff_then_00!}", 0x100 * 7 + 1, 0xFF),
    "every bit of both constants": (b"vexmor{all_64_bits_set_:)}", 2**64 - 1, 2**64 - 1),
    "the shortest form": derive.derive(KEY, b"*", b"slot\x001"),
    "the longest form": derive.derive(KEY, LONGEST_FORM, b"slot\x001"),
    "the first team": (POOL[0].signal, POOL[0].multiplier, POOL[0].addend),
    "the last team": (POOL[-1].signal, POOL[-1].multiplier, POOL[-1].addend),
}


def build(tmp_path, target, preset, signal, multiplier, addend):
    """The program of preset configured with this signal and key, stripped
    as handed out, and the build's facts."""
    folder = tmp_path / target / signal.hex()
    subprocess.run(["cmake", "--preset", preset, "-B", folder, b"-DVEXMOR_SIGNAL=" + signal,
                    f"-DVEXMOR_KEY_MULTIPLIER={multiplier}", f"-DVEXMOR_KEY_ADDEND={addend}",
                    "-DVEXMOR_BUILD_TESTS=OFF", f"-DVEXMOR_HOST_BUILD={tmp_path}/none"],
                   cwd=REPO, check=True, capture_output=True)
    subprocess.run(["cmake", "--build", folder, "--target", "vexmor"], check=True, capture_output=True)
    facts = json.loads((folder / "vexmor-facts.json").read_text())
    stripped = folder / "stripped"
    subprocess.run([facts["binutils"]["strip"], *facts["strip_options"], "-o", stripped,
                    folder / facts["program"]], check=True)
    return stripped.read_bytes(), facts


@pytest.mark.parametrize("target, preset", PLATFORMS, ids=[row[0] for row in PLATFORMS])
def test_a_written_program_is_the_one_configured_with_its_signal(tmp_path, target, preset):
    need_tools("cmake", "ninja", "aarch64-linux-gnu-g++", "i686-linux-gnu-g++", "x86_64-w64-mingw32-g++-posix")
    os.environ.setdefault("SOURCE_DATE_EPOCH", "1797000000")  # a Windows program is stamped with it
    # Each case's block, as the handouts make it, by this build's vexmor-flag-data.
    data = dict(zip(CASES, blocks.blocks_of(BUILD, list(CASES.values()))))
    first = next(iter(CASES))
    program, _ = build(tmp_path, target, preset, *CASES[first])
    base = writer.base_of(program, data[first], target)
    for case, (signal, multiplier, addend) in CASES.items():
        configured, facts = build(tmp_path, target, preset, signal, multiplier, addend)
        written = writer.written(base, data[case])
        # Only the build ID may differ: the linker's is a digest of the
        # unstripped program, the writer's of the written one.
        masked = [bytearray(written), bytearray(configured)]
        if base.build_id:
            at, size = base.build_id
            for copy in masked:
                copy[at:at + size] = bytes(size)
        assert masked[0] == masked[1], case
        assert writer.differs_only_in(base, written), case
        assert solve.solve_bytes(written) == signal, case
        if not facts["emulator"] or "qemu" in facts["emulator"][0]:
            path = tmp_path / target / "written"
            path.write_bytes(written)
            path.chmod(0o755)
            for line, answer in ((signal, b"correct\n"), (signal[:-1] + b"#", b"wrong\n")):
                done = subprocess.run([*facts["emulator"], path], input=line + b"\n", capture_output=True)
                assert done.stdout.endswith(b": " + answer), (case, line, done.stdout)
