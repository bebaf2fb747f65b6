"""tools/handouts.sh's work: a handout of its own for every team, or the team
a signal belongs to.  Run through tools/handouts.sh, which installs what the
platforms need and passes them here as --platforms; docs/handouts.md says
how to use it.

Exit status: 0 done; 1 a handout failed its checks, a signal belongs to no
team, or submissions carry another team's signal; 2 input refused.
"""
import argparse
import os
import shutil
import sys
import time
from concurrent.futures import ThreadPoolExecutor, as_completed
from pathlib import Path

import checks
import pack
import tracing
from derive import DEFAULT_FORM, Refused, check_form, read_key, read_roster, teams_of
from fastbuild import Failed, Platform
from maketeam import SOURCE, make_team

JOBS = 2  # the machines this runs on are shared


def parse(argv):
    parser = argparse.ArgumentParser(prog="tools/handouts.sh", allow_abbrev=False)
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--teams", metavar="FILE")
    group.add_argument("--pool", metavar="N", type=int)
    parser.add_argument("--key", metavar="FILE", required=True)
    parser.add_argument("--form", default=DEFAULT_FORM)
    parser.add_argument("--whose", metavar="SIGNAL")
    parser.add_argument("--submissions", metavar="FILE")
    parser.add_argument("--into", metavar="DIR", default=SOURCE / "build",
                        help="where handouts/ and handouts-private/ go (default: the checkout's build/)")
    parser.add_argument("--platforms", default="", help=argparse.SUPPRESS)
    # Only the input checked, by tools/handouts.sh before it installs anything.
    parser.add_argument("--check-input", action="store_true", help=argparse.SUPPRESS)
    args, options = parser.parse_known_args(argv)
    for option in options:
        if not option.startswith("-"):
            parser.error(f"unexpected argument {option!r}")
        if any(name in option for name in ("VEXMOR_SIGNAL", "VEXMOR_KEY_MULTIPLIER", "VEXMOR_KEY_ADDEND")):
            raise Refused(f"{option}: each team's signal and key constants are derived from the event key")
    if args.pool is not None and args.pool < 1:
        raise Refused("--pool: needs at least 1 slot")
    return args, options


def progress(done, total):
    line = f"handouts: {done}/{total} teams done"
    if sys.stderr.isatty():
        print("\r" + line, end="\n" if done == total else "", file=sys.stderr, flush=True)
    elif done == total or done % max(1, total // 20) == 0:
        print(line, file=sys.stderr, flush=True)


def build(args, options, teams):
    if not os.environ.get("SOURCE_DATE_EPOCH", "").isdigit():
        raise Refused("SOURCE_DATE_EPOCH: unset or not a number of seconds; tools/handouts.sh sets it")
    epoch = int(os.environ["SOURCE_DATE_EPOCH"])
    into = Path(args.into).resolve()
    out, private, work = into / "handouts", into / "handouts-private", into / "handouts-work"
    for folder in (out, private, work):
        shutil.rmtree(folder, ignore_errors=True)
    staging = work / "out"
    staging.mkdir(parents=True)
    out.mkdir()
    started = time.monotonic()

    rows = [row.split(":") for row in args.platforms.split()]
    if not rows:
        raise Refused("--platforms: no platform given; run tools/handouts.sh, which reads tools/platforms")
    platforms = [Platform(target, preset, SOURCE, work) for target, preset in rows]
    wine = None
    for platform in platforms:
        print(f"handouts: {platform.target}: configure ({platform.preset}) and build, once", file=sys.stderr)
        platform.configure_and_build(teams[0], options, host=None if platform is platforms[0] else platforms[0])
        if platform.windows:
            wine = checks.Wine(platform, work)
    scanner = checks.Scanner(SOURCE, work, teams)
    shared_files = {"vexmor.1": ((SOURCE / "man/vexmor.1").read_bytes(), False),
                    "LICENSE": ((SOURCE / "LICENSE").read_bytes(), False)}
    try:
        if wine:
            wine.start()
        set_up = time.monotonic() - started
        print(f"handouts: set up in {set_up:.0f} s; now {len(teams)} teams", file=sys.stderr)
        with ThreadPoolExecutor(JOBS) as pool:
            futures = []
            for index, team in enumerate(teams):
                other = teams[(index + 1) % len(teams)].signal if len(teams) > 1 else near_miss(team.signal)
                futures.append(pool.submit(make_team, team, other, platforms, scanner, wine, work,
                                           staging, shared_files, epoch))
            rows = []
            for future in as_completed(futures):
                if future.exception():
                    for rest in futures:
                        rest.cancel()
                    raise future.exception()
                rows.append(future.result())
                progress(len(rows), len(teams))
            rows.sort(key=lambda row: row["slot"])
    finally:
        if wine:
            wine.stop()

    (work / "private").mkdir()
    pack.write_manifests(work / "private", rows)
    out.rmdir()
    (work / "out").rename(out)
    (work / "private").rename(private)
    shutil.rmtree(work)
    took = time.monotonic() - started
    print(f"handouts: {len(teams)} teams in {took:.0f} s: set up {set_up:.0f} s, then "
          f"{(took - set_up) / len(teams):.2f} s a team", file=sys.stderr)
    print(f"handouts: {out}/ to hand out, and for the organisers only, {private}/", file=sys.stderr)


def near_miss(signal):
    """Another signal, for a run of one team: its last byte changed."""
    return signal[:-1] + (b"a" if signal[-1:] != b"a" else b"b")


def main(argv):
    try:
        args, options = parse(argv)
        key = read_key(args.key)
        form = check_form(args.form)
        names = read_roster(args.teams) if args.teams else None
        teams = teams_of(key, form, names=names, pool=args.pool)
        if args.check_input:
            return 0
        if args.whose is not None:
            return tracing.whose(teams, args.whose)
        if args.submissions is not None:
            return tracing.submissions(teams, args.submissions)
        build(args, options, teams)
        return 0
    except Refused as refusal:
        print(f"handouts: {refusal}", file=sys.stderr)
        return 2
    except Failed as failure:
        print(f"handouts: {failure}; no handout written", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
