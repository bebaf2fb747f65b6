"""whose and submissions: tracing a signal back to its team, or a decoy
back to the team it was given to, from the key, form and roster alone: no
build and no manifest is needed.  submissions reads the platforms' exports
(platform_exports), finds the incidents and rings (incidents), and prints
them as lines, CSV or JSON (report_data), and writes the page
(report_page).

Names are matched as a person reads them (derive.same_name): another
Unicode form, another case, an invisible character or other blanks do not
make another team.  Signals are matched with the blanks around them
dropped.  Whatever comes from a file or the command line is printed with
its control characters escaped (showing.shown), so a name cannot move the
cursor, retitle the window or clear the screen.
"""
import sys

from vexmor_event import report_data, report_page
from vexmor_event.decoys import add_decoys_option, in_use
from vexmor_event.errors import Refused
from vexmor_event.event import add_team_options, teams_from
from vexmor_event.incidents import Findings
from vexmor_event.pack import write_private
from vexmor_event.platform_exports import Reader, team_names
from vexmor_event.showing import quoted, shown


def add_parser(commands):
    parser = commands.add_parser("whose", help="tell whose a signal is",
                                 description="Prints the slot and name of the team whose signal it is, and "
                                             "exits 0; prints 'no team' and exits 1 when it is no team's; says "
                                             "which decoy it is and to which team it was given, and exits 3, "
                                             "when it is a decoy.")
    parser.add_argument("signal", metavar="SIGNAL")
    add_team_options(parser)
    add_decoys_option(parser)
    parser.set_defaults(run=run_whose)
    parser = commands.add_parser("submissions", help="list the submissions of another team's signal or a decoy",
                                 description="Lists every submission of another team's signal and of any decoy, "
                                             "naming the teams, and the rings they form; exits 1 when there is "
                                             "one, 0 when there is none. The files are read as one: CSV, CTFd's "
                                             "API pages, GZCTF's list (docs/handouts.md).")
    parser.add_argument("file", metavar="FILE", nargs="+",
                        help="a CSV with the columns team,signal, or CTFd's team_id,provided with --team-ids; a "
                             "page of CTFd's /api/v1/submissions; GZCTF's list of a game's submissions")
    parser.add_argument("--team-ids", metavar="FILE", action="append",
                        help="CTFd's export of teams: a CSV with the columns id,name, or a page of /api/v1/teams "
                             "(once for each page)")
    parser.add_argument("--html", metavar="FILE", help="also write the report as one self-contained HTML page")
    output = parser.add_mutually_exclusive_group()
    output.add_argument("--csv", action="store_true", help="print the incidents as CSV, not as lines")
    output.add_argument("--json", action="store_true", help="print the incidents and rings as JSON, not as lines")
    add_team_options(parser)
    add_decoys_option(parser)
    parser.set_defaults(run=run_submissions)


def run_whose(args):
    teams = teams_from(args)
    return whose(teams, in_use(args, teams), args.signal)


def run_submissions(args):
    teams = teams_from(args)
    return submissions(teams, in_use(args, teams), args.file, args.team_ids, html=args.html,
                       as_csv=args.csv, as_json=args.json)


def describe(team):
    return f"{team.folder} {shown(team.name)}" if team.name else team.folder


def whose(teams, decoys, signal):
    """Prints the slot and name of the team whose signal it is; 0, or 1 for
    no team, or 3 for a decoy, saying which and to whom it was given."""
    raw = signal.strip().encode("utf-8", "surrogateescape")
    for team in teams:
        if team.signal == raw:
            print(describe(team))
            return 0
    if raw in decoys.given:
        team, number = decoys.given[raw]
        print(f"decoy {number}, given to {describe(team)}")
        return 3
    print("no team")
    return 1


def party_shown(party):
    return f"{party.folder} {quoted(party.name)}" if party.slot is not None else quoted(party.name)


def line_of(incident, several):
    submission = incident.submission
    where = f"{shown(submission.file)} {submission.place}" if several else submission.place
    owner = f"{incident.owner.folder} {quoted(incident.owner.name)}"
    if incident.decoy is None:
        what = f"the signal of {owner}"
    else:
        what = f"{'its own ' if incident.own else ''}decoy {incident.decoy}, given to {owner}"
    return f"{where}: {quoted(submission.submitter.strip())} submitted {what}"


def submissions(teams, decoys, paths, team_ids=None, html=None, as_csv=False, as_json=False):
    """Lists every submission of another team's signal, and of any decoy,
    naming the teams, then the rings; 0 when there is none, 1 when there
    are some.  The files are read as one (platform_exports.Reader); CTFd's
    team ids are mapped to names by team_ids, its export of teams."""
    names = team_names(team_ids) if team_ids else None
    findings = Findings(teams, decoys, Reader(paths, names))
    if html is not None:
        try:
            write_private(html, report_page.page(findings, paths))
        except OSError as error:
            raise Refused(f"--html {html}: {error.strerror}")
    if as_csv:
        sys.stdout.write(report_data.csv_text(findings))
    elif as_json:
        sys.stdout.write(report_data.json_text(findings))
    else:
        for incident in findings.incidents:
            print(line_of(incident, len(paths) > 1))
        for ring in findings.rings:
            print(f"ring of {len(ring)}: " + ", ".join(party_shown(party) for party in ring))
    said = f"{findings.shared} of {findings.total} submissions carry another team's signal"
    if findings.decoys:
        said += f"; {findings.decoys} carry a decoy"
    if findings.rings:
        said += f"; {len(findings.rings)} ring{'s' if len(findings.rings) > 1 else ''} of teams"
    print(said, file=sys.stderr)
    return 1 if findings.incidents else 0
