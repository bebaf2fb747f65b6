"""Connections per second through the container against the bare socat
recipe, in the same run under the same load, and what a connection costs the
pod in CPU and memory: the figures of docs/serving-at-scale.md."""

import contextlib
import os
import signal as signals
import statistics
import subprocess
import time

import pytest

import vexmor_serve as serve
from conftest import SOURCE, entrypoint_arguments, need_tool, run
from test_image import layer_files

ROUNDS = 5
# The floors docs/serving-at-scale.md gives.
RATIO_GOAL = 0.9
LIMITS_RATIO = 0.8               # the entry point against no limits, bare
CPU_PER_CONNECTION = 0.003       # seconds of the pod's CPU, at most
MEMORY_PER_CONNECTION = 1 << 20  # bytes of the pod's memory, at most


@contextlib.contextmanager
def bare_server(argv, env):
    """A server on 127.0.0.1 of this machine, ended with everything it
    started."""
    for _ in range(3):
        port = serve.free_port()
        process = subprocess.Popen(argv(port), env={**os.environ, **env(port)},
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + 10
        while (not serve.listening(port, process.pid) and process.poll() is None
               and time.monotonic() < deadline):
            time.sleep(0.05)
        if serve.listening(port, process.pid):
            break
        os.killpg(process.pid, signals.SIGKILL)
        process.wait()
    else:
        pytest.fail(f"{argv(0)[0]} did not listen")
    try:
        yield ("127.0.0.1", port)
    finally:
        family = serve.descendants(process.pid)
        os.killpg(process.pid, signals.SIGTERM)
        process.wait(5)
        serve.end_processes(family)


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
def installed_vexmor(build, tmp_path):
    """vexmor as installed, stripped, which the image also holds."""
    run(["cmake", "--install", build, "--prefix", tmp_path])
    return str(tmp_path / "bin" / "vexmor")


def test_container_against_bare_recipe(pod, image, installed_vexmor, signal, tmp_path):
    need_tool("socat")
    recipe = str(SOURCE / "serve" / "vexmor-socat")
    # The image's own entry point, run here, outside the container: what
    # the container's network and cgroup cost, set apart from the limits'.
    limits = tmp_path / "vexmor-limits"
    limits.write_bytes(layer_files(image.archive)["usr/libexec/vexmor/vexmor-limits"][1])
    limits.chmod(0o755)
    listen, program = entrypoint_arguments()[-2:]
    program = program.replace("/usr/libexec/vexmor/vexmor-limits", str(limits)) \
        .replace("/usr/bin/vexmor", installed_vexmor)
    servers = {
        "bare recipe": (lambda port: [recipe],
                        lambda port: {"VEXMOR_PORT": str(port), "VEXMOR_ADDRESS": "127.0.0.1",
                                      "VEXMOR": installed_vexmor}),
        # The socket handed straight to vexmor, with no limit: the aim.
        "straight": (lambda port: ["socat", "-s",
                                   f"TCP-LISTEN:{port},bind=127.0.0.1,backlog=128,reuseaddr,"
                                   "fork,max-children=128", f"EXEC:{installed_vexmor},nofork"],
                     lambda port: {}),
        "entry point": (lambda port: ["socat", "-s", listen.replace(
                            "TCP-LISTEN:4000,", f"TCP-LISTEN:{port},bind=127.0.0.1,"), program],
                        lambda port: {}),
    }
    rates = {name: [] for name in [*servers, "container"]}
    cpu, connections = 0.0, 0
    with contextlib.ExitStack() as stack:
        addresses = {name: stack.enter_context(bare_server(*argv_env))
                     for name, argv_env in servers.items()}
        addresses["container"] = pod.address
        names = list(addresses)
        for round_ in range(ROUNDS):
            # A different order each round, so that no server always goes first.
            for name in names[round_ % len(names):] + names[:round_ % len(names)]:
                before = cpu_seconds(pod.server_pid)
                result = serve.run_mixed_load(addresses[name], signal, 300, 50)
                assert result["failures"] == [], f"{name}: {result['failures'][:5]}"
                rates[name].append(result["per_second"])
                if name == "container":
                    cpu += cpu_seconds(pod.server_pid) - before
                    connections += result["connections"]
    median = {name: statistics.median(values) for name, values in rates.items()}
    for name, values in rates.items():
        print(f"{name}: median {median[name]:.0f} connections/s of "
              + ", ".join(f"{value:.0f}" for value in values))
    ratio = median["container"] / median["bare recipe"]
    print(f"container / bare recipe: {ratio:.2f}; "
          f"container / straight: {median['container'] / median['straight']:.2f}; "
          f"entry point / straight: {median['entry point'] / median['straight']:.2f}")
    print(f"the pod's CPU: {cpu / connections * 1e3:.2f} ms a connection, "
          f"{connections / cpu:.0f} connections/s a core")
    assert ratio >= RATIO_GOAL
    assert median["entry point"] / median["straight"] >= LIMITS_RATIO
    assert cpu / connections <= CPU_PER_CONNECTION


def test_memory_per_connection(pod):
    """The pod's memory with players holding 100 vexmors, against none."""
    held = 100
    assert pod.leftovers() == []
    idle = memory_bytes(pod.server_pid)
    with contextlib.ExitStack() as stack:
        for _ in range(held):
            stack.enter_context(pod.idle_player())
        assert len(pod.vexmors()) == held
        busy = memory_bytes(pod.server_pid)
    each = (busy - idle) / held
    print(f"the pod's memory: {idle / 2**20:.1f} MiB idle, {busy / 2**20:.1f} MiB with "
          f"{held} players, {each / 2**10:.0f} KiB a connection")
    assert each <= MEMORY_PER_CONNECTION
