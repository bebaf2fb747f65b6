"""Measurement 4 of bench/README.md: connections a second that the recipe,
serve/vexmor-serve, serves against the socat recipe it replaced (socat
relaying to `timeout 30 vexmor`), and the tcpsvd recipe between them (tcpsvd,
`timeout` and `prlimit` for each connection), all serving the bench build's
vexmor on 127.0.0.1 at once, under the serving tests' mixed load (300
connections, 50 at a time, from many addresses), several rounds in one run,
each round in another order.  Every reply must be right byte for byte.
bench/serving.sh runs it, with the serving tests' client on its path:

    python3 bench/serving.py BUILD ROUNDS

Exit status: 0 measured; 1 a server did not listen or a reply was wrong.
"""

import contextlib
import json
import os
import shlex
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import vexmor_client as client

CONNECTIONS, AT_ONCE = 300, 50


def configured_signal(build):
    """The signal the build was configured with, from its cache."""
    for line in (build / "CMakeCache.txt").read_text(encoding="utf-8").splitlines():
        if line.startswith("VEXMOR_SIGNAL:"):
            return line.split("=", 1)[1].encode()
    raise SystemExit(f"bench: {build} has no VEXMOR_SIGNAL in its cache: configure it first")


@contextlib.contextmanager
def server(argv, environment):
    """A server on a free port of 127.0.0.1; its address.  It and all it
    started end with the block."""
    port = client.free_port()
    process = subprocess.Popen([word.format(port=port) for word in argv],
                               env={**os.environ, **{k: v.format(port=port) for k, v in environment.items()}},
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        deadline = time.monotonic() + 10
        while not client.listening(port, process.pid):
            if process.poll() is not None or time.monotonic() > deadline:
                raise SystemExit(f"bench: {argv[0]} did not listen on 127.0.0.1:{port}")
            time.sleep(0.05)
        yield ("127.0.0.1", port)
    finally:
        family = client.descendants(process.pid)
        os.killpg(process.pid, signal.SIGTERM)
        process.wait(5)
        client.end_processes(family)


def main(build, rounds):
    facts = json.loads((build / "vexmor-facts.json").read_text())["serving"]
    signal_ = configured_signal(build)
    with tempfile.TemporaryDirectory(prefix="vexmor-bench-") as folder:
        # Where the user the recipe runs vexmor as, started as root, may reach it.
        os.chmod(folder, 0o755)
        vexmor = Path(folder) / "vexmor"
        vexmor.write_bytes((build / "vexmor").read_bytes())
        vexmor.chmod(0o755)
        seconds, places, backlog = facts["seconds"], facts["places"], facts["backlog"]
        servers = {
            "socat recipe": (shlex.split(
                f"socat -s -T {seconds} -t {seconds} TCP-LISTEN:{{port}},bind=127.0.0.1,backlog={backlog},"
                f"reuseaddr,fork,max-children={places} EXEC:'timeout {seconds} {vexmor}'"), {}),
            "tcpsvd recipe": (shlex.split(
                f"tcpsvd -E -l vexmor -c {places} -b {backlog} -C {facts['per_address']} 127.0.0.1 {{port}} "
                f"timeout {seconds} prlimit --cpu={facts['cpu_seconds']} {vexmor}"), {}),
            "vexmor-serve": ([str(build / "serve" / "vexmor-serve")],
                             {"VEXMOR_PORT": "{port}", "VEXMOR_ADDRESS": "127.0.0.1", "VEXMOR": str(vexmor),
                              "VEXMOR_HELPERS": str(build / "serve")}),
        }
        rates = {name: [] for name in servers}
        with contextlib.ExitStack() as stack:
            addresses = {name: stack.enter_context(server(*settings)) for name, settings in servers.items()}
            names = list(addresses)
            for round_ in range(rounds):
                order = names[round_ % len(names):] + names[:round_ % len(names)]
                for name in order:
                    result = client.run_mixed_load(addresses[name], signal_, CONNECTIONS, AT_ONCE)
                    if result["failures"]:
                        raise SystemExit(f"bench: {name}: {result['failures'][:3]}")
                    rates[name].append(result["per_second"])
                recipe, socat = rates["vexmor-serve"][-1], rates["socat recipe"][-1]
                print(f"round {round_ + 1}: " + ", ".join(f"{name} {rates[name][-1]:.0f}/s" for name in names)
                      + f"; vexmor-serve / socat recipe {recipe / socat:.2f}")
    median = {name: statistics.median(values) for name, values in rates.items()}
    for name in names:
        print(f"{name:14} median {median[name]:5.0f} connections/s, "
              f"{median[name] / median['socat recipe']:.2f} times the socat recipe")
    ratios = [a / b for a, b in zip(rates["vexmor-serve"], rates["socat recipe"])]
    print(f"vexmor-serve / socat recipe, each round: {min(ratios):.2f} to {max(ratios):.2f}")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit("usage: python3 bench/serving.py BUILD ROUNDS")
    main(Path(sys.argv[1]).resolve(), int(sys.argv[2]))
