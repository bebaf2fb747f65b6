"""Fixtures of the entries' tests: a small release of the build's vexmor, made
the release's way where it matters (the Linux x86-64 archive holds the
program, the container image is tools/vexmor-event image's, SHA256SUMS
covers them), the entries that tools/vexmor-event entries makes of it with
the build's facts, and vexmors served on 127.0.0.1.

A missing tool skips a test, except under CI, where it fails: CI installs
them all (tests/support/ci_rule.py).
"""

import hashlib
import io
import os
import shutil
import subprocess
import sys
import tarfile
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[2]
TOOL = SOURCE / "tools" / "vexmor-event"
sys.path[:0] = [str(SOURCE / "tests" / "serve"), str(SOURCE / "tests" / "support")]
from build_facts import BUILD, FACTS  # noqa: E402
from ci_rule import need_tool, need_tools  # noqa: E402,F401 (for the tests)
from session_fixtures import IMAGE_TOOLS, signal, validator, work  # noqa: E402,F401 (fixtures)
import vexmor_client as client  # noqa: E402
from vexmor_client import free_port  # noqa: E402,F401 (for the tests)

# A signal that the build's vexmor does not take: of a signal's length, and one no
# build's configure would refuse.
OTHER_SIGNAL = "entries{0ther_s1gn4l_here}"


def pytest_addoption(parser):
    parser.addoption("--vexmor", required=True, help="the built vexmor")
    parser.addoption("--signal-hex", required=True, help="its signal, in hexadecimal")
    parser.addoption("--work", required=True, help="a folder for what the tests make")


def write_sums(folder):
    names = sorted(p.name for p in folder.iterdir() if p.name != "SHA256SUMS")
    (folder / "SHA256SUMS").write_text("".join(
        f"{hashlib.sha256((folder / n).read_bytes()).hexdigest()}  {n}\n" for n in names))


@pytest.fixture(scope="session")
def version():
    """The version, as the build publishes it (cmake/Facts.cmake)."""
    return FACTS["version"]


@pytest.fixture(scope="session")
def image(work, version):
    """The container image of the build, as the release makes it."""
    need_tools(*IMAGE_TOOLS)
    archive = work / f"vexmor-{version}-linux-x86_64.oci.tar"
    archive.unlink(missing_ok=True)
    done = subprocess.run([TOOL, "image", BUILD, archive], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    return archive


@pytest.fixture(scope="session")
def release(request, work, image, version, tmp_path_factory):
    """A release folder: the build's vexmor packed as the Linux x86-64
    archive, two more archives standing in for the other platforms, the
    image and SHA256SUMS."""
    folder = tmp_path_factory.mktemp("release")
    with tarfile.open(folder / f"vexmor-{version}-linux-x86_64.tar.gz", "w:gz") as archive:
        archive.add(request.config.getoption("--vexmor"), f"vexmor-{version}-linux-x86_64/bin/vexmor")
    with tarfile.open(folder / f"vexmor-{version}-linux-aarch64.tar.gz", "w:gz") as archive:
        data = b"\x7fELF stands in for an arm64 vexmor\n"
        member = tarfile.TarInfo(f"vexmor-{version}-linux-aarch64/bin/vexmor")
        member.size = len(data)
        archive.addfile(member, io.BytesIO(data))
    (folder / f"vexmor_{version}_amd64.deb").write_bytes(b"!<arch>\nstands in for a package\n")
    shutil.copy(image, folder / image.name)
    write_sums(folder)
    return folder


def entries_command(release, into, *options, signal=None, signal_file=None):
    """The subcommand's arguments, with the build under test for its facts;
    the signal goes in a file of its own, ending in a line feed as an editor
    leaves it."""
    if signal_file is None:
        signal_file = into.parent / f"{into.name}.signal"
        signal_file.write_bytes(signal + b"\n")
    return [TOOL, "entries", "--release", release, "--into", into, "--build", BUILD,
            "--signal-file", signal_file, *options]


def make_entries(release, into, *options, signal=None, signal_file=None, umask=None):
    """Runs the subcommand."""
    return subprocess.run(entries_command(release, into, *options, signal=signal, signal_file=signal_file),
                          capture_output=True, text=True,
                          preexec_fn=(lambda: os.umask(umask)) if umask is not None else None)


@pytest.fixture(scope="session")
def entries(release, signal, tmp_path_factory):
    """The organisers' folder of the release, with the defaults."""
    into = tmp_path_factory.mktemp("entries") / "release-private"
    done = make_entries(release, into, signal=signal)
    assert done.returncode == 0, done.stdout + done.stderr
    return into


@pytest.fixture(scope="session")
def other_vexmor(request, work):
    """A vexmor of OTHER_SIGNAL, configured and built once in the work
    folder from this checkout, tests and all else left out."""
    build = work / "other-signal"
    log = subprocess.run(["cmake", "-S", SOURCE, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                          "-DVEXMOR_BUILD_TESTS=OFF", f"-DVEXMOR_SIGNAL={OTHER_SIGNAL}"],
                         capture_output=True, text=True)
    assert log.returncode == 0, log.stdout + log.stderr
    log = subprocess.run(["cmake", "--build", build, "--target", "vexmor"], capture_output=True, text=True)
    assert log.returncode == 0, log.stdout + log.stderr
    return build / "vexmor"


def served(program):
    """program served on 127.0.0.1 as the container image serves it: a
    process a connection, the socket its standard input and output; yields
    the port."""
    port = free_port()
    return client.serving_at([need_tool("socat"), "-s", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork",
                              f"EXEC:{program},nofork"], port, "socat")
