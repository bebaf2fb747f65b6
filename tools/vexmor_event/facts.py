"""What a build publishes of itself, BUILD/vexmor-facts.json
(cmake/Facts.cmake), read here alone: the program's name, the signal's
length, the emulator and binutils, the serving numbers; the signal it was
configured with, from BUILD/vexmor-signal.hex, which only the organisers
may read; and the time every packed file carries."""
import json
import os
import subprocess

from vexmor_event.derive import SOURCE
from vexmor_event.errors import Failed, Refused

FACTS = "vexmor-facts.json"
SIGNAL = "vexmor-signal.hex"


def read(build):
    """The facts of the build folder build, as a dict."""
    try:
        return json.loads((build / FACTS).read_text(encoding="utf-8"))
    except (OSError, ValueError) as error:
        raise Failed(f"{build / FACTS}: {getattr(error, 'strerror', None) or error}")


def signal(build):
    """The signal the build folder build was configured with, as bytes."""
    try:
        return bytes.fromhex((build / SIGNAL).read_text(encoding="ascii").strip())
    except (OSError, ValueError) as error:
        raise Failed(f"{build / SIGNAL} gives no signal: is {build} a configured build? "
                     f"({getattr(error, 'strerror', None) or error})")


def source_date_epoch():
    """The time every packed file carries: SOURCE_DATE_EPOCH as the
    environment gives it, or else the time of the checkout's last commit, so
    that any checkout of a commit packs the same bytes."""
    epoch = os.environ.get("SOURCE_DATE_EPOCH", "")
    if not epoch:
        done = subprocess.run(["git", "-C", SOURCE, "log", "-1", "--format=%ct"], capture_output=True, text=True)
        epoch = done.stdout.strip()
        if done.returncode or not epoch:
            raise Failed("SOURCE_DATE_EPOCH is unset, and there is no git history to take the last commit's "
                         "time from")
    if not epoch.isdigit():
        raise Refused(f"SOURCE_DATE_EPOCH {epoch!r} is not a number of seconds")
    return int(epoch)
