"""The one search for a plain signal in a file's bytes: whole, either half
on its own (a copy split in two, each part somewhere else), or spread over
a row of instructions, each byte at most SPREAD_GAP bytes after the one
before (the shape of a signal folded into compare instructions' operands).
Every tool that hands a file out asks it: the release of its packages, the
container image and the entries, the handouts of every team's files."""

SPREAD_GAP = 16


def holds_spread(data, signal, gap=SPREAD_GAP):
    """True when signal's bytes stand in data in order, each at most gap
    bytes after the one before."""
    if not signal:
        return False
    ends = set()
    at = data.find(signal[0])
    while at != -1:
        ends.add(at)
        at = data.find(signal[0], at + 1)
    for byte in signal[1:]:
        if not ends:
            return False
        reach = set()
        for end in ends:
            for place in range(end + 1, min(end + gap + 1, len(data))):
                if data[place] == byte:
                    reach.add(place)
        ends = reach
    return bool(ends)


def holds_signal(data, signal):
    """True when data gives signal away whole, in halves or spread."""
    half = len(signal) // 2
    return signal[:half] in data or signal[half:] in data or holds_spread(data, signal)


def half_of_any(data, signals):
    """The index of the first of signals (all of one length) that stands in
    data whole or in halves, or None: one pass over data, however many."""
    if not signals:
        return None
    half = len(signals[0]) // 2
    owner = {}
    for index, signal in enumerate(signals):
        owner.setdefault(signal[:half], index)
        owner.setdefault(signal[half:2 * half], index)
    found = [owner[data[at:at + half]] for at in range(len(data) - half + 1) if data[at:at + half] in owner]
    return min(found) if found else None


def window_holds_signal(data, ranges, signal):
    """holds_signal on the bytes of ranges, (offset, length) pairs, with as
    much around each as a signal whole, in halves or spread could reach."""
    margin = len(signal) * SPREAD_GAP
    for at, size in ranges:
        if holds_signal(data[max(0, at - margin):at + size + margin], signal):
            return True
    return False
