"""vexmor-limits as the build made it for its platform, run as a user that is
not root, as the recipe and the image run it, and under the build's emulator
where the platform is another (qemu-user): the limits it sets, the timer
however the caller left SIGALRM, its refusals, and that nothing of its
caller's stays open.  What it starts is this machine's own /bin/sh or
/bin/cat, since an emulated program can start only programs this machine
runs; the margins the container's limits leave vexmor are measured on this
machine's own vexmor alone.  qemu-user keeps the address space limit to
itself, so that one limit is read back natively only."""

import os
import signal
import subprocess
import time

import pytest

import vexmor_client as client
from conftest import FACTS, RECIPES, SERVING, need_tool, reachable_folder

EMULATOR = FACTS["emulator"]
NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
WRONG = b"Vexmor\nEnter the signal: wrong\n"


@pytest.fixture(scope="module")
def limits():
    """The argv that runs the build's vexmor-limits as nobody, from where
    nobody may run it."""
    if os.geteuid() == 0:
        need_tool("setpriv")
    if EMULATOR:
        need_tool(EMULATOR[0])
    with reachable_folder() as folder:
        copy = folder / "vexmor-limits"
        copy.write_bytes((RECIPES / "vexmor-limits").read_bytes())
        copy.chmod(0o755)
        yield [*(NOBODY if os.geteuid() == 0 else []), *EMULATOR, str(copy)]


def limited(limits, *arguments, **options):
    return subprocess.run([*limits, *arguments], capture_output=True, timeout=20, **options)


def limits_seen(limits, *arguments):
    """name -> soft and hard values of the limits the started program has,
    as /proc/self/limits shows them."""
    done = limited(limits, *arguments, "/bin/cat", "/proc/self/limits")
    assert done.returncode == 0, done.stderr
    rows = {}
    for row in done.stdout.decode().splitlines()[1:]:
        name, values = row[:26].strip(), row[26:].split()
        rows[name] = values[:2]
    return rows


def test_sets_each_limit_soft_and_hard(limits):
    seen = limits_seen(limits, "cpu=3", "as=123456789", "fsize=0", "nofile=9", "nproc=0")
    assert seen["Max cpu time"] == ["3", "3"]
    assert seen["Max file size"] == ["0", "0"]
    assert seen["Max open files"] == ["9", "9"]
    assert seen["Max processes"] == ["0", "0"]
    if not EMULATOR:
        assert seen["Max address space"] == ["123456789", "123456789"]


def test_the_largest_values_are_taken(limits):
    seen = limits_seen(limits, "seconds=4294967295", "fsize=18446744073709551614")
    assert seen["Max file size"] == ["18446744073709551614"] * 2


@pytest.mark.parametrize("arguments, message", [
    (["cpu=one"], b"not a number: cpu=one"),
    (["cpu="], b"not a number: cpu="),
    (["cpu=-1"], b"not a number: cpu=-1"),
    (["cores=1"], b"no such limit: cores=1"),
    # The timer takes an unsigned 32-bit count, and 0 would set none.
    (["seconds=0"], b"out of range: seconds=0"),
    (["seconds=4294967296"], b"out of range: seconds=4294967296"),
    # The kernel would make a CPU limit of 0 one second.
    (["cpu=0"], b"out of range: cpu=0"),
    # The kernel's 64-bit "unlimited", and past what it holds.
    (["as=18446744073709551615"], b"out of range: as=18446744073709551615"),
    (["nofile=99999999999999999999999"], b"out of range: nofile=99999999999999999999999"),
    ([], b"no program to start"),
    (["/no/such/program"], b"cannot start /no/such/program"),
])
def test_a_fault_starts_nothing(limits, arguments, message):
    """Each fault stops vexmor-limits itself with status 127, naming it,
    before the program would have run."""
    program = ["/bin/sh", "-c", "echo started"] if arguments and not arguments[-1].startswith("/") else []
    done = limited(limits, *arguments, *program)
    assert (done.returncode, done.stdout) == (127, b"")
    assert done.stderr == b"vexmor-limits: " + message + b"\n"


def test_refuses_to_run_as_root(limits):
    """nproc=0 holds nothing for root."""
    if os.geteuid() != 0:
        pytest.skip("needs root")
    as_root = [word for word in limits if word not in NOBODY]
    done = limited(as_root, "nproc=0", "/bin/sh", "-c", "echo started")
    assert (done.returncode, done.stdout) == (127, b"")
    assert done.stderr == b"vexmor-limits: refuses to run as root, for whom its limits do not all hold\n"


def test_help_only_prints(limits):
    done = limited(limits, "--help")
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout.startswith(b"usage: vexmor-limits ")


@pytest.mark.parametrize("close_range", ["works", "fails"])
def test_nothing_of_the_callers_stays_open(limits, close_range):
    """Descriptors above 2 are closed whatever their number, with close_range
    or, where it fails (strace makes it fail here), by /proc/self/fd; besides
    the two above, the pipe's own ends."""
    before = []
    if close_range == "fails":
        before = [need_tool("strace"), "-f", "-qq", "-o", "/dev/null",
                  "-e", "inject=close_range:error=ENOSYS"]
    client.allow_open_files(2000)
    read_end, write_end = os.pipe()
    # Far above the nofile=8 the program gets, and above 1024.
    kept = [1100, 1500]
    try:
        for number in kept:
            os.dup2(read_end, number)
        # ls itself opens /proc/self/fd as 3 to read it.
        done = subprocess.run([*before, *limits, "nofile=8", "/bin/ls", "/proc/self/fd"],
                              capture_output=True, text=True, pass_fds=kept + [read_end, write_end])
    finally:
        for number in kept + [read_end, write_end]:
            os.close(number)
    assert (done.returncode, done.stdout.split(), done.stderr) == (0, ["0", "1", "2", "3"], "")


# How a caller may leave SIGALRM to what it starts: as it found it, ignored,
# or blocked, each kept across exec.
CALLERS_ALARM = {
    "default": lambda: None,
    "ignored": lambda: signal.signal(signal.SIGALRM, signal.SIG_IGN),
    "blocked": lambda: signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM}),
}


@pytest.mark.parametrize("caller", CALLERS_ALARM)
def test_timer_ends_a_waiting_program(limits, caller):
    """A player who never sends: the program waits on its input until
    SIGALRM, however the caller left that signal."""
    read_end, write_end = os.pipe()
    try:
        start = time.monotonic()
        done = limited(limits, "seconds=1", "/bin/cat", stdin=read_end,
                       preexec_fn=CALLERS_ALARM[caller])
        took = time.monotonic() - start
    finally:
        os.close(read_end)
        os.close(write_end)
    assert done.returncode == -signal.SIGALRM, done
    assert 0.9 <= took <= 5, took


# --- The container's margins, on this machine's own vexmor ---------------------

def container_limits():
    """The limits the container's entry point gives vexmor, from the one
    home's numbers."""
    return {"cpu": SERVING["cpu_seconds"], "as": SERVING["address_space"], "fsize": 0,
            "nofile": SERVING["open_files"], "nproc": 0, "seconds": SERVING["seconds"]}


@pytest.fixture
def native_vexmor(vexmor, light):
    if EMULATOR:
        pytest.skip("an emulated vexmor-limits cannot start an emulated vexmor")
    if light:
        pytest.skip("a sanitizer's shadow memory takes far more address space than the margins leave")
    return vexmor


@pytest.mark.parametrize("chosen", [
    # Five times what vexmor needs, as the entry point's comment says.
    lambda values: [f"as={values['as'] // 5}"],
    # All it needs: the connection, standard error, and the C library loading.
    lambda values: ["nofile=4"],
    # Every limit of the entry point at once.
    lambda values: [f"{name}={value}" for name, value in values.items()],
])
def test_vexmor_answers_within_the_margins(limits, native_vexmor, chosen):
    done = limited(limits, *chosen(container_limits()), native_vexmor, input=b"a guess\n")
    assert (done.returncode, done.stdout) == (1, WRONG), done.stderr


@pytest.mark.parametrize("below", ["nofile=3", "as=100000"])
def test_below_the_margins_vexmor_says_nothing(limits, native_vexmor, below):
    """One open file fewer, or too small an address space, and vexmor stops
    before its prompt: no player is answered without the limits."""
    done = limited(limits, below, native_vexmor, input=b"a guess\n")
    assert done.returncode not in (0, 1) and done.stdout == b""
