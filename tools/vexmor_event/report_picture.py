"""The report's picture: which teams' signals went where, drawn as inline
SVG, from the incidents alone.  Each group of teams linked by incidents is
drawn on a circle of its own, an arrow from the team whose signal or decoy
it was to the team that submitted it; rings in red, decoys dashed.  The
groups are laid in rows, largest first.  A circle of more than a dozen
teams writes their names outwards along its radii, so that a hundred
teams stay readable.  Every name is text, escaped; nothing is fetched."""
import html
import math

from vexmor_event.showing import shown

FONT = 12  # px
CHAR = 7.0  # the width of a character at FONT, roughly, in a sans-serif
LONGEST = 32  # characters of a name drawn; the whole name is its title
NODE = 6  # a team's dot's radius
WIDTH = 1200  # the picture's width, but for a wider group
GAP = 24
RING, SHARED, DECOY, OTHER = "#c62828", "#455a64", "#ef6c00", "#1565c0"
DASHED = ' stroke-dasharray="5 3"'


def escaped(text):
    return html.escape(shown(text), quote=True)


def short(label):
    return label if len(label) <= LONGEST else label[:LONGEST - 1] + "\u2026"


def groups_of(findings):
    """The parties of each group linked by incidents, largest first."""
    parent = {}

    def root(party):
        while parent.setdefault(party, party) is not party:
            parent[party] = parent[parent[party]]
            party = parent[party]
        return party

    for incident in findings.incidents:
        parent[root(incident.owner)] = root(incident.submitter)
    groups = {}
    for party in findings.involved():
        groups.setdefault(root(party), []).append(party)
    ordered = [sorted(group, key=lambda p: (p.ring is None, p.ring or 0, p.slot is None, p.slot or 0, p.name))
               for group in groups.values()]
    return sorted(ordered, key=lambda group: -len(group))


class Group:
    """One group's layout: each party's place on its circle, and the box
    that holds it with its names."""

    def __init__(self, parties):
        self.parties = parties
        n = len(parties)
        self.radial = n > 12
        longest = max(len(short(shown(p.label))) for p in parties) * CHAR
        if n == 1:
            self.radius = 0
        elif self.radial:
            self.radius = max(80, n * (FONT + 4) / (2 * math.pi))
        else:
            self.radius = max(45, n * 60 / (2 * math.pi))
        room = longest + NODE + 10
        self.width = 2 * (self.radius + room)
        self.height = 2 * (self.radius + (room if self.radial else FONT + 30))
        self.angle = {p: (-math.pi / 2 + 2 * math.pi * i / n if n > 2 else math.pi * i) for i, p in enumerate(parties)}
        self.at = {}

    def place(self, left, top):
        cx, cy = left + self.width / 2, top + self.height / 2
        for party, angle in self.angle.items():
            self.at[party] = (cx + self.radius * math.cos(angle), cy + self.radius * math.sin(angle))

    def labels(self, out):
        for party, (x, y) in self.at.items():
            angle = self.angle[party]
            title = f"<title>{escaped(party.label)}</title>"
            text = escaped(short(shown(party.label)))
            colour = RING if party.ring else (OTHER if party.slot is not None else "#757575")
            out.append(f'<g class="team"><circle cx="{x:.1f}" cy="{y:.1f}" r="{NODE}" fill="{colour}"/>')
            if self.radial:
                degrees = math.degrees(angle)
                flip = 90 < degrees % 360 < 270
                lx, ly = x + (NODE + 4) * math.cos(angle), y + (NODE + 4) * math.sin(angle)
                out.append(f'<text x="{lx:.1f}" y="{ly:.1f}" dy="0.35em" text-anchor="{"end" if flip else "start"}" '
                           f'transform="rotate({degrees + (180 if flip else 0):.1f} {lx:.1f} {ly:.1f})">'
                           f'{title}{text}</text></g>')
            else:
                c = math.cos(angle)
                anchor = "start" if c > 0.3 else "end" if c < -0.3 else "middle"
                dx = (NODE + 4) * (1 if anchor == "start" else -1 if anchor == "end" else 0)
                dy = -(NODE + 6) if math.sin(angle) < -0.3 or len(self.parties) == 1 else \
                    (NODE + FONT + 2 if math.sin(angle) > 0.3 else -(NODE + 4))
                if anchor != "middle":
                    dy = FONT / 3
                out.append(f'<text x="{x + dx:.1f}" y="{y + dy:.1f}" text-anchor="{anchor}">{title}{text}</text></g>')


def arrow(out, start, end, colour, dashed, count, bend):
    (x1, y1), (x2, y2) = start, end
    if (x1, y1) == (x2, y2):  # a team's own decoy: a loop above it
        out.append(f'<path d="M {x1 - 3:.1f} {y1 - NODE:.1f} C {x1 - 22:.1f} {y1 - 34:.1f} {x1 + 22:.1f} '
                   f'{y1 - 34:.1f} {x1 + 3:.1f} {y1 - NODE - 1:.1f}" fill="none" stroke="{colour}" '
                   f'stroke-width="1.5" stroke-dasharray="5 3" marker-end="url(#head-decoy)"/>')
        if count > 1:
            out.append(f'<text x="{x1 + 14:.1f}" y="{y1 - 30:.1f}" class="count">\u00d7{count}</text>')
        return
    length = math.hypot(x2 - x1, y2 - y1)
    ux, uy = (x2 - x1) / length, (y2 - y1) / length
    sx, sy, ex, ey = x1 + ux * NODE, y1 + uy * NODE, x2 - ux * (NODE + 2), y2 - uy * (NODE + 2)
    mx, my = (sx + ex) / 2 - uy * bend * length, (sy + ey) / 2 + ux * bend * length
    head = "decoy" if dashed else "ring" if colour == RING else "shared"
    out.append(f'<path d="M {sx:.1f} {sy:.1f} Q {mx:.1f} {my:.1f} {ex:.1f} {ey:.1f}" fill="none" '
               f'stroke="{colour}" stroke-width="{1.5 + min(count, 5) * 0.3:.1f}"'
               f'{DASHED if dashed else ""} marker-end="url(#head-{head})"/>')
    if count > 1:
        out.append(f'<text x="{(sx + 2 * mx + ex) / 4:.1f}" y="{(sy + 2 * my + ey) / 4 - 3:.1f}" '
                   f'class="count">\u00d7{count}</text>')


def svg(findings):
    """The picture as one <svg> element, or "" when there is no incident."""
    groups = [Group(parties) for parties in groups_of(findings)]
    if not groups:
        return ""
    width = max(WIDTH, max(group.width for group in groups) + 2 * GAP)
    x, y, row = GAP, 40, 0
    for group in groups:
        if x + group.width > width - GAP and x > GAP:
            x, y, row = GAP, y + row + GAP, 0
        group.place(x, y)
        x, row = x + group.width + GAP, max(row, group.height)
    height = y + row + GAP
    at = {party: place for group in groups for party, place in group.at.items()}
    edges = {}
    for incident in findings.incidents:
        key = (incident.owner, incident.submitter, incident.decoy is not None)
        edges[key] = edges.get(key, 0) + 1
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" role="img" width="{width:.0f}" height="{height:.0f}" '
           f'viewBox="0 0 {width:.0f} {height:.0f}" font-family="DejaVu Sans, Liberation Sans, Arial, sans-serif" '
           f'font-size="{FONT}" aria-labelledby="picture-title">',
           '<title id="picture-title">Which teams\' signals went where</title>', "<defs>"]
    for name, colour in (("ring", RING), ("shared", SHARED), ("decoy", DECOY)):
        out.append(f'<marker id="head-{name}" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="7" '
                   f'markerHeight="7" orient="auto-start-reverse"><path d="M 0 0 L 10 5 L 0 10 z" '
                   f'fill="{colour}"/></marker>')
    out.append("</defs>")
    legend = [(SHARED, False, "a team's signal, to the team that submitted it"),
              (RING, False, "the same, within a ring"), (DECOY, True, "a decoy, to the team that submitted it")]
    lx = GAP
    for colour, dashed, said in legend:
        out.append(f'<line x1="{lx}" y1="18" x2="{lx + 30}" y2="18" stroke="{colour}" stroke-width="2"'
                   f'{DASHED if dashed else ""}/>'
                   f'<text x="{lx + 36}" y="22">{html.escape(said)}</text>')
        lx += 46 + len(said) * CHAR
    for (owner, submitter, decoy), count in edges.items():
        ring = owner.ring is not None and owner.ring == submitter.ring
        colour = DECOY if decoy else RING if ring else SHARED
        # Two arrows between the same teams, each way or a decoy beside a
        # signal, bend apart.
        bend = 0.12 if decoy else 0.06 if (submitter, owner, False) in edges else 0.0
        arrow(out, at[owner], at[submitter], colour, decoy, count, bend)
    for group in groups:
        group.labels(out)
    out.append("</svg>")
    return "\n".join(out)
