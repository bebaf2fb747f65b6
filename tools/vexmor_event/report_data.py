"""The report's facts, for scripts: each incident as a row of CSV or an item
of JSON, with the parties and the rings.  The CSV is made to be opened in a
spreadsheet, so a name is shown as on a terminal (control and format
characters escaped, as \\u202e) and a cell that begins like a formula gets
a leading '; the JSON keeps every value exactly, with anything beyond
ASCII escaped, so that printing it to a terminal does nothing but print."""
import csv
import io
import json

from vexmor_event.pack import spreadsheet_safe
from vexmor_event.showing import shown

COLUMNS = ["incident", "time", "utc", "submitter", "submitter_slot", "owner_slot", "owner", "decoy", "own",
           "signal", "verdict", "owner_first_time", "owner_first_utc", "owner_first_place", "owner_first_before",
           "file", "place", "ring"]


def utc(when):
    return when.isoformat().replace("+00:00", "Z") if when is not None else None


def facts(findings):
    """Each incident as a dict of plain values, numbered from 1 in time order."""
    rows = []
    for number, incident in enumerate(findings.incidents, start=1):
        submission, first = incident.submission, incident.first
        rows.append({
            "incident": number, "time": submission.time, "utc": utc(submission.when),
            "submitter": submission.submitter.strip(), "submitter_slot": incident.submitter.slot,
            "owner_slot": incident.owner.slot, "owner": incident.owner.name, "decoy": incident.decoy,
            "own": incident.own, "signal": submission.signal.strip(), "verdict": submission.verdict,
            "owner_first_time": first.time if first else None, "owner_first_utc": utc(first.when) if first else None,
            "owner_first_place": f"{first.file} {first.place}" if first else None,
            "owner_first_before": incident.owner_first, "file": submission.file, "place": submission.place,
            "ring": incident.owner.ring if incident.submitter is not incident.owner
            and incident.submitter.ring == incident.owner.ring else None})
    return rows


def cell(value):
    if value is None:
        return ""
    if isinstance(value, bool):
        return "yes" if value else "no"
    return spreadsheet_safe(shown(str(value)))


def csv_text(findings):
    table = io.StringIO()
    writer = csv.writer(table, lineterminator="\r\n")
    writer.writerow(COLUMNS)
    for row in facts(findings):
        row["submitter_slot"] = f"{row['submitter_slot']:04d}" if row["submitter_slot"] else None
        row["owner_slot"] = f"{row['owner_slot']:04d}" if row["owner_slot"] else None
        writer.writerow(cell(row[column]) for column in COLUMNS)
    return table.getvalue()


def json_text(findings):
    rows = facts(findings)
    numbers = {id(incident): number for number, incident in enumerate(findings.incidents, start=1)}
    report = {
        "submissions": findings.total,
        "incidents": rows,
        "teams": [{"name": party.name, "slot": party.slot, "ring": party.ring,
                   "incidents": [numbers[id(incident)] for incident in party.incidents]}
                  for party in findings.involved()],
        "rings": [[{"name": party.name, "slot": party.slot} for party in ring] for ring in findings.rings],
    }
    return json.dumps(report, indent=2) + "\n"
