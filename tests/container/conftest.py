"""Fixtures of the container tests: the image that tools/vexmor-event image makes
of the build's vexmor, and a pod of it that `podman kube play` runs from
serve/kubernetes/vexmor.yaml, reached on a port of 127.0.0.1.

A missing tool skips a test, except under CI, where it fails: CI installs
them all (tests/support/ci_rule.py).
"""

import contextlib
import json
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "tests" / "serve"))
sys.path.insert(0, str(SOURCE / "tests" / "support"))
from build_facts import BUILD, SERVING  # noqa: E402,F401 (for the tests)
import vexmor_crowd as crowd  # noqa: E402
import vexmor_client as client  # noqa: E402
from ci_rule import missing, need_tool, need_tools  # noqa: E402,F401 (for the tests)
from session_fixtures import IMAGE_TOOLS, signal, validator, work  # noqa: E402,F401 (fixtures)

MANIFESTS = SOURCE / "serve" / "kubernetes"
# The entry point as the build made it of serve/container/entrypoint.in.
ENTRYPOINT = BUILD / "serve" / "container" / "entrypoint"

# podman on this kind of machine: runc, as crun fails with hybrid cgroups;
# and rlimits lower than podman's defaults, which need CAP_SYS_RESOURCE to
# set.  kube play has no option for either, so both go in a containers.conf.
CONTAINERS_CONF = """\
[containers]
default_ulimits = ["nofile=1024:1024", "nproc=1024:1024"]
[engine]
runtime = "runc"
"""


def entrypoint_arguments():
    """The image's entry point, as tools/vexmor-event image reads it."""
    return [line for line in ENTRYPOINT.read_text().splitlines()
            if line and not line.startswith("#")]


def entrypoint_program():
    """What the entry point's vexmor-listen runs for each connection: vexmor-limits,
    its limits and vexmor."""
    arguments = entrypoint_arguments()
    return arguments[arguments.index("/usr/libexec/vexmor/vexmor-limits"):]


def entrypoint_limits():
    """name -> value of what the entry point gives vexmor-limits."""
    return dict(word.split("=") for word in entrypoint_program() if "=" in word)


def entrypoint_option(name):
    """The value the entry point gives vexmor-listen's option name, such as -c."""
    arguments = entrypoint_arguments()
    return arguments[arguments.index(name) + 1]


def entrypoint_places():
    """How many vexmors vexmor-listen runs at once."""
    return int(entrypoint_option("-c"))


def entrypoint_per_address():
    """How many of them one address may hold, and the line past that."""
    share, line = entrypoint_option("-C").split(":", 1)
    return int(share), line.encode() + b"\n"


def as_nobody():
    """The argv prefix that runs a program as nobody, with no group, when
    this runs as root: vexmor-limits refuses root."""
    if os.geteuid() != 0:
        return []
    return [need_tool("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups"]


def pytest_addoption(parser):
    parser.addoption("--signal-hex", required=True, help="its signal, in hexadecimal")
    parser.addoption("--work", required=True, help="a folder for what the tests make")


def run(argv, **options):
    """Runs a command that must succeed; its output, or a failure that shows
    what it said."""
    done = subprocess.run(argv, capture_output=True, text=True, **options)
    assert done.returncode == 0, (f"{' '.join(map(str, argv))}: status {done.returncode}\n"
                                  f"{done.stdout}{done.stderr}")
    return done.stdout


@pytest.fixture(scope="session")
def build():
    return BUILD


@pytest.fixture(scope="session")
def podman(work):
    """podman's argv, set up for this machine."""
    need_tool("podman")
    need_tool("runc")
    need_tool("catatonit")
    conf = work / "containers.conf"
    conf.write_text(CONTAINERS_CONF)
    os.environ["CONTAINERS_CONF"] = str(conf)
    return ["podman"]


class Image:
    """An image archive the release's way, loaded into podman as name."""

    def __init__(self, archive, name):
        self.archive = archive
        self.name = name
        self.index = json.loads(run(["tar", "-xOf", archive, "index.json"]))
        self.digest = self.index["manifests"][0]["digest"]


def make_image(build, folder, tag):
    """tools/vexmor-event image on the build, as the release makes it of
    the release's package; the tag stands in for the version."""
    archive = folder / f"vexmor-{tag}-linux-x86_64.oci.tar"
    run([SOURCE / "tools" / "vexmor-event", "image", "--build", BUILD, build, archive])
    return Image(archive, f"localhost/vexmor:{tag}")


@pytest.fixture(scope="session")
def image(build, work, podman):
    """The image of the build's vexmor, loaded into podman under a tag of
    this run's own, and removed after."""
    need_tools(*IMAGE_TOOLS)
    tag = f"ctest{os.getpid()}"
    made = make_image(build, work, tag)
    run(podman + ["load", "-i", made.archive])
    yield made
    subprocess.run(podman + ["rmi", "-f", made.name], capture_output=True)


def answers(address, limit=1.0):
    """Whether a vexmor answers there with its prompt."""
    try:
        with socket.create_connection(address, timeout=limit) as connection:
            got = b""
            while len(got) < len(client.PROMPT):
                chunk = connection.recv(64)
                if not chunk:
                    break
                got += chunk
            return got == client.PROMPT
    except OSError:
        return False


def wait_for_prompt(address, limit=30):
    """Whether a vexmor answers there within limit seconds."""
    deadline = time.monotonic() + limit
    while not answers(address):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.2)
    return True


class Pod:
    """serve/kubernetes/vexmor.yaml run by `podman kube play`: the copy takes
    the image under test, one replica, names of its own, and the host port
    127.0.0.1:port for the container's players' port."""

    def __init__(self, podman, image, folder, name):
        import yaml
        self.podman = podman
        documents = list(yaml.safe_load_all((MANIFESTS / "vexmor.yaml").read_text()))
        deployment = next(d for d in documents if d["kind"] == "Deployment")
        deployment["metadata"]["name"] = name
        deployment["spec"]["replicas"] = 1
        self.pod_settings = deployment["spec"]["template"]["spec"]
        container = self.pod_settings["containers"][0]
        container["image"] = image.name
        self.address = ("127.0.0.1", client.free_port())
        self.inside_address = ("127.0.0.1", container["ports"][0]["containerPort"])
        for port in container["ports"]:
            port.update(hostIP=self.address[0], hostPort=self.address[1])
        self.yaml = folder / f"{name}.yaml"
        self.yaml.write_text(yaml.safe_dump_all(documents))
        # podman names the pod after the Deployment, and the container after both.
        self.pod = f"{name}-pod-0"
        self.container = f"{self.pod}-{container['name']}"
        # kube play builds an image from a folder named like the image, if
        # there is one where it runs.
        run(podman + ["kube", "play", self.yaml], cwd=folder)
        assert wait_for_prompt(self.address), "the pod does not answer:\n" + self.logs()
        state = json.loads(run(podman + ["inspect", self.container]))[0]["State"]
        self.server_pid = state["Pid"]
        self.conmon_pid = state["ConmonPid"]

    def logs(self):
        done = subprocess.run(self.podman + ["logs", self.container], capture_output=True,
                              text=True)
        return done.stdout + done.stderr

    def exec(self, *argv, user=None):
        """Runs a command in the container, as kubelet runs a probe: no shell."""
        return subprocess.run(self.podman + ["exec"] + (["--user", user] if user else [])
                              + [self.container, *argv], capture_output=True, text=True)

    def vexmors(self):
        """The host pids of the vexmors the container's vexmor-listen started."""
        return client.descendants(self.server_pid)

    def inside(self, command, **arguments):
        """Runs a command of tests/serve/vexmor_crowd.py in the pod's network
        namespace, against the server on the pod's 127.0.0.1: there any
        127.x address may be the source, where podman forwards a host port
        only from 127.0.0.1, and as one address.  Returns its result."""
        done = subprocess.run(self.inside_argv(command, **arguments), capture_output=True,
                              text=True, timeout=300)
        assert done.returncode == 0, f"{command}: {done.stdout}{done.stderr}"
        return json.loads(done.stdout.splitlines()[-1])

    def inside_argv(self, command, **arguments):
        if "signal" in arguments:
            arguments["signal"] = arguments["signal"].hex()
        return [need_tool("nsenter"), "-t", str(self.server_pid), "-n", sys.executable,
                crowd.__file__, command, json.dumps({"address": self.inside_address, **arguments})]

    def probe(self, kind):
        """Runs the manifest's probe of that kind ("readinessProbe" or
        "livenessProbe") as kubelet would; (status, standard error, seconds)."""
        command = self.pod_settings["containers"][0][kind]["exec"]["command"]
        start = time.monotonic()
        done = self.exec(*command)
        return done.returncode, done.stderr, time.monotonic() - start

    def leftovers(self, limit=client.LEFTOVER_LIMIT):
        """The vexmors still running after waiting up to limit seconds."""
        deadline = time.monotonic() + limit
        while self.vexmors() and time.monotonic() < deadline:
            time.sleep(0.1)
        return self.vexmors()

    @contextlib.contextmanager
    def idle_player(self):
        """A player who has the prompt and sends nothing while the block
        runs; their vexmor is running."""
        with socket.create_connection(self.address, timeout=5) as connection:
            got = b""
            while len(got) < len(client.PROMPT):
                got += connection.recv(64)
            yield connection

    def down(self):
        run(self.podman + ["kube", "down", self.yaml])


@pytest.fixture(scope="module")
def pod(podman, image, work):
    """A pod for the tests of a module; taken down after them.

    Where podman cannot exec into the pod, as in a chroot, the probes cannot
    run: the tests are skipped, saying why, or fail under CI (ci_rule).  The
    probe's own failures say "vexmor-probe:" and are left to the tests."""
    started = Pod(podman, image, work, f"vexmor-ctest{os.getpid()}")
    try:
        probe = started.pod_settings["containers"][0]["livenessProbe"]["exec"]["command"]
        done = started.exec(*probe)
        if done.returncode != 0 and not done.stderr.startswith("vexmor-probe:"):
            said = (done.stderr.strip().splitlines() or [f"status {done.returncode}"])[-1]
            missing(f"podman cannot exec into the pod here (a chroot?): {said}")
        yield started
    finally:
        subprocess.run(podman + ["kube", "down", started.yaml], capture_output=True)
