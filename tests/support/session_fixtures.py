"""Fixtures that the pytest groups run by CTest share, from the options
their CMakeLists pass: the build's signal (--signal-hex) and a folder for
what the tests make (--work); and the offline validator of Kubernetes
objects.  A conftest imports them by name."""
import shutil
import subprocess
from pathlib import Path

import pytest

from ci_rule import need_tool

# The programs tools/vexmor-event image runs, of the packages of tools/packages'
# image row.
IMAGE_TOOLS = ("umoci",)

# validate-manifests.js and the kubernetes-models package it uses, pinned in
# package-lock.json beside it.
VALIDATOR = Path(__file__).resolve().parents[1] / "container"


@pytest.fixture(scope="session")
def signal(request):
    return bytes.fromhex(request.config.getoption("--signal-hex"))


@pytest.fixture(scope="session")
def work(request):
    path = Path(request.config.getoption("--work")).resolve()
    path.mkdir(parents=True, exist_ok=True)
    return path


@pytest.fixture(scope="session")
def validator(work):
    """validate(*files) checks Kubernetes objects against Kubernetes' own
    schemas, offline, with the validator's packages installed under work."""
    need_tool("node")
    npm = need_tool("npm")
    folder = work / "validator"
    folder.mkdir(exist_ok=True)
    for name in ("package.json", "package-lock.json", "validate-manifests.js"):
        shutil.copy(VALIDATOR / name, folder / name)
    if not (folder / "node_modules" / ".package-lock.json").exists():
        subprocess.run([npm, "ci", "--no-audit", "--no-fund", "--loglevel=error"], cwd=folder, check=True)

    def validate(*files):
        return subprocess.run(["node", folder / "validate-manifests.js", *files],
                              capture_output=True, text=True)
    return validate
