"""The CTFd entry's healthcheck, run as ctfcli runs it, against real
vexmors served on 127.0.0.1: this challenge's, one of another signal, none,
and a server that never speaks."""

import socket
import subprocess
import time

import pytest

from conftest import free_port, served


def healthcheck(entries, info, *options):
    start = time.monotonic()
    done = subprocess.run([entries / "ctfd" / "healthcheck", "--connection-info", info, *options],
                          capture_output=True, text=True, timeout=60)
    return done, time.monotonic() - start


@pytest.mark.parametrize("form", ["nc 127.0.0.1 {port}", "127.0.0.1:{port}", "nc -v localhost {port}"])
def test_healthy_on_this_challenges_vexmor(entries, vexmor_program, form):
    with served(vexmor_program) as port:
        done, _ = healthcheck(entries, form.format(port=port))
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("healthcheck: ")
    assert done.stdout.endswith(f":{port} answered the signal with correct\n")


def test_another_signals_vexmor_is_wrong(entries, other_vexmor):
    with served(other_vexmor) as port:
        done, _ = healthcheck(entries, f"nc 127.0.0.1 {port}")
    assert done.returncode == 1
    assert done.stderr == (f"healthcheck: 127.0.0.1:{port} answered the signal with wrong: "
                           "it serves a vexmor of another signal\n")


def test_no_server(entries):
    done, _ = healthcheck(entries, f"127.0.0.1:{free_port()}")
    assert done.returncode == 2
    assert done.stderr.startswith("healthcheck: cannot talk to 127.0.0.1:") and done.stderr.count("\n") == 1


def test_a_silent_server_meets_the_deadline(entries):
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        port = listener.getsockname()[1]
        done, seconds = healthcheck(entries, f"127.0.0.1:{port}", "--timeout", "2")
    assert done.returncode == 2
    assert done.stderr == f"healthcheck: 127.0.0.1:{port} did not finish the dialogue within 2 s\n"
    assert seconds < 6


@pytest.mark.parametrize("info", ["http://127.0.0.1:4000/", "nc 127.0.0.1", "127.0.0.1:0", "host:port"])
def test_unusable_connection_info(entries, info):
    done, _ = healthcheck(entries, info)
    assert done.returncode == 64
    assert done.stderr.startswith("healthcheck: connection info") and done.stderr.count("\n") == 1


@pytest.fixture
def vexmor_program(request):
    return request.config.getoption("--vexmor")
