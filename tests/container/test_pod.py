"""The image run by `podman kube play` from serve/kubernetes/vexmor.yaml: it
serves the mixed load byte for byte, holds one address that floods it to
its share while the probes pass and other players are answered, tells a
full pod from a dead one, runs vexmor unprivileged under the image's limits,
cuts slow players off, and `podman kube down` leaves nothing running.

Loads come from inside the pod's network namespace (Pod.inside), from many
addresses, as players reach a pod; from the host, podman would make them all
one address."""

import json
import os
import re
import subprocess
import time

import vexmor_crowd as crowd
import vexmor_client as client
from conftest import SERVING, Pod, entrypoint_limits, entrypoint_per_address, entrypoint_places, run

# The time limit the image gives each connection, in seconds.
LIMIT = int(entrypoint_limits()["seconds"])


PROBES = ("readinessProbe", "livenessProbe")


def test_mixed_load(pod, signal):
    result = pod.inside("load", signal=signal, connections=300, at_once=50)
    print(f"container: {client.describe_load(result)}")
    assert result["failures"] == [], f"{len(result['failures'])} went wrong"
    assert pod.leftovers() == [], "vexmors left after the load"


def test_over_ipv6(pod, signal):
    """Inside the pod's network, from ::1 to ::1: the entry point listens on
    IPv6 as on IPv4, where a dual-stack Service sends IPv6 players; half an
    address's share at a time."""
    result = pod.inside("load", signal=signal, connections=48, at_once=entrypoint_per_address()[0] // 2,
                        address=["::1", pod.inside_address[1]], source="::1")
    assert result["failures"] == [], f"{len(result['failures'])} went wrong: {result['failures'][:3]}"
    assert pod.leftovers() == []


def test_through_the_host_port(pod, signal):
    """From the host, through podman's port, which it forwards from
    127.0.0.1 alone and makes one address: half its share at a time."""
    result = client.run_mixed_load(pod.address, signal, 48, entrypoint_per_address()[0] // 2,
                                  source="127.0.0.1")
    assert result["failures"] == []


def test_past_the_cap_players_wait_their_turn(pod, signal):
    """With every place taken, one more player is neither refused nor
    answered, but waits in the backlog, and is served once a place frees."""
    result = pod.inside("past_the_cap", signal=signal, cap=entrypoint_places(),
                        per_address=entrypoint_per_address()[0])
    assert result == {"prompted": entrypoint_places(), "waited": True,
                      "reply": (client.PROMPT + b"correct\n").decode()}
    assert pod.leftovers() == []


def test_probes_pass(pod):
    for kind in PROBES:
        status, why, _ = pod.probe(kind)
        assert status == 0, f"{kind}: {why}"


def test_flood_from_one_address_locks_no_one_out(pod, signal):
    """From one address of the pod's network, 1,000 idle connections, opened
    again as soon as they are closed; from another, a player once a second
    for 40 s.  Meanwhile the probes pass as kubelet runs them, and the
    container is neither restarted nor its server replaced."""
    share, refusal = entrypoint_per_address()
    restarts = json.loads(run(pod.podman + ["inspect", pod.container]))[0]["RestartCount"]
    flood = subprocess.Popen(pod.inside_argv("flood", signal=signal), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    probed = []
    try:
        while flood.poll() is None:
            time.sleep(4)
            for kind in PROBES:
                probed.append((kind, *pod.probe(kind)))
        out, err = flood.communicate()
    finally:
        if flood.poll() is None:
            flood.kill()
            flood.wait()
    assert flood.returncode == 0, err
    crowd.check_flood(json.loads(out.splitlines()[-1]), share, refusal)
    failed = [entry for entry in probed if entry[1] != 0]
    print(f"probes during the flood: {len(probed) - len(failed)} of {len(probed)} passed, "
          f"slowest {max(entry[3] for entry in probed):.2f} s")
    assert probed and failed == []
    state = json.loads(run(pod.podman + ["inspect", pod.container]))[0]
    assert state["RestartCount"] == restarts and state["State"]["Pid"] == pod.server_pid
    load = pod.inside("load", signal=signal, connections=300, at_once=50)
    print(f"after the flood: {client.describe_load(load)}")
    assert load["failures"] == []
    assert pod.leftovers() == []


def test_a_full_pod_is_live_but_not_ready(pod):
    """Every place taken by players from a few addresses each: liveness passes, as it
    takes no place; readiness fails within its deadline, and passes again
    once the players have gone."""
    cap = entrypoint_places()
    holder = subprocess.Popen(pod.inside_argv("hold_places", count=cap, per_address=entrypoint_per_address()[0]),
                              stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert json.loads(holder.stdout.readline()) == {"prompted": cap}
        assert len(pod.vexmors()) == cap
        live = pod.probe("livenessProbe")
        ready = pod.probe("readinessProbe")
    finally:
        holder.stdin.close()
        holder.wait(10)
    print(f"full: liveness {live}, readiness {ready}")
    assert live[0] == 0, live[1]
    assert ready[0] != 0 and "every place taken" in ready[1], ready[1]
    assert ready[2] < 5, "readiness outlived kubelet's timeout"
    assert pod.leftovers() == []
    assert pod.probe("readinessProbe")[0] == 0


def test_probes_fail_when_vexmor_cannot_start_or_nothing_listens(pod):
    """A server that accepts but cannot start vexmor (here: too little address
    space) holds the port open: readiness must still fail.  Liveness fails
    on a port where nothing listens.  Both are ports beside the players'."""
    port, idle = str(SERVING["port"] + 1), str(SERVING["port"] + 2)
    run(pod.podman + ["exec", "-d", pod.container, "/usr/libexec/vexmor/vexmor-listen", "-c", "1", "-C", "1",
                      "-b", "1", "127.0.0.1", port, "/usr/libexec/vexmor/vexmor-limits", "as=100000",
                      "/usr/bin/vexmor"])
    time.sleep(0.5)
    assert pod.exec("/usr/libexec/vexmor/vexmor-probe", "live", port).returncode == 0
    done = pod.exec("/usr/libexec/vexmor/vexmor-probe", "ready", port)
    assert done.returncode != 0 and "prompt" in done.stderr, done.stderr
    done = pod.exec("/usr/libexec/vexmor/vexmor-probe", "live", idle)
    assert done.returncode != 0 and "nothing listens" in done.stderr, done.stderr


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
    """Even the container's root user, who owns /, could not write there:
    the server's root is mounted read-only."""
    mounts = open(f"/proc/{pod.server_pid}/mountinfo").read().splitlines()
    root = [line.split() for line in mounts if line.split()[4] == "/"]
    assert root and "ro" in root[-1][5].split(","), root


def test_slow_players_are_cut_off_at_the_limit(pod):
    client.check_slow_players_cut_off(pod.address, LIMIT)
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
    not vexmor-listen, not that vexmor, not podman's conmon or the pod's infra."""
    pod = Pod(podman, image, work, f"vexmor-ctest{os.getpid()}-down")
    try:
        load = client.run_mixed_load(pod.address, signal, 40, 4, source="127.0.0.1")
        assert load["failures"] == []
        infra = json.loads(run(podman + ["pod", "inspect", pod.pod]))["InfraContainerID"]
        infra_pid = json.loads(run(podman + ["inspect", infra]))[0]["State"]["Pid"]
        with pod.idle_player() as player:
            roles = {pod.server_pid: "vexmor-listen", pod.conmon_pid: "conmon", infra_pid: "infra"}
            roles.update((pid, "vexmor") for pid in pod.vexmors())
            assert len(roles) == 4, roles
            before = {pid: started_at(pid) for pid in roles}
            pod.down()
            player.settimeout(5)
            assert player.recv(64) == b"", "the player's connection is still open"
    finally:
        subprocess.run(podman + ["kube", "down", pod.yaml], capture_output=True)
    # conmon may take a moment to go after kube down has returned.
    deadline = time.monotonic() + client.LEFTOVER_LIMIT
    while True:
        left = [roles[pid] for pid in roles if started_at(pid) == before[pid]]
        if not left or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    print(f"kube down: gone {client.LEFTOVER_LIMIT - (deadline - time.monotonic()):.1f} s after")
    assert left == [], f"still running {client.LEFTOVER_LIMIT:.0f} s after kube down"
    assert run(podman + ["ps", "-a", "--quiet", "--filter", f"pod={pod.pod}"]) == ""
