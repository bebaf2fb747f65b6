"""entries: a release's platform entries, for the organisers alone.

    tools/vexmor-event entries --release build/release \\
        --build build/release-build/linux-x86_64 [about the challenge]

writes, beside the release, release-private/ (closed to other users: folders
0700, files 0600, the healthcheck 0700, whatever the umask):

    ctfd/challenge.yml   ctfcli's challenge, the signal its one flag, hidden
    ctfd/healthcheck     plays the dialogue with the signal (ctfcli's convention)
    ctfd/dist/           the players' files of the release, and its SHA256SUMS
    kctf/challenge.yaml  kCTF's Challenge for the release's container image

The release's Linux x86-64 build (--build, or --signal-from-build as it was
called) gives the signal it was configured with, the port its image
listens on and the version its image is named with; --signal-file, a file
that holds the signal alone (one final line feed dropped), gives the signal
instead.  Before anything is written the signal must get "correct" from the
release's own Linux x86-64 program (where this machine runs it), every file
must match SHA256SUMS, and the signal must stand in none of the players'
files, whole, in halves or spread, nor in any file inside them.  The folder
is made aside and put in place whole: a refused or interrupted run leaves
the last one as it was.  The release makes its entries with these same
functions (vexmor_event.release).

About the challenge, given once, by options or in a YAML file (--about) with
the same names; options win, and defaults fill the rest: --name, --author,
--category, --value, --description, --attribution, --connection-info
("nc HOST PORT", where it is served) and --image (where the image was
pushed; by default the name it loads under, vexmor:VERSION).

Exit status: 0 written; 1 the release or a file of it refused, or a step
failed; 2 input refused (the options, the about file, a signal that is no
platform's flag); 130 stopped.
"""
import hashlib
import platform
import re
import shutil
import subprocess
from pathlib import Path

from vexmor_event import ctfd, facts, kctf, procs
from vexmor_event.derive import SOURCE
from vexmor_event.errors import Failed, Refused
from vexmor_event.inside import program_of_package, signal_inside
from vexmor_event.staging import beside, swap_in

# The most a signal file may hold, in bytes: far more than any signal.
SIGNAL_FILE_MOST = 4096
MANIFESTS = SOURCE / "serve" / "kubernetes"
HEALTHCHECK = Path(__file__).with_name("healthcheck")
IMAGE = ".oci.tar"  # the container image: for the organisers, not the players
# Seconds the release's program has to answer the signal.
PROGRAM_SECONDS = 30


class NotText(Refused):
    """The signal cannot be any platform's flag: a release goes on without
    entries."""


def add_parser(commands):
    parser = commands.add_parser(
        "entries", help="write a release's entries for CTFd and kCTF, for the organisers alone",
        usage="%(prog)s --release DIR --build BUILD [--signal-file FILE] [--into DIR] [--about FILE] "
              "[--name ...] [--image REF]",
        description=__doc__.split("\n\n")[0] + " See docs/platforms.md.")
    parser.add_argument("--release", required=True, type=Path, help="the release folder")
    parser.add_argument("--build", "--signal-from-build", required=True, type=Path, metavar="BUILD",
                        help="the release's Linux x86-64 build folder: the signal, the port and the version")
    parser.add_argument("--signal-file", type=Path, metavar="FILE",
                        help="a file holding the signal, instead of the build's")
    parser.add_argument("--into", type=Path, help="default: release-private/ beside the release")
    parser.add_argument("--about", type=Path, metavar="FILE", help="a YAML file about the challenge")
    for name in ctfd.ABOUT:
        parser.add_argument("--" + name.replace("_", "-"), type=int if name == "value" else str)
    parser.add_argument("--image", metavar="REF",
                        help="the image's reference in the registry the cluster pulls from")
    parser.set_defaults(run=run)


def need_yaml():
    try:
        import yaml  # noqa: F401
    except ImportError:
        raise Failed("this Python has no PyYAML (Debian's python3-yaml), which writes the entries") from None


def about_challenge(given_file=None, **options):
    """What the entries say of the challenge: ctfd.ABOUT's defaults, then
    the YAML file given_file, then the options that are not None."""
    about = dict(ctfd.ABOUT)
    if given_file:
        import yaml
        try:
            given = yaml.safe_load(given_file.read_text(encoding="utf-8")) or {}
        except OSError as error:
            raise Refused(f"--about {given_file}: {error.strerror}") from None
        except (yaml.YAMLError, UnicodeDecodeError) as error:
            raise Refused(f"--about {given_file}: not YAML ({str(error).splitlines()[0]})") from None
        if not isinstance(given, dict):
            raise Refused(f"{given_file} is not a YAML mapping of names to values")
        unknown = set(given) - set(ctfd.ABOUT) - {"image"}
        if unknown:
            raise Refused(f"{given_file}: knows no {', '.join(sorted(map(str, unknown)))}; "
                          f"it may give {', '.join([*ctfd.ABOUT, 'image'])}")
        about.update(given)
    about.setdefault("image", None)
    about.update({name: value for name, value in options.items() if value is not None})
    for name in ("name", "author", "category", "attribution"):
        if not isinstance(about[name], str) or not about[name].strip():
            raise Refused(f"the challenge's {name} is empty")
    if not isinstance(about["value"], int) or about["value"] < 0:
        raise Refused(f"the challenge's value {about['value']!r} is not a whole number of points")
    return about


def signal_of_file(path):
    """The signal a file holds alone, one final line feed dropped; read no
    further than a signal could be, as the file may be anything."""
    try:
        with open(path, "rb") as file:
            signal = file.read(SIGNAL_FILE_MOST + 1)
    except OSError as error:
        raise Refused(f"--signal-file {path}: {error.strerror}") from None
    if len(signal) > SIGNAL_FILE_MOST:
        raise Refused(f"{path} holds more than a signal")
    return signal[:-1] if signal.endswith(b"\n") else signal


def check_text(signal):
    try:
        signal.decode("utf-8")
    except UnicodeDecodeError:
        raise NotText("the signal is not UTF-8, and a platform's flag is text") from None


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
            raise Failed(f"{path}: {line[:80]!r} is not a checksum and a file's name")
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
        raise Failed(f"{source.name} does not match SHA256SUMS")


def check_program(release, signal, work):
    """The release's Linux x86-64 vexmor must answer the signal "correct"."""
    archives = sorted(release.glob("vexmor-*-linux-x86_64.tar.gz"))
    if len(archives) != 1:
        raise Failed(f"{release} has no single vexmor-*-linux-x86_64.tar.gz to check the signal with")
    if platform.system() != "Linux" or platform.machine() != "x86_64":
        print(f"vexmor-event entries: this machine cannot run {archives[0].name}; the signal is not checked against it")
        return
    program = work / "vexmor"
    program_of_package(archives[0], program)
    program.chmod(0o700)
    try:
        done = procs.run([program], input=signal + b"\n", capture_output=True, timeout=PROGRAM_SECONDS)
    except subprocess.TimeoutExpired:
        raise Failed(f"the release's own {archives[0].name} did not answer within {PROGRAM_SECONDS} s") from None
    finally:
        program.unlink()
    if done.returncode != 0 or not done.stdout.endswith(b"correct\n"):
        raise Failed(f"the release's own {archives[0].name} does not take this signal: "
                     "it is another release's, or the wrong build's")


def write(path, text, mode=0o600):
    with open(path, "x", encoding="utf-8") as f:
        f.write(text)
    path.chmod(mode)


def make(release, signal, build_facts, about, folder):
    """Writes the entries of release into folder, which exists and is
    empty: signal, the release's own; build_facts, its Linux x86-64 build's
    facts; about, as about_challenge() gives it."""
    check_text(signal)
    dist = folder / "ctfd" / ctfd.DIST
    for inner in (folder, dist.parent, dist, folder / "kctf"):
        inner.mkdir(mode=0o700, exist_ok=True)
        inner.chmod(0o700)
    sums = sums_of(release)
    check_program(release, signal, folder)
    images = [name for name in sums if name.endswith(IMAGE)]
    if len(images) != 1:
        raise Failed(f"{release} has {len(images)} container images (*{IMAGE}), not one")

    files = [name for name in sorted(sums) if name not in images] + ["SHA256SUMS"]
    for name in files:
        if name == "SHA256SUMS":
            shutil.copyfile(release / name, dist / name)
        else:
            copy_checked(release / name, dist / name, sums[name])
        (dist / name).chmod(0o600)
        where = signal_inside(dist / name, signal)
        if where:
            raise Failed(f"the signal stands in {where}, which every player gets")

    write(folder / "ctfd" / "challenge.yml", ctfd.dump(ctfd.challenge(about, [signal], files)))
    healthcheck = HEALTHCHECK.read_text(encoding="utf-8")
    write(folder / "ctfd" / ctfd.HEALTHCHECK, healthcheck.replace("@SIGNAL_HEX@", signal.hex()), 0o700)
    image = about["image"] or f"vexmor:{build_facts['version']}"
    entry = kctf.challenge(about["name"], image, build_facts["serving"]["port"], MANIFESTS)
    write(folder / "kctf" / "challenge.yaml", kctf.dump(entry))


def run(args):
    need_yaml()
    about = about_challenge(args.about, **{name: getattr(args, name) for name in [*ctfd.ABOUT, "image"]})
    try:
        build_facts = facts.read(args.build)
        signal = signal_of_file(args.signal_file) if args.signal_file else facts.signal(args.build)
    except Failed as error:
        raise Refused(f"--build: {error}") from None
    into = (args.into or args.release.parent / "release-private").resolve()
    stage = beside(into)
    try:
        make(args.release, signal, build_facts, about, stage)
        swap_in([(stage, into)])
    except (Failed, Refused) as error:
        raise type(error)(f"{error}; nothing was written") from None
    except OSError as error:
        raise Failed(f"{getattr(error, 'filename', None) or into}: {error.strerror or error}; "
                     "nothing was written") from None
    finally:
        procs.stop_all()
        shutil.rmtree(stage, ignore_errors=True)
    print(f"vexmor-event entries: {into}/ (ctfd/challenge.yml, ctfd/healthcheck, kctf/challenge.yaml)")
    return 0
