"""What the entries read of a release, each read checked: its SHA256SUMS,
its files copied against them, its Linux x86-64 program asked whether it
takes the signal, its players' files searched for the signal, and its
container image's name and port."""

import hashlib
import json
import platform
import re
import shutil
import subprocess
import tarfile

IMAGE = ".oci.tar"  # the container image: for the organisers, not the players


class Refused(Exception):
    """Why the entries cannot be made, in one line."""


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
    program = work / "vexmor"
    try:
        with tarfile.open(archives[0]) as archive:
            member = next((m for m in archive.getmembers() if m.name.endswith("/bin/vexmor") and m.isfile()),
                          None)
            if member is None:
                raise Refused(f"{archives[0].name} holds no bin/vexmor")
            with archive.extractfile(member) as reading, open(program, "xb") as writing:
                shutil.copyfileobj(reading, writing)
    except tarfile.TarError as error:
        raise Refused(f"{archives[0].name} cannot be read: {error}") from None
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
    try:
        with tarfile.open(images[0]) as archive:
            def blob(digest):
                return json.load(archive.extractfile("blobs/" + digest.replace(":", "/")))
            index = json.load(archive.extractfile("index.json"))["manifests"][0]
            config = blob(blob(index["digest"])["config"]["digest"])
        reference = index["annotations"]["org.opencontainers.image.ref.name"]
        ports = [int(port.split("/")[0]) for port in config["config"].get("ExposedPorts", {})
                 if port.endswith("/tcp")]
    except (KeyError, IndexError, ValueError, tarfile.TarError) as error:
        raise Refused(f"{images[0].name} is not an image as tools/oci-image.sh makes it "
                      f"(no {error})") from None
    if len(ports) != 1:
        raise Refused(f"{images[0].name} exposes {len(ports)} TCP ports, not one")
    return images[0], reference, ports[0]
