"""The socat recipe as docs/serving.md shows it: the command it prints is the
one serve/vexmor-socat runs, its examples work as shown, and socat's log
holds only what the docs say it does."""

import os
import pty
import re
import select
import socket
import subprocess
import time

import pytest

import vexmor_serve as serve
from conftest import SOCAT_RECIPE, SOURCE, need_tool

DOCS = SOURCE / "docs" / "serving.md"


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


def player_example(piped):
    """The one console example of a player's client, piped or typed: its
    command, aimed at address, and the lines it shows."""
    examples = [block for block in blocks("console")
                if block and block[0].startswith("$ ") and ("|" in block[0]) == piped]
    assert len(examples) == 1, "docs/serving.md shows not one such example"
    command, shown = examples[0][0][2:], examples[0][1:]
    return command, "".join(line + "\n" for line in shown)


def aimed(command, address):
    host, port = address
    aimed = (command.replace("vexmor.example.org 4000", f"{host} {port}")
             .replace("vexmor.example.org:4000", f"{host}:{port}"))
    assert aimed != command, f"not aimed at vexmor.example.org port 4000: {command}"
    return aimed


def test_docs_show_the_command_the_recipe_runs():
    command = [line for line in SOCAT_RECIPE.read_text(encoding="utf-8").splitlines()
               if line and not line.startswith("#")]
    assert command in blocks("sh")
    assert os.access(SOCAT_RECIPE, os.X_OK)


def test_piped_example(socat_listener):
    need_tool("nc")
    command, shown = player_example(piped=True)
    done = subprocess.run(["sh", "-c", aimed(command, socat_listener.address)],
                          capture_output=True, text=True, timeout=20)
    assert (done.stdout, done.returncode) == (shown, 0)


class Terminal:
    """A client run on a terminal of its own, as a player runs it."""

    def __init__(self, command):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execvp("sh", ["sh", "-c", command])
        self.seen = b""
        self.status = None

    def read_until(self, ending, limit):
        """Reads what the terminal shows until it ends with ending, or the
        client exits, or limit seconds pass."""
        deadline = time.monotonic() + limit
        while not self.seen.endswith(ending) and time.monotonic() < deadline:
            if self.exited():
                break
            if select.select([self.fd], [], [], 0.1)[0]:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    chunk = b""
                self.seen += chunk

    def type(self, keys):
        os.write(self.fd, keys)

    def exited(self, within=0.0):
        deadline = time.monotonic() + within
        while self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = status
            elif time.monotonic() >= deadline:
                break
            else:
                time.sleep(0.05)
        return self.status is not None

    def close(self):
        if not self.exited():
            os.kill(self.pid, 9)
            os.waitpid(self.pid, 0)
        os.close(self.fd)


@pytest.fixture
def terminal():
    started = []

    def run(command):
        started.append(Terminal(command))
        return started[-1]
    yield run
    for term in started:
        term.close()


def test_typed_example_ends_by_itself(socat_listener, terminal):
    command, shown = player_example(piped=False)
    need_tool(command.split()[0])
    typed = shown.splitlines()[1].split("Enter the signal: ", 1)[1]
    term = terminal(aimed(command, socat_listener.address))
    term.read_until(serve.PROMPT.replace(b"\n", b"\r\n"), 10)
    term.type(typed.encode() + b"\n")
    term.read_until(b"\r\n".join(line.encode() for line in shown.splitlines()) + b"\r\n", 10)
    assert term.seen.decode().replace("\r\n", "\n") == shown
    assert term.exited(within=3), "the client still runs 3 s after the answer"


def test_typed_at_nc_waits_for_the_end_of_input(socat_listener, terminal):
    need_tool("nc")
    host, port = socat_listener.address
    term = terminal(f"nc {host} {port}")
    term.read_until(serve.PROMPT.replace(b"\n", b"\r\n"), 10)
    term.type(b"not the signal\n")
    term.read_until(b"wrong\r\n", 10)
    assert term.seen.endswith(b"wrong\r\n")
    assert not term.exited(within=3), "nc ended by itself"
    term.type(b"\x04")
    assert term.exited(within=3), "nc still runs after Ctrl-D"


def test_log_holds_only_ended_children_and_players_gone(socat_listener, signal):
    """Under a mixed load socat logs wrong and missing answers as children
    that ended with status 1 or 2, and answers to players who had closed as
    broken pipes; nothing else."""
    result = serve.run_mixed_load(socat_listener.address, signal, 48, 8)
    assert result["failures"] == []
    assert socat_listener.leftovers() == []
    lines = socat_listener.log().splitlines()
    expected = re.compile(r"\S+ \S+ socat\[\d+\] E (waitpid\(\): child \d+ exited with status [12]"
                          r"|write\(\d+, 0x[0-9a-f]+, \d+\): Broken pipe)")
    assert [line for line in lines if not expected.fullmatch(line)] == []
    assert any("waitpid" in line for line in lines), "socat logged no ended child at all"


def test_at_most_128_players_at_once(socat_listener, light):
    """The 129th and 130th connections wait in the backlog, with no prompt
    and no vexmor, until others end."""
    if light:
        pytest.skip("a light load only for a sanitized vexmor")
    players = [socket.create_connection(socat_listener.address) for _ in range(130)]

    def prompted():
        """The players who have been sent something within 5 seconds."""
        seen, deadline = set(), time.monotonic() + 5
        while time.monotonic() < deadline and len(seen) < len(players):
            seen.update(select.select(players, [], [], 0.2)[0])
        return seen

    try:
        first = prompted()
        assert len(first) == 128
        assert len(serve.processes_running(socat_listener.exe)) == 128
        for done in list(first)[:2]:
            players.remove(done)
            done.close()
        # Two ended: the two in the backlog get their vexmor.
        assert len(prompted()) == 128
    finally:
        for player in players:
            player.close()
    assert socat_listener.leftovers() == []
