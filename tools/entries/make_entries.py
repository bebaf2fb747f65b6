#!/usr/bin/env python3
"""Makes a release's platform entries, for the organisers alone:

    python3 tools/entries/make_entries.py --release build/release \\
        --signal-from-build build/release-build/linux-x86_64 [about the challenge]

writes, beside the release, release-private/ (closed to other users: folders
0700, files 0600, the healthcheck 0700, whatever the umask):

    ctfd/challenge.yml   ctfcli's challenge, the signal its one flag, hidden
    ctfd/healthcheck     plays the dialogue with the signal (ctfcli's convention)
    ctfd/dist/           the players' files of the release, and its SHA256SUMS
    kctf/challenge.yaml  kCTF's Challenge for the release's container image

The signal comes from the release's build (--signal-from-build) or from a
file that holds it alone (--signal-file, one final line feed dropped).
Before anything is written it must get "correct" from the release's own
Linux x86-64 program (where this machine runs it), every file must match
SHA256SUMS, and `strings` must find the signal in none of the players' files.
The folder is made aside and put in place whole: a refused or interrupted
run leaves the last one as it was.

About the challenge, given once, by options or in a YAML file (--about) with
the same names; options win, and defaults fill the rest: --name, --author,
--category, --value, --description, --attribution, --connection-info
("nc HOST PORT", where it is served) and --image (where the image was
pushed; by default the name it loads under, vexmor:VERSION).
"""

import argparse
import hashlib
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

import yaml

import ctfd
import kctf

SOURCE = Path(__file__).resolve().parents[2]
MANIFESTS = SOURCE / "serve" / "kubernetes"
IMAGE = ".oci.tar"  # the container image: for the organisers, not the players


class Refused(Exception):
    pass


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--release", required=True, type=Path, help="the release folder")
    signal = parser.add_mutually_exclusive_group(required=True)
    signal.add_argument("--signal-from-build", type=Path, metavar="BUILD",
                        help="the release's Linux x86-64 build folder")
    signal.add_argument("--signal-file", type=Path, metavar="FILE", help="a file holding the signal")
    parser.add_argument("--into", type=Path, help="default: release-private/ beside the release")
    parser.add_argument("--about", type=Path, metavar="FILE", help="a YAML file about the challenge")
    for name in ctfd.ABOUT:
        parser.add_argument("--" + name.replace("_", "-"), type=int if name == "value" else str)
    parser.add_argument("--image", help="the image's reference in the registry the cluster pulls from")
    return parser.parse_args()


def about_challenge(options):
    about = dict(ctfd.ABOUT)
    if options.about:
        given = yaml.safe_load(options.about.read_text(encoding="utf-8")) or {}
        unknown = set(given) - set(ctfd.ABOUT) - {"image"}
        if not isinstance(given, dict) or unknown:
            raise Refused(f"{options.about}: knows no {', '.join(sorted(map(str, unknown)))}; "
                          f"it may give {', '.join([*ctfd.ABOUT, 'image'])}")
        about.update(given)
    for name in [*ctfd.ABOUT, "image"]:
        if getattr(options, name) is not None:
            about[name] = getattr(options, name)
    for name in ("name", "author", "category", "attribution"):
        if not isinstance(about[name], str) or not about[name].strip():
            raise Refused(f"the challenge's {name} is empty")
    if not isinstance(about["value"], int) or about["value"] < 0:
        raise Refused(f"the challenge's value {about['value']!r} is not a whole number of points")
    return about


def read_signal(options):
    if options.signal_file:
        signal = options.signal_file.read_bytes()
        signal = signal[:-1] if signal.endswith(b"\n") else signal
    else:
        config = options.signal_from_build / "CPackConfig.cmake"
        found = re.search(r'^set\(CPACK_VEXMOR_SIGNAL_HEX "([0-9a-f]+)"\)$',
                          config.read_text(encoding="utf-8"), re.M) if config.is_file() else None
        if not found:
            raise Refused(f"{config} gives no signal: is {options.signal_from_build} a configured build?")
        signal = bytes.fromhex(found.group(1))
    try:
        signal.decode("utf-8")
    except UnicodeDecodeError:
        raise Refused("the signal is not UTF-8, and a platform's flag is text") from None
    return signal


def sums_of(release):
    """name -> SHA-256, from the release's SHA256SUMS."""
    path = release / "SHA256SUMS"
    if not path.is_file():
        raise Refused(f"{release} has no SHA256SUMS: is it a release?")
    sums = {}
    for line in path.read_text(encoding="utf-8").splitlines():
        digest, _, name = line.partition("  ")
        name = name.lstrip("*")
        if not re.fullmatch(r"[0-9a-f]{64}", digest) or not re.fullmatch(r"[^/]+", name) or name in (".", ".."):
            raise Refused(f"{path}: {line[:80]!r} is not a checksum and a file's name")
        sums[name] = digest
    return sums


def copy_checked(source, destination, digest):
    """Copies a file, a block at a time, refusing it unless it has digest."""
    hashed = hashlib.sha256()
    with open(source, "rb") as reading, open(destination, "xb") as writing:
        while block := reading.read(1 << 20):
            hashed.update(block)
            writing.write(block)
    if hashed.hexdigest() != digest:
        raise Refused(f"{source.name} does not match SHA256SUMS")


def check_program(release, signal, work):
    """The release's Linux x86-64 vexmor must answer the signal "correct"."""
    archives = sorted(release.glob("vexmor-*-linux-x86_64.tar.gz"))
    if len(archives) != 1:
        raise Refused(f"{release} has no single vexmor-*-linux-x86_64.tar.gz to check the signal with")
    if platform.system() != "Linux" or platform.machine() != "x86_64":
        print(f"entries: this machine cannot run {archives[0].name}; the signal is not checked against it")
        return
    with tarfile.open(archives[0]) as archive:
        member = next((m for m in archive.getmembers() if m.name.endswith("/bin/vexmor") and m.isfile()), None)
        if member is None:
            raise Refused(f"{archives[0].name} holds no bin/vexmor")
        program = work / "vexmor"
        with archive.extractfile(member) as reading, open(program, "xb") as writing:
            shutil.copyfileobj(reading, writing)
    program.chmod(0o700)
    done = subprocess.run([program], input=signal + b"\n", capture_output=True, timeout=30)
    program.unlink()
    if done.returncode != 0 or not done.stdout.endswith(b"correct\n"):
        raise Refused(f"the release's own {archives[0].name} does not take this signal: "
                      "it is another release's, or the wrong build's")


def check_strings(path, signal):
    """ctfcli's lint: `strings` must not find the signal in a file (here with
    8-bit bytes too, so that a signal beyond ASCII is looked for as well)."""
    try:
        done = subprocess.run(["strings", "-a", "-e", "S", path], capture_output=True, check=True)
    except (OSError, subprocess.CalledProcessError) as error:
        raise Refused(f"strings (binutils) could not read {path.name}: {error}") from None
    if signal in done.stdout:
        raise Refused(f"strings finds the signal in {path.name}, which every player gets")


def image_of(release):
    """(file, its ref name, the one TCP port it exposes) of the release's image."""
    images = sorted(path for path in release.iterdir() if path.name.endswith(IMAGE))
    if len(images) != 1:
        raise Refused(f"{release} has {len(images)} container images (*{IMAGE}), not one")
    with tarfile.open(images[0]) as archive:
        def blob(digest):
            return json.load(archive.extractfile("./blobs/" + digest.replace(":", "/")))
        index = json.load(archive.extractfile("./index.json"))["manifests"][0]
        config = blob(blob(index["digest"])["config"]["digest"])
    ports = [int(port.split("/")[0]) for port in config["config"].get("ExposedPorts", {})
             if port.endswith("/tcp")]
    if len(ports) != 1:
        raise Refused(f"{images[0].name} exposes {len(ports)} TCP ports, not one")
    return images[0], index["annotations"]["org.opencontainers.image.ref.name"], ports[0]


def write(path, text, mode=0o600):
    with open(path, "x", encoding="utf-8") as f:
        f.write(text)
    path.chmod(mode)


def make(options, stage):
    dist = stage / "ctfd" / ctfd.DIST
    for folder in (stage, dist.parent, dist, stage / "kctf"):
        folder.mkdir(mode=0o700, exist_ok=True)
        folder.chmod(0o700)
    about = about_challenge(options)
    signal = read_signal(options)
    release = options.release
    sums = sums_of(release)
    check_program(release, signal, stage)
    image, reference, port = image_of(release)

    files = [name for name in sorted(sums) if name != image.name] + ["SHA256SUMS"]
    for name in files:
        if name == "SHA256SUMS":
            shutil.copyfile(release / name, dist / name)
        else:
            copy_checked(release / name, dist / name, sums[name])
        (dist / name).chmod(0o600)
        check_strings(dist / name, signal)

    write(stage / "ctfd" / "challenge.yml", ctfd.dump(ctfd.challenge(about, signal, files)))
    healthcheck = (Path(__file__).parent / "healthcheck").read_text(encoding="utf-8")
    write(stage / "ctfd" / ctfd.HEALTHCHECK, healthcheck.replace("@SIGNAL_HEX@", signal.hex()), 0o700)
    entry = kctf.challenge(about["name"], about.get("image") or reference, port, MANIFESTS)
    write(stage / "kctf" / "challenge.yaml", kctf.dump(entry))


def main():
    options = arguments()
    into = (options.into or options.release.parent / "release-private").resolve()
    into.parent.mkdir(parents=True, exist_ok=True)
    stage = Path(tempfile.mkdtemp(prefix=f".{into.name}.", dir=into.parent))
    try:
        make(options, stage)
        # The new folder in place of the old in two renames; the old goes
        # only once the new is there.
        old = stage.with_name(stage.name + ".old")
        if into.exists():
            into.rename(old)
        try:
            stage.rename(into)
        except OSError:
            if old.exists():
                old.rename(into)
            raise
        shutil.rmtree(old, ignore_errors=True)
    except (Refused, OSError, ValueError, KeyError, yaml.YAMLError, subprocess.TimeoutExpired) as error:
        shutil.rmtree(stage, ignore_errors=True)
        print(f"entries: {error}; nothing was written", file=sys.stderr)
        return 1
    except BaseException:
        shutil.rmtree(stage, ignore_errors=True)
        raise
    print(f"entries: {into}/ (ctfd/challenge.yml, ctfd/healthcheck, kctf/challenge.yaml)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
