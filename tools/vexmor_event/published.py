"""What the organisers publish from a batch of handouts: links.csv, each
team's link to its own folder of the public tree, for a mail merge or the
platform; and the CTFd entry, a ctfcli challenge folder whose flags are
every team's signal and which attaches no handout, since CTFd shows a
challenge's files to every team."""
import csv
import io
import sys
from urllib.parse import quote

from vexmor_event import ctfd
from vexmor_event.errors import Failed
from vexmor_event.pack import spreadsheet_safe, write_private

DESCRIPTION = ("Every team has a program of its own, with a signal of its own. Your team's comes by "
               "its own link, which the organisers send you; it is not attached here, and no other "
               "team's link leads to it.\n\nFind the signal in your program and submit it. "
               "A signal found in another team's program is another team's, and is seen as such.")


def write_links(path, rows, base_url):
    """links.csv: slot,team,path (relative to the public folder), and url
    when the public folder's base URL is given."""
    fields = ["slot", "team", "path"] + (["url"] if base_url else [])
    table = io.StringIO()
    writer = csv.writer(table, lineterminator="\r\n")
    writer.writerow(fields)
    for row in rows:
        cells = [row["slot"], row["team"], row["file"]]
        if base_url:
            cells.append(base_url.rstrip("/") + "/" + quote(row["file"]))
        writer.writerow([spreadsheet_safe(cell) for cell in cells])
    write_private(path, table.getvalue())


def check_ctfd_writer():
    """Fails before anything is built when the CTFd entry could not be written."""
    try:
        import yaml  # noqa: F401
    except ImportError:
        raise Failed(f"{sys.executable} has no PyYAML (Debian's python3-yaml), which writes the CTFd entry")


def write_ctfd(folder, teams):
    """The ctfcli folder: challenge.yml alone, every team's signal a static,
    case-sensitive flag, no file, hidden."""
    about = dict(ctfd.ABOUT, description=DESCRIPTION)
    folder.mkdir(mode=0o700)
    entry = ctfd.challenge(about, [team.signal for team in teams], [], healthcheck=False)
    write_private(folder / "challenge.yml", ctfd.dump(entry))
