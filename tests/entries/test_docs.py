"""docs/platforms.md holds true: the options it names exist, its defaults
and figures are the tools', and its example file about a challenge works."""

import re
import subprocess
import sys

import yaml

from vexmor_event import ctfd
from vexmor_event.kctf import PLAYERS_PORT
from conftest import BUILD, SOURCE, TOOL, make_entries, need_tool

DOC = (SOURCE / "docs" / "platforms.md").read_text(encoding="utf-8")
HEALTHCHECK = SOURCE / "tools" / "vexmor_event" / "healthcheck"


def help_of(*command):
    return subprocess.run([*command, "--help"], capture_output=True, text=True, check=True).stdout


def test_named_options_exist():
    tool, healthcheck = help_of(TOOL, "entries"), help_of(sys.executable, HEALTHCHECK)
    for command, options in [(tool, re.findall(r"vexmor-event entries[^`]*?(?:\n```|$)", DOC, re.S)),
                             (healthcheck, re.findall(r"\./healthcheck[^\n]*", DOC))]:
        named = {option for text in options for option in re.findall(r"--[a-z-]+", text)}
        assert named and all(option in command for option in named), named
    for option in re.findall(r"^\| `(--[a-z-]+)` \|", DOC, re.M):
        assert option in tool, option


def test_defaults_are_the_tools():
    table = dict(re.findall(r"^\| `--([a-z-]+)` \| `([^`]+)` \|$", DOC, re.M))
    for name in ("name", "author", "category", "value", "attribution"):
        assert table[name] == str(ctfd.ABOUT[name]), name
    assert "(default 10)" in help_of(sys.executable, HEALTHCHECK) and "within 10 seconds" in DOC


def test_figures_are_the_manifests_and_the_images():
    from build_facts import SERVING
    from test_kctf import DEPLOYMENT
    autoscaler = next(d for d in yaml.safe_load_all((SOURCE / "serve/kubernetes/autoscaler.yaml").read_text()))
    target = autoscaler["spec"]["metrics"][0]["resource"]["target"]["averageUtilization"]
    assert f"({SERVING['port']} today)" in DOC
    assert f"players' port {PLAYERS_PORT} (kCTF's usual one)" in DOC
    said = (f"({DEPLOYMENT['spec']['replicas']} replicas, {autoscaler['spec']['minReplicas']} to "
            f"{autoscaler['spec']['maxReplicas']} on CPU at {target}%)")
    assert said in " ".join(DOC.split())


def test_example_about_file(release, signal, tmp_path):
    [example] = re.findall(r"^```yaml\n(.*?)^```$", DOC, re.M | re.S)
    about = tmp_path / "about.yml"
    about.write_text(example)
    into = tmp_path / "release-private"
    done = make_entries(release, into, "--about", about, signal=signal)
    assert done.returncode == 0, done.stderr
    entry = yaml.safe_load((into / "ctfd" / "challenge.yml").read_text(encoding="utf-8"))
    assert {key: entry[key] for key in yaml.safe_load(example)} == yaml.safe_load(example)


def test_commands_run_as_written(release, version, tmp_path):
    """The ctfcli and the kCTF commands, in a folder laid out as a release
    leaves the checkout, with the test's release and build, the version for
    VERSION, and a folder for the registry; kubectl's is left to a cluster."""
    need_tool("skopeo")
    (tmp_path / "tools").symlink_to(SOURCE / "tools")
    (tmp_path / "build/release-build").mkdir(parents=True)
    (tmp_path / "build/release").symlink_to(release)
    (tmp_path / "build/release-build/linux-x86_64").symlink_to(BUILD)
    [about] = re.findall(r"^```yaml\n(.*?)^```$", DOC, re.M | re.S)
    (tmp_path / "about.yml").write_text(about)
    ctfcli, kctf = [block for block in re.findall(r"^```sh\n(.*?)^```$", DOC, re.M | re.S)
                    if "vexmor-event entries" in block]
    registry = "docker://registry.example.org/ctf/vexmor:VERSION"
    assert kctf.count(registry) == 1
    kctf, apply = kctf.replace(registry, f"oci:{tmp_path}/registry:vexmor").rsplit("\n", 2)[:2]
    assert apply == "kubectl apply -f build/release-private/kctf/challenge.yaml"
    def run(commands):
        done = subprocess.run(["bash", "-ec", commands.replace("VERSION", version).replace("python3", sys.executable)],
                              cwd=tmp_path, capture_output=True, text=True)
        assert done.returncode == 0, commands + done.stdout + done.stderr

    private = tmp_path / "build/release-private"
    run(ctfcli)
    entry = yaml.safe_load((private / "ctfd/challenge.yml").read_text(encoding="utf-8"))
    assert entry["name"] == yaml.safe_load(about)["name"]
    assert entry["connection_info"] == "nc chal.example.org 1337"
    run(kctf)
    challenge = yaml.safe_load((private / "kctf/challenge.yaml").read_text(encoding="utf-8"))
    assert challenge["spec"]["image"] == f"registry.example.org/ctf/vexmor:{version}"
    assert (tmp_path / "registry/index.json").is_file()
