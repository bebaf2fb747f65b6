"""image: vexmor's container image, an OCI image archive that `podman load`
and `skopeo copy oci-archive:...` accept.

    tools/vexmor-event image [--build BUILD] SOURCE OUTPUT

SOURCE is where its vexmor comes from: a release's
vexmor-*-linux-x86_64.tar.gz (the program packed in it), a build folder (the
program as `cmake --install` puts it, stripped), or the program itself.
BUILD is the x86-64 Linux build whose container helpers, entry point and
serving numbers the image takes (serve/, serve/Serving.cmake);
SOURCE itself when it is a build folder.  OUTPUT must be named
vexmor-VERSION-linux-x86_64.oci.tar, which gives the image's tag,
vexmor:VERSION.

The image holds that vexmor and the libraries it and the helpers load, taken
from this machine's Debian packages with their copyright files and package
records, so that scanners see what is inside; the three helpers:
vexmor-listen, which accepts players over IPv6 and IPv4, vexmor-limits,
which starts each vexmor under its limits, and vexmor-probe, the readiness
and liveness probe, stripped as an install strips vexmor; and the licence.
No shell, no package manager.  It runs as user 10001, and needs nothing
written to its root file system.  What the entry point does, and why each
limit is what it is, is in serve/container/entrypoint.in.

Every file carries SOURCE_DATE_EPOCH as its time (the last commit's when it
is unset), belongs to root and has the same mode whatever the umask, so the
same inputs give the same bytes and the same image digest.  The archive is
packed by the release's packer (cmake/packaging/PackTree.cmake) and written
whole or not at all.

Exit status: 0 made; 1 it could not be made; 2 arguments refused; 130 stopped.
"""
import json
import os
import re
import shutil
import struct
import tempfile
import time
from pathlib import Path

from vexmor_event import facts, procs, tables
from vexmor_event.derive import SOURCE
from vexmor_event.errors import Failed, Refused
from vexmor_event.inside import program_of_package

NAME = re.compile(r"vexmor-(.+)-linux-x86_64\.oci\.tar")
PACK_TREE = SOURCE / "cmake/packaging/PackTree.cmake"
# The container's helpers, where the build makes them.
HELPERS = ("serve/vexmor-listen", "serve/vexmor-limits", "serve/container/vexmor-probe")
LIBRARIES = "usr/lib/x86_64-linux-gnu"
LOADER = "ld-linux-x86-64.so.2"
# The words the image's history has always carried: they are part of its
# bytes, and so of its digest.
MADE_BY = "tools/vexmor-event image"


def add_parser(commands):
    parser = commands.add_parser(
        "image", help="make vexmor's container image, an OCI image archive",
        usage="%(prog)s [--build BUILD] BUILD|PACKAGE.tar.gz|PROGRAM OUTPUT.oci.tar",
        description="Makes vexmor's container image of SOURCE (a build folder, a release's "
                    "vexmor-*-linux-x86_64.tar.gz or the program) with BUILD's helpers and entry point, "
                    "as OUTPUT, named vexmor-VERSION-linux-x86_64.oci.tar. See docs/serving-at-scale.md.")
    parser.add_argument("--build", metavar="BUILD", type=Path,
                        help="the x86-64 Linux build whose helpers go into the image (default: SOURCE, a build)")
    parser.add_argument("source", metavar="SOURCE", type=Path)
    parser.add_argument("output", metavar="OUTPUT", type=Path)
    parser.set_defaults(run=run)


def run(args):
    try:
        say(make(args.source, args.output, args.build))
    finally:
        procs.stop_all()
    return 0


def say(text):
    print(f"vexmor-event image: {text}", flush=True)


def check_arguments(source, output, build):
    """(source, output, build, version), absolute, or Refused."""
    if build is not None:
        if not build.exists():
            raise Refused(f"--build {build} does not exist")
        build = build.resolve()
    if not source.exists():
        raise Refused(f"{source} does not exist")
    source, output = source.resolve(), Path(os.path.abspath(output))
    named = NAME.fullmatch(output.name)
    if not named:
        raise Refused(f"the output must be named vexmor-<version>-linux-x86_64.oci.tar, not {output.name}")
    if build is None and source.is_dir():
        build = source
    if build is None:
        raise Refused("--build names the build whose helpers go into the image")
    return source, output, build, named.group(1)


def make(source, output, build=None):
    """Makes the image of source with build's helpers as output; returns
    what was made, in a line."""
    given = source
    source, output, build, version = check_arguments(source, output, build)
    if not (build / facts.FACTS).is_file():
        raise Failed(f"{build} is no configured build: it has no {facts.FACTS}")
    epoch = facts.source_date_epoch()
    created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch))
    try:
        tables.install_missing(tables.packages_for("image"), say)
    except Failed as failure:
        raise Failed(f"cannot install what makes the image: {failure}")

    built = facts.read(build)
    if (built.get("system"), built.get("processor")) != ("Linux", "x86_64"):
        raise Failed(f"{build} is not an x86-64 Linux build, the image's one platform")
    port = built.get("serving", {}).get("port")
    if not isinstance(port, int):
        raise Failed(f"{build / facts.FACTS} gives no serving port")
    entrypoint_file = build / "serve/container/entrypoint"
    if not entrypoint_file.is_file():
        raise Failed(f"{build} has no serve/container/entrypoint")

    work = Path(tempfile.mkdtemp())
    partial = output.with_name(output.name + ".partial")
    try:
        # An empty image, unpacked: its root file system is filled below,
        # and repacked as the image's one layer.
        layout = work / "oci"
        image = f"{layout}:vexmor-{version}"
        step(["umoci", "init", "--layout", layout])
        step(["umoci", "new", "--image", image])
        step(["umoci", "unpack", "--image", image, work / "bundle"])

        vexmor = program_of(source, given, work)
        root = work / "bundle" / "rootfs"
        fill_root(root, vexmor, build, built)
        for path in [root, *root.rglob("*")]:
            os.utime(path, (epoch, epoch), follow_symlinks=False)

        # The entry point, one argument a line.
        entrypoint = [line for line in entrypoint_file.read_text(encoding="utf-8").split("\n")
                      if line and not line.startswith("#")]
        if not entrypoint:
            raise Failed(f"{entrypoint_file} is empty")
        history = ["--history.created", created, "--history.author", "vexmor"]
        step(["umoci", "repack", "--image", image, *history, "--history.created_by", MADE_BY, work / "bundle"])
        step(["umoci", "config", "--image", image, *history,
              "--history.created_by", f"{MADE_BY}: the entry point",
              "--created", created, "--author", "vexmor", "--os", "linux", "--architecture", "amd64",
              "--config.user", "10001:10001", "--config.workingdir", "/", "--config.exposedports", f"{port}/tcp",
              "--config.env", "PATH=/usr/bin", "--config.stopsignal", "SIGTERM",
              *[word for argument in entrypoint for word in ("--config.entrypoint", argument)],
              "--config.label", "org.opencontainers.image.title=vexmor",
              "--config.label", f"org.opencontainers.image.version={version}",
              "--clear", "config.cmd"])
        step(["umoci", "gc", "--layout", layout])
        # The ref name podman and skopeo give the image on loading, in the
        # index written compact, one line.
        index = json.loads((layout / "index.json").read_text(encoding="utf-8"))
        index["manifests"][0]["annotations"]["org.opencontainers.image.ref.name"] = f"vexmor:{version}"
        (layout / "index.json").write_text(json.dumps(index, separators=(",", ":")) + "\n", encoding="utf-8")

        # Packed as the release packs its archives: beside the output, then
        # put in its place whole, so that a run that fails leaves the last
        # image as it was.
        output.parent.mkdir(parents=True, exist_ok=True)
        done = procs.run(["cmake", "-D", f"TREE={layout}", "-D", f"ARCHIVE={output}", "-P", PACK_TREE],
                         cwd=SOURCE, capture_output=True, env=dict(os.environ, SOURCE_DATE_EPOCH=str(epoch)))
        if done.returncode != 0:
            said = (done.stdout + done.stderr).decode("utf-8", "replace").strip()
            raise Failed(f"cannot write {output}:\n{said}")
        output.chmod(0o644)
        return f"{output}: image vexmor:{version}, {index['manifests'][0]['digest']}"
    except OSError as error:
        raise Failed(f"{error.filename or output}: {error.strerror or error}") from None
    finally:
        partial.unlink(missing_ok=True)
        shutil.rmtree(work, ignore_errors=True)


def step(args):
    procs.checked(args, what=" ".join(map(str, args[:2])))


def program_of(source, given, work):
    """The vexmor the image holds, as a file: installed from a build, taken
    from a package, or the program given; it must be an x86-64 ELF."""
    if source.is_dir():
        procs.checked(["cmake", "--install", source, "--prefix", work / "install"],
                      what=f"installing the build in {source}")
        vexmor = work / "install/bin/vexmor"
    elif source.name.endswith(".tar.gz"):
        vexmor = work / "package-vexmor"
        program_of_package(source, vexmor)
    else:
        vexmor = source
    # ELF, 64-bit, little-endian, machine 62 (x86-64).
    with open(vexmor, "rb") as file:
        header = file.read(20)
    if header[:6] != b"\x7fELF\x02\x01" or len(header) < 20 or struct.unpack_from("<H", header, 18)[0] != 62:
        raise Failed(f"{given} gives no x86-64 Linux vexmor")
    return vexmor


def libraries_of(programs):
    """The shared libraries that programs load, as ldd names them, sorted."""
    found = set()
    for program in programs:
        for line in procs.checked(["ldd", program], what=f"ldd {program}").decode().splitlines():
            words = line.split()
            if len(words) >= 3 and words[1] == "=>" and words[2].startswith("/"):
                found.add(words[2])
            if words and words[0].startswith("/"):
                found.add(words[0])
    return sorted(found)


def package_of(path):
    """The Debian package that holds path, or the file it links to."""
    for where in (path, os.path.realpath(path)):
        done = procs.run(["dpkg", "-S", where], capture_output=True)
        if done.returncode == 0:
            return done.stdout.decode().split(":", 1)[0]
    raise Failed(f"no Debian package holds {path}")


def fill_root(root, vexmor, build, built):
    """Fills the image's root file system: vexmor as /usr/bin/vexmor, the
    helpers as the build built them, stripped; the libraries they and
    vexmor load, with their packages' copyright files and records; the
    licence; the same owner and modes for every file."""
    for folder in ("usr/bin", "usr/libexec/vexmor", LIBRARIES, "usr/lib64", "usr/share/doc", "etc",
                   "var/lib/dpkg/status.d"):
        (root / folder).mkdir(parents=True, exist_ok=True)
    shutil.copyfile(vexmor, root / "usr/bin/vexmor")
    for helper in HELPERS:
        name = os.path.basename(helper)
        if not (build / helper).is_file():
            raise Failed(f"{build} has not built {name}: build it first (cmake --build {build})")
        shutil.copyfile(build / helper, root / "usr/libexec/vexmor" / name)
    strip = [built["binutils"]["strip"], *built["strip_options"]]
    procs.checked([*strip, *sorted((root / "usr/libexec/vexmor").iterdir())], what="stripping the helpers")

    # The libraries the three dynamic programs load, under the names they
    # are asked for, and the Debian packages they come from.
    packages = set()
    for library in libraries_of([root / "usr/bin/vexmor", root / "usr/libexec/vexmor/vexmor-listen",
                                 root / "usr/libexec/vexmor/vexmor-probe"]):
        shutil.copyfile(library, root / LIBRARIES / os.path.basename(library))
        packages.add(package_of(library))
    (root / "lib").symlink_to("usr/lib")
    (root / "lib64").symlink_to("usr/lib64")
    (root / "usr/lib64" / LOADER).symlink_to(f"../lib/x86_64-linux-gnu/{LOADER}")

    for package in sorted(packages):
        docs = root / "usr/share/doc" / package
        docs.mkdir(parents=True, exist_ok=True)
        try:
            shutil.copyfile(f"/usr/share/doc/{package}/copyright", docs / "copyright")
        except OSError:
            raise Failed(f"{package} has no copyright file") from None
        (root / "var/lib/dpkg/status.d" / package).write_bytes(
            procs.checked(["dpkg-query", "-s", package], what=f"dpkg-query -s {package}"))
    shutil.copyfile("/etc/os-release", root / "etc/os-release")
    (root / "usr/share/doc/vexmor").mkdir()
    shutil.copyfile(SOURCE / "LICENSE", root / "usr/share/doc/vexmor/LICENSE")

    # The same owner and modes for every file, whatever the umask.
    for path in [root, *root.rglob("*")]:
        os.lchown(path, 0, 0)
        if not path.is_symlink():
            path.chmod(0o755 if path.is_dir() else 0o644)
    for path in [*(root / "usr/bin").iterdir(), *(root / "usr/libexec/vexmor").iterdir(), root / LIBRARIES / LOADER]:
        path.chmod(0o755)
