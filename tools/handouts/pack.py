"""Packing: each team's archive, packed by the release's own packer
(cmake/packaging/PackTree.cmake), its SHA256SUMS, and the organisers'
manifests, which only their owner may read."""
import csv
import hashlib
import io
import json
import os

import procs
from derive import SOURCE

PACKER = SOURCE / "cmake/packaging/PackTree.cmake"

# A spreadsheet takes a cell that begins with one of these for a formula.
FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")


def archive_name(version):
    return f"vexmor-{version}-handout.tar.gz"


def pack(path, tree, epoch):
    """Packs what the folder tree holds into the .tar.gz at path, every
    file's time that of epoch, and returns the archive's SHA-256."""
    procs.checked(["cmake", "-D", f"TREE={tree}", "-D", f"ARCHIVE={path}", "-P", PACKER],
                  env={**os.environ, "SOURCE_DATE_EPOCH": str(epoch)}, what=f"packing {path.name}")
    return hashlib.sha256(path.read_bytes()).hexdigest()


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
