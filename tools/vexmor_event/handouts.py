"""handouts: a handout of its own for every team.  docs/handouts.md says
how to use it.  The arguments are read first; only then does a build
install what it lacks, so --help and refused input change nothing on the
machine.

Each platform is built once, configured with the first team's signal; every
team's program is that program with the team's data written in place
(vexmor_event.writer), and is solved from its bytes before anything is put
in place (vexmor_event.teams).

A build works in a folder of its own beside the output, closed to other
users, and replaces build/handouts/ and build/handouts-private/ only once
every team has passed.  A failed or interrupted run ends every process it
started, removes its working files, and leaves the last handouts as they
were.

Exit status: 0 done; 1 a handout failed its checks; 2 input refused, or
any other error; 130 interrupted (SIGINT, SIGTERM or SIGHUP).
"""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from types import SimpleNamespace

from vexmor_event import checks, facts, procs, tables, tracing, writer
from vexmor_event.blocks import team_blocks
from vexmor_event.derive import SOURCE
from vexmor_event.event import add_team_options, teams_from
from vexmor_event.errors import Failed, Interrupted, Refused
from vexmor_event.pack import write_manifests, write_private
from vexmor_event.platforms import Platform
from vexmor_event.progress import Progress
from vexmor_event.showing import quoted, shown
from vexmor_event.published import check_ctfd_writer, write_ctfd, write_links
from vexmor_event.teams import archive_name, make_teams

OUTPUTS = ("handouts", "handouts-private")  # under --into: public, and the organisers'
# In handouts-private/: what the teams' handouts were built with, so that a
# later run knows which of them it may keep.
BUILD_FACTS = "build.json"


def add_parser(commands):
    parser = commands.add_parser(
        "handouts", help="make a handout of its own for every team",
        usage="%(prog)s --teams FILE|--pool N --key FILE [--form FORM] [--into DIR] [--base-url URL] "
              "[--dry-run] [--quiet] [-D...]",
        description="Makes a handout of its own for every team, for every platform of the release. "
                    "Other -D options go to every platform's configure. See docs/handouts.md.")
    add_team_options(parser)
    parser.add_argument("--into", metavar="DIR", default=SOURCE / "build",
                        help="where handouts/ and handouts-private/ go (default: the checkout's build/)")
    parser.add_argument("--base-url", metavar="URL",
                        help="where the public folder will be served: links.csv then gives each team's url too")
    parser.add_argument("--dry-run", action="store_true",
                        help="say what would be installed, built, written and replaced, and do nothing")
    parser.add_argument("--quiet", action="store_true", help="print only errors")
    # The platforms as TARGET:PRESET, for the tests: no install, and
    # SOURCE_DATE_EPOCH taken from the environment.
    parser.add_argument("--platforms", default=None, help=argparse.SUPPRESS)
    parser.set_defaults(run=run, options=True)


def check_options(options):
    """The -D options, each passed to every configure."""
    for option in options:
        if not option.startswith("-D"):
            raise Refused(f"unknown argument {quoted(option)}; see --help")
        if any(name in option for name in ("VEXMOR_SIGNAL", "VEXMOR_KEY_MULTIPLIER", "VEXMOR_KEY_ADDEND")):
            raise Refused(f"{shown(option)}: each team's signal and key constants are derived from the "
                          "event key")
    return options


def say(args, text):
    if not args.quiet:
        print(f"vexmor-event handouts: {text}", file=sys.stderr, flush=True)


def prepare(args, dry_run):
    """(packages to install, platforms as TARGET:PRESET, epoch): installs
    what the build and every platform of the release need and is missing
    (tools/packages, tools/platforms), unless dry_run."""
    if args.platforms is not None:
        epoch = os.environ.get("SOURCE_DATE_EPOCH", "")
        if not epoch.isdigit():
            raise Refused("SOURCE_DATE_EPOCH: unset or not a number of seconds")
        return [], args.platforms.split(), int(epoch)
    rows = tables.release_rows()
    needed = tables.packages_for("build", "handouts") + [p for row in rows for p in row.packages]
    if dry_run:
        installs = tables.missing_packages(needed)
    else:
        installs = []
        try:
            tables.install_missing(needed, lambda text: say(args, text))
        except Failed as failure:
            raise Failed(f"cannot install what the build and its platforms need: {failure}")
    epoch = facts.source_date_epoch()
    # The builds read it too: the linker stamps a Windows program with it.
    os.environ["SOURCE_DATE_EPOCH"] = str(epoch)
    return installs, [f"{row.target}:{row.preset}" for row in rows], epoch


def dry_run(args, options, teams):
    installs, platforms, epoch = prepare(args, dry_run=True)
    into = Path(args.into).resolve()
    print(f"would install: {' '.join(installs) or 'nothing, all is there'}")
    for row in platforms:
        target, preset = row.split(":")
        print(f"would build: {target}, configure ({preset}){''.join(' ' + o for o in options)}, "
              f"then {len(teams)} teams")
    print(f"would write: {len(teams)} team folders to {into / OUTPUTS[0]}/, and the manifests, links.csv "
          f"and the CTFd entry to {into / OUTPUTS[1]}/, with SOURCE_DATE_EPOCH={epoch}")
    for name in OUTPUTS:
        if (into / name).exists():
            print(f"would replace: {into / name}/, once every team has passed")


def open_modes(public, private):
    """The handouts' modes, whatever the umask: the public folders open to
    all, the organisers' closed to other users."""
    for folder, (dirs, files) in ((public, (0o755, 0o644)), (private, (0o700, 0o600))):
        folder.chmod(dirs)
        for path in folder.rglob("*"):
            path.chmod(dirs if path.is_dir() else files)


def publish(staging, into, work):
    """Puts the staged outputs in place of the last ones, each by a rename
    on the same file system; the last ones go to work, which is removed.
    Should a rename fail, the last outputs are put back."""
    from vexmor_event.staging import swap_in
    try:
        swap_in([(staging / name, into / name) for name in OUTPUTS], aside=work)
    except OSError as error:
        raise Failed(f"could not put the handouts in place ({error.strerror}); the last ones are as they were")


def build(args, options, teams):
    # Everything this run creates is closed to other users: the builds'
    # caches and the tables hold signals.
    os.umask(0o077)
    into = Path(args.into).resolve()
    _, rows, epoch = prepare(args, dry_run=False)
    check_ctfd_writer()
    if not rows:
        raise Refused("--platforms: no platform given")
    into.mkdir(parents=True, exist_ok=True)
    # Beside the output, so that the swap at the end is a rename.
    work = Path(tempfile.mkdtemp(prefix=".handouts-work-", dir=into))
    try:
        staging = work / "staging"
        make_all(args, rows, options, teams, work, staging, epoch, into)
        open_modes(staging / OUTPUTS[0], staging / OUTPUTS[1])
        publish(staging, into, work)
    finally:
        procs.stop_all()
        shutil.rmtree(work, ignore_errors=True)
    say(args, f"{into / OUTPUTS[0]}/ to hand out, and for the organisers only, {into / OUTPUTS[1]}/")


def source_identity():
    """The code the programs are built from: the commit, and a digest of
    the checkout's own changes to it, if any; None without git history, and
    then no handout is kept from a last run, as nothing tells whether it
    was built from the same code."""
    head = subprocess.run(["git", "-C", SOURCE, "rev-parse", "HEAD"], capture_output=True, text=True)
    changes = subprocess.run(["git", "-C", SOURCE, "diff", "HEAD", "--binary"], capture_output=True)
    if head.returncode or changes.returncode:
        return None
    return head.stdout.strip() + ("+" + hashlib.sha256(changes.stdout).hexdigest() if changes.stdout else "")


def last_handouts(into, teams, facts, archive):
    """{slot: manifest row} of the teams whose handout the last run made
    just as this one would: same build facts and commit, slot, name, signal, folder
    and archive name, and an archive that still matches its checksum.
    Those are copied, not rebuilt, so a team added at the end of a roster
    changes no other team's bytes or links."""
    private, public = into / OUTPUTS[1], into / OUTPUTS[0]
    if facts["source"] is None:
        return {}
    try:
        if json.loads((private / BUILD_FACTS).read_text(encoding="utf-8")) != facts:
            return {}
        rows = json.loads((private / "manifest.json").read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return {}
    by_slot = {team.folder: team for team in teams}
    kept = {}
    for row in rows if isinstance(rows, list) else []:
        team = by_slot.get(row.get("slot")) if isinstance(row, dict) else None
        if team is None or row.get("team") != team.name or row.get("signal") != team.signal.decode("utf-8") \
                or row.get("file") != f"{team.place}/{archive}":
            continue
        try:
            data = (public / row["file"]).read_bytes()
        except OSError:
            continue
        if hashlib.sha256(data).hexdigest() == row.get("sha256"):
            kept[team.folder] = row
    return kept


def check_first(platforms, bases, teams, blocks, shared_files):
    """Checks the first team's programs whole, with the files every
    handout shares: the exports, the hardening, and no plain signal of any
    team.  Every other team's program differs from these only where its
    data is written, which the workers prove of each."""
    first = teams[0]
    data = blocks[first.folder]
    files = {name: content for name, (content, _) in shared_files.items()}
    for platform in platforms:
        program = writer.written(bases[platform.target], data)
        path = platform.base.with_name("first-" + platform.program)
        path.write_bytes(program)
        fault = checks.exports(platform, path) or checks.hardening(program)
        if fault:
            raise Failed(f"{platform.target}: the written program {fault}")
        files[f"{platform.target}/{platform.program}"] = program
    fault = checks.files_hold_signal(files, first.signal, [team.signal for team in teams])
    if fault:
        raise Failed(f"team {tracing.describe(first)}: {fault}")


def make_all(args, rows, options, teams, work, staging, epoch, into):
    """Builds each platform once, then writes, checks and packs every
    team's handout into staging/handouts, or copies it from the last run
    when that made it just so, and writes the manifests, the links and the
    CTFd entry into staging/handouts-private."""
    started = time.monotonic()
    out = staging / OUTPUTS[0]
    out.mkdir(parents=True)
    # An empty page where a web host would list the teams' folders.
    (out / "index.html").write_bytes(b"")
    platforms = [Platform(*row.split(":"), SOURCE, work) for row in rows]
    for platform in platforms:
        say(args, f"{platform.target}: configure ({platform.preset}) and build, once")
        platform.configure_and_build(teams[0], options, host=None if platform is platforms[0] else platforms[0])
    first = teams[0]
    blocks = team_blocks(platforms[0].build, teams)
    bases = {p.target: writer.base_of(p.base.read_bytes(), blocks[first.folder], p.target) for p in platforms}
    shared_files = {"vexmor.1": ((SOURCE / "man/vexmor.1").read_bytes(), False),
                    "LICENSE": ((SOURCE / "LICENSE").read_bytes(), False),
                    "include/vexmor/check_flag.h": (
                        (platforms[0].build / "verifier/include/check_flag.h").read_bytes(), False)}
    check_first(platforms, bases, teams, blocks, shared_files)
    set_up = time.monotonic() - started
    # What each platform's build published of itself that tells how its
    # program is run and read: the emulator, the program's name, binutils.
    made_for = {p.target: {"program": p.program, "emulator": p.emulator, "binutils": p.binutils}
                for p in platforms}
    facts = {"platforms": rows, "options": options, "epoch": epoch, "source": source_identity(),
             "made_for": made_for}
    kept = last_handouts(into, teams, facts, archive_name(platforms[0].version))
    made = []
    for row in kept.values():
        (out / row["file"]).parent.mkdir()
        for name in (row["file"], row["file"].split("/")[0] + "/SHA256SUMS"):
            shutil.copyfile(into / OUTPUTS[0] / name, out / name)
        made.append(row)
    say(args, f"set up in {set_up:.0f} s; {len(kept)} teams as the last run made them, "
              f"{len(teams) - len(kept)} to make")
    job = SimpleNamespace(bases=bases, blocks=blocks, shared=shared_files, epoch=epoch, version=platforms[0].version, out=out,
                          programs={p.target: p.program for p in platforms})
    progress = Progress("vexmor-event handouts", len(teams), quiet=args.quiet)
    progress.add(len(kept))
    try:
        make_teams(job, [team for team in teams if team.folder not in kept],
                   lambda rows: (made.extend(rows), progress.add(len(rows))))
    finally:
        progress.close()
    made.sort(key=lambda row: row["slot"])
    (staging / OUTPUTS[1]).mkdir()
    write_manifests(staging / OUTPUTS[1], made)
    write_private(staging / OUTPUTS[1] / BUILD_FACTS, json.dumps(facts, indent=2) + "\n")
    write_links(staging / OUTPUTS[1] / "links.csv", made, args.base_url)
    write_ctfd(staging / OUTPUTS[1] / "ctfd", teams)
    took = time.monotonic() - started
    say(args, f"{len(teams)} teams in {took:.0f} s: set up {set_up:.0f} s, then "
              f"{(took - set_up) / len(teams) * 1000:.1f} ms a team")


def run(args):
    options = check_options(args.options)
    if args.base_url is not None and not args.base_url.startswith(("https://", "http://")):
        raise Refused(f"--base-url {quoted(args.base_url)}: not an http:// or https:// URL")
    teams = teams_from(args)
    if args.dry_run:
        dry_run(args, options, teams)
        return 0
    try:
        build(args, options, teams)
    except Failed as failure:
        raise Failed(f"{failure}; no handout written, the last ones are as they were")
    except Interrupted as why:
        raise Interrupted(f"{why}; working files removed, the last handouts are as they were")
    return 0
