"""Who gets which signal: the roster, the form, the event key, and the
derivation of each team's signal and key constants from them.

Nothing here builds anything, so tracing a signal back to its team needs
only this module.  docs/handouts.md gives the derivation in a few lines of
Python; tests/handouts checks that those lines compute what this does.
"""
import base64
import hashlib
import hmac
import json
import os
import stat
import unicodedata
from dataclasses import dataclass
from pathlib import Path

from vexmor_event.errors import Refused

SOURCE = Path(__file__).resolve().parents[2]
# The signal's length, as cmake/sizes.json declares it for the build too.
SIGNAL_LENGTH = json.loads((SOURCE / "cmake/sizes.json").read_text())["flag_length"]
ALPHABET = "abcdefghijklmnopqrstuvwxyz234567"  # base32's, in lower case
LEAST_FILL = 13  # characters of the alphabet, 65 bits
PLACE_LENGTH = 20  # base32 characters of a team's public folder: 100 bits
LEAST_KEY = 16
MOST_KEY = 4096  # a key file is read no further than this
NEW_KEY = 32
DEFAULT_FORM = "vexmor{*}"


@dataclass(frozen=True)
class Team:
    slot: int  # 1, 2, ... in roster order
    name: str  # "" in a pool
    signal: bytes
    multiplier: int
    addend: int
    place: str  # its folder in the public tree

    @property
    def folder(self):
        """The slot as the organisers name it: 0001, 0002, ..."""
        return f"{self.slot:04d}"


def read_key(path):
    """The event key: a regular file of LEAST_KEY to MOST_KEY bytes that only
    its owner may read, as ssh asks of a private key.  Nothing else is
    opened for long: a FIFO or a device is refused at once, not waited on."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    except OSError as error:
        raise Refused(f"--key {path}: {error.strerror}")
    info = os.fstat(fd)
    if not stat.S_ISREG(info.st_mode):
        os.close(fd)
        raise Refused(f"--key {path}: not a regular file; an event key is a file of "
                      f"{LEAST_KEY} to {MOST_KEY} bytes")
    with os.fdopen(fd, "rb") as file:
        if info.st_mode & 0o077:
            raise Refused(f"--key {path}: mode {info.st_mode & 0o777:04o}, other users may read it; "
                          f"run: chmod 600 {path}")
        if not LEAST_KEY <= info.st_size <= MOST_KEY:
            raise Refused(f"--key {path}: {info.st_size} bytes; an event key needs {LEAST_KEY} to {MOST_KEY} "
                          f"(make one with: tools/vexmor-event new-key FILE)")
        key = file.read(MOST_KEY + 1)
    if not LEAST_KEY <= len(key) <= MOST_KEY:
        raise Refused(f"--key {path}: changed while it was read")
    return key


def new_key(path):
    """Writes a new event key of NEW_KEY random bytes, mode 0600, to a file
    that must not exist yet."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    except OSError as error:
        raise Refused(f"{path}: {error.strerror}")
    with os.fdopen(fd, "wb") as file:
        os.fchmod(fd, 0o600)
        file.write(os.urandom(NEW_KEY))


def check_form(form):
    """The form as bytes, or Refused with the reason."""
    raw = form.encode("utf-8", "surrogateescape")
    try:
        raw.decode("utf-8")
    except UnicodeDecodeError:
        raise Refused("--form: not valid UTF-8")
    if b"\n" in raw or b"\0" in raw:
        raise Refused("--form: holds a line feed or a NUL, which no signal may")
    stars = raw.count(b"*")
    if stars != 1:
        raise Refused(f"--form: needs exactly one '*', where the team's characters go, not {stars}")
    fill = SIGNAL_LENGTH - (len(raw) - 1)
    if fill < LEAST_FILL:
        raise Refused(f"--form: too long: {len(raw) - 1} bytes besides the '*' leave {max(fill, 0)} "
                      f"characters for the team, at least {LEAST_FILL} are needed")
    # The build configuration drops a trailing blank, and input lines a
    # trailing carriage return, so neither could be answered.
    if raw[-1:] in (b" ", b"\t", b"\r"):
        raise Refused("--form: ends in a blank, tab or carriage return, which the build would drop")
    return raw


def same_name(name):
    """The form of a name that two teams may not share: what a person sees.
    NFKC folds compatibility forms (ligatures, full-width letters, the
    no-break space), casefold() folds case, the invisible format characters
    (zero-width spaces and joiners, the byte order mark, direction marks)
    are dropped, and every run of blanks becomes one space."""
    folded = unicodedata.normalize("NFKC", unicodedata.normalize("NFKC", name).casefold())
    visible = "".join(c for c in folded if unicodedata.category(c) != "Cf")
    return " ".join(visible.split())


def read_roster(path):
    """The team names of a roster file, in order, or Refused."""
    try:
        with open(path, "rb") as file:
            lines = file.read().split(b"\n")
    except OSError as error:
        raise Refused(f"--teams {path}: {error.strerror}")
    if lines[0].startswith(b"\xef\xbb\xbf"):  # a byte order mark, as some editors write
        lines[0] = lines[0][3:]
    names, first_line = [], {}
    for number, line in enumerate(lines, start=1):
        if line.endswith(b"\r"):
            line = line[:-1]
        try:
            name = line.decode("utf-8").strip(" \t")
        except UnicodeDecodeError:
            raise Refused(f"--teams {path}: line {number} is not valid UTF-8")
        if not same_name(name):
            if name:
                raise Refused(f"--teams {path}: line {number} holds no visible character")
            continue
        seen = first_line.get(same_name(name))
        if seen:
            then, other = seen
            raise Refused(f"--teams {path}: lines {then} and {number} name the same team: "
                          f"{other!r} and {name!r}")
        first_line[same_name(name)] = (number, name)
        names.append(name)
    if not names:
        raise Refused(f"--teams {path}: names no team")
    return names


def derive(key, form, who):
    """The signal and key constants for one team: who is b"team\\0" and the
    name in UTF-8, or b"slot\\0" and the slot number in decimal."""
    message = form + b"\0" + who
    signal_bits = hmac.new(key, b"signal\0" + message, hashlib.sha256).digest()
    key_bits = hmac.new(key, b"key\0" + message, hashlib.sha256).digest()
    fill = base64.b32encode(signal_bits).lower()[:SIGNAL_LENGTH - (len(form) - 1)]
    signal = form.replace(b"*", fill)
    # An odd multiplier makes the 26 key bytes all different, so never all zero.
    multiplier = int.from_bytes(key_bits[0:8], "big") | 1
    addend = int.from_bytes(key_bits[8:16], "big")
    return signal, multiplier, addend


def place_of(key, form, who):
    """A named team's folder in the public tree: PLACE_LENGTH characters of
    base32 from the event key and the team's name, so that nobody without
    the key can guess it from the slot, and a team keeps it whatever its
    place in the roster."""
    bits = hmac.new(key, b"place\0" + form + b"\0" + who, hashlib.sha256).digest()
    return base64.b32encode(bits).decode().lower()[:PLACE_LENGTH]


def teams_of(key, form, names=None, pool=None):
    """Every team of a roster (names) or a pool of that many slots."""
    if names is not None:
        whos = [(name, b"team\0" + name.encode("utf-8")) for name in names]
    else:
        whos = [("", b"slot\0" + str(slot).encode()) for slot in range(1, pool + 1)]
    # A pool's platform hands its files out, so its folders stay numbered.
    teams = [Team(slot, name, *derive(key, form, who),
                  place_of(key, form, who) if names is not None else f"{slot:04d}")
             for slot, (name, who) in enumerate(whos, start=1)]
    # Two teams with one signal could not be told apart; with 65 bits or
    # more it does not happen, but it is checked rather than assumed.
    seen = {}
    for team in teams:
        for what, value in (("signal", team.signal), ("public folder", team.place)):
            if (what, value) in seen:
                raise Refused(f"slots {seen[what, value]} and {team.folder} got the same {what}")
            seen[what, value] = team.folder
    return teams
