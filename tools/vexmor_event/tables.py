"""The project's two tables, read here alone: tools/platforms, the platforms
vexmor is built for, one row each; and tools/packages, the Debian packages
each kind of work needs.  Also what installing the missing ones takes."""
import os
import shutil
import subprocess
import sys
from dataclasses import dataclass

from vexmor_event.derive import SOURCE
from vexmor_event.errors import Failed, Refused

PLATFORMS = SOURCE / "tools/platforms"
PACKAGES = SOURCE / "tools/packages"


@dataclass(frozen=True)
class Platform:
    target: str
    preset: str
    packages: tuple  # Debian packages it needs besides the test suite's
    kinds: tuple  # cpack generators
    release: bool  # in every release, or only when asked for


def _rows(path):
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.strip() and not line.lstrip().startswith("#"):
            yield line


def platform_rows():
    """Every row of tools/platforms, in its order."""
    rows = []
    for line in _rows(PLATFORMS):
        cells = [cell.strip() for cell in line.split("|")]
        if len(cells) != 5:
            raise Failed(f"{PLATFORMS}: not a row of five cells: {line!r}")
        target, preset, packages, kinds, release = cells
        rows.append(Platform(target, preset, tuple(packages.split()), tuple(kinds.split()), release == "yes"))
    return rows


def release_rows(extra=()):
    """The rows marked for every release, and those of the extra targets
    named, in the table's order."""
    rows = platform_rows()
    unknown = set(extra) - {row.target for row in rows}
    if unknown:
        raise Refused(f"no target {' '.join(sorted(unknown))} in tools/platforms")
    return [row for row in rows if row.release or row.target in extra]


def packages_for(*kinds):
    """The Debian packages that tools/packages lists for those kinds."""
    lines = {}
    for line in _rows(PACKAGES):
        kind, _, names = line.partition(":")
        lines[kind.strip()] = names.split()
    packages = []
    for kind in kinds:
        if kind not in lines:
            raise Failed(f"tools/packages lists no kind {kind}")
        packages += lines[kind]
    return packages


def missing_packages(packages):
    """Those of the packages that are not installed, sorted, once each."""
    missing = []
    for package in sorted(set(packages)):
        done = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True, text=True)
        if "ok installed" not in done.stdout:
            missing.append(package)
    return missing


def install_missing(packages, say):
    """Installs those of the packages that are missing, saying which: as
    root with apt-get, otherwise through sudo.  Raises Failed, with the one
    apt-get line that would install them, when it cannot."""
    missing = missing_packages(packages)
    if not missing:
        return
    line = ["apt-get", "install", "--no-install-recommends", *missing]
    sudo = []
    if os.geteuid() != 0:
        if shutil.which("sudo") is None:
            raise Failed(f"missing Debian packages: {' '.join(missing)}; as root, run: {' '.join(line)}")
        sudo = ["sudo"]
    say(f"installing: {' '.join(missing)}")
    environment = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    for step in (["apt-get", "update", "-qq"], ["apt-get", "install", "-y", "-qq", "--no-install-recommends",
                                                *missing]):
        if subprocess.run([*sudo, *step], env=environment, stdout=sys.stderr).returncode:
            raise Failed(f"could not install {' '.join(missing)}; run: {' '.join(sudo + line)}")
