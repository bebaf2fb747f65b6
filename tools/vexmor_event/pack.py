"""Packing: each team's archive, made in memory with the bytes that the
release's own packer (cmake/packaging/PackTree.cmake: GNU tar, gzip -9n)
gives the same files, its SHA256SUMS, and the organisers' manifests, which
only their owner may read."""
import csv
import io
import json
import os
import tarfile

from vexmor_event import procs

# A spreadsheet takes a cell that begins with one of these for a formula.
FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")


def archive_name(version):
    return f"vexmor-{version}-handout.tar.gz"


def pack(top, members, epoch):
    """The .tar.gz of members, {name below the folder top: (bytes,
    executable)}, as PackTree.cmake packs a folder that holds them: members
    and their folders sorted by name, owned by root, modes 0755 and 0644,
    every time epoch, GNU format; then gzip -9n, the release's gzip."""
    folders = set()
    for name in members:
        parts = name.split("/")
        folders.update("/".join(parts[:i]) for i in range(1, len(parts)))
    entries = sorted([(f"{top}/{name}", None) for name in folders] +
                     [(f"{top}/{name}", name) for name in members])
    tar = io.BytesIO()
    with tarfile.open(fileobj=tar, mode="w", format=tarfile.GNU_FORMAT) as out:
        for name, member in [(top, None)] + entries:
            info = tarfile.TarInfo(name)
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            info.mtime = epoch
            if member is None:
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                out.addfile(info)
            else:
                data, executable = members[member]
                info.size, info.mode = len(data), 0o755 if executable else 0o644
                out.addfile(info, io.BytesIO(data))
    return procs.checked(["gzip", "-9n"], input=tar.getvalue(), what="gzip")


def write_sums(folder, name, digest):
    (folder / "SHA256SUMS").write_text(f"{digest}  {name}\n")


def spreadsheet_safe(cell):
    """The cell as a spreadsheet shows it and runs nothing: one that begins
    like a formula gets a leading ' (OWASP's advice on CSV injection)."""
    return "'" + cell if cell.startswith(FORMULA_STARTS) else cell


def write_private(path, text):
    """Writes text to a file of mode 0600, whatever the umask."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.fchmod(fd, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8", newline="") as file:
        file.write(text)


def write_manifests(private, rows):
    """rows: dicts of slot, team, signal, file, sha256.  The CSV is for a
    spreadsheet, so its cells are made safe to open; the JSON keeps every
    value exactly."""
    fields = ["slot", "team", "signal", "file", "sha256"]
    table = io.StringIO()
    writer = csv.DictWriter(table, fields, lineterminator="\r\n")
    writer.writeheader()
    writer.writerows({field: spreadsheet_safe(row[field]) for field in fields} for row in rows)
    write_private(private / "manifest.csv", table.getvalue())
    write_private(private / "manifest.json", json.dumps(rows, ensure_ascii=False, indent=2) + "\n")
    # GZCTF takes per-team (flag, attachment) pairs as this list.
    flags = [{"flag": row["signal"], "attachmentType": "Local", "fileHash": row["sha256"]} for row in rows]
    write_private(private / "gzctf-flags.json", json.dumps(flags, ensure_ascii=False, indent=2) + "\n")
