"""Shared by the handouts' tests: the repository, the tool's own modules,
running the tool, and skipping (failing, in CI) when a tool is missing."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(REPO / "tools"), str(REPO / "tests/support")]
from build_facts import FACTS  # noqa: E402
from ci_rule import need_tools  # noqa: E402,F401 (for the tests)

# The facts of the build the tests belong to (cmake/Facts.cmake): the
# archives are named after its version, and a signal has its length.
VERSION = FACTS["version"]
LENGTH = FACTS["signal_length"]
ARCHIVE = f"vexmor-{VERSION}-handout.tar.gz"
TOP = f"vexmor-{VERSION}"


def tool(*args, cwd=None, input=None, env=None, timeout=1800):
    """Runs tools/vexmor-event, as the docs show it, with args: a subcommand
    and its arguments."""
    command = [REPO / "tools/vexmor-event"]
    return subprocess.run([*command, *args], capture_output=True, text=True, cwd=cwd or REPO, input=input,
                          timeout=timeout, env=dict(os.environ, **(env or {})))


@pytest.fixture
def key(tmp_path):
    path = tmp_path / "event.key"
    path.write_bytes(bytes(range(7, 39)))
    path.chmod(0o600)
    return path


def write(path, data):
    path.write_bytes(data if isinstance(data, bytes) else data.encode())
    return path
