"""The recipes as installed: the vexmor-serve script and the systemd units land
in share/doc/vexmor/examples as the build made them, with the numbers of
serve/Serving.cmake, the programs the script runs in libexec/vexmor,
stripped; and systemd finds the units clean and the service exposed by 1.0
at most."""

import os
import subprocess

import pytest

from conftest import BUILD, RECIPES, SERVICE, SERVING, SOCKET, need_tool, unit_setting

INSTALLED = ("vexmor-serve", "vexmor.socket", "vexmor@.service")
HELPERS = ("vexmor-listen", "vexmor-limits")


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=120, **kwargs)


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    """The build, installed to a folder of its own."""
    build = str(BUILD)
    prefix = tmp_path_factory.mktemp("prefix")
    done = run([need_tool("cmake"), "--install", build, "--prefix", str(prefix)])
    assert done.returncode == 0, f"cmake --install failed:\n{done.stdout}{done.stderr}"
    return prefix


@pytest.fixture(scope="module")
def units(prefix, tmp_path_factory):
    """A folder with the installed units, their ExecStart= pointed at the
    installed vexmor, since systemd-analyze verify wants it to exist."""
    folder = tmp_path_factory.mktemp("verify")
    for name in ("vexmor.socket", "vexmor@.service"):
        text = (prefix / "share/doc/vexmor/examples" / name).read_text()
        (folder / name).write_text(text.replace("ExecStart=/usr/bin/vexmor",
                                                f"ExecStart={prefix}/bin/vexmor"))
    return folder


def test_recipes_are_installed_as_they_are(prefix):
    examples = prefix / "share/doc/vexmor/examples"
    for name in INSTALLED:
        assert (examples / name).read_bytes() == (RECIPES / name).read_bytes(), name
    assert os.access(examples / "vexmor-serve", os.X_OK)
    for name in HELPERS:
        helper = prefix / "libexec/vexmor" / name
        assert os.access(helper, os.X_OK), name
        # Stripped as vexmor is: no symbol table.
        assert b".symtab" not in helper.read_bytes(), f"{name} is not stripped"


def test_systemd_analyze_verify_says_nothing(units):
    done = run([need_tool("systemd-analyze"), "verify", "vexmor.socket", "vexmor@.service"],
               cwd=units)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")


def test_exposure_is_at_most_1(units):
    # The threshold is in tenths: 10 is an exposure of 1.0 out of 10.
    done = run([need_tool("systemd-analyze"), "security", "--offline=yes",
                "--threshold=10", "vexmor@.service"], cwd=units)
    print("".join(line + "\n" for line in done.stdout.splitlines()
                  if "Overall exposure" in line))
    assert done.returncode == 0, f"exposure above 1.0:\n{done.stdout}{done.stderr}"


def test_units_hold_players_as_the_recipe_does():
    """The socket refuses past the recipe's places and per-address share;
    the service has its time and CPU limits."""
    assert unit_setting(SOCKET, "ListenStream") == str(SERVING["port"])
    assert unit_setting(SOCKET, "MaxConnections") == str(SERVING["places"])
    assert unit_setting(SOCKET, "MaxConnectionsPerSource") == str(SERVING["per_address"])
    assert unit_setting(SERVICE, "RuntimeMaxSec") == str(SERVING["seconds"])
    assert unit_setting(SERVICE, "LimitCPU") == str(SERVING["cpu_seconds"])
