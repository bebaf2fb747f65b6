"""What a file handed out holds, opened all the way down, for the signal
scanner (vexmor_event.scanner): the file's own bytes, and every file
inside it when it is an archive (tar, zip, or ar, as a .deb is), read
uncompressed when it is gzip'd, and so on inside those.  A container
image is an archive of archives: its records and every file of every
layer are reached the same way.  Links are not followed: a link's bytes
are its target's, which the file may not hold."""
import gzip
import io
import shutil
import tarfile
import zipfile
import zlib

from vexmor_event.errors import Failed
from vexmor_event.scanner import holds_signal

# Deeper than any package or image nests its archives.
MOST_DEPTH = 6


def _ar_members(data):
    """(name, bytes) of each member of an ar archive (a .deb)."""
    at = 8
    while at + 60 <= len(data):
        header = data[at:at + 60]
        name = header[:16].decode("ascii", "replace").strip().rstrip("/")
        size = int(header[48:58].decode("ascii").strip() or 0)
        yield name, data[at + 60:at + 60 + size]
        at += 60 + size + (size & 1)


def _tar_members(data):
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:") as archive:
        for member in archive:
            if member.isfile():
                yield member.name, archive.extractfile(member).read()


def _zip_members(data):
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        for member in archive.infolist():
            if not member.is_dir():
                yield member.filename, archive.read(member)


def _is_tar(data):
    return data[257:262] == b"ustar"


def contents(name, data, depth=0):
    """(path, bytes) of everything inside the file name, its bytes data, and
    then of the file itself: path is name, or name/member/... for what is
    inside, so that the first place found is the narrowest."""
    members = []
    if depth < MOST_DEPTH:
        try:
            if data[:2] == b"\x1f\x8b":
                members = [(None, gzip.decompress(data))]
            elif data[:8] == b"!<arch>\n":
                members = list(_ar_members(data))
            elif data[:4] == b"PK\x03\x04":
                members = list(_zip_members(data))
            elif _is_tar(data):
                members = list(_tar_members(data))
        except (OSError, EOFError, ValueError, zlib.error, tarfile.TarError, zipfile.BadZipFile):
            # Not the archive it looked like: its bytes are searched as they are.
            members = []
    for member, inner in members:
        # What a gzip'd file holds goes by the file's own name.
        yield from contents(name if member is None else f"{name}/{member}", inner, depth + 1)
    yield name, data


def signal_inside(path, signal):
    """The first place in the file path, or inside it, that gives signal
    away whole, in halves or spread, as "name" or "name/member/..."; None
    when no place does."""
    for where, data in contents(path.name, path.read_bytes()):
        if holds_signal(data, signal):
            return where
    return None


def program_of_package(package, out):
    """Writes the program that a release's .tar.gz holds (its bin/vexmor)
    to out, a file that must not exist yet; Failed when there is none."""
    try:
        with tarfile.open(package) as archive:
            member = next((m for m in archive if m.isfile() and m.name.endswith("/bin/vexmor")), None)
            if member is None:
                raise Failed(f"{package.name} holds no bin/vexmor")
            with archive.extractfile(member) as reading, open(out, "xb") as writing:
                shutil.copyfileobj(reading, writing)
    except (tarfile.TarError, EOFError, OSError) as error:
        raise Failed(f"{package.name} cannot be read: {error}") from None
