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
import re
import shutil
import signal as signals
import subprocess
import sys
import tempfile
from pathlib import Path

import yaml

import ctfd
import kctf
from release import Refused, check_program, check_strings, copy_checked, image_of, sums_of

SOURCE = Path(__file__).resolve().parents[2]
# The most a signal file may hold, in bytes: far more than any signal.
SIGNAL_FILE_MOST = 4096
MANIFESTS = SOURCE / "serve" / "kubernetes"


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
        if not isinstance(given, dict):
            raise Refused(f"{options.about} is not a YAML mapping of names to values")
        unknown = set(given) - set(ctfd.ABOUT) - {"image"}
        if unknown:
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


class NotText(Refused):
    """The signal cannot be any platform's flag: exit status 3, which a
    release takes as "no entries" rather than as a failure."""


def read_signal(options):
    if options.signal_file:
        # Read no more than a signal could be: the file may be anything.
        with open(options.signal_file, "rb") as file:
            signal = file.read(SIGNAL_FILE_MOST + 1)
        if len(signal) > SIGNAL_FILE_MOST:
            raise Refused(f"{options.signal_file} holds more than a signal")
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
        raise NotText("the signal is not UTF-8, and a platform's flag is text") from None
    return signal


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

    write(stage / "ctfd" / "challenge.yml", ctfd.dump(ctfd.challenge(about, [signal], files)))
    healthcheck = (Path(__file__).parent / "healthcheck").read_text(encoding="utf-8")
    write(stage / "ctfd" / ctfd.HEALTHCHECK, healthcheck.replace("@SIGNAL_HEX@", signal.hex()), 0o700)
    entry = kctf.challenge(about["name"], about.get("image") or reference, port, MANIFESTS)
    write(stage / "kctf" / "challenge.yaml", kctf.dump(entry))


def main():
    # A stop (the release's Ctrl-C reaches this as SIGTERM) is an exit that
    # removes the folder made aside, as any failure does.
    for how in (signals.SIGTERM, signals.SIGHUP):
        signals.signal(how, lambda number, _: sys.exit(128 + number))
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
        return 3 if isinstance(error, NotText) else 1
    except BaseException:
        shutil.rmtree(stage, ignore_errors=True)
        raise
    print(f"entries: {into}/ (ctfd/challenge.yml, ctfd/healthcheck, kctf/challenge.yaml)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
