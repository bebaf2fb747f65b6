"""The image archive as tools/vexmor-event image makes it: the same bytes every
time, accepted by skopeo, small, holding the build's vexmor as installed, and
no shell or package manager."""

import hashlib
import io
import json
import subprocess
import tarfile

from conftest import SERVING, SOURCE, make_image, need_tool, run

# The most the image may take unpacked, in bytes, as
# docs/serving-at-scale.md says ("the tests hold it under 16 MiB").
SIZE_LIMIT = 16 * 1024 * 1024


def blob(archive, digest):
    with tarfile.open(archive) as outer:
        return outer.extractfile(f"blobs/sha256/{digest.split(':')[1]}").read()


def manifest(archive):
    with tarfile.open(archive) as outer:
        index = json.load(outer.extractfile("index.json"))
    return json.loads(blob(archive, index["manifests"][0]["digest"]))


def layer_files(archive):
    """path -> (mode, content) of every regular file in the image's layers."""
    files = {}
    with tarfile.open(archive) as outer:
        for layer in manifest(archive)["layers"]:
            blob = outer.extractfile(f"blobs/sha256/{layer['digest'].split(':')[1]}")
            with tarfile.open(fileobj=io.BytesIO(blob.read())) as inner:
                for member in inner.getmembers():
                    if member.isfile():
                        files[member.name.lstrip("/")] = (member.mode,
                                                          inner.extractfile(member).read())
    return files


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def test_made_twice_gives_the_same_bytes(image, build, tmp_path):
    again = make_image(build, tmp_path, image.archive.name.split("-")[1])
    assert sha256(again.archive) == sha256(image.archive)
    assert again.digest == image.digest
    print(f"image digest {image.digest}, archive sha256 {sha256(image.archive)}")


def test_skopeo_copies_the_archive(image, tmp_path):
    need_tool("skopeo")
    run(["skopeo", "copy", "--quiet", f"oci-archive:{image.archive}", f"oci:{tmp_path}/copy:vexmor"])
    inspected = json.loads(run(["skopeo", "inspect", f"oci:{tmp_path}/copy:vexmor"]))
    assert inspected["Digest"] == image.digest


def test_small_with_no_shell_or_package_manager(image):
    files = layer_files(image.archive)
    size = sum(len(content) for _, content in files.values())
    print(f"unpacked: {size} bytes ({size / 2**20:.1f} MiB) in {len(files)} files; "
          f"archive: {image.archive.stat().st_size} bytes")
    assert size <= SIZE_LIMIT
    names = {path.rsplit("/", 1)[-1] for path in files}
    for tool in ("sh", "bash", "dash", "busybox", "apt", "apt-get", "dpkg", "env"):
        assert tool not in names, f"the image holds {tool}"


def test_holds_the_installed_vexmor(image, build, tmp_path):
    run(["cmake", "--install", build, "--prefix", tmp_path])
    assert layer_files(image.archive)["usr/bin/vexmor"][1] == (tmp_path / "bin/vexmor").read_bytes()


def test_refuses_what_is_not_an_x86_64_vexmor(build, tmp_path):
    """A program for another machine, or no program, makes no image: one
    line that says why, status 1 for what cannot be made and 2 for what is
    not there."""
    text = tmp_path / "vexmor"
    text.write_text("#!/bin/sh\n")
    output = tmp_path / "vexmor-0-linux-x86_64.oci.tar"
    for source, status, why in ((text, 1, "gives no x86-64 Linux vexmor"), (tmp_path / "missing", 2, "does not exist")):
        done = subprocess.run([SOURCE / "tools" / "vexmor-event", "image", "--build", build, source, output],
                              capture_output=True, text=True)
        assert done.returncode == status, done.stderr
        assert done.stderr.startswith("vexmor-event image: ") and why in done.stderr, done.stderr
        assert done.stderr.count("\n") == 1, done.stderr
        assert sorted(p.name for p in tmp_path.iterdir()) == ["vexmor"]


def test_runs_as_user_10001_on_the_players_port(image):
    config = json.loads(blob(image.archive, manifest(image.archive)["config"]["digest"]))["config"]
    assert config["User"] == "10001:10001"
    assert list(config["ExposedPorts"]) == [f"{SERVING['port']}/tcp"]


def test_every_debian_file_has_its_package_record_and_copyright(image):
    files = layer_files(image.archive)
    records = {path.split("/")[-1] for path in files if path.startswith("var/lib/dpkg/status.d/")}
    assert "libc6" in records
    for package in records:
        assert f"usr/share/doc/{package}/copyright" in files, package
    for path in files:
        if path.startswith("usr/lib/"):
            # Debian 12 records some under /lib, which is /usr/lib.
            found = [subprocess.run(["dpkg", "-S", where], capture_output=True, text=True)
                     for where in ("/" + path, "/" + path.removeprefix("usr/"))]
            owner = next(done.stdout for done in found if done.returncode == 0).split(":")[0]
            assert owner in records, f"{path} comes from {owner}, which has no record"


def test_made_from_the_package_is_the_same(image, build, tmp_path):
    """The release makes its image of its .tar.gz, laid out as cpack lays it
    out: the same image as of the build."""
    tag = image.archive.name.split("-")[1]
    top = tmp_path / f"vexmor-{tag}-linux-x86_64"
    run(["cmake", "--install", build, "--prefix", top])
    package = tmp_path / f"{top.name}.tar.gz"
    run(["tar", "-czf", package, "-C", tmp_path, top.name])
    (tmp_path / "out").mkdir()
    again = make_image(package, tmp_path / "out", tag)
    assert sha256(again.archive) == sha256(image.archive)
