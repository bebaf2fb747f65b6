"""Fixtures that the pytest groups run by CTest share, from the options
their CMakeLists pass: the build's signal (--signal-hex) and a folder for
what the tests make (--work).  A conftest imports them by name."""
from pathlib import Path

import pytest


@pytest.fixture(scope="session")
def signal(request):
    return bytes.fromhex(request.config.getoption("--signal-hex"))


@pytest.fixture(scope="session")
def work(request):
    path = Path(request.config.getoption("--work")).resolve()
    path.mkdir(parents=True, exist_ok=True)
    return path
