"""Both recipes under load, idle and trickling players: every reply right,
byte for byte, and nothing left running once the connections are gone."""

import pytest

import vexmor_client as client
from conftest import SERVING

# The limit of both recipes, in seconds: vexmor-limits' seconds=, the
# unit's RuntimeMaxSec=.
LIMIT = SERVING["seconds"]


def check_load(listener, signal, what, connections, at_once):
    result = client.run_mixed_load(listener.address, signal, connections, at_once)
    print(f"{what}: {client.describe_load(result)}")
    assert result["failures"] == [], f"{what}: {len(result['failures'])} went wrong"
    assert listener.leftovers() == [], f"left running after the {what}"
    assert listener.process.poll() is None, "the server ended by itself"


def test_mixed_load(listener, signal, light):
    # A sanitized vexmor starts some twenty times slower: a light load shows
    # that it answers over a socket without a sanitizer report.
    if light:
        check_load(listener, signal, "light load", 48, 24)
    else:
        check_load(listener, signal, "load", 300, 50)


def test_mixed_load_with_every_core_busy(listener, signal, light):
    if light:
        pytest.skip("a light load only for a sanitized vexmor")
    with client.cpu_hogs() as hogs:
        print(f"{hogs} CPU hogs running")
        result = client.run_mixed_load(listener.address, signal, 300, 50)
    print(f"busy load: {client.describe_load(result)}")
    assert result["failures"] == []
    assert listener.leftovers() == [], "left running after the busy load"


def test_slow_players_are_cut_off_at_the_limit(listener, light):
    """An idle player and one who trickles a byte every few seconds with no
    line feed both see the prompt, then the connection closing at the limit
    with no answer; their vexmor goes too."""
    if light:
        pytest.skip("the limits do not depend on how vexmor was built")
    client.check_slow_players_cut_off(listener.address, LIMIT)
    assert listener.leftovers() == [], "left running after the slow players"


def test_junk_is_cut_off_by_the_cpu_limit(listener, light):
    """One who streams bytes with no line feed keeps vexmor reading: its CPU
    limit ends it long before the time limit would."""
    if light:
        pytest.skip("the limits do not depend on how vexmor was built")
    seconds = client.stream_junk(listener.address, LIMIT + 10)
    print(f"junk: closed after {seconds} s")
    assert seconds is not None and seconds < LIMIT * 2 / 3
    assert listener.leftovers() == []
