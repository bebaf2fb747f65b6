"""The systemd units run under systemd itself: a Debian 12 root made by
mmdebstrap, started by podman with systemd as its PID 1, the build's .deb
installed in it with dpkg (whose postinst makes the user vexmor), and the
units copied from the .deb's examples to /etc/systemd/system as
docs/serving.md says, on a port of this test's own.  The container shares
this machine's network, so that players come from the 127.x addresses of
the serving tests.  They are held to what the recipe is held to: a mixed load
answered byte for byte over IPv4 and IPv6, an address's ninth connection
refused while its eight are held, the 129th refused, idle and trickling
players cut off at the time limit, junk cut off by the CPU limit, each
vexmor under a dynamic user with no capabilities in the unit's sandbox, and
nothing left afterwards.  The recipe, started as root there, runs vexmor as
the .deb's user."""

import os
import resource
import signal as signals
import subprocess
import time

import pytest

import vexmor_client as client
from conftest import BUILD, SERVING, missing, need_tools, run

LIMIT = SERVING["seconds"]
PLACES = SERVING["places"]
SHARE = SERVING["per_address"]
# The uids systemd gives its dynamic users.
DYNAMIC_UIDS = range(61184, 65520)
# The root's packages: systemd as init, and what the .deb's postinst uses.
PACKAGES = "systemd,systemd-sysv,adduser"


def debian_root(work):
    """A Debian 12 root made by mmdebstrap once for the build folder, kept
    unchanged: each container writes on an overlay of it."""
    root = work / "systemd-root"
    if not (root / "sbin" / "init").exists():
        subprocess.run(["rm", "-rf", str(root), f"{root}.part"], check=True)
        run(["mmdebstrap", "--variant=minbase", f"--include={PACKAGES}", "bookworm", f"{root}.part"],
            timeout=600)
        os.rename(f"{root}.part", root)
    return root


def package(work):
    """The build's .deb, packed by cpack as an author would, whatever the
    signal."""
    folder = work / "systemd-deb"
    subprocess.run(["rm", "-rf", str(folder)], check=True)
    run(["cpack", "-G", "DEB", "-D", "VEXMOR_PACKAGE_EXAMPLE_SIGNAL=ON", "--config",
         str(BUILD / "CPackConfig.cmake"), "-B", str(folder)], timeout=300)
    return next(folder.glob("vexmor_*.deb"))


class Machine:
    """The container: systemd its PID 1, the .deb installed, vexmor.socket
    listening on port."""

    def __init__(self, podman, root, deb, name):
        self.podman, self.name = podman, name
        self.port = client.free_port()
        self.address = ("127.0.0.1", self.port)
        # systemd as PID 1 holds several descriptors for each connection: it
        # gets as many as this test may give, where podman's default is few.
        files = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        files = 65536 if files == resource.RLIM_INFINITY else min(files, 65536)
        run(podman + ["run", "-d", "--name", name, "--systemd=always", "--privileged",
                      "--network=host", f"--ulimit=nofile={files}:{files}", "--ulimit=nproc=1024:1024",
                      "--rootfs", f"{root}:O", "/sbin/init"])
        try:
            self.init = int(run(podman + ["inspect", "-f", "{{.State.Pid}}", name]).strip())
            self.set_up(deb)
        except BaseException:
            self.remove()
            raise

    def set_up(self, deb):
        """Waits for systemd, installs the .deb and starts vexmor.socket."""
        podman, name = self.podman, self.name
        # systemctl answers once systemd has made its socket, a moment in.
        deadline = time.monotonic() + 60
        while (state := self.exec("systemctl", "is-system-running", "--wait").stdout.strip()) not in (
                "running", "degraded"):
            assert time.monotonic() < deadline, f"systemd is {state or 'not answering'}:\n{self.journal()}"
            time.sleep(0.5)
        run(podman + ["cp", str(deb), f"{name}:/tmp/vexmor.deb"])
        self.check("dpkg", "-i", "/tmp/vexmor.deb")
        examples = "/usr/share/doc/vexmor/examples"
        self.check("cp", f"{examples}/vexmor.socket", f"{examples}/vexmor@.service", "/etc/systemd/system/")
        self.check("mkdir", "-p", "/etc/systemd/system/vexmor.socket.d")
        self.check("sh", "-c", "printf '[Socket]\\nListenStream=\\nListenStream=%s\\n' "
                   f"{self.port} >/etc/systemd/system/vexmor.socket.d/port.conf")
        self.check("systemctl", "daemon-reload")
        self.check("systemctl", "enable", "--now", "vexmor.socket")
        assert client.listening(self.port, self.init), self.journal()

    def exec(self, *argv, detach=False, environment=()):
        options = ["-d"] if detach else []
        options += [f"--env={setting}" for setting in environment]
        return subprocess.run(self.podman + ["exec", *options, self.name, *argv], capture_output=True,
                              text=True, timeout=120)

    def check(self, *argv, **options):
        done = self.exec(*argv, **options)
        assert done.returncode == 0, f"{' '.join(argv)}: {done.stdout}{done.stderr}"
        return done.stdout

    def journal(self):
        return self.exec("journalctl", "--no-pager", "-n", "40").stdout

    def processes(self, name):
        """The pids of the processes of that name running in the container:
        in its process namespace, which podman exec's share."""
        container = os.readlink(f"/proc/{self.init}/ns/pid")
        found = []
        for entry in os.listdir("/proc"):
            try:
                with open(f"/proc/{entry}/comm") as comm:
                    if comm.read().strip() == name and os.readlink(f"/proc/{entry}/ns/pid") == container:
                        found.append(int(entry))
            except (OSError, ValueError):
                pass
        return found

    def vexmors(self):
        return self.processes("vexmor")

    def leftovers(self, limit=client.LEFTOVER_LIMIT):
        """The vexmor@ units and vexmors still there after waiting up to
        limit seconds."""
        deadline = time.monotonic() + limit
        while True:
            units = self.check("systemctl", "list-units", "--plain", "--no-legend", "vexmor@*").split()
            left = units + [str(pid) for pid in self.vexmors()]
            if not left or time.monotonic() > deadline:
                return left
            time.sleep(0.2)

    def remove(self):
        subprocess.run(self.podman + ["rm", "-f", "-t", "5", self.name], capture_output=True, timeout=120)


@pytest.fixture(scope="module")
def machine(podman, work):
    need_tools("mmdebstrap", "cpack", "dpkg-deb")
    if os.geteuid() != 0:
        missing("mmdebstrap and a container with systemd as its init need root")
    root = debian_root(work)
    deb = package(work)
    started = Machine(podman, root, deb, f"vexmor-systemd-{os.getpid()}")
    try:
        yield started
        assert started.leftovers() == [], "left after the tests"
        failed = started.check("systemctl", "list-units", "--failed", "--plain", "--no-legend")
        assert failed == "", f"failed units:\n{failed}\n{started.journal()}"
    finally:
        init = started.init
        started.remove()
        assert not os.path.exists(f"/proc/{init}"), "the container's init is still there"


def load(machine, signal, address, source=None, connections=300, at_once=50):
    result = client.run_mixed_load(address, signal, connections, at_once, source=source)
    print(f"under systemd, {address[0]}: {client.describe_load(result)}")
    assert result["failures"] == [], machine.journal()
    assert machine.leftovers() == []


def test_mixed_load_over_ipv4_and_ipv6(machine, signal):
    load(machine, signal, machine.address)
    load(machine, signal, ("::1", machine.port), "::1", 48, SHARE // 2)


def closed_at_once(address, source):
    """Whether a connection from source is closed within a second with
    nothing sent."""
    start = time.monotonic()
    with client.connect_from(address, source) as connection:
        got = b""
        try:
            while chunk := connection.recv(64):
                got += chunk
        except ConnectionResetError:
            pass
    return got == b"" and time.monotonic() - start < 1


def test_ninth_connection_of_an_address_is_refused_while_its_eight_are_held(machine):
    players = [client.connect_from(machine.address, "127.0.0.4") for _ in range(SHARE)]
    try:
        assert len(client.prompted(players, within=20)) == SHARE
        assert closed_at_once(machine.address, "127.0.0.4")
        with client.connect_from(machine.address, "127.0.0.5") as other:
            assert client.prompted([other], within=20) == [other]
    finally:
        for player in players:
            player.close()
    assert machine.leftovers() == []


def test_connection_past_the_places_is_refused(machine):
    """Each instance starts in some tens of milliseconds under its sandbox, so
    the places take a while to fill."""
    players = client.fill_places(machine.address, PLACES, SHARE)
    try:
        assert len(client.prompted(players, within=60)) == PLACES, machine.journal()
        assert closed_at_once(machine.address, client.LATECOMER)
    finally:
        for player in players:
            player.close()
    assert machine.leftovers() == []


def test_slow_players_and_junk_are_cut_off(machine):
    client.check_slow_players_cut_off(machine.address, LIMIT)
    seconds = client.stream_junk(machine.address, LIMIT + 10)
    print(f"under systemd, junk: closed after {seconds} s")
    assert seconds is not None and seconds < LIMIT * 2 / 3
    assert machine.leftovers() == []


def status_fields(pid):
    with open(f"/proc/{pid}/status") as status:
        return dict((row.split(":", 1)[0], row.split(":", 1)[1].strip()) for row in status)


def test_each_vexmor_runs_sandboxed_as_a_dynamic_user(machine):
    """A dynamic user with no capabilities, no new privileges and a system
    call filter, in namespaces of its own (PrivateNetwork=, PrivateUsers=,
    PrivateIPC=, ProtectHostname= and the mounts), on a read-only root."""
    players = [client.connect_from(machine.address, f"127.0.0.{8 + n}") for n in range(2)]
    try:
        assert len(client.prompted(players, within=20)) == 2
        pids = machine.vexmors()
        assert len(pids) == 2
        for pid in pids:
            fields = status_fields(pid)
            uid = int(fields["Uid"].split()[0])
            assert uid in DYNAMIC_UIDS and set(fields["Uid"].split()) == {str(uid)}
            assert {fields[cap] for cap in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb")} == \
                {"0000000000000000"}
            assert (fields["NoNewPrivs"], fields["Seccomp"]) == ("1", "2")
            for kind in ("net", "mnt", "user", "ipc", "uts"):
                assert os.readlink(f"/proc/{pid}/ns/{kind}") != os.readlink(f"/proc/{machine.init}/ns/{kind}"), kind
            with open(f"/proc/{pid}/mountinfo") as mounts:
                root = [row.split() for row in mounts if row.split()[4] == "/"]
            assert "ro" in root[-1][5].split(","), root
    finally:
        for player in players:
            player.close()
    assert machine.leftovers() == []


def test_recipe_as_root_runs_vexmor_as_the_debs_user(machine):
    """The .deb's postinst made a system user _vexmor with no home and no
    login; the recipe started as root there runs each vexmor as it."""
    account = machine.check("getent", "passwd", "_vexmor").strip().split(":")
    assert int(account[2]) < 1000 and account[5] == "/nonexistent" and account[6].endswith("nologin")
    port = client.free_port()
    machine.check("/usr/share/doc/vexmor/examples/vexmor-serve", detach=True,
                  environment=[f"VEXMOR_PORT={port}", "VEXMOR_ADDRESS=127.0.0.1"])
    try:
        deadline = time.monotonic() + 10
        while not any(client.listening(port, pid) for pid in machine.processes("vexmor-listen")):
            assert time.monotonic() < deadline, "the recipe did not listen"
            time.sleep(0.1)
        with client.connect_from(("127.0.0.1", port), "127.0.0.20") as player:
            assert client.prompted([player], within=10) == [player]
            fields = [status_fields(pid) for pid in machine.vexmors()]
            assert [field["Uid"].split()[0] for field in fields] == [account[2]]
            assert fields[0]["Gid"].split()[0] == account[3]
    finally:
        for pid in machine.processes("vexmor-listen"):
            os.kill(pid, signals.SIGTERM)
