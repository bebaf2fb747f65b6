"""The image run by `podman kube play` from serve/kubernetes/vexmor.yaml: it
serves the mixed load byte for byte, its probes pass, vexmor runs unprivileged
under the image's limits, slow players are cut off, and `podman kube down`
leaves nothing running."""

import contextlib
import json
import os
import re
import subprocess
import socket
import time

import pytest

import vexmor_serve as serve
from conftest import Pod, entrypoint_limits, entrypoint_places, run

# The time limit the image gives each connection, in seconds.
LIMIT = 30


def test_mixed_load(pod, signal):
    result = serve.run_mixed_load(pod.address, signal, 300, 50)
    print(f"container: {serve.describe_load(result)}")
    assert result["failures"] == [], f"{len(result['failures'])} went wrong"
    assert pod.leftovers() == [], "vexmors left after the load"


def test_past_the_cap_players_wait_their_turn(pod, signal):
    """With every place taken, one more player is neither refused nor
    answered, but waits in the backlog, and is served once a place frees."""
    cap = entrypoint_places()
    with contextlib.ExitStack() as stack:
        players = [stack.enter_context(pod.idle_player()) for _ in range(cap)]
        with socket.create_connection(pod.address, timeout=2) as waiting:
            with pytest.raises(socket.timeout):
                waiting.recv(64)
            assert len(pod.vexmors()) == cap
            players[0].close()
            waiting.settimeout(10)
            got = b""
            while len(got) < len(serve.PROMPT):
                got += waiting.recv(64)
            waiting.sendall(signal + b"\n")
            while not got.endswith(b"\n") or len(got) == len(serve.PROMPT):
                got += waiting.recv(64)
            assert got == serve.PROMPT + b"correct\n"


def test_probes_pass(pod):
    for probe in ("readinessProbe", "livenessProbe"):
        command = pod.pod_settings["containers"][0][probe]["exec"]["command"]
        done = pod.exec(*command)
        assert done.returncode == 0, f"{probe}: {done.stderr}"


def test_probe_fails_when_vexmor_cannot_start(pod):
    """A server that accepts but cannot start vexmor (here: too little address
    space) holds the port open; the probe must still fail."""
    port = "4001"
    run(pod.podman + ["exec", "-d", pod.container, "/usr/bin/socat",
                      f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork",
                      "EXEC:/usr/libexec/vexmor/vexmor-limits as=100000 /usr/bin/vexmor,nofork"])
    time.sleep(0.5)
    done = pod.exec("/usr/libexec/vexmor/vexmor-probe", port)
    assert done.returncode != 0 and "prompt" in done.stderr, done.stderr


def test_vexmor_runs_unprivileged_under_its_limits(pod):
    with pod.idle_player():
        pids = [pod.server_pid] + pod.vexmors()
        assert len(pids) == 2, f"not one vexmor for the one connection: {pids}"
        for pid in pids:
            status = open(f"/proc/{pid}/status").read()
            uids = re.search(r"^Uid:\s+(.*)$", status, re.M).group(1).split()
            assert "0" not in uids, f"{pid} runs as {uids}"
            caps = re.search(r"^CapEff:\s+(\S+)", status, re.M).group(1)
            assert int(caps, 16) == 0, f"{pid} has capabilities {caps}"
        shown = open(f"/proc/{pids[1]}/limits").read()

    rows = {"cpu": "Max cpu time", "as": "Max address space", "fsize": "Max file size",
            "nofile": "Max open files", "nproc": "Max processes"}
    wanted = entrypoint_limits()
    assert sorted(wanted) == sorted(rows) + ["seconds"]
    for name, row in rows.items():
        soft, hard = re.search(rf"^{row}\s+(\S+)\s+(\S+)", shown, re.M).groups()
        assert soft == hard == wanted[name], f"{row}: {soft} {hard}, not {wanted[name]}"


def test_root_file_system_is_read_only(pod):
    # Even the container's root user, who owns /, cannot write there.
    for user in (None, "0"):
        done = pod.exec("/usr/bin/socat", "-u", "OPEN:/dev/null", "CREATE:/written", user=user)
        assert done.returncode != 0 and "Read-only file system" in done.stderr, done.stderr


def test_slow_players_are_cut_off_at_the_limit(pod):
    serve.check_slow_players_cut_off(pod.address, LIMIT)
    assert pod.leftovers() == []


def started_at(pid):
    """A process's start time, which tells it from a later one of the same pid;
    None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except OSError:
        return None


def test_kube_down_leaves_nothing(podman, image, work, signal):
    """Taken down while a player holds a vexmor, the pod leaves no process:
    not socat, not that vexmor, not podman's conmon or the pod's infra."""
    pod = Pod(podman, image, work, f"vexmor-ctest{os.getpid()}-down")
    try:
        assert serve.run_mixed_load(pod.address, signal, 40, 10)["failures"] == []
        infra = json.loads(run(podman + ["pod", "inspect", pod.pod]))["InfraContainerID"]
        infra_pid = json.loads(run(podman + ["inspect", infra]))[0]["State"]["Pid"]
        with pod.idle_player() as player:
            roles = {pod.server_pid: "socat", pod.conmon_pid: "conmon", infra_pid: "infra"}
            roles.update((pid, "vexmor") for pid in pod.vexmors())
            assert len(roles) == 4, roles
            before = {pid: started_at(pid) for pid in roles}
            pod.down()
            player.settimeout(5)
            assert player.recv(64) == b"", "the player's connection is still open"
    finally:
        subprocess.run(podman + ["kube", "down", pod.yaml], capture_output=True)
    # conmon may take a moment to go after kube down has returned.
    deadline = time.monotonic() + serve.LEFTOVER_LIMIT
    while True:
        left = [roles[pid] for pid in roles if started_at(pid) == before[pid]]
        if not left or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    print(f"kube down: gone {serve.LEFTOVER_LIMIT - (deadline - time.monotonic()):.1f} s after")
    assert left == [], f"still running {serve.LEFTOVER_LIMIT:.0f} s after kube down"
    assert run(podman + ["ps", "-a", "--quiet", "--filter", f"pod={pod.pod}"]) == ""
