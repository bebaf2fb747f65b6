"""docs/serving-at-scale.md: its commands work as shown, and its tables say
what the entry point, the manifests and the container tests hold."""

import inspect
import json
import math
import os
import re
import shlex
import subprocess
import time

import pytest
import yaml

import test_image
import test_speed
import vexmor_client as client
import vexmor_crowd as crowd
from conftest import (MANIFESTS, SERVING, SOURCE, answers, wait_for_prompt, entrypoint_arguments, entrypoint_limits,
                      entrypoint_per_address, entrypoint_places, run)

DOC = SOURCE / "docs" / "serving-at-scale.md"


def block_with(command):
    """The lines of the one fenced block that holds a line starting with
    command."""
    blocks = re.findall(r"^```\w*\n(.*?)^```$", DOC.read_text(), re.S | re.M)
    found = [block.splitlines() for block in blocks
             if any(line.startswith(command) for line in block.splitlines())]
    assert len(found) == 1, f"{len(found)} blocks with {command}"
    return found[0]


def table(heading):
    """The rows of the table whose header row starts with heading, as lists
    of cells."""
    rows = [line.strip("|").split("|") for line in DOC.read_text().splitlines()
            if line.startswith("|")]
    rows = [[cell.strip() for cell in row] for row in rows]
    start = next(i for i, row in enumerate(rows) if row[0] == heading)
    found = []
    for row in rows[start + 2:]:
        if row[0] in ("path", "limit", "players in a minute"):
            break
        found.append(row)
    return found


def number(text):
    return float(text.replace(",", "").split()[0])


def test_load_and_copy_as_shown(image, podman, tmp_path):
    """The commands, with the test's image for the release's and a folder
    for the registry; kubectl's is left to a cluster, its manifests to
    test_manifests.py."""
    load, copy, apply = block_with("podman load")
    shown = "vexmor-VERSION-linux-x86_64.oci.tar"
    version = image.name.split(":")[1]

    argv = shlex.split(load.replace(shown, str(image.archive)))
    assert argv[:2] == ["podman", "load"]
    assert f"Loaded image: localhost/vexmor:{version}" in run(podman + argv[1:])

    registry = "docker://registry.example.org/vexmor:VERSION"
    assert copy.count(shown) == 1 and copy.count(registry) == 1
    run(shlex.split(copy.replace(shown, str(image.archive))
                    .replace(registry, f"oci:{tmp_path}/registry:vexmor")))
    assert "registry.example.org/vexmor:" in (MANIFESTS / "vexmor.yaml").read_text()

    assert shlex.split(apply) == ["kubectl", "apply", "-f", "serve/kubernetes/"]


# Where the docs give the players' port: in prose, in a host:port, as nc's
# port, as the container's side of podman's -p, as the recipe's default.
PORT_MENTIONS = [r"\bport (\d+)", r"TCP:[\w.-]+:(\d+)", r"\bnc (?:-N )?[\w.-]+ (\d+)",
                 r"-p \d+:(\d+)", r"PORT:-(\d+)", r"\((\d+) today\)"]


def test_every_port_the_docs_give_is_the_serving_port():
    """Or the port players reach on an event's platform, which the kCTF
    entry maps to the serving port (docs/platforms.md)."""
    from vexmor_event.kctf import PLAYERS_PORT
    found = []
    for doc in sorted([SOURCE / "README.md", *(SOURCE / "docs").glob("*.md")]):
        text = " ".join(doc.read_text().split())
        found += [(doc.name, int(port)) for pattern in PORT_MENTIONS for port in re.findall(pattern, text)]
    assert len(found) >= 10, found
    assert [(doc, port) for doc, port in found if port not in (SERVING["port"], PLAYERS_PORT)] == []


def test_every_time_the_serving_docs_give_is_a_known_one():
    """A number of seconds in the serving docs is the time or the CPU limit
    of serve/Serving.cmake, or one of the other times they speak of: the
    probes' deadline and periods, and the flood tests' pace."""
    deployment = next(d for d in yaml.safe_load_all((MANIFESTS / "vexmor.yaml").read_text())
                      if d["kind"] == "Deployment")
    [container] = deployment["spec"]["template"]["spec"]["containers"]
    flood = inspect.signature(crowd.run_flood).parameters
    deadline = re.search(r"deadline_ms = (\d+)000;", (SOURCE / "serve/container/vexmor-probe.c").read_text())
    known = {SERVING["seconds"], SERVING["cpu_seconds"], int(deadline[1]),
             container["readinessProbe"]["periodSeconds"], container["livenessProbe"]["periodSeconds"],
             flood["players"].default * flood["every"].default, flood["within"].default}
    for doc in (DOC, SOURCE / "docs" / "serving.md"):
        text = " ".join(doc.read_text().split())
        said = [int(n) for pattern in (r"(?<![=\d])(\d+) seconds?\b", r"`timeout (\d+)`")
                for n in re.findall(pattern, text)]
        assert SERVING["seconds"] in said, doc.name
        assert [n for n in said if n not in known] == [], doc.name


def test_limits_table_is_the_entry_points():
    names = {"CPU time": "cpu", "address space": "as", "file size": "fsize",
             "open files": "nofile", "processes": "nproc"}
    limits = entrypoint_limits()
    rows = table("limit")
    assert sorted(row[0] for row in rows) == sorted(names)
    for name, value, _ in rows:
        assert value.split()[0] == limits[names[name]], name
    assert f"- {limits['seconds']} seconds from the moment vexmor-listen takes the connection" in DOC.read_text()


def test_what_the_tests_hold_to():
    held = {row[0]: row[4] for row in table("path")}
    goal, floor = test_speed.RATIO_GOAL, test_speed.LIMITS_RATIO
    # The recipe against the socat recipe is bench/serving.sh's to measure.
    assert held["the recipe, vexmor-serve"] == ""
    assert held["the image's entry point, outside the container"] == \
        f"at least {goal} times the one before, and {floor} times socat nofork"
    assert held["the container, from inside its network"] == \
        f"at least {goal} times the socat recipe"
    per_core = math.floor(1 / test_speed.CPU_PER_CONNECTION)
    assert held["the pod's CPU per connection"] == \
        f"at most {test_speed.CPU_PER_CONNECTION * 1000:g} ms: {per_core} a second per core"
    assert held["the pod's memory per connection"] == \
        f"at most {test_speed.MEMORY_PER_CONNECTION >> 20} MiB"
    assert f"under {test_image.SIZE_LIMIT >> 20} MiB" in DOC.read_text()


def test_sizing_table_follows_from_the_figures():
    """Replicas from the CPU floor the tests hold, the cap of places, and
    the seconds held per player, with 2 at least; the addresses that fill
    them, at an address's share each."""
    per_core = math.floor(1 / test_speed.CPU_PER_CONNECTION)
    places = entrypoint_places()
    held_seconds = int(entrypoint_limits()["seconds"])
    rows = table("players in a minute")
    assert [number(row[0]) for row in rows] == [100, 1000, 10000]
    for row in rows:
        players, rate, for_cpu, held, for_places, replicas, addresses = map(number, row)
        assert addresses == replicas * math.ceil(places / entrypoint_per_address()[0])
        assert rate == round(players / 60)
        assert for_cpu == math.ceil(players / 60 / per_core)
        assert held == players * held_seconds / 60
        assert for_places == math.ceil(held / places)
        assert replicas == max(2, for_cpu, for_places)


def test_pod_resources_as_the_docs_say():
    deployment = next(d for d in yaml.safe_load_all((MANIFESTS / "vexmor.yaml").read_text())
                      if d["kind"] == "Deployment")
    resources = deployment["spec"]["template"]["spec"]["containers"][0]["resources"]
    assert resources == {"requests": {"cpu": "250m", "memory": "64Mi"},
                         "limits": {"cpu": "1", "memory": "256Mi"}}
    assert "requests a quarter of\na core and 64 MiB, and may use one core and 256 MiB" in DOC.read_text()
    # Every place taken, at the most a connection may cost, and the pod idle.
    assert entrypoint_places() * test_speed.MEMORY_PER_CONNECTION + (16 << 20) <= 256 << 20



def podman_run_line():
    """The one-host `podman run` line, as an argv."""
    block = block_with("podman run")
    return shlex.split(" ".join(line.rstrip("\\") for line in block))


@pytest.fixture
def bare_podman(work):
    """podman with no default limits of the tests' own: this machine's
    runtime only, so that the line must bring its own."""
    conf = work / "runtime-only.conf"
    conf.write_text('[engine]\nruntime = "runc"\n')
    return {**os.environ, "CONTAINERS_CONF": str(conf)}


def test_one_host_podman_run_line(image, podman, bare_podman, signal):
    """The line, with the test's image, names and ports of its own: two
    replicas on two host ports answer; without its --ulimit options podman
    cannot start it here; and an entry point with another -C changes an
    address's share."""
    argv = podman_run_line()
    assert argv[:3] == ["podman", "run", "-d"] and argv[-1] == "vexmor:VERSION"
    port = SERVING["port"]
    assert "-p" in argv and argv[argv.index("-p") + 1] == f"{port}:{port}"
    name = f"vexmor-ctest{os.getpid()}-run"
    started = []

    def run_line(number, *extra, line=argv):
        address = ("127.0.0.1", client.free_port())
        words = [word.replace(f"{port}:{port}", f"{address[0]}:{address[1]}:{port}")
                 for word in line[:-1]]
        words[words.index("--name") + 1] = f"{name}{number}"
        started.append(f"{name}{number}")
        done = subprocess.run(words + list(extra) + [image.name], capture_output=True,
                              text=True, env=bare_podman)
        return address, done

    try:
        for number in (1, 2):
            address, done = run_line(number)
            assert done.returncode == 0, done.stderr
            assert wait_for_prompt(address)
            assert client.run_mixed_load(address, signal, 16, 2,
                                        source="127.0.0.1")["failures"] == []

        bare = [word for word in argv if not word.startswith("--ulimit")]
        _, done = run_line(3, line=bare)
        assert done.returncode != 0 and "rlimit" in done.stderr, done.stderr

        entrypoint = entrypoint_arguments()
        share = entrypoint.index("-C") + 1
        entrypoint[share] = "2" + entrypoint[share][entrypoint[share].index(":"):]
        address, done = run_line(4, "--entrypoint", json.dumps(entrypoint))
        assert done.returncode == 0, done.stderr
        assert wait_for_prompt(address)
        # From the host, every connection is one address to the container;
        # wait_for_prompt's own count until their vexmors have ended.
        server = json.loads(run(podman + ["inspect", started[-1]]))[0]["State"]["Pid"]
        deadline = time.monotonic() + 10
        while client.descendants(server) and time.monotonic() < deadline:
            time.sleep(0.1)
        players = [client.connect_from(address, "127.0.0.1") for _ in range(2)]
        try:
            assert len(client.prompted(players)) == 2
            with client.connect_from(address, "127.0.0.1") as third:
                got = b""
                while chunk := third.recv(64):
                    got += chunk
            assert got == entrypoint_per_address()[1]
        finally:
            for player in players:
                player.close()
    finally:
        for started_name in started:
            subprocess.run(podman + ["rm", "-f", "-t", "0", started_name], capture_output=True,
                           env=bare_podman)
