"""The tcpsvd recipe as docs/serving.md shows it: the command it prints is the
one the build made of serve/vexmor-tcpsvd.in, with the numbers of
serve/Serving.cmake, its examples work as shown, its log stays empty, and
it holds players to its places: so many at once, a few from one address."""

import os
import pty
import re
import select
import statistics
import subprocess
import time

import pytest

import vexmor_client as client
from conftest import SERVING, SOURCE, TCPSVD_RECIPE, need_tool, refusal, serving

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
    shown = SERVING["port"]
    aimed = (command.replace(f"vexmor.example.org {shown}", f"{host} {port}")
             .replace(f"vexmor.example.org:{shown}", f"{host}:{port}"))
    assert aimed != command, f"not aimed at vexmor.example.org port {shown}: {command}"
    return aimed


def test_docs_show_the_command_the_recipe_runs():
    command = [line for line in TCPSVD_RECIPE.read_text(encoding="utf-8").splitlines()
               if line and not line.startswith("#")]
    assert command in blocks("sh")
    assert os.access(TCPSVD_RECIPE, os.X_OK)


def test_piped_example(tcpsvd_listener):
    need_tool("nc")
    command, shown = player_example(piped=True)
    done = subprocess.run(["sh", "-c", aimed(command, tcpsvd_listener.address)],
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


def test_typed_example_ends_by_itself(tcpsvd_listener, terminal):
    command, shown = player_example(piped=False)
    need_tool(command.split()[0])
    typed = shown.splitlines()[1].split("Enter the signal: ", 1)[1]
    term = terminal(aimed(command, tcpsvd_listener.address))
    term.read_until(client.PROMPT.replace(b"\n", b"\r\n"), 10)
    term.type(typed.encode() + b"\n")
    term.read_until(b"\r\n".join(line.encode() for line in shown.splitlines()) + b"\r\n", 10)
    assert term.seen.decode().replace("\r\n", "\n") == shown
    assert term.exited(within=3), "the client still runs 3 s after the answer"


def test_typed_at_nc_waits_for_the_end_of_input(tcpsvd_listener, terminal):
    need_tool("nc")
    host, port = tcpsvd_listener.address
    term = terminal(f"nc {host} {port}")
    term.read_until(client.PROMPT.replace(b"\n", b"\r\n"), 10)
    term.type(b"not the signal\n")
    term.read_until(b"wrong\r\n", 10)
    assert term.seen.endswith(b"wrong\r\n")
    assert not term.exited(within=3), "nc ended by itself"
    term.type(b"\x04")
    assert term.exited(within=3), "nc still runs after Ctrl-D"


def test_recipe_takes_its_numbers_from_the_one_home():
    """Each number of the command is serve/Serving.cmake's."""
    text = TCPSVD_RECIPE.read_text(encoding="utf-8")
    found = {name: re.findall(pattern, text) for name, pattern in (
        ("places", r" -c (\d+) "), ("backlog", r" -b (\d+) "), ("per_address", r"VEXMOR_PER_ADDRESS:-(\d+)"),
        ("port", r"VEXMOR_PORT:-(\d+)"), ("seconds", r"timeout (\d+) "), ("cpu_seconds", r"--cpu=(\d+) "))}
    assert found == {name: [str(SERVING[name])] for name in found}


def test_log_stays_empty(tcpsvd_listener, signal):
    """tcpsvd, timeout and prlimit say nothing of answers, wrong ones
    included, nor of players who left early."""
    result = client.run_mixed_load(tcpsvd_listener.address, signal, 48, 8)
    assert result["failures"] == []
    assert tcpsvd_listener.leftovers() == []
    assert tcpsvd_listener.log() == ""


def test_no_more_players_at_once_than_places(tcpsvd_listener, light):
    """The two connections past the places wait in the backlog, with no
    prompt and no vexmor, until others end."""
    if light:
        pytest.skip("a light load only for a sanitized vexmor")
    places = SERVING["places"]
    players = client.fill_places(tcpsvd_listener.address, places + 2, SERVING["per_address"])
    try:
        first = client.prompted(players)
        assert len(first) == places
        assert len(client.processes_running(tcpsvd_listener.exe)) == places
        for done in first[:2]:
            players.remove(done)
            done.close()
        # Two ended: the two in the backlog get their vexmor.
        assert len(client.prompted(players[-2:])) == 2
    finally:
        for player in players:
            player.close()
    assert tcpsvd_listener.leftovers() == []


@pytest.mark.parametrize("setting", [None, "2"])
def test_one_address_holds_a_few_places(request, vexmor, tmp_path, setting):
    """From one address, as many players as the recipe allows get the
    prompt; the next gets the refusal and the connection closes at once,
    while another address is served.  Once one goes, that address gets a
    place again.  VEXMOR_PER_ADDRESS changes how many."""
    environment = {"VEXMOR_PER_ADDRESS": setting} if setting else {}
    allowed = int(setting) if setting else SERVING["per_address"]
    with serving(request, "tcpsvd", vexmor, tmp_path, environment) as listener:
        players = [client.connect_from(listener.address, "127.0.0.4") for _ in range(allowed)]
        try:
            assert len(client.prompted(players)) == allowed
            start = time.monotonic()
            with client.connect_from(listener.address, "127.0.0.4") as refused:
                got = b""
                while chunk := refused.recv(64):
                    got += chunk
            assert got == refusal()
            assert time.monotonic() - start < 1, "the refused connection was held"
            with client.connect_from(listener.address, "127.0.0.5") as other:
                assert client.prompted([other]) == [other]
            players.pop().close()
            time.sleep(0.2)
            players.append(client.connect_from(listener.address, "127.0.0.4"))
            assert client.prompted(players[-1:]) == players[-1:]
        finally:
            for player in players:
                player.close()
        assert listener.leftovers() == []


# One address at half its share, against many: a team behind one NAT, or one
# player's script, that keeps half the share busy is refused nothing and
# gets at least this part of the rate, since the machine's cores are busy by
# then.  (A connection counts until its vexmor has ended, a moment after the
# player has the answer, so a client that opens the next at once, at the
# whole share, is now and then refused.)
SHARE_RATE = 0.7


def test_one_address_at_half_its_share_is_served_at_full_speed(tcpsvd_listener, signal, light):
    """From one address, half of per_address at a time are all answered,
    at least SHARE_RATE as fast as 50 at a time from many (docs/serving.md)."""
    if light:
        pytest.skip("a light load only for a sanitized vexmor")
    rates = {"one address": [], "many": []}
    for _ in range(3):
        one = client.run_mixed_load(tcpsvd_listener.address, signal, 300, SERVING["per_address"] // 2,
                                   source="127.0.0.6")
        many = client.run_mixed_load(tcpsvd_listener.address, signal, 300, 50)
        assert one["failures"] == [] and many["failures"] == []
        rates["one address"].append(one["per_second"])
        rates["many"].append(many["per_second"])
    ratio = statistics.median(rates["one address"]) / statistics.median(rates["many"])
    print(f"{SERVING['per_address'] // 2} at a time from one address: "
          + ", ".join(f"{rate:.0f}" for rate in rates["one address"])
          + "/s; 50 from many: " + ", ".join(f"{rate:.0f}" for rate in rates["many"])
          + f"/s; ratio {ratio:.2f}")
    assert ratio >= SHARE_RATE
