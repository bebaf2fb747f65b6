"""One address floods the recipe with 1,000 idle connections: it is
held to its few places and the rest are refused at once, while a player
from another address, once a second for 40 s, is answered within 5 s each
time.  After the flood a mixed load is answered byte for byte and nothing is
left running.  With every place taken, one more player waits for a place
at most the time limit, and then has the time limit."""

import pytest

import vexmor_crowd as crowd
import vexmor_client as client
from conftest import SERVING, refusal

LIMIT = SERVING["seconds"]


def test_flood_from_one_address_locks_no_one_out(serve_listener, signal, light):
    if light:
        pytest.skip("the flood does not depend on how vexmor was built")
    result = crowd.run_flood(serve_listener.address, signal)
    crowd.check_flood(result, SERVING["per_address"], refusal())
    assert serve_listener.leftovers() == [], "left running after the flood"
    load = client.run_mixed_load(serve_listener.address, signal, 300, 50)
    print(f"after the flood: {client.describe_load(load)}")
    assert load["failures"] == []
    assert serve_listener.leftovers() == []
    assert serve_listener.process.poll() is None, "the server ended"


def test_past_the_cap_a_player_waits_at_most_the_limit(serve_listener, light):
    """Idle players, a few from each address, take every place and stay; one more
    gets its prompt once the first are cut off, within the limit, and is
    itself cut off the limit after that."""
    if light:
        pytest.skip("the limits do not depend on how vexmor was built")
    waited, held = crowd.queued_player(serve_listener.address, SERVING["places"], SERVING["per_address"], LIMIT)
    print(f"queued player: prompt after {waited} s, then closed after {held} s")
    assert waited is not None and waited <= LIMIT + 2
    assert held is not None and LIMIT - 1 <= held <= LIMIT + 5
    assert serve_listener.leftovers() == []
