"""The one rule for a tool that a test needs and does not find: outside CI
the test is skipped, saying what is missing; under CI, which installs every
tool, it fails.  CI is on when the environment's CI is set to anything but
empty, 0, false, no or off (in any case), as CI services set it (CI=true);
cmake/UnderCI.cmake holds the same rule for the configure
(docs/development.md)."""
import os
import shutil

import pytest


def under_ci():
    """Whether this run is CI's."""
    return os.environ.get("CI", "").strip().lower() not in ("", "0", "false", "no", "off")


def missing(reason):
    """Fails the test under CI, skips it elsewhere, saying reason."""
    if under_ci():
        pytest.fail(reason)
    pytest.skip(reason)


def need_tool(name):
    """The path of a program on the PATH; without it, missing()."""
    path = shutil.which(name)
    if path is None:
        missing(f"{name} is not installed")
    return path


def need_tools(*names):
    """As need_tool, for several programs at once; missing() names every
    one that is absent."""
    absent = [name for name in names if shutil.which(name) is None]
    if absent:
        missing(f"missing: {' '.join(absent)}")
