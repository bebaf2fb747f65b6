"""The report as one self-contained HTML page, for organisers to rule on and
to mail: the incidents in time order, each team's part in them, the rings,
and the picture (report_picture).  It fetches nothing (no script, style
sheet, font or image from anywhere) and holds no script; its
Content-Security-Policy forbids scripts and every fetch, should an escape
ever fail.  Every name and value from an export is escaped text, its
control and format characters written out as on a terminal."""
import html

from vexmor_event import report_picture
from vexmor_event.report_data import facts
from vexmor_event.showing import shown

POLICY = ("default-src 'none'; script-src 'none'; style-src 'unsafe-inline'; img-src 'none'; font-src 'none'; "
          "connect-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'")
STYLE = """
body { font-family: "DejaVu Sans", "Liberation Sans", Arial, sans-serif; margin: 1.5em; color: #212121; }
h1 { font-size: 1.5em; } h2 { font-size: 1.2em; margin-top: 2em; } h3 { font-size: 1em; margin: 1.2em 0 .3em; }
table { border-collapse: collapse; font-size: .9em; }
th, td { border: 1px solid #bdbdbd; padding: .25em .5em; text-align: left; vertical-align: top; }
th { background: #eeeeee; }
td.signal { font-family: "DejaVu Sans Mono", monospace; }
.time { white-space: nowrap; }
.decoy { color: #e65100; font-weight: bold; }
.ring { color: #c62828; font-weight: bold; }
.picture { overflow: auto; border: 1px solid #bdbdbd; }
.picture text.count { font-weight: bold; }
"""


def text(value):
    """A value from an export, as HTML text: escaped, its control and
    format characters written out, isolated from the text around it."""
    if value is None or value == "":
        return "\u2014"
    return f"<bdi>{html.escape(shown(str(value)), quote=True)}</bdi>"


def party_text(name, slot):
    folder = f"{slot:04d}" if slot is not None else ""
    if not name:
        return html.escape(folder or "\u2014")
    return f"{folder} {text(name)}" if folder else text(name)


def when(row, prefix=""):
    """The time of a row's submission (prefix "owner_first_" for the
    owner's first), in UTC when it has one."""
    if row[prefix + "utc"]:
        return f'<span class="time">{html.escape(row[prefix + "utc"].replace("T", " ").replace("Z", " UTC"))}</span>'
    return text(row[prefix + "time"])


def incident_rows(rows):
    out = []
    for row in rows:
        decoy = f'<span class="decoy">decoy {row["decoy"]}{", its own" if row["own"] else ""}</span>' \
            if row["decoy"] is not None else "its signal"
        if row["owner_first_time"] is not None or row["owner_first_place"] is not None:
            first = (f'{when(row, "owner_first_")} ({text(row["owner_first_place"])})'
                     f'{", before" if row["owner_first_before"] else ", after"}')
        else:
            first = "never"
        ring = f'<span class="ring">ring {row["ring"]}</span>' if row["ring"] else ""
        out.append(f'<tr id="incident-{row["incident"]}"><td>{row["incident"]}</td><td>{when(row)}</td>'
                   f'<td>{party_text(row["submitter"], row["submitter_slot"])}</td>'
                   f'<td>{party_text(row["owner"], row["owner_slot"])}</td><td>{decoy}</td>'
                   f'<td class="signal">{text(row["signal"])}</td><td>{first}</td><td>{text(row["verdict"])}</td>'
                   f'<td>{text(row["file"])} {text(row["place"])}</td><td>{ring}</td></tr>')
    return out


def page(findings, paths):
    """The page, for the findings read from the files named by paths."""
    rows = facts(findings)
    numbers = {id(incident): number for number, incident in enumerate(findings.incidents, start=1)}
    out = ["<!DOCTYPE html>", '<html lang="en">', "<head>", '<meta charset="utf-8">',
           f'<meta http-equiv="Content-Security-Policy" content="{POLICY}">',
           '<meta name="referrer" content="no-referrer">',
           "<title>vexmor: signals shared between teams</title>", f"<style>{STYLE}</style>", "</head>", "<body>",
           "<h1>Signals shared between teams</h1>",
           f"<p>{findings.total} submissions read; {findings.shared} carry another team's signal, "
           f"{findings.decoys} a decoy; {len(findings.rings)} ring{'' if len(findings.rings) == 1 else 's'} "
           f"of teams. Times are in UTC.</p>"]
    out.append("<h2>Rings</h2>")
    if findings.rings:
        out.append("<p>Teams each of whose signals reached each other, through the incidents below.</p><ol>")
        for ring in findings.rings:
            out.append("<li>" + ", ".join(party_text(p.name, p.slot) for p in ring) + "</li>")
        out.append("</ol>")
    else:
        out.append("<p>None.</p>")
    out.append("<h2>Which teams' signals went where</h2>")
    picture = report_picture.svg(findings)
    out.append(f'<div class="picture">{picture}</div>' if picture else "<p>No incident.</p>")
    out += ["<h2>Incidents, in time order</h2>",
            "<table><thead><tr><th>#</th><th>time</th><th>submitted by</th><th>owner</th><th>what</th>"
            "<th>signal</th><th>the owner's own first submission of it</th><th>verdict</th>"
            "<th>where in the export</th><th>ring</th></tr></thead><tbody>",
            *incident_rows(rows), "</tbody></table>"]
    out.append("<h2>Each team's incidents</h2>")
    for party in findings.involved():
        ring = f' <span class="ring">ring {party.ring}</span>' if party.ring else ""
        out.append(f"<h3>{party_text(party.name, party.slot)}{ring}</h3><ul>")
        for incident in party.incidents:
            row = rows[numbers[id(incident)] - 1]
            what = f"decoy {incident.decoy}" if incident.decoy is not None else "signal"
            if incident.owner is incident.submitter:
                said = f"submitted its own {what}"
            elif incident.submitter is party:
                said = f"submitted the {what} of {party_text(incident.owner.name, incident.owner.slot)}"
            else:
                said = f"its {what} was submitted by {party_text(incident.submitter.name, incident.submitter.slot)}"
            out.append(f'<li><a href="#incident-{row["incident"]}">#{row["incident"]}</a> {when(row)}: {said}</li>')
        out.append("</ul>")
    out.append("<p>Read from: " + ", ".join(text(str(path)) for path in paths) + ".</p>")
    out += ["</body>", "</html>", ""]
    return "\n".join(out)
