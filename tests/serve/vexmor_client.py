"""Client side of the serving tests: the kinds of connection a player makes,
the byte-exact reply each must get, loads of them, and the processes a
server must not leave behind.

Nothing here starts a server; any listener that hands each connection to a
vexmor of its own as standard input and output can be held to it (the
recipe, systemd's socket activation, a container).  An address is a
(host, port) pair.
"""

import asyncio
import contextlib
import os
import resource
import select
import signal as signals
import socket
import subprocess
import sys
import time

PROMPT = b"Vexmor\nEnter the signal: "
# Seconds for one whole exchange, however busy the machine.
EXCHANGE_LIMIT = 20.0
# Seconds for a server's processes to go after their connections closed.
LEFTOVER_LIMIT = 10.0

# The kinds of connection in a mixed load, in the order they are made.
KINDS = ("signal", "wrong", "overlong", "crlf", "missing", "closed",
         "halfclose-signal", "halfclose-wrong")


def cases(signal):
    """kind -> (what is sent, the reply it must get byte for byte).

    None as what is sent means: half-close without sending.  None as the
    reply means nothing is read (the client closes at once)."""
    return {
        "signal": (signal + b"\n", PROMPT + b"correct\n"),
        "wrong": (b"not the signal\n", PROMPT + b"wrong\n"),
        # The signal and more: too long a line is wrong, whatever it starts with.
        "overlong": (signal * 4 + b"x" * 5000 + b"\n", PROMPT + b"wrong\n"),
        "crlf": (signal + b"\r\n", PROMPT + b"correct\n"),
        "missing": (None, PROMPT + b"missing input\n"),
        "closed": (b"", None),
        # Sent at once, before the prompt, then half-closed: `printf ... | nc -N`.
        "halfclose-signal": (signal + b"\n", PROMPT + b"correct\n"),
        "halfclose-wrong": (b"a guess\n", PROMPT + b"wrong\n"),
    }


def spread_source(number):
    """The loopback address that connection number of a load comes from.
    Players come from many addresses, and the servers hold each address to a
    few places at once, so a load spreads its connections over 127.1.0.0/16
    (any 127.x address is this machine's own on Linux): 250 addresses in
    turn."""
    return f"127.1.{number // 250 % 250}.{number % 250 + 1}"


async def exchange(address, kind, sent, reply, prompt_waits, source=None):
    """One connection of a kind, from source (an address of this machine,
    or any); None when it went as it must, else why not.  Adds to
    prompt_waits the seconds from connecting to the prompt."""
    start = time.monotonic()
    reader, writer = await asyncio.open_connection(
        *address, local_addr=(source, 0) if source else None)
    try:
        if kind == "closed":
            return None
        if kind.startswith("halfclose"):
            writer.write(sent)
            writer.write_eof()
            got = await reader.read()
        else:
            # The prompt comes before the player sends anything.
            try:
                got = await reader.readexactly(len(PROMPT))
            except asyncio.IncompleteReadError as e:
                got = e.partial
            if got != PROMPT:
                return f"{kind}: prompt {got!r}"
            prompt_waits.append(time.monotonic() - start)
            if sent is None:
                writer.write_eof()
            else:
                writer.write(sent)
            got += await reader.read()
        if got != reply:
            return f"{kind}: reply {got!r}"
        return None
    finally:
        writer.close()


async def _load(address, table, connections, at_once, prompt_waits, source):
    gate = asyncio.Semaphore(at_once)

    async def bounded(number, kind):
        async with gate:
            sent, reply = table[kind]
            try:
                return await asyncio.wait_for(
                    exchange(address, kind, sent, reply, prompt_waits,
                             source or spread_source(number)),
                    EXCHANGE_LIMIT)
            except asyncio.TimeoutError:
                return f"{kind}: no end within {EXCHANGE_LIMIT:.0f} s"
            except OSError as e:
                return f"{kind}: {e}"

    return await asyncio.gather(*(bounded(number, KINDS[number % len(KINDS)])
                                  for number in range(connections)))


def run_mixed_load(address, signal: bytes, connections=300, at_once=50, source=None) -> dict:
    """Makes connections of every kind in turn, at_once at a time, each from
    an address of spread_source or all from source, and checks every reply.  Returns
    connections, at_once, seconds, per_second, slowest_prompt (seconds) and
    failures (a list of what went wrong, empty when every reply was right)."""
    prompt_waits = []
    start = time.monotonic()
    faults = asyncio.run(_load(tuple(address), cases(signal), connections, at_once,
                               prompt_waits, source))
    seconds = time.monotonic() - start
    return {
        "connections": connections,
        "at_once": at_once,
        "seconds": seconds,
        "per_second": connections / seconds,
        "slowest_prompt": max(prompt_waits, default=0.0),
        "failures": [fault for fault in faults if fault is not None],
    }


def describe_load(result):
    """One line for a log: how many were right, how fast."""
    right = result["connections"] - len(result["failures"])
    return (f"{right} of {result['connections']} right, {result['at_once']} at a time, "
            f"{result['seconds']:.1f} s, {result['per_second']:.0f} connections/s, "
            f"prompt after {result['slowest_prompt']:.2f} s at most")


# --- Many players at once ----------------------------------------------------

def allow_open_files(count):
    """Raises this process's limit on open files to hold count sockets and
    more; root may raise the hard limit too."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = count + 256
    if hard != resource.RLIM_INFINITY and hard < wanted:
        hard = wanted
    if soft == resource.RLIM_INFINITY or soft >= wanted:
        return
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    except (ValueError, OSError) as e:
        raise RuntimeError(f"cannot allow {wanted} open files (ulimit -n): {e}") from e


def place_holder_source(number, per_address):
    """The address of idle player number when places are filled:
    per_address an address, as many as the server lets one address hold."""
    return f"127.0.1.{number // per_address + 1}"


def fill_places(address, count, per_address):
    """count idle players connected, per_address an address."""
    allow_open_files(count)
    return [connect_from(address, place_holder_source(n, per_address)) for n in range(count)]


# The address of the one player who comes once the places are full.
LATECOMER = "127.0.2.1"


def connect_from(address, source, timeout=5.0):
    """A connection to address from source, over IPv6 when the address is
    one."""
    connection = socket.socket(socket.AF_INET6 if ":" in address[0] else socket.AF_INET)
    connection.settimeout(timeout)
    connection.bind((source, 0))
    connection.connect(tuple(address))
    return connection


def prompted(connections, within=5.0):
    """Those of the connections that have been sent their prompt within so
    many seconds."""
    got = {connection: b"" for connection in connections}
    deadline = time.monotonic() + within
    while time.monotonic() < deadline and any(len(g) < len(PROMPT) for g in got.values()):
        waiting = [c for c, g in got.items() if len(g) < len(PROMPT)]
        for connection in select.select(waiting, [], [], 0.2)[0]:
            chunk = connection.recv(64)
            got[connection] += chunk
            if not chunk:
                got[connection] = b"closed"
    return [c for c, g in got.items() if g == PROMPT]


# --- Players who never finish a line -----------------------------------------

async def _slow_player(address, kind, give_up, trickle_every):
    """An idle player reads the prompt and sends nothing; a trickling one
    sends a byte every trickle_every seconds and never a line feed.  Returns
    (kind, what it received, seconds until the server closed, or None if it
    still had not after give_up seconds)."""
    start = time.monotonic()
    reader, writer = await asyncio.open_connection(*address)
    got = b""
    try:
        while (left := give_up - (time.monotonic() - start)) > 0:
            wait = min(trickle_every, left) if kind == "trickle" else left
            try:
                chunk = await asyncio.wait_for(reader.read(4096), wait)
            except asyncio.TimeoutError:
                try:
                    writer.write(b"x")
                    await writer.drain()
                except OSError:
                    return kind, got, time.monotonic() - start
                continue
            except OSError:
                return kind, got, time.monotonic() - start
            if not chunk:
                return kind, got, time.monotonic() - start
            got += chunk
        return kind, got, None
    finally:
        writer.close()


def run_slow_players(address, kinds, limit, trickle_every=5.0):
    """Connects one player of each kind in kinds ("idle" or "trickle") at
    once; each waits up to limit + 10 seconds for the server to close.
    Returns (kind, received, seconds or None) for each."""
    async def all_of_them():
        return await asyncio.gather(*(
            _slow_player(tuple(address), kind, limit + 10, trickle_every)
            for kind in kinds))
    return asyncio.run(all_of_them())


def stream_junk(address, give_up):
    """Sends bytes with no line feed as fast as the server takes them;
    returns how many seconds until it closed, or None if it had not after
    give_up seconds."""
    junk = b"x" * 65536
    start = time.monotonic()
    with socket.create_connection(tuple(address), timeout=1) as connection:
        while time.monotonic() - start < give_up:
            try:
                connection.sendall(junk)
            except socket.timeout:
                continue
            except OSError:
                return time.monotonic() - start
    return None


def check_slow_players_cut_off(address, limit):
    """Two idle players and two who trickle a byte every few seconds with no
    line feed: each sees the prompt, then the connection closing at the
    limit, with no answer."""
    for kind, got, seconds in run_slow_players(address, ["idle", "idle", "trickle", "trickle"], limit):
        closed = f"closed after {seconds:.1f} s" if seconds is not None else "still open"
        print(f"{kind}: {closed} (limit {limit} s), got {got!r}")
        assert seconds is not None, f"{kind} player: still open {limit + 10} s later"
        assert limit - 1 <= seconds <= limit + 5, f"{kind} player: closed after {seconds:.1f} s"
        assert got == PROMPT


# --- Tools and processes -------------------------------------------------------

def process_table():
    """pid -> (parent pid, state) of every process visible in /proc."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        table[int(entry)] = (int(fields[1]), fields[0])
    return table


def descendants(root):
    """The pids of every process below root."""
    table = process_table()
    found, frontier = [], [root]
    while frontier:
        parent = frontier.pop()
        children = [pid for pid, (ppid, _) in table.items() if ppid == parent]
        found += children
        frontier += children
    return found


def processes_running(exe):
    """The pids of every process whose executable is exe.  Serve a private
    copy of vexmor, and this finds only the processes of one test."""
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") == exe:
                    pids.append(int(entry))
            except OSError:
                pass
    return pids


def leftovers(server_pid, exe, limit=LEFTOVER_LIMIT):
    """Waits up to limit seconds for every process below the server and every
    vexmor of exe to end; returns those still running then, described."""
    deadline = time.monotonic() + limit
    while True:
        left = sorted(set(descendants(server_pid)) | set(processes_running(exe)))
        if not left or time.monotonic() > deadline:
            table = process_table()
            return [f"{pid} ({table.get(pid, ('?', '?'))[1]})" for pid in left]
        time.sleep(0.1)


def end_processes(pids):
    for pid in pids:
        try:
            os.kill(pid, signals.SIGKILL)
        except OSError:
            pass


@contextlib.contextmanager
def cpu_hogs():
    """A busy loop on every core for as long as the block runs; yields their
    number."""
    hogs = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
            for _ in range(os.cpu_count() or 1)]
    try:
        yield len(hogs)
    finally:
        for hog in hogs:
            hog.kill()
            hog.wait()


# --- Listening -----------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def serving_at(argv, port, what, **options):
    """Starts argv, a server that is to listen on 127.0.0.1:port; yields the
    port once it listens (within 10 s, or the test fails saying what did
    not), and ends the server afterwards."""
    server = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **options)
    try:
        deadline = time.monotonic() + 10
        while True:
            with socket.socket() as probe:
                if probe.connect_ex(("127.0.0.1", port)) == 0:
                    break
            assert time.monotonic() < deadline and server.poll() is None, f"{what} did not listen"
            time.sleep(0.05)
        yield port
    finally:
        server.terminate()
        server.wait()


def listening(port, pid):
    """Whether process pid itself listens on port, over IPv4 or IPv6, and not
    some other program that took the port first; in pid's own network
    namespace, whichever it is."""
    inodes = set()
    for table in (f"/proc/{pid}/net/tcp", f"/proc/{pid}/net/tcp6"):
        try:
            with open(table) as f:
                rows = [row.split() for row in f.readlines()[1:]]
        except OSError:
            continue
        inodes |= {row[9] for row in rows if row[1].endswith(f":{port:04X}") and row[3] == "0A"}
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:[") and link[8:-1] in inodes:
            return True
    return False
