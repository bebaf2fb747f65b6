"""One team's handout: its table, its program for each platform, the checks
each must pass, and its archive with SHA256SUMS beside it."""
import shutil

import checks
import pack
from platform_build import table_header
from procs import Failed



def make_team(team, other, platforms, scanner, wine, work, staging, shared_files, epoch):
    """Builds, checks and packs one team's handout into staging; returns its manifest row."""
    team_dir = work / "teams" / team.folder
    (team_dir / "table").mkdir(parents=True)
    (team_dir / "table/flag_table.h").write_text(
        table_header(team.signal, team.multiplier, team.addend))
    members = dict(shared_files)
    for platform in platforms:
        linked, program = platform.make(team_dir / "table", team_dir / platform.target)
        if team.slot == 1 and linked.read_bytes() != (platform.build / platform.program).read_bytes():
            raise Failed(f"{platform.target}: the program made for slot 0001 differs from the build's own, "
                         "configured with its signal")
        signals = (team.signal, other)
        if platform.windows:
            fault = checks.exports(platform, program) or wine.check(program, signals)
        else:
            fault = checks.exports(platform, program) or checks.dialogue(platform, program, signals)
        if fault:
            raise Failed(f"slot {team.folder}, {platform.target}: {fault}")
        members[f"{platform.target}/{platform.program}"] = (program.read_bytes(), True)
    # The files as the archive holds them, below its one top folder.
    top = f"vexmor-{platforms[0].version}"
    staged = team_dir / "files"
    for name, (data, executable) in members.items():
        path = staged / top / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        path.chmod(0o755 if executable else 0o644)
    fault = scanner.scan(team, [staged / top / name for name in sorted(members)])
    if fault:
        raise Failed(f"slot {team.folder}: {fault}")

    name = pack.archive_name(platforms[0].version)
    folder = staging / team.place
    folder.mkdir()
    digest = pack.pack(folder / name, staged, epoch)
    pack.write_sums(folder, name, digest)
    shutil.rmtree(team_dir)
    return {"slot": team.folder, "team": team.name, "signal": team.signal.decode("utf-8"),
            "file": f"{team.place}/{name}", "sha256": digest}
