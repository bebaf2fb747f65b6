"""What the unit's sandbox leaves vexmor, checked by hand, where systemd does
not run (tests/container/test_systemd.py runs it under systemd itself), and
under strace, which systemd's own run cannot: every kind of connection once,
with vexmor in a network
namespace of its own (PrivateNetwork=), as nobody with no capabilities and no
new privileges (DynamicUser=, CapabilityBoundingSet=, NoNewPrivileges=), and
under strace: every system call it makes must be one SystemCallFilter=
allows, it makes no socket (RestrictAddressFamilies=none), maps no memory
both writable and executable (MemoryDenyWriteExecute=), and opens nothing but
the C library as it starts."""

import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

import vexmor_client as client
from conftest import SERVICE, Listener, activate_argv, need_tool

# What the dynamic loader opens to start vexmor: its cache and libraries.
LOADER_FILE = re.compile(r"/etc/ld\.so\.cache|/(usr/)?lib\S*/lib[^/]+\.so(\.[0-9]+)*")


def run(argv):
    return subprocess.run(argv, capture_output=True, text=True, timeout=60)


def system_call_group(analyze, group, seen):
    """The system calls in a group such as @system-service, and in the groups
    it names."""
    names = set()
    for row in run([analyze, "syscall-filter", group]).stdout.splitlines():
        item = row.strip()
        if not row.startswith("    ") or item.startswith("#") or item in seen:
            continue
        if item.startswith("@"):
            seen.add(item)
            names |= system_call_group(analyze, item, seen)
        else:
            names.add(item)
    return names


def allowed_system_calls(analyze):
    """The system calls the unit's SystemCallFilter= lines allow."""
    rules = [line.split("=", 1)[1].split()
             for line in SERVICE.read_text(encoding="utf-8").splitlines()
             if line.startswith("SystemCallFilter=")]
    allowed = None
    for rule in rules:
        deny = rule[0].startswith("~")
        names = set()
        for item in [rule[0].lstrip("~")] + rule[1:]:
            names |= system_call_group(analyze, item, {item}) if item.startswith("@") else {item}
        if deny:
            allowed = (allowed or set()) - names
        else:
            allowed = names if allowed is None else allowed | names
    assert allowed, "the unit has no SystemCallFilter= to check"
    return allowed


@pytest.fixture
def traces(request, signal):
    """Serves every kind of connection once to a sandboxed, traced vexmor;
    returns the folder of its traces."""
    analyze = need_tool("systemd-analyze")
    unshare, setpriv, strace = need_tool("unshare"), need_tool("setpriv"), need_tool("strace")
    # What a machine allows cannot be installed: without it, a skip even in CI.
    if os.geteuid() != 0:
        pytest.skip("dropping to nobody and a new network namespace need root")
    if run([unshare, "--net", "true"]).returncode != 0:
        pytest.skip("unshare --net is not permitted here")
    if run([strace, "-qq", "-o", "/dev/null", "true"]).returncode != 0:
        pytest.skip("strace cannot trace here")

    # Not under pytest's own temporary folder, which nobody cannot reach.
    with tempfile.TemporaryDirectory(prefix="vexmor-sandbox-") as folder:
        folder = Path(folder)
        folder.chmod(0o755)
        exe = str(folder / "vexmor")
        shutil.copy2(request.config.getoption("--vexmor"), exe)
        traced = folder / "traces"
        traced.mkdir()
        traced.chmod(0o777)
        sandboxed = [unshare, "--net", setpriv, "--reuid=65534", "--regid=65534",
                     "--clear-groups", "--no-new-privs", "--inh-caps=-all",
                     "--bounding-set=-all", strace, "-qq", "-ff", "-o",
                     str(traced / "trace"), exe]
        listener = Listener(lambda port: activate_argv(port, sandboxed), lambda port: {},
                            exe, folder / "server.log")
        try:
            result = client.run_mixed_load(listener.address, signal, len(client.KINDS), 1)
            assert result["failures"] == [], "\n" + listener.log()
            assert listener.leftovers() == []
        finally:
            listener.stop()
            client.end_processes(client.processes_running(exe))
        yield traced, analyze


def test_sandbox_leaves_vexmor_all_it_uses(traces):
    traced, analyze = traces
    calls, writable_executable, opened = set(), [], []
    for trace in traced.iterdir():
        for row in trace.read_text().splitlines():
            found = re.match(r"(\w+)\(", row)
            if found:
                calls.add(found.group(1))
            if "PROT_WRITE|PROT_EXEC" in row:
                writable_executable.append(row)
            found = re.match(r'open(?:at)?\((?:AT_FDCWD, )?"([^"]*)"', row)
            if found and not LOADER_FILE.fullmatch(found.group(1)):
                opened.append(found.group(1))
    print(f"system calls made: {' '.join(sorted(calls))}")
    assert calls, "strace recorded no system calls"
    assert sorted(calls - allowed_system_calls(analyze) - {"execve"}) == [], \
        "SystemCallFilter= would deny these"
    assert "socket" not in calls
    assert opened == [], "opened more than the C library"
    assert writable_executable == []
