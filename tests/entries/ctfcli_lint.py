"""The rules of ctfcli's `ctf challenge lint --flag_format SIGNAL`, and CTFd's
way with files, checked offline (ctfcli itself is not on Debian): the
release's entry and the handouts' are held to them."""

import os
import subprocess

import yaml

# ctfcli's fields, in the order it reads and writes them.
CTFCLI_ORDER = ["name", "author", "category", "description", "attribution", "value", "type", "extra",
                "image", "protocol", "host", "connection_info", "healthcheck", "solution", "attempts",
                "logic", "flags", "files", "topics", "tags", "hints", "requirements", "state", "version"]
REQUIRED = ["name", "author", "category", "description", "attribution", "value"]


def lint(folder, signal):
    """What ctfcli's lint, and CTFd's way with files, find wrong with a
    challenge folder: a list of problems, empty when there is none."""
    entry = yaml.safe_load((folder / "challenge.yml").read_text(encoding="utf-8"))
    problems = []
    for field in REQUIRED:
        if field == "value" and entry.get("type") == "dynamic":
            continue
        if entry.get(field) in (None, ""):
            problems.append(f"{field} is missing")
    unknown = [key for key in entry if key not in CTFCLI_ORDER]
    known = [key for key in entry if key in CTFCLI_ORDER]
    if unknown:
        problems.append(f"unknown fields {unknown}")
    if known != sorted(known, key=CTFCLI_ORDER.index):
        problems.append(f"fields out of ctfcli's order: {known}")
    names = [os.path.basename(file) for file in entry.get("files", [])]
    if len(set(names)) != len(names):
        problems.append(f"two files of one base name: {names}")
    for file in entry.get("files", []):
        path = folder / file
        if not path.is_file():
            problems.append(f"{file} does not exist")
            continue
        found = subprocess.run(["strings", "-a", "-e", "S", path], capture_output=True, check=True).stdout
        if signal in found:
            problems.append(f"strings finds the signal in {file}")
    if "healthcheck" in entry and not (folder / entry["healthcheck"]).is_file():
        problems.append("no healthcheck")
    return problems
