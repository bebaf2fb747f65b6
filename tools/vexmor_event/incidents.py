"""What the submissions show: each incident (a team that submitted another
team's signal, or any decoy), the owner's own first submission of that
signal, the parties to them, and the rings among those parties.

A submitter is a team of the roster when its name is one of the roster's
as a person reads it (derive.same_name); in a pool, when it is named by
its slot (3 or 0003).  A pool's platform (GZCTF) names its teams instead:
there, the team that a slot was handed to is the one whose submission of
the slot's signal the platform accepted (its verdict "Accepted" or
"correct"), since it accepts a signal only from the team it gave it to.

A ring is a set of two or more parties each of whose signals reached each
other through the incidents: a strongly connected component of the graph
with an edge from each owner to each team that submitted the owner's
signal or decoy.
"""
from dataclasses import dataclass, field

from vexmor_event.derive import same_name

ACCEPTED = ("accepted", "correct")


@dataclass(eq=False)
class Party:
    """A team that took part in an incident: one of the event's (slot set),
    or a name the platform gave that is not."""
    name: str  # as the roster or the platform gives it; "" for a pool's slot
    slot: int | None
    incidents: list = field(default_factory=list)
    ring: int | None = None  # its ring's number, from 1

    @property
    def folder(self):
        return f"{self.slot:04d}" if self.slot is not None else ""

    @property
    def label(self):
        """How a report names it: 0003 Night Owls, 0003, or Night Owls."""
        return " ".join(part for part in (self.folder, self.name) if part)


@dataclass(eq=False)
class Incident:
    submission: object  # platform_exports.Submission
    submitter: Party
    owner: Party
    team: object  # the owner's derive.Team
    decoy: int | None  # the decoy's number, None for the team's signal
    own: bool  # the owner submitted it: a decoy given to the submitter itself
    first: object = None  # the owner's own first submission of this signal, if any

    @property
    def owner_first(self):
        """Whether the owner had submitted it before this submission."""
        return self.first is not None and before(self.first, self.submission)


def order(submission):
    """Time order, submissions without a time after those with one, and
    the order of reading between equal times."""
    return (submission.when is None, submission.when or 0, submission.seq)


def before(one, other):
    return order(one) < order(other)


class Findings:
    """The incidents among submissions, in time order, their parties, and
    the rings; total, the submissions read."""

    def __init__(self, teams, decoys, submissions):
        owner_of = {team.signal: (team, None) for team in teams}
        owner_of.update((signal, given) for signal, given in decoys.given.items())
        self.pool = not teams[0].name
        by_name = {} if self.pool else {same_name(team.name): team for team in teams}
        self.teams = teams
        self.parties = {}
        known = {}  # submitter's name as given -> ("team", slot) or ("name", same_name)
        matched = []
        # A pool's slot -> the team the platform first accepted its signal
        # from: its key, its name, that submission.
        handed = {}
        for submission in submissions:
            found = owner_of.get(submission.signal.strip().encode("utf-8", "surrogateescape"))
            if found is None:
                continue
            key = known.get(submission.submitter)
            if key is None:
                key = known[submission.submitter] = self.key_of(submission.submitter, by_name)
            matched.append((submission, key, *found))
            slot = found[0].slot
            if (self.pool and found[1] is None and key[0] == "name"
                    and submission.verdict.strip().lower() in ACCEPTED
                    and (slot not in handed or before(submission, handed[slot][2]))):
                handed[slot] = (key, submission.submitter, submission)
        self.total = submissions.total
        firsts = {}
        self.incidents = []
        for submission, key, team, number in matched:
            owner_key, owner_name, _ = handed.get(team.slot, (("team", team.slot), team.name, None))
            own = key == owner_key
            if own:
                signal = submission.signal.strip()
                if signal not in firsts or before(submission, firsts[signal]):
                    firsts[signal] = submission
            if number is not None or not own:
                self.incidents.append(Incident(submission, self.party(key, submission.submitter),
                                               self.party(owner_key, owner_name, team.slot), team, number, own))
        self.incidents.sort(key=lambda incident: order(incident.submission))
        for incident in self.incidents:
            first = firsts.get(incident.submission.signal.strip())
            incident.first = first if first is not incident.submission else None
            incident.submitter.incidents.append(incident)
            if incident.owner is not incident.submitter:
                incident.owner.incidents.append(incident)
        self.rings = rings_of(self.incidents)
        for number, ring in enumerate(self.rings, start=1):
            for party in ring:
                party.ring = number

    def key_of(self, submitter, by_name):
        if self.pool:
            digits = submitter.strip().lstrip("0")
            if digits.isascii() and digits.isdigit() and int(digits) <= len(self.teams):
                return ("team", int(digits))
        else:
            team = by_name.get(same_name(submitter))
            if team is not None:
                return ("team", team.slot)
        return ("name", same_name(submitter))

    def party(self, key, name, slot=None):
        """The one party of a key; a team of the event is named as the
        roster names it, another by the name it was first seen with, and a
        pool's slot handed to a named team by both."""
        party = self.parties.get(key)
        if party is None:
            if key[0] == "team":
                team = self.teams[key[1] - 1]
                party = Party(team.name, team.slot)
            else:
                party = Party(name.strip(), None)
            self.parties[key] = party
        if slot is not None and party.slot is None:
            party.slot = slot
        return party

    @property
    def decoys(self):
        return sum(incident.decoy is not None for incident in self.incidents)

    @property
    def shared(self):
        return sum(incident.decoy is None for incident in self.incidents)

    def involved(self):
        """The parties that took part in an incident, by slot, then name."""
        return sorted(self.parties.values(), key=lambda p: (p.slot is None, p.slot or 0, p.name))


def rings_of(incidents):
    """The strongly connected components of two or more parties, largest
    first, each in order of slot and name (Tarjan's algorithm, without
    recursion, so that thousands of teams do not exhaust the stack)."""
    edges = {}
    for incident in incidents:
        if incident.owner is not incident.submitter:
            edges.setdefault(incident.owner, []).append(incident.submitter)
            edges.setdefault(incident.submitter, [])
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    for root in edges:
        if root in index:
            continue
        work = [(root, iter(edges[root]))]
        index[root] = low[root] = len(index)
        stack.append(root)
        on_stack.add(root)
        while work:
            node, following = work[-1]
            step = next(following, None)
            if step is not None:
                if step not in index:
                    index[step] = low[step] = len(index)
                    stack.append(step)
                    on_stack.add(step)
                    work.append((step, iter(edges[step])))
                elif step in on_stack:
                    low[node] = min(low[node], index[step])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member is node:
                        break
                if len(component) > 1:
                    found.append(sorted(component, key=lambda p: (p.slot is None, p.slot or 0, p.name)))
    found.sort(key=lambda ring: (-len(ring), ring[0].slot is None, ring[0].slot or 0, ring[0].name))
    return found
