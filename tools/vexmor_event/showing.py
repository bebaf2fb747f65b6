"""Text from players, made safe to show: every character that is not
printable, but the space, written as a Python escape (\\x1b, \\u202e), so
that a name cannot move a terminal's cursor, retitle its window, clear its
screen or turn the text around it right to left."""


def shown(text):
    """text with every character that is not printable, but the space,
    written as a Python escape: \\x1b, \\u200b."""
    return "".join(c if c.isprintable() or c == " " else
                   (f"\\x{ord(c):02x}" if ord(c) < 0x100 else f"\\u{ord(c):04x}" if ord(c) < 0x10000
                    else f"\\U{ord(c):08x}") for c in text)


def quoted(text):
    """shown(text) between single quotes, a quote within escaped."""
    return "'" + shown(text).replace("'", "\\'") + "'"
