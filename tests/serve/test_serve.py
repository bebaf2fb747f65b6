"""The recipe as docs/serving.md shows it: the script it prints is the one
the build made of serve/vexmor-serve.in, with the numbers of
serve/Serving.cmake, its examples work as shown, its log stays empty, it
holds players to its places (so many at once, a few from one address),
serves them over IPv6 as over IPv4, and runs vexmor as root never."""

import grp
import os
import pty
import pwd
import re
import select
import signal
import socket
import statistics
import subprocess
import time
from pathlib import Path

import pytest

import vexmor_client as client
from conftest import FACTS, RECIPE, SERVING, beside, blocks, need_tool, refusal, serving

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
    command = [line for line in RECIPE.read_text(encoding="utf-8").splitlines()
               if line and not line.startswith("#")]
    assert command in blocks("sh")
    assert os.access(RECIPE, os.X_OK)


def test_piped_example(serve_listener):
    need_tool("nc")
    command, shown = player_example(piped=True)
    done = subprocess.run(["sh", "-c", aimed(command, serve_listener.address)],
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


def test_typed_example_ends_by_itself(serve_listener, terminal):
    command, shown = player_example(piped=False)
    need_tool(command.split()[0])
    typed = shown.splitlines()[1].split("Enter the signal: ", 1)[1]
    term = terminal(aimed(command, serve_listener.address))
    term.read_until(client.PROMPT.replace(b"\n", b"\r\n"), 10)
    term.type(typed.encode() + b"\n")
    term.read_until(b"\r\n".join(line.encode() for line in shown.splitlines()) + b"\r\n", 10)
    assert term.seen.decode().replace("\r\n", "\n") == shown
    assert term.exited(within=3), "the client still runs 3 s after the answer"


def test_typed_at_nc_waits_for_the_end_of_input(serve_listener, terminal):
    need_tool("nc")
    host, port = serve_listener.address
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
    text = RECIPE.read_text(encoding="utf-8")
    found = {name: re.findall(pattern, text) for name, pattern in (
        ("places", r" -c (\d+) "), ("backlog", r" -b (\d+) "), ("per_address", r"VEXMOR_PER_ADDRESS:-(\d+)"),
        ("port", r"VEXMOR_PORT:-(\d+)"), ("seconds", r" seconds=(\d+) "), ("cpu_seconds", r" cpu=(\d+) "),
        ("open_files", r" nofile=(\d+) "))}
    assert found == {name: [str(SERVING[name])] for name in found}


def test_log_stays_empty(serve_listener, signal):
    """vexmor-listen and vexmor-limits say nothing of answers, wrong ones
    included, nor of players who left early."""
    result = client.run_mixed_load(serve_listener.address, signal, 48, 8)
    assert result["failures"] == []
    assert serve_listener.leftovers() == []
    assert serve_listener.log() == ""


def test_no_more_players_at_once_than_places(serve_listener, light):
    """The two connections past the places wait in the backlog, with no
    prompt and no vexmor, until others end."""
    if light:
        pytest.skip("a light load only for a sanitized vexmor")
    places = SERVING["places"]
    players = client.fill_places(serve_listener.address, places + 2, SERVING["per_address"])
    try:
        first = client.prompted(players)
        assert len(first) == places
        assert len(client.processes_running(serve_listener.exe)) == places
        for done in first[:2]:
            players.remove(done)
            done.close()
        # Two ended: the two in the backlog get their vexmor.
        assert len(client.prompted(players[-2:])) == 2
    finally:
        for player in players:
            player.close()
    assert serve_listener.leftovers() == []


@pytest.mark.parametrize("setting", [None, "2"])
def test_one_address_holds_a_few_places(request, vexmor, tmp_path, setting):
    """From one address, as many players as the recipe allows get the
    prompt; the next gets the refusal and the connection closes at once,
    while another address is served.  Once one goes, that address gets a
    place again.  VEXMOR_PER_ADDRESS changes how many."""
    environment = {"VEXMOR_PER_ADDRESS": setting} if setting else {}
    allowed = int(setting) if setting else SERVING["per_address"]
    with serving(request, "serve", vexmor, tmp_path, environment) as listener:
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


def test_one_address_at_half_its_share_is_served_at_full_speed(serve_listener, signal, light):
    """From one address, half of per_address at a time are all answered,
    at least SHARE_RATE as fast as 50 at a time from many (docs/serving.md)."""
    if light:
        pytest.skip("a light load only for a sanitized vexmor")
    rates = {"one address": [], "many": []}
    for _ in range(3):
        one = client.run_mixed_load(serve_listener.address, signal, 300, SERVING["per_address"] // 2,
                                   source="127.0.0.6")
        many = client.run_mixed_load(serve_listener.address, signal, 300, 50)
        assert one["failures"] == [] and many["failures"] == []
        rates["one address"].append(one["per_second"])
        rates["many"].append(many["per_second"])
    ratio = statistics.median(rates["one address"]) / statistics.median(rates["many"])
    print(f"{SERVING['per_address'] // 2} at a time from one address: "
          + ", ".join(f"{rate:.0f}" for rate in rates["one address"])
          + "/s; 50 from many: " + ", ".join(f"{rate:.0f}" for rate in rates["many"])
          + f"/s; ratio {ratio:.2f}")
    assert ratio >= SHARE_RATE


# --- IPv6 ----------------------------------------------------------------------

def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


def test_ipv6_and_ipv4_on_one_port_each_address_its_share(request, vexmor, tmp_path, signal):
    """With no address given the recipe listens on every one, IPv6 and IPv4:
    a mixed load from ::1 is answered byte for byte as one from 127.x, and
    ::1 is one address with its own share, held while an IPv4 player is
    served."""
    if not has_ipv6_loopback():
        pytest.skip("this machine has no IPv6 loopback")
    share = SERVING["per_address"]
    with serving(request, "serve", vexmor, tmp_path, {"VEXMOR_ADDRESS": None}) as listener:
        port = listener.address[1]
        six = ("::1", port)
        load = client.run_mixed_load(six, signal, 48, share // 2, source="::1")
        assert load["failures"] == []
        load = client.run_mixed_load(("127.0.0.1", port), signal, 48, share // 2)
        assert load["failures"] == []
        players = [client.connect_from(six, "::1") for _ in range(share)]
        try:
            assert len(client.prompted(players)) == share
            with client.connect_from(six, "::1") as refused:
                got = b""
                while chunk := refused.recv(64):
                    got += chunk
            assert got == refusal()
            with client.connect_from(("127.0.0.1", port), "127.0.0.4") as other:
                assert client.prompted([other]) == [other]
        finally:
            for player in players:
                player.close()
        assert listener.leftovers() == []


def test_without_ipv6_every_address_is_ipv4s(listen):
    """Where the kernel has no IPv6 (strace makes the first socket call fail
    as it would), "::" listens on every IPv4 address, and serves."""
    strace = need_tool("strace")
    port = client.free_port()
    server = subprocess.Popen([*unprivileged(), strace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=socket",
                               "-e", "inject=socket:error=EAFNOSUPPORT:when=1", *listen,
                               "-c", "1", "-C", "1", "-b", "1", "::", str(port), "/bin/echo", "served"],
                              stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
    try:
        deadline = time.monotonic() + 10
        while not any(client.listening(port, pid) for pid in client.descendants(server.pid)):
            assert server.poll() is None and time.monotonic() < deadline, server.stderr.read()
            time.sleep(0.05)
        with socket.create_connection(("127.0.0.1", port), timeout=5) as connection:
            assert connection.recv(64) == b"served\n"
        with open("/proc/net/tcp6") as six:
            assert f":{port:04X} " not in six.read()
    finally:
        os.killpg(server.pid, signal.SIGKILL)
        server.wait()


# --- Whom vexmor runs as --------------------------------------------------------

def ids_of_the_vexmor(listener):
    """(uid, gid, supplementary groups) of the vexmor that a player's
    connection gets."""
    with client.connect_from(listener.address, "127.0.0.7") as player:
        assert client.prompted([player]) == [player], listener.log()
        pids = client.processes_running(listener.exe)
        assert len(pids) == 1
        fields = dict(line.split(":", 1) for line in
                      Path(f"/proc/{pids[0]}/status").read_text().splitlines())
    return (int(fields["Uid"].split()[1]), int(fields["Gid"].split()[1]),
            sorted(int(group) for group in fields["Groups"].split()))


NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


def unprivileged():
    """The argv prefix that runs a program as nobody when this runs as root:
    vexmor-listen, started as root, runs nothing without -u."""
    return NOBODY if os.geteuid() == 0 else []


def account(user, group=None):
    """(uid, gid, supplementary groups) of user, in its own group or the one
    named, with that group alone."""
    gid = grp.getgrnam(group).gr_gid if group else pwd.getpwnam(user).pw_gid
    return pwd.getpwnam(user).pw_uid, gid, [gid]


def own_user():
    """The user the recipe runs vexmor as when root starts it with no
    VEXMOR_USER: _vexmor where the .deb made it, else nobody in nogroup."""
    try:
        return account("_vexmor")
    except KeyError:
        return account("nobody", "nogroup")


@pytest.mark.parametrize("started_as, user, expected", [
    ("root", None, own_user),
    ("root", "daemon", lambda: account("daemon")),
    ("root", "daemon:nogroup", lambda: account("daemon", "nogroup")),
    # As setpriv left it: no supplementary group.
    ("nobody", None, lambda: (*account("nobody", "nogroup")[:2], [])),
])
def test_vexmor_never_runs_as_root(request, vexmor, tmp_path, started_as, user, expected):
    """Started as root, the recipe runs each vexmor as its own user, or
    VEXMOR_USER, with that user's group alone (or the one named); started as
    another user, as that user, as it is."""
    if os.geteuid() != 0:
        pytest.skip("starting the recipe as root needs root")
    prefix = NOBODY if started_as == "nobody" else []
    if prefix:
        need_tool("setpriv")
    with serving(request, "serve", vexmor, tmp_path, {"VEXMOR_USER": user}, prefix) as listener:
        uid, gid, groups = ids_of_the_vexmor(listener)
    assert (uid, gid, groups) == expected()
    assert uid != 0 and gid != 0


@pytest.mark.parametrize("started_as, user, message", [
    ("root", "root", "vexmor-listen: runs nothing as root or its group: name another user than: root"),
    ("root", "nosuchuser", "vexmor-listen: no such user: nosuchuser"),
    ("nobody", "daemon", "vexmor-serve: only root may run vexmor as another user; VEXMOR_USER is daemon, this is nobody"),
])
def test_a_user_it_cannot_take_starts_nothing(vexmor, started_as, user, message):
    if os.geteuid() != 0:
        pytest.skip("starting the recipe as root needs root")
    prefix = NOBODY if started_as == "nobody" else []
    environment = {key: value for key, value in os.environ.items() if not key.startswith("VEXMOR_")}
    done = subprocess.run([*prefix, beside(vexmor, "vexmor-serve")], capture_output=True, text=True, timeout=10,
                          env={**environment, "VEXMOR_USER": user, "VEXMOR_PORT": str(client.free_port()),
                               "VEXMOR_ADDRESS": "127.0.0.1", "VEXMOR": vexmor,
                               "VEXMOR_HELPERS": str(Path(vexmor).parent)})
    assert (done.returncode, done.stderr.splitlines()[:1]) == (4, [message])


# --- vexmor-listen's own refusals ------------------------------------------------

@pytest.fixture
def listen(vexmor):
    """The argv of vexmor-listen, where any user may run it, under the
    build's emulator where it is another platform's (tests/cross runs the
    listener's own tests so)."""
    return [*FACTS["emulator"], beside(vexmor, "vexmor-listen")]


@pytest.mark.parametrize("arguments, status, message", [
    (["-C", "8", "-b", "128"], 2, "-c, -C and -b are each needed"),
    (["-c", "0", "-C", "8", "-b", "128"], 2, "-c takes a number of places from 1 to 4096, not: 0"),
    (["-c", "4097", "-C", "8", "-b", "128"], 2, "-c takes a number of places from 1 to 4096, not: 4097"),
    (["-c", "128", "-C", "eight", "-b", "128"], 2, "-C takes SHARE[:LINE]"),
    (["-c", "128", "-C", "8:" + "x" * 257, "-b", "128"], 2, "-C takes SHARE[:LINE]"),
    (["-c", "128", "-C", "8", "-b", "99999999999999999999"], 2, "-b takes a backlog from 1 to 65535"),
    (["-c", "128", "-C", "8", "-b", "128", "-x", "1"], 2, "no such option: -x"),
    (["-c", "128", "-C", "8", "-b", "128", "localhost", "{port}", "/bin/cat"], 2,
     "not an IPv6 or IPv4 address: localhost"),
    (["-c", "128", "-C", "8", "-b", "128", "127.0.0.1", "65536", "/bin/cat"], 2,
     "not a port from 1 to 65535: 65536"),
    (["-c", "128", "-C", "8", "-b", "128", "127.0.0.1", "{port}", "cat"], 2,
     "the program must be given by its full path, not: cat"),
    (["-c", "128", "-C", "8", "-b", "128", "127.0.0.1", "{taken}", "/bin/cat"], 3,
     "127.0.0.1 port {taken}: Address already in use"),
])
def test_listener_refuses_what_it_cannot_do(listen, arguments, status, message):
    """Each fault: one line naming it, and its own status, before anything
    is served."""
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        numbers = {"port": client.free_port(), "taken": taken.getsockname()[1]}
        done = subprocess.run([*unprivileged(), *listen, *(word.format(**numbers) for word in arguments)],
                              capture_output=True, text=True, timeout=10)
    assert done.returncode == status
    assert done.stderr.splitlines()[0].startswith("vexmor-listen: " + message.format(**numbers))


def test_listener_as_root_needs_a_user(listen):
    if os.geteuid() != 0:
        pytest.skip("needs root")
    done = subprocess.run([*listen, "-c", "1", "-C", "1", "-b", "1", "127.0.0.1",
                           str(client.free_port()), "/bin/cat"], capture_output=True, text=True, timeout=10)
    assert (done.returncode, done.stderr.splitlines()[:1]) == (
        4, ["vexmor-listen: started as root, it runs nothing as root: name a user with -u"])


def test_listener_help_only_prints(listen):
    done = subprocess.run([*listen, "--help"], capture_output=True, text=True, timeout=10)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.startswith("usage: vexmor-listen ")


def test_listener_serves_each_connection_its_own_program(listen):
    """vexmor-listen alone, serving this machine's cat: each connection gets
    a cat of its own with the socket as its input and output; an address
    past its share gets the line and is closed; another address is served;
    with every place taken, a connection waits until one ends."""
    if FACTS["emulator"] and FACTS["processor"] == "i686":
        pytest.skip("qemu-i386 7.2 spins or crashes in the child of a fork here, as it does for a C "
                    "program that only forks and execs: the listener serves natively and under qemu-aarch64")
    port = client.free_port()
    server = subprocess.Popen([*unprivileged(), *listen, "-c", "2", "-C", "1:busy", "-b", "4", "127.0.0.1",
                               str(port), "/bin/cat"], stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              start_new_session=True)
    address = ("127.0.0.1", port)
    try:
        deadline = time.monotonic() + 10
        while not any(client.listening(port, pid) for pid in [server.pid, *client.descendants(server.pid)]):
            assert server.poll() is None and time.monotonic() < deadline, server.stderr.read()
            time.sleep(0.05)
        first = client.connect_from(address, "127.0.0.9")
        first.sendall(b"one\n")
        assert first.recv(64) == b"one\n"
        with client.connect_from(address, "127.0.0.9") as refused:
            assert refused.recv(64) == b"busy\n" and refused.recv(64) == b""
        with client.connect_from(address, "127.0.0.10") as second:
            second.sendall(b"two\n")
            assert second.recv(64) == b"two\n"
            with client.connect_from(address, "127.0.0.11") as third:
                third.sendall(b"three\n")
                assert not select.select([third], [], [], 1)[0], "a third place"
                first.close()
                assert third.recv(64) == b"three\n"
    finally:
        os.killpg(server.pid, signal.SIGKILL)
        server.wait()
