"""What the tests of tools/vexmor-event's subcommands share: running the
tool as the docs show it, an event key, and files written from text."""
import os
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]


def tool(*args, cwd=None, input=None, env=None, timeout=1800):
    """Runs tools/vexmor-event with args: a subcommand and its arguments."""
    return subprocess.run([REPO / "tools/vexmor-event", *args], capture_output=True, text=True, cwd=cwd or REPO,
                          input=input, timeout=timeout, env=dict(os.environ, **(env or {})))


@pytest.fixture
def key(tmp_path):
    """An event key of 32 bytes, mode 0600."""
    path = tmp_path / "event.key"
    path.write_bytes(bytes(range(7, 39)))
    path.chmod(0o600)
    return path


def write(path, data):
    path.write_bytes(data if isinstance(data, bytes) else data.encode())
    return path
