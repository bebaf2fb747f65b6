"""The CTFd entry: a folder that ctfcli installs as it is (`ctf challenge
install`), with challenge.yml, the healthcheck and the players' files under
dist/.

ctfcli reads challenge.yml's fields in one order, which the file keeps:
name, author, category, description, attribution, value, type, then
connection_info, healthcheck, flags, files, state and version.  The release
and the handouts write it (vexmor_event.entries, vexmor_event.published).

PyYAML is imported where the text is written, so that the tool starts, and
answers --help, before the packages that hold it are installed.
"""

# What an organiser may give once, and what stands in for what they leave
# out: every field that `ctf challenge lint` requires has a default.
ABOUT = {
    "name": "vexmor",
    "author": "the organisers",
    "category": "reversing",
    "value": 100,
    "description": None,  # made from the rest, see description()
    "attribution": "Made with vexmor",
    "connection_info": None,
}

HEALTHCHECK = "healthcheck"
DIST = "dist"


def description(connection_info):
    text = ("The program attached asks for the signal and says whether it is right. "
            "Each archive holds the same program for one platform; SHA256SUMS has "
            "their checksums.")
    if connection_info:
        text += f"\n\nThe same program is served at `{connection_info}`."
    return text + "\n\nFind the signal and submit it."


def challenge(about, signals, files, healthcheck=True):
    """challenge.yml's fields, in ctfcli's order.  signals: every flag; files:
    the base names under dist/; healthcheck: whether the folder has one."""
    entry = {
        "name": about["name"],
        "author": about["author"],
        "category": about["category"],
        "description": about["description"] or description(about["connection_info"]),
        "attribution": about["attribution"],
        "value": about["value"],
        "type": "standard",
    }
    if about["connection_info"]:
        entry["connection_info"] = about["connection_info"]
    if healthcheck:
        entry["healthcheck"] = HEALTHCHECK
    # Each signal byte for byte: static, and case-sensitive, as vexmor itself
    # judges it.
    entry["flags"] = [{"type": "static", "content": signal.decode("utf-8"), "data": "case_sensitive"}
                      for signal in signals]
    entry["files"] = [f"{DIST}/{name}" for name in files]
    # Hidden until the organiser shows it, so that installing it early gives
    # nothing away.
    entry["state"] = "hidden"
    entry["version"] = "0.1"
    return entry


def _text(dumper, value):
    style = "|" if "\n" in value else None
    return dumper.represent_scalar("tag:yaml.org,2002:str", value, style=style)


def dump(entry):
    """challenge.yml's text, keys in the order given, any character as it is."""
    import yaml

    class Dumper(yaml.SafeDumper):
        pass

    Dumper.add_representer(str, _text)
    return yaml.dump(entry, Dumper=Dumper, sort_keys=False, allow_unicode=True, width=1000)
