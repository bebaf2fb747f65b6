"""Packing: each team's archive, packed as the release packs (members sorted
by name, owned by root, fixed modes, every time SOURCE_DATE_EPOCH, gzip with
no name or time), its SHA256SUMS, and the organisers' manifests."""
import csv
import gzip
import hashlib
import io
import json
import tarfile


def archive_name(version):
    return f"vexmor-{version}-handout.tar.gz"


def pack(path, top, members, epoch):
    """Writes a .tar.gz of members, {name below top: (bytes, executable)}."""
    names = set()
    for name in members:
        parts = name.split("/")
        names.update("/".join(parts[:i]) for i in range(1, len(parts)))
    entries = sorted([(f"{top}/{name}", None) for name in names] + [(f"{top}/{name}", name) for name in members])
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name, member in [(top, None)] + entries:
            info = tarfile.TarInfo(name)
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            info.mtime = epoch
            if member is None:
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                tar.addfile(info)
            else:
                data, executable = members[member]
                info.size, info.mode = len(data), 0o755 if executable else 0o644
                tar.addfile(info, io.BytesIO(data))
    with open(path, "wb") as file:
        with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=file, mtime=0) as packed:
            packed.write(buffer.getvalue())
    return hashlib.sha256(path.read_bytes()).hexdigest()


def write_sums(folder, name, digest):
    (folder / "SHA256SUMS").write_text(f"{digest}  {name}\n")


def write_manifests(private, rows):
    """rows: dicts of slot, team, signal, file, sha256."""
    fields = ["slot", "team", "signal", "file", "sha256"]
    with open(private / "manifest.csv", "w", newline="", encoding="utf-8") as file:
        writer = csv.DictWriter(file, fields, lineterminator="\r\n")
        writer.writeheader()
        writer.writerows(rows)
    (private / "manifest.json").write_text(
        json.dumps(rows, ensure_ascii=False, indent=2) + "\n", encoding="utf-8")
    # GZCTF takes per-team (flag, attachment) pairs as this list.
    flags = [{"flag": row["signal"], "attachmentType": "Local", "fileHash": row["sha256"]} for row in rows]
    (private / "gzctf-flags.json").write_text(json.dumps(flags, ensure_ascii=False, indent=2) + "\n",
                                              encoding="utf-8")
