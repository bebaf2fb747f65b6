"""Every team's handout, made from each platform's one program: its data
written in place, the program solved from its bytes alone, its archive
packed with SHA256SUMS beside it.  Worker processes share the work; each
is given a share of the teams and the platforms' programs, and answers
with the teams' manifest rows."""
import hashlib
import multiprocessing
import os
import signal

from vexmor_event import pack, procs, scanner, solve, writer
from vexmor_event.errors import Failed, Refused
from vexmor_event.tracing import describe, quoted

JOBS = 2  # the machines this runs on are shared
SHARE = 8  # teams a worker is given at a time


def archive_name(version):
    return f"vexmor-{version}-handout.tar.gz"


def make_programs(team, data, bases):
    """{target: the team's program}, each proven to differ from its
    platform's checked one only where the team's data was written, to give
    no trace of the team's signal there, and to accept that signal alone
    when solved from its bytes."""
    programs = {}
    for target, base in bases.items():
        programs[target] = writer.written(base, data)
    for target, program in programs.items():
        base = bases[target]
        where = f"team {describe(team)}, {target}"
        if not writer.differs_only_in(base, program):
            raise Failed(f"{where}: its program differs from the checked one beyond its team's data")
        if scanner.window_holds_signal(program, base.ranges(), team.signal):
            raise Failed(f"{where}: its program holds its team's signal in plain")
        try:
            found = solve.solve_bytes(program)
        except Refused as refusal:
            raise Failed(f"{where}: its program cannot be solved: {refusal}")
        if found != team.signal:
            raise Failed(f"{where}: its program accepts {quoted(found.decode('utf-8', 'replace'))}, "
                         "not its team's signal")
    return programs


def make_team(job, team):
    """Makes and packs one team's handout into job.out; its manifest row."""
    members = dict(job.shared)
    for target, program in make_programs(team, job.blocks[team.folder], job.bases).items():
        members[f"{target}/{job.programs[target]}"] = (program, True)
    archive = pack.pack(f"vexmor-{job.version}", members, job.epoch)
    digest = hashlib.sha256(archive).hexdigest()
    name = archive_name(job.version)
    folder = job.out / team.place
    folder.mkdir()
    (folder / name).write_bytes(archive)
    (folder / "SHA256SUMS").write_text(f"{digest}  {name}\n")
    return {"slot": team.folder, "team": team.name, "signal": team.signal.decode("utf-8"),
            "file": f"{team.place}/{name}", "sha256": digest}


_job = None


def _stop_worker(number, frame):
    procs.kill_now()
    os._exit(128 + number)


def _start_worker(job):
    # The run alone hears a Ctrl-C, and ends its workers itself, each with
    # the gzip it runs.
    global _job
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    for name in ("SIGTERM", "SIGHUP"):
        signal.signal(getattr(signal, name), _stop_worker)
    _job = job


def _make_share(teams):
    try:
        return [make_team(_job, team) for team in teams], None
    except (Failed, Refused) as error:
        return [], str(error)


def make_teams(job, teams, done):
    """Makes every team's handout with JOBS workers; calls done(rows) as
    each share is made.  A team that fails ends the run with Failed."""
    shares = [teams[at:at + SHARE] for at in range(0, len(teams), SHARE)]
    context = multiprocessing.get_context("fork")
    pool = context.Pool(min(JOBS, len(shares)), initializer=_start_worker, initargs=(job,))
    try:
        for rows, fault in pool.imap_unordered(_make_share, shares):
            if fault:
                raise Failed(fault)
            done(rows)
        pool.close()
    finally:
        pool.terminate()
        pool.join()
