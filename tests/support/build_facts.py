"""The build under test, from VEXMOR_BUILD_DIR, which CTest sets, and what it
publishes of itself in vexmor-facts.json (cmake/Facts.cmake): the tests read
the numbers they hold a server to from there, never retyping them."""
import json
import os
from pathlib import Path

if "VEXMOR_BUILD_DIR" not in os.environ:
    raise SystemExit("VEXMOR_BUILD_DIR is unset: run these tests through ctest, which names the build")
BUILD = Path(os.environ["VEXMOR_BUILD_DIR"]).resolve()
FACTS = json.loads((BUILD / "vexmor-facts.json").read_text(encoding="utf-8"))
# serve/Serving.cmake's numbers: port, seconds, cpu_seconds, places,
# per_address, backlog, address_space, open_files.
SERVING = FACTS["serving"]
