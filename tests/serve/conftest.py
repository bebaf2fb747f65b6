"""Fixtures of the serving tests: the built vexmor, the configured signal,
the tools they need, and listeners that serve vexmor on 127.0.0.1 the ways
docs/serving.md says, with the recipes and helpers the build made of serve/
and the numbers of serve/Serving.cmake (SERVING).

A missing tool skips a test, except under CI, where it fails: CI installs
them all (tests/support/ci_rule.py).
"""

import contextlib
import os
import re
import shlex
import shutil
import signal as signals
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "tests" / "support"))
import vexmor_client as client  # noqa: E402
from build_facts import BUILD, FACTS, SERVING  # noqa: E402,F401 (for the tests)
from ci_rule import need_tool  # noqa: E402,F401 (for the tests)

# The recipes, and vexmor-listen and vexmor-limits beside them.
RECIPES = BUILD / "serve"
RECIPE = RECIPES / "vexmor-serve"
DOCS = SOURCE / "docs" / "serving.md"
SERVICE = RECIPES / "vexmor@.service"
SOCKET = RECIPES / "vexmor.socket"


def pytest_addoption(parser):
    parser.addoption("--vexmor", required=True, help="the built vexmor")
    parser.addoption("--signal-hex", required=True, help="its signal, in hexadecimal")
    parser.addoption("--light", action="store_true",
                     help="a light load only, for a slow (sanitized) vexmor")


@pytest.fixture(scope="session")
def signal(request):
    return bytes.fromhex(request.config.getoption("--signal-hex"))


@pytest.fixture(scope="session")
def light(request):
    return request.config.getoption("--light")


@contextlib.contextmanager
def reachable_folder():
    """A temporary folder that any user may enter, as pytest's own are not:
    the recipe started as root runs vexmor as another user."""
    with tempfile.TemporaryDirectory(prefix="vexmor-serve-") as folder:
        os.chmod(folder, 0o755)
        yield Path(folder)


# What the recipe runs, which the tests copy beside vexmor: a release's
# build folder is closed to other users.
SERVED = ("vexmor-serve", "vexmor-listen", "vexmor-limits")


@pytest.fixture
def vexmor(request):
    """A copy of the built vexmor under a path of its own, so that its
    processes, and only this test's, can be found, with copies of the recipe
    and its two programs beside it; any processes left are ended."""
    with reachable_folder() as folder:
        copy = folder / "vexmor"
        shutil.copy2(request.config.getoption("--vexmor"), copy)
        for name in SERVED:
            shutil.copy2(RECIPES / name, folder / name)
        yield str(copy)
        client.end_processes(client.processes_running(str(copy)))


def beside(exe, name):
    """The copy of the recipe or one of its programs beside the vexmor
    fixture's exe."""
    return str(Path(exe).parent / name)


def blocks(language):
    """The fenced blocks of docs/serving.md in language, as lists of lines."""
    found, current = [], None
    for line in DOCS.read_text(encoding="utf-8").splitlines():
        if current is None and line == "```" + language:
            current = []
        elif current is not None and line == "```":
            found.append(current)
            current = None
        elif current is not None:
            current.append(line)
    return found


def unit_setting(path, key):
    """The one value a unit file gives key."""
    values = [line.split("=", 1)[1].strip()
              for line in path.read_text(encoding="utf-8").splitlines()
              if line.startswith(key + "=")]
    assert len(values) == 1, f"{path.name} sets {key}= {len(values)} times, not once"
    return values[0]


def activate_argv(port, command):
    """systemd-socket-activate gives each connection the standard input and
    output of a socket unit's Accept=yes."""
    return ([need_tool("systemd-socket-activate"), "--accept", "--inetd",
             "-l", f"127.0.0.1:{port}", *command])


def service_command(exe):
    """The unit's ExecStart=, with exe in place of the installed vexmor, under
    timeout(1) with its RuntimeMaxSec= and prlimit(1) with its LimitCPU=,
    which systemd would enforce."""
    start = shlex.split(unit_setting(SERVICE, "ExecStart"))
    assert start == ["/usr/bin/vexmor"], f"ExecStart= is {start}, which the test cannot run"
    return [need_tool("timeout"), unit_setting(SERVICE, "RuntimeMaxSec"), need_tool("prlimit"),
            f"--cpu={unit_setting(SERVICE, 'LimitCPU')}", exe]


def recipe(name, exe, environment=None, prefix=()):
    """(argv for a port, environment) of a recipe, serving exe on 127.0.0.1;
    environment adds to the recipe's (None as a value takes a variable out),
    and prefix goes before the recipe's command (setpriv, say)."""
    if name == "serve":
        def serve_environment(port):
            settings = {"VEXMOR_PORT": str(port), "VEXMOR_ADDRESS": "127.0.0.1",
                        "VEXMOR": exe, "VEXMOR_HELPERS": str(Path(exe).parent), **(environment or {})}
            return {key: value for key, value in settings.items() if value is not None}
        return lambda port: [*prefix, beside(exe, "vexmor-serve")], serve_environment
    return lambda port: activate_argv(port, service_command(exe)), lambda port: {}


class Listener:
    """A server started on a free port of 127.0.0.1, in a session of its own."""

    def __init__(self, argv_for_port, env_for_port, exe, log_path):
        self.exe = exe
        self.log_path = log_path
        with open(log_path, "wb") as log:
            # Another program may take the port in between; then try another.
            for _ in range(3):
                port = client.free_port()
                self.argv = argv_for_port(port)
                environment = {key: value for key, value in os.environ.items()
                               if not key.startswith("VEXMOR_")}
                self.process = subprocess.Popen(
                    self.argv, env={**environment, **env_for_port(port)},
                    stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                    start_new_session=True)
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline and self.process.poll() is None:
                    if client.listening(port, self.process.pid):
                        self.address = ("127.0.0.1", port)
                        return
                    time.sleep(0.05)
                self.stop()
        raise AssertionError("the server did not listen on 127.0.0.1:\n" + self.log())

    def log(self):
        return self.log_path.read_bytes().decode(errors="replace")

    def leftovers(self):
        """The processes still running a while after the connections closed,
        but for the listener itself."""
        return client.leftovers(self.process.pid, self.exe)

    def stop(self):
        family = client.descendants(self.process.pid)
        try:
            os.killpg(self.process.pid, signals.SIGTERM)
        except OSError:
            pass
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signals.SIGKILL)
            self.process.wait(5)
        client.end_processes(family)


@contextlib.contextmanager
def serving(request, name, exe, tmp_path, environment=None, prefix=()):
    """Serves exe the way recipe name does for as long as the block runs, and
    shows the end of the server's log when the test failed."""
    if name == "serve" and request.config.getoption("--light"):
        # The recipe's nproc=0 leaves LeakSanitizer no process to stop the
        # others with: a sanitized vexmor under it is held to every report
        # but leaks, which the dialogue tests check.
        options = os.environ.get("ASAN_OPTIONS", "")
        environment = {**(environment or {}), "ASAN_OPTIONS": f"{options}:detect_leaks=0".lstrip(":")}
    argv_for_port, env_for_port = recipe(name, exe, environment, prefix)
    listener = Listener(argv_for_port, env_for_port, exe, tmp_path / "server.log")
    failed_before = request.session.testsfailed
    try:
        yield listener
    finally:
        listener.stop()
        if request.session.testsfailed > failed_before:
            print(f"serving: {shlex.join(listener.argv)}\nserver log, last lines:\n"
                  + "\n".join(listener.log().splitlines()[-20:]))


@pytest.fixture(params=["serve", "activate"])
def listener(request, vexmor, tmp_path):
    """Each recipe in turn, serving a copy of the built vexmor; its address
    is listener.address."""
    with serving(request, request.param, vexmor, tmp_path) as started:
        yield started


@pytest.fixture
def serve_listener(request, vexmor, tmp_path):
    with serving(request, "serve", vexmor, tmp_path) as started:
        yield started


def refusal():
    """The line the recipe sends a connection it refuses: -C's text, and a
    line feed."""
    found = re.search(r'VEXMOR_PER_ADDRESS:-\d+}:([^"]*)"', RECIPE.read_text())
    return found.group(1).encode() + b"\n"
