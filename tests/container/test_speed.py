"""Connections per second on every serving path against the socat recipe
that came before, and socat handing the socket straight to vexmor, in the
same run under the same load, and what a connection costs the pod in CPU and
memory: the figures of docs/serving-at-scale.md."""

import contextlib
import os
import shlex
import signal as signals
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

import vexmor_client as client
from conftest import BUILD, SERVING, as_nobody, entrypoint_arguments, entrypoint_per_address, need_tool, run
from test_image import layer_files

ROUNDS = 5
# The floors docs/serving-at-scale.md gives.
RATIO_GOAL = 0.9                 # the image against what it replaced
LIMITS_RATIO = 0.8               # the entry point against socat nofork, no limits
CPU_PER_CONNECTION = 0.003       # seconds of the pod's CPU, at most
MEMORY_PER_CONNECTION = 1 << 20  # bytes of the pod's memory, at most


@contextlib.contextmanager
def bare_server(argv, env):
    """A server on 127.0.0.1 of this machine, ended with everything it
    started."""
    for _ in range(3):
        port = client.free_port()
        process = subprocess.Popen(argv(port), env={**os.environ, **env(port)},
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + 10
        while (not client.listening(port, process.pid) and process.poll() is None
               and time.monotonic() < deadline):
            time.sleep(0.05)
        if client.listening(port, process.pid):
            break
        os.killpg(process.pid, signals.SIGKILL)
        process.wait()
    else:
        pytest.fail(f"{argv(0)[0]} did not listen")
    try:
        yield ("127.0.0.1", port)
    finally:
        family = client.descendants(process.pid)
        os.killpg(process.pid, signals.SIGTERM)
        process.wait(5)
        client.end_processes(family)


def cgroup_file(pid, controller, v1_name, v2_name):
    """A file of the cgroup that process pid is in, under cgroups v1 or v2."""
    for line in open(f"/proc/{pid}/cgroup").read().splitlines():
        _, controllers, path = line.split(":", 2)
        if controller in controllers.split(","):
            return f"/sys/fs/cgroup/{controller}{path}/{v1_name}"
        if controllers == "" and os.path.exists(f"/sys/fs/cgroup{path}/{v2_name}"):
            return f"/sys/fs/cgroup{path}/{v2_name}"
    pytest.fail(f"no {controller} cgroup for {pid}")


def cpu_seconds(pid):
    path = cgroup_file(pid, "cpuacct", "cpuacct.usage", "cpu.stat")
    text = open(path).read()
    if path.endswith("cpu.stat"):
        return int(text.split("usage_usec")[1].split()[0]) / 1e6
    return int(text) / 1e9


def memory_bytes(pid):
    return int(open(cgroup_file(pid, "memory", "memory.usage_in_bytes", "memory.current")).read())


@pytest.fixture
def installed(build, image):
    """vexmor, vexmor-listen and vexmor-limits as installed, stripped, which
    the image also holds, where nobody may run them: vexmor-limits refuses
    root."""
    with tempfile.TemporaryDirectory(prefix="vexmor-speed-") as folder:
        os.chmod(folder, 0o755)
        run(["cmake", "--install", build, "--prefix", folder])
        helpers = f"{folder}/libexec/vexmor"
        assert Path(f"{helpers}/vexmor-limits").read_bytes() == \
            layer_files(image.archive)["usr/libexec/vexmor/vexmor-limits"][1]
        yield {"vexmor": f"{folder}/bin/vexmor", "limits": f"{helpers}/vexmor-limits", "helpers": helpers}


# The socat recipe and the image's entry point as they were before
# vexmor-listen served vexmor, kept here to measure against, with today's
# numbers.
SOCAT_RECIPE = ("socat -s -T {seconds} -t {seconds} TCP-LISTEN:{{port}},bind=127.0.0.1,backlog={backlog},"
                "reuseaddr,fork,max-children={places} EXEC:'timeout {seconds} {{vexmor}}'").format(**SERVING)
SOCAT_ENTRYPOINT = ("socat -s TCP-LISTEN:{{port}},bind=127.0.0.1,backlog={backlog},reuseaddr,fork,"
                    "max-children={places} EXEC:'{{limits}} cpu={cpu_seconds} as={address_space} fsize=0 "
                    "nofile={open_files} nproc=0 seconds={seconds} {{vexmor}}',nofork").format(**SERVING)
# The socket handed straight to vexmor, with no limit: the fastest there is.
SOCAT_NOFORK = ("socat -s TCP-LISTEN:{{port}},bind=127.0.0.1,backlog={backlog},reuseaddr,fork,"
                "max-children={places} EXEC:{{vexmor}},nofork").format(**SERVING)


def test_each_path_against_socat(pod, installed, signal):
    """Every path, and what it replaced, under the same load in one run: the
    loads come from many addresses, the container's from inside its
    network."""
    need_tool("socat")
    nobody = as_nobody()
    entrypoint = entrypoint_arguments()
    at = entrypoint.index("::")
    entrypoint = [*entrypoint[:at], "127.0.0.1", "{port}", *entrypoint[at + 2:]]
    entrypoint = [word.replace("/usr/libexec/vexmor", installed["helpers"])
                  .replace("/usr/bin/vexmor", installed["vexmor"]) for word in entrypoint]

    def command(template, *prefix):
        return (lambda port: [*prefix, *(word.format(port=port, **installed)
                                         for word in shlex.split(template))],
                lambda port: {})
    servers = {
        "socat recipe": command(SOCAT_RECIPE),
        "socat nofork": command(SOCAT_NOFORK),
        "the recipe": (lambda port: [str(BUILD / "serve" / "vexmor-serve")],
                       lambda port: {"VEXMOR_PORT": str(port), "VEXMOR_ADDRESS": "127.0.0.1",
                                     "VEXMOR": installed["vexmor"], "VEXMOR_HELPERS": installed["helpers"]}),
        "socat entry point": command(SOCAT_ENTRYPOINT, *nobody),
        "entry point": command(shlex.join(entrypoint), *nobody),
    }
    rates = {name: [] for name in [*servers, "container"]}
    cpu, connections = 0.0, 0
    with contextlib.ExitStack() as stack:
        addresses = {name: stack.enter_context(bare_server(*argv_env))
                     for name, argv_env in servers.items()}
        names = [*addresses, "container"]
        for round_ in range(ROUNDS):
            # A different order each round, so that no server always goes first.
            for name in names[round_ % len(names):] + names[:round_ % len(names)]:
                if name == "container":
                    before = cpu_seconds(pod.server_pid)
                    result = pod.inside("load", signal=signal, connections=300, at_once=50)
                    cpu += cpu_seconds(pod.server_pid) - before
                    connections += result["connections"]
                else:
                    result = client.run_mixed_load(addresses[name], signal, 300, 50)
                assert result["failures"] == [], f"{name}: {result['failures'][:5]}"
                rates[name].append(result["per_second"])
    median = {name: statistics.median(values) for name, values in rates.items()}
    for name, values in rates.items():
        print(f"{name}: median {median[name]:.0f} connections/s of "
              + ", ".join(f"{value:.0f}" for value in values)
              + f"; {median[name] / median['socat recipe']:.2f} times the socat recipe, "
              f"{median[name] / median['socat nofork']:.2f} times socat nofork")
    print(f"entry point / socat entry point: "
          f"{median['entry point'] / median['socat entry point']:.2f}")
    print(f"the pod's CPU: {cpu / connections * 1e3:.2f} ms a connection, "
          f"{connections / cpu:.0f} connections/s a core")
    assert median["container"] / median["socat recipe"] >= RATIO_GOAL
    assert median["entry point"] / median["socat entry point"] >= RATIO_GOAL
    assert median["entry point"] / median["socat nofork"] >= LIMITS_RATIO
    assert cpu / connections <= CPU_PER_CONNECTION


def test_memory_per_connection(pod):
    """The pod's memory with players holding 100 vexmors, against none."""
    held = 100
    assert pod.leftovers() == []
    idle = memory_bytes(pod.server_pid)
    holder = subprocess.Popen(pod.inside_argv("hold_places", count=held, per_address=entrypoint_per_address()[0]),
                              stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == f'{{"prompted": {held}}}'
        assert len(pod.vexmors()) == held
        busy = memory_bytes(pod.server_pid)
    finally:
        holder.stdin.close()
        holder.wait(10)
    each = (busy - idle) / held
    print(f"the pod's memory: {idle / 2**20:.1f} MiB idle, {busy / 2**20:.1f} MiB with "
          f"{held} players, {each / 2**10:.0f} KiB a connection")
    assert each <= MEMORY_PER_CONNECTION
