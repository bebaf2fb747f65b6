"""The docs hold true: their links lead somewhere, their examples of the
dialogue give what they show, and the commands of docs/signal.md, run as
written in a copy of the checkout, build what they say.

Run by CTest (label docs) with VEXMOR_SOURCE_DIR, VEXMOR_EXE,
VEXMOR_SIGNAL_HEX and VEXMOR_EXAMPLE_SIGNAL_HEX in the environment.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from ci_rule import under_ci  # noqa: E402

SOURCE = pathlib.Path(os.environ["VEXMOR_SOURCE_DIR"])
VEXMOR = pathlib.Path(os.environ["VEXMOR_EXE"])
SIGNAL = bytes.fromhex(os.environ["VEXMOR_SIGNAL_HEX"]).decode()
EXAMPLE_SIGNAL = bytes.fromhex(os.environ["VEXMOR_EXAMPLE_SIGNAL_HEX"]).decode()
MARKDOWN = [SOURCE / "README.md", SOURCE / "bench" / "README.md", *sorted((SOURCE / "docs").glob("*.md"))]
MANUAL = SOURCE / "man" / "vexmor.1"


def blocks(path, language):
    """The fenced blocks of one language in a Markdown file."""
    return re.findall(rf"^```{language}\n(.*?)^```$", path.read_text(), re.M | re.S)


def manual_blocks():
    """The manual page's literal blocks, with mdoc's escapes undone."""
    found = re.findall(r"^\.Bd -literal[^\n]*\n(.*?)^\.Ed$", MANUAL.read_text(), re.M | re.S)
    return [block.replace("\\e", "\\") for block in found]


def exchanges():
    """Each shown command that feeds vexmor a line, with what it prints."""
    shown = [(path.name, block) for path in MARKDOWN for block in blocks(path, "console")]
    shown += [(MANUAL.name, block) for block in manual_blocks()]
    for name, block in shown:
        for command, output in re.findall(r"^\$ (.*)\n((?:(?!\$ ).*\n)*)", block, re.M):
            if re.search(r"\| *(\./build/default/)?vexmor\b", command):
                yield pytest.param(command, output, id=f"{name}: {command}")


@pytest.mark.parametrize("doc", MARKDOWN, ids=lambda p: str(p.relative_to(SOURCE)))
def test_links_lead_to_files(doc):
    for target in re.findall(r"\]\(([^)#]+)(?:#[^)]*)?\)", doc.read_text()):
        if not re.match(r"[a-z]+:", target):
            assert (doc.parent / target).exists(), f"{doc.name} links to {target}, which is not there"


@pytest.mark.parametrize("command,output", exchanges())
def test_dialogue_examples_answer_as_shown(command, output, tmp_path):
    bin_dir = tmp_path / "bin"
    (tmp_path / "build" / "default").mkdir(parents=True)
    bin_dir.mkdir()
    for link in (bin_dir / "vexmor", tmp_path / "build" / "default" / "vexmor"):
        link.symlink_to(VEXMOR)
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", SIGNAL=SIGNAL)
    run = subprocess.run(["bash", "-c", command], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert run.stdout == output


def copy_of_checkout(destination):
    """The checkout's files, as git knows them, without its builds."""
    listed = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            capture_output=True, check=True).stdout.split(b"\0")
    for name in filter(None, listed):
        path = SOURCE / name.decode()
        if path.is_file():
            (destination / name.decode()).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(path, destination / name.decode())


def answer(program, line, wrapper=()):
    run = subprocess.run([*wrapper, program], input=line.encode() + b"\n", capture_output=True,
                         env=dict(os.environ, WINEDEBUG="-all"))
    return run.stdout.decode(errors="replace").rpartition(": ")[2]


def test_signal_doc_commands_build_what_they_say(tmp_path):
    """docs/signal.md: a signal of one's own, the same for Windows, and back
    to the example, each block run as written, in the order that works."""
    copy_of_checkout(tmp_path)
    own = {"SIGNAL": "docs{signal_of_26_bytes!!}", "MULTIPLIER": "2862933555777941757", "ADDEND": "3037000493"}
    env = dict(os.environ, **own, CI="")
    env.pop("CMAKE_BUILD_PARALLEL_LEVEL", None)
    sections = {title: body for title, body in re.findall(r"^(#+ [^\n]*)\n(.*?)(?=^#|\Z)",
                                                           (SOURCE / "docs/signal.md").read_text(), re.M | re.S)}

    def run(title):
        for block in blocks_of(sections[title]):
            done = subprocess.run(["bash", "-euo", "pipefail", "-c", block], cwd=tmp_path, env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
            assert done.returncode == 0, f"{block}\nexited {done.returncode}:\n{done.stdout[-4000:]}"

    run("# Choosing the signal")
    assert answer(tmp_path / "build/default/vexmor", own["SIGNAL"]) == "correct\n"
    assert answer(tmp_path / "build/default/vexmor", SIGNAL) == "wrong\n"

    # Wine and its server as the build found them (cmake/Wine.cmake).
    wine, wineserver = os.environ.get("VEXMOR_WINE"), os.environ.get("VEXMOR_WINESERVER")
    if wine and wineserver and shutil.which("x86_64-w64-mingw32-g++-posix"):
        run("## The same signal for Windows")
        assert answer(tmp_path / "build/mingw/vexmor.exe", own["SIGNAL"], [wine]) == "correct\n"
        subprocess.run([wineserver, "-k"], env=dict(
            os.environ, WINEPREFIX=str(tmp_path / "build/mingw/wine")), check=False)
    elif under_ci():
        pytest.fail("MinGW-w64 or Wine is missing")

    run("## Going back to the example")
    assert answer(tmp_path / "build/default/vexmor", EXAMPLE_SIGNAL) == "correct\n"


def blocks_of(text):
    return re.findall(r"^```sh\n(.*?)^```$", text, re.M | re.S)
