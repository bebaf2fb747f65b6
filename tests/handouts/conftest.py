"""Shared by the handouts' tests: the repository, the tool's own modules,
running the tool, and skipping (failing, in CI) when a tool is missing."""
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(REPO / "tools"), str(REPO / "tests/support")]
from build_facts import FACTS  # noqa: E402
from event_tool import key, tool, write  # noqa: E402,F401 (for the tests)
from ci_rule import need_tools  # noqa: E402,F401 (for the tests)

# The facts of the build the tests belong to (cmake/Facts.cmake): the
# archives are named after its version, and a signal has its length.
VERSION = FACTS["version"]
LENGTH = FACTS["signal_length"]
ARCHIVE = f"vexmor-{VERSION}-handout.tar.gz"
TOP = f"vexmor-{VERSION}"
