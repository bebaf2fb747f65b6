"""Reading the platforms' own exports of submissions and of teams, as they
come: CSV files (team,signal, or CTFd's team_id,provided), CTFd's JSON of
/api/v1/submissions and /api/v1/teams, page by page, and GZCTF's JSON of
a game's submissions.  Each submission keeps its file, its place there,
its time and the platform's verdict; columns and fields not read are
ignored.  A file that cannot be read so is refused in one line naming the
file and the place: row, item or field.
"""
import csv
import io
import json
from dataclasses import dataclass
from datetime import datetime, timezone

from vexmor_event.errors import Refused

# Columns of a CSV of submissions: the submitter and the signal, by one of
# these pairs; and, when the header has one, the time and the verdict.
SUBMITTER_COLUMNS = [("team", "signal"), ("team_id", "provided")]
TIME_COLUMNS = ("date", "time")
VERDICT_COLUMNS = ("type", "status")


@dataclass(slots=True)
class Submission:
    seq: int  # its place among every submission read, from 0
    file: str
    place: str  # "row 3", "item 2"
    submitter: str  # the submitting team, named as the platform names it
    signal: str
    time: str  # as the export gives it, "" for none
    when: datetime | None  # that time in UTC
    verdict: str  # the platform's: "correct", "Accepted", ...; "" for none


def quoted(text):
    """A value read from a file, quoted to be shown in one line."""
    return repr(text)


def as_json(value):
    """A value of a JSON file, as JSON writes it (and with nothing beyond
    ASCII, so that it shows safely)."""
    return json.dumps(value)


def time_of(text):
    """An ISO 8601 time in UTC; one without an offset is taken as UTC, as
    CTFd's CSV gives its times.  None for an empty one; ValueError for any
    other text."""
    text = text.strip()
    if not text:
        return None
    when = datetime.fromisoformat(text)
    return (when.replace(tzinfo=timezone.utc) if when.tzinfo is None else when).astimezone(timezone.utc)


def open_text(path, what):
    try:
        with open(path, "rb") as file:
            return file.read()
    except OSError as error:
        raise Refused(f"{what} {path}: {error.strerror}")


def is_json(data):
    return data.removeprefix(b"\xef\xbb\xbf").lstrip()[:1] in (b"{", b"[")


def rows_of(path, what, data, columns, optional=()):
    """The rows of a CSV file as dicts of the columns asked for, found by
    name in its header (in any case, blanks and a byte order mark around
    them dropped), with each row's number; or Refused.  columns lists the
    choices of columns that must all be there; optional, columns taken when
    there (the first of each tuple found)."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        row = data[:error.start].count(b"\n") + 1
        raise Refused(f"{what} {path}: not valid UTF-8 (row {row}, at byte offset {error.start})")
    reader = csv.reader(io.StringIO(text, newline=""), strict=True)
    number = 1
    try:
        header = [cell.strip().lstrip("\ufeff").strip().lower() for cell in next(reader, [])]
        for choice in columns:
            if all(column in header for column in choice):
                at = {column: header.index(column) for column in choice}
                break
        else:
            wanted = " or ".join(",".join(choice) for choice in columns)
            raise Refused(f"{what} {path}: the first row must be a header naming the columns {wanted}")
        for names in optional:
            found = [name for name in names if name in header]
            if found:
                at[names[0]] = header.index(found[0])
        for row in reader:
            number = reader.line_num
            if not row or row == [""]:
                continue
            if len(row) != len(header):
                raise Refused(f"{what} {path}: row {number} has {len(row)} fields, not {len(header)} "
                              f"as the header")
            yield number, {column: row[index] for column, index in at.items()}
    except csv.Error as error:
        raise Refused(f"{what} {path}: row {reader.line_num}: {error}")


def json_of(path, what, data):
    try:
        return json.loads(data.decode("utf-8-sig"))
    except UnicodeDecodeError as error:
        raise Refused(f"{what} {path}: not valid UTF-8 (at byte offset {error.start})")
    except json.JSONDecodeError as error:
        raise Refused(f"{what} {path}: not JSON: line {error.lineno}, column {error.colno}: {error.msg}")
    except (RecursionError, ValueError) as error:
        raise Refused(f"{what} {path}: not JSON that can be read: {error}")


class Pages:
    """The pages of one CTFd listing, given as several files: each page
    once, none missing before the last, and the last one naming no next."""

    def __init__(self, what):
        self.what = what
        self.given = {}  # page -> (path, next)

    def add(self, path, top):
        pagination = top.get("meta", {}).get("pagination") if isinstance(top.get("meta"), dict) else None
        if not isinstance(pagination, dict):
            return
        page = pagination.get("page")
        if not isinstance(page, int) or isinstance(page, bool) or page < 1:
            raise Refused(f"{self.what} {path}: field meta.pagination.page is {as_json(page)}, not a page number")
        if page in self.given:
            raise Refused(f"{self.what} {path}: page {page} of CTFd's listing is given twice, "
                          f"also as {self.given[page][0]}")
        self.given[page] = (path, pagination.get("next"))

    def check(self):
        if not self.given:
            return
        last = max(self.given)
        path, following = self.given[last]
        for page in range(1, last):
            if page not in self.given:
                raise Refused(f"{self.what} {path}: page {last} of CTFd's listing is given, page {page} is not")
        if following is not None:
            raise Refused(f"{self.what} {path}: field meta.pagination.next: page {following} of CTFd's listing "
                          f"follows page {last}, and is not given")


def items_of(path, what, top, kind):
    """The items of a CTFd page ({"success": true, "data": [...], ...}) or
    of a GZCTF list, each with its place; or Refused."""
    if isinstance(top, dict) and "data" in top:
        if top.get("success", True) is not True:
            raise Refused(f"{what} {path}: field success is {as_json(top.get('success'))}: "
                          f"CTFd did not give this page")
        items = top["data"]
        if not isinstance(items, list):
            raise Refused(f"{what} {path}: field data is not a list of {kind}")
    elif isinstance(top, list):
        items = top
    else:
        raise Refused(f"{what} {path}: neither a page of CTFd's API ({{\"success\": true, \"data\": [...]}}) "
                      f"nor a list of {kind}")
    for index, item in enumerate(items, start=1):
        if not isinstance(item, dict):
            raise Refused(f"{what} {path}: item {index} is not an object")
        yield index, item


def field(path, what, index, item, name, kinds, required=True):
    """The value of one field of an item, of one of the kinds asked; None
    for a field that is absent (or null) and not required."""
    value = item.get(name)
    if value is None and not required:
        return None
    if value is None or not isinstance(value, kinds) or isinstance(value, bool):
        said = "absent" if name not in item else as_json(value)
        kind = " or ".join({int: "a number", str: "a string"}[k] for k in kinds)
        raise Refused(f"{what} {path}: item {index}: field {name} is {said}, not {kind}")
    return value


def team_names(paths):
    """Team id -> name, from CSV files with the columns id,name (CTFd's
    export of teams) or pages of CTFd's /api/v1/teams; or Refused."""
    what = "--team-ids"
    names, pages = {}, Pages(what)
    for path in paths:
        data = open_text(path, what)
        if is_json(data):
            top = json_of(path, what, data)
            if isinstance(top, dict):
                pages.add(path, top)
            rows = ((f"item {index}", str(field(path, what, index, item, "id", (int,))),
                     field(path, what, index, item, "name", (str,)))
                    for index, item in items_of(path, what, top, "teams"))
        else:
            rows = ((f"row {number}", row["id"].strip(), row["name"])
                    for number, row in rows_of(path, what, data, [("id", "name")]))
        for place, ident, name in rows:
            if ident in names:
                raise Refused(f"{what} {path}: {place} gives the id {quoted(ident)} a second time")
            names[ident] = name
    pages.check()
    return names


class Reader:
    """Every submission of the files given, read as one: team,signal or
    CTFd's team_id,provided CSV; CTFd's /api/v1/submissions pages; GZCTF's
    list of submissions.  names maps CTFd's team ids to names (None when
    no --team-ids was given)."""
    what = "--submissions"

    def __init__(self, paths, names):
        self.paths = paths
        self.names = names
        self.total = 0

    def __iter__(self):
        pages, seen_ids = Pages(self.what), set()
        for path in self.paths:
            data = open_text(path, self.what)
            if not is_json(data):
                yield from self.csv_rows(path, data)
                continue
            top = json_of(path, self.what, data)
            if isinstance(top, dict):
                pages.add(path, top)
            for index, item in items_of(path, self.what, top, "submissions"):
                if "provided" in item or "team_id" in item:
                    ident = field(path, self.what, index, item, "id", (int,), required=False)
                    if ident is not None:
                        # A page fetched while the event goes on may repeat
                        # the last items of the page before it.
                        if ident in seen_ids:
                            continue
                        seen_ids.add(ident)
                    team = field(path, self.what, index, item, "team_id", (int,))
                    submitter = self.named(path, f"item {index}", str(team))
                    signal = field(path, self.what, index, item, "provided", (str,))
                    time = field(path, self.what, index, item, "date", (str,), required=False) or ""
                    verdict = field(path, self.what, index, item, "type", (str,), required=False) or ""
                    time_field = "date"
                elif "answer" in item or "team" in item:
                    submitter = field(path, self.what, index, item, "team", (str,))
                    signal = field(path, self.what, index, item, "answer", (str,))
                    time = field(path, self.what, index, item, "time", (str,), required=False) or ""
                    verdict = field(path, self.what, index, item, "status", (str,), required=False) or ""
                    time_field = "time"
                else:
                    raise Refused(f"{self.what} {path}: item {index} has neither CTFd's fields team_id, provided "
                                  f"nor GZCTF's team, answer")
                yield self.submission(path, f"item {index}", f"field {time_field}", submitter, signal, time,
                                      verdict)
        pages.check()

    def named(self, path, place, ident):
        if self.names is None:
            raise Refused(f"{self.what} {path}: names teams by team_id; give the map of ids to names "
                          "with --team-ids FILE (CTFd's export of teams)")
        if ident not in self.names:
            raise Refused(f"{self.what} {path}: {place}: team_id {quoted(ident)} is not in --team-ids")
        return self.names[ident]

    def csv_rows(self, path, data):
        for number, row in rows_of(path, self.what, data, SUBMITTER_COLUMNS, [TIME_COLUMNS, VERDICT_COLUMNS]):
            if "team_id" in row:
                submitter, signal = self.named(path, f"row {number}", row["team_id"].strip()), row["provided"]
            else:
                submitter, signal = row["team"], row["signal"]
            yield self.submission(path, f"row {number}", "the time", submitter, signal, row.get("date", ""),
                                  row.get("type", ""))

    def submission(self, path, place, time_field, submitter, signal, time, verdict):
        try:
            when = time_of(time)
        except ValueError:
            raise Refused(f"{self.what} {path}: {place}: {time_field} is {quoted(time)}, not an ISO 8601 time")
        self.total += 1
        return Submission(self.total - 1, str(path), place, submitter, signal, time, when, verdict)
