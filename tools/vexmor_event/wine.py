"""Wine's servers: the tests of a Windows build run its program under Wine,
in the prefix BUILD/wine, and Wine's server outlives the programs it ran.
A run that tested such builds ends their servers, done or stopped."""
import os
import subprocess

from vexmor_event import facts
from vexmor_event.errors import Failed


def end_servers(builds):
    """Ends the Wine server of each build's prefix, where its facts name a
    server and the prefix was made; the others are let be.

    Started here, not through vexmor_event.procs: this runs as a stopped run
    cleans up, when procs starts nothing more, and a server that does not
    end within its time is left to end by itself."""
    for build in builds:
        try:
            server = facts.read(build).get("wineserver")
        except Failed:
            continue
        prefix = build / "wine"
        if not server or not prefix.is_dir():
            continue
        try:
            subprocess.run([server, "-k"], env=dict(os.environ, WINEPREFIX=str(prefix.resolve())),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            pass
