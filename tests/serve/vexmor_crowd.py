"""Crowds for the serving tests: a flood of idle connections from one
address while players from another must be answered, every place taken
with one more player waiting, and places held while something else is
checked.  Like vexmor_client, it starts no server.

Run as `python3 vexmor_crowd.py COMMAND JSON`, it runs a load, a flood or
held places where a test cannot reach a server from its own addresses (a
pod's network namespace, say): JSON gives the function's arguments, and the
result comes back as a line of JSON.
"""

import asyncio
import json
import select
import socket
import sys
import time

from vexmor_client import (LATECOMER, PROMPT, allow_open_files, cases, connect_from, exchange, fill_places,
                          prompted, run_mixed_load)

FLOOD_SOURCE = "127.0.0.3"
PLAYER_SOURCE = "127.0.0.2"


async def _idle(address, source, gate, attempts, opened, closed, stop):
    """One idle connection from source, connected while holding gate: reads
    until the server closes, and connects again a second later, until stop
    is set.  Adds to attempts once first connected or failed; keeps its
    connection in the set opened while it is open, counting it in
    opened.made; and adds (seconds open, what came) to closed when the
    server closed its first connection."""
    first = True
    while not stop.is_set():
        async with gate:
            try:
                reader, writer = await asyncio.wait_for(
                    asyncio.open_connection(*address, local_addr=(source, 0)), 10)
            except (OSError, asyncio.TimeoutError):
                writer = None
        first_open = first and writer is not None
        if first:
            attempts.append(writer)
            first = False
        if writer is None:
            await asyncio.sleep(1)
            continue
        opened.add(writer)
        opened.made += 1
        start = time.monotonic()
        got = b""
        try:
            while chunk := await reader.read(4096):
                got += chunk
        except OSError:
            pass
        writer.close()
        opened.discard(writer)
        if first_open:
            closed.append((time.monotonic() - start, got))
        first_open = False
        await asyncio.sleep(1)


class Connections(set):
    """The open connections of a flood, and how many it made in all."""
    made = 0


async def _flood(address, signal, idle, players, every, within):
    attempts, opened, closed = [], Connections(), []
    gate = asyncio.Semaphore(100)
    stop = asyncio.Event()
    idlers = [asyncio.ensure_future(_idle(address, FLOOD_SOURCE, gate, attempts, opened,
                                          closed, stop))
              for _ in range(idle)]
    deadline = time.monotonic() + 30
    while len(attempts) < idle and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    # What the server refuses, it closes at once; but on a busy machine some
    # of a crowd wait a moment in the backlog before the server sees them.
    # Counted once no more of the first connections have closed for a second.
    deadline, seen, since = time.monotonic() + 10, -1, time.monotonic()
    while time.monotonic() < deadline and (len(closed) != seen or time.monotonic() - since < 1):
        if len(closed) != seen:
            seen, since = len(closed), time.monotonic()
        await asyncio.sleep(0.1)
    connected = len([writer for writer in attempts if writer is not None])
    refused = list(closed)
    held = connected - len(refused)

    async def player(number):
        await asyncio.sleep(number * every)
        start = time.monotonic()
        sent, reply = cases(signal)["wrong"]
        try:
            fault = await asyncio.wait_for(
                exchange(address, "wrong", sent, reply, [], PLAYER_SOURCE), within)
        except asyncio.TimeoutError:
            fault = f"no answer within {within:g} s"
        except OSError as e:
            fault = str(e)
        return {"after": number * every, "seconds": time.monotonic() - start, "fault": fault}
    answered = await asyncio.gather(*(player(number) for number in range(players)))
    stop.set()
    for idler in idlers:
        idler.cancel()
    for writer in opened:
        writer.close()
    await asyncio.wait(idlers, timeout=10)
    return {
        "connected": connected,
        "attempts": opened.made,
        "refused": len(refused),
        "held": held,
        "refusals": sorted({got.decode(errors="replace") for _, got in refused}),
        "slowest_refusal": max((seconds for seconds, _ in refused), default=0.0),
        "players": answered,
    }


def run_flood(address, signal, idle=1000, players=40, every=1.0, within=5.0):
    """From FLOOD_SOURCE, opens idle connections and holds those the server
    keeps, sending nothing; each that the server closes connects again a
    second later.  Meanwhile, from PLAYER_SOURCE, a player connects every so
    many seconds and sends a wrong guess.  Returns connected (how many of the
    first idle ones connected), refused (how many of those the server closed
    at once), held (how many it kept), attempts (connections made in all),
    refusals (what the refused ones received), slowest_refusal
    (seconds) and players: for each, after (seconds into the flood),
    seconds (until answered) and fault (None when the answer came right and
    within the time)."""
    allow_open_files(idle)
    return asyncio.run(_flood(tuple(address), signal, idle, players, every, within))


def describe_flood(result):
    right = [p for p in result["players"] if p["fault"] is None]
    slowest = max((p["seconds"] for p in right), default=0.0)
    return (f"flood: {result['connected']} idle connections, {result['refused']} refused "
            f"(at most {result['slowest_refusal']:.2f} s open), {result['held']} held, "
            f"{result['attempts']} made in all; players "
            f"answered: {len(right)} of {len(result['players'])}, slowest {slowest:.2f} s")


def check_flood(result, per_address, refusal):
    """What a fair server does under run_flood: every idle connection from
    the one address connects, per_address are held, the rest are refused at
    once with the refusal; every player is answered right within the time."""
    print(describe_flood(result))
    late = [p for p in result["players"] if p["fault"] is not None]
    assert late == [], f"{len(late)} of {len(result['players'])} players not answered: {late[:3]}"
    assert result["held"] == per_address
    assert result["connected"] - result["refused"] == per_address
    assert result["refusals"] == [refusal.decode()]
    # Seen by a client busy opening 999 more: a refusal that waited for a
    # place would wait up to the time limit.
    assert result["slowest_refusal"] < 3.0


def past_the_cap(address, signal, cap, per_address):
    """Fills the cap's places with idle players, per_address an address; one more player
    connects, from an address of its own.  Returns prompted (how many of the
    first got their prompt), waited (whether the last got nothing for 2 s)
    and reply (what it got once one of the first had gone)."""
    players = fill_places(address, cap, per_address)
    try:
        first = prompted(players)
        with connect_from(address, LATECOMER, timeout=10) as waiting:
            waited = not select.select([waiting], [], [], 2)[0]
            players.pop(0).close()
            got = b""
            while len(got) < len(PROMPT) and (chunk := waiting.recv(64)):
                got += chunk
            waiting.sendall(signal + b"\n")
            while chunk := waiting.recv(64):
                got += chunk
        return {"prompted": len(first), "waited": waited, "reply": got.decode(errors="replace")}
    finally:
        for player in players:
            player.close()


def queued_player(address, cap, per_address, limit):
    """Fills the cap's places with idle players, per_address an address, who stay until
    the server closes them; one more player connects and sends nothing.
    Returns (seconds until its prompt came, seconds from the prompt until the
    server closed), either None if it did not come within limit + 10."""
    players = fill_places(address, cap, per_address)
    try:
        assert len(prompted(players)) == cap, "not every place was taken"
        start = time.monotonic()
        with connect_from(address, LATECOMER, timeout=limit + 10) as waiting:
            got = b""
            try:
                while len(got) < len(PROMPT) and (chunk := waiting.recv(64)):
                    got += chunk
            except socket.timeout:
                return None, None
            assert got == PROMPT, got
            prompt = time.monotonic()
            try:
                while waiting.recv(64):
                    pass
            except socket.timeout:
                return prompt - start, None
            return prompt - start, time.monotonic() - prompt
    finally:
        for player in players:
            player.close()


def hold_places(address, count, per_address):
    """Holds count idle players, per_address an address, until standard input ends;
    prints, as a line of JSON, how many got their prompt within 5 s."""
    players = fill_places(address, count, per_address)
    print(json.dumps({"prompted": len(prompted(players))}), flush=True)
    sys.stdin.read()
    for player in players:
        player.close()


def from_sources(address, sources):
    """One idle connection from each source in turn, each kept open while
    the next connects.  Returns what each got within 5 s: "prompt", or
    "refused" when the connection was refused or reset or closed with
    nothing, or "nothing"."""
    allow_open_files(len(sources))
    outcomes, held = [], []
    try:
        for source in sources:
            try:
                connection = connect_from(address, source)
            except OSError:
                outcomes.append("refused")
                continue
            held.append(connection)
            got = b""
            deadline = time.monotonic() + 5
            try:
                while len(got) < len(PROMPT) and time.monotonic() < deadline:
                    if select.select([connection], [], [], 0.2)[0]:
                        chunk = connection.recv(64)
                        if not chunk:
                            break
                        got += chunk
            except OSError:
                pass
            outcomes.append("prompt" if got == PROMPT else "refused" if got == b"" else "nothing")
        return outcomes
    finally:
        for connection in held:
            connection.close()


COMMANDS = {"load": run_mixed_load, "flood": run_flood, "past_the_cap": past_the_cap,
            "hold_places": hold_places, "from_sources": from_sources}

if __name__ == "__main__":
    arguments = json.loads(sys.argv[2])
    if "signal" in arguments:
        arguments["signal"] = bytes.fromhex(arguments["signal"])
    result = COMMANDS[sys.argv[1]](**arguments)
    if result is not None:
        print(json.dumps(result), flush=True)
