"""docs/serving.md's nftables rule that counts one IPv6 /64 as one player,
loaded as the docs give it in a network namespace of this test's own, where
the recipe listens on every address and loopback holds addresses of two
prefixes.  Without the rule each address of a /64 has a share of its own,
so nine addresses of one /64 all get a vexmor; with it, eight connections of
the /64 are held, the ninth is refused, and a player from another prefix is
answered."""

import json
import os
import subprocess
import sys

import pytest

import vexmor_crowd as crowd
from conftest import SERVING, blocks, need_tool, serving

SHARE = SERVING["per_address"]
ONE_PREFIX = [f"fd00:1:2:3::{number:x}" for number in range(1, SHARE + 2)]
OTHER_PREFIX = "fd00:1:2:4::1"


def run(argv):
    return subprocess.run(argv, capture_output=True, text=True, timeout=60)


def docs_rule():
    """The one nft block of docs/serving.md."""
    found = blocks("nft")
    assert len(found) == 1, "docs/serving.md gives not one nft block"
    return "".join(line + "\n" for line in found[0])


@pytest.fixture
def namespace():
    """A network namespace with its loopback up, holding the addresses of
    both prefixes; the argv prefix that runs a command in it."""
    ip = need_tool("ip")
    if os.geteuid() != 0:
        pytest.skip("a network namespace needs root")
    name = f"vexmor-prefix-{os.getpid()}"
    if run([ip, "netns", "add", name]).returncode != 0:
        pytest.skip("network namespaces are not permitted here")
    try:
        for command in [["link", "set", "lo", "up"],
                        *(["-6", "address", "add", f"{address}/128", "dev", "lo"]
                          for address in ONE_PREFIX + [OTHER_PREFIX])]:
            done = run([ip, "-n", name, *command])
            assert done.returncode == 0, f"ip {' '.join(command)}: {done.stderr}"
        yield [ip, "netns", "exec", name]
    finally:
        run([ip, "netns", "delete", name])


def outcomes(inside, port):
    """What each of the /64's addresses, then the other prefix's, gets."""
    done = subprocess.run([*inside, sys.executable, crowd.__file__, "from_sources",
                           json.dumps({"address": ["::1", port], "sources": ONE_PREFIX + [OTHER_PREFIX]})],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


def test_one_prefix_counts_as_one_player(request, vexmor, tmp_path, namespace):
    nft = need_tool("nft")
    rule = docs_rule()
    shown = f"tcp dport {SERVING['port']} "
    assert shown in rule, f"the rule is not for port {SERVING['port']}"
    with serving(request, "serve", vexmor, tmp_path, {"VEXMOR_ADDRESS": None}, namespace) as listener:
        port = listener.address[1]
        assert outcomes(namespace, port) == ["prompt"] * (SHARE + 2), "without the rule"
        assert listener.leftovers() == []
        loaded = subprocess.run([*namespace, nft, "-f", "-"], input=rule.replace(shown, f"tcp dport {port} "),
                                capture_output=True, text=True, timeout=60)
        assert loaded.returncode == 0, loaded.stderr
        assert outcomes(namespace, port) == ["prompt"] * SHARE + ["refused", "prompt"]
        assert listener.leftovers() == []
