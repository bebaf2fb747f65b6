"""The release's search of what it hands out for the signal
(tools/vexmor_event/inside.py, through the one scanner): packages and a
container image made here, each in the shape the release makes, with the
signal hidden in one place of one file.  Every place is found and named, a
clean file passes, and a link is not followed out of its archive."""
import gzip
import io
import json
import shutil
import subprocess
import tarfile
import zipfile

import pytest

from vexmor_event.errors import Failed
from vexmor_event.inside import signal_inside
from vexmor_event.release import search

SIGNAL = b"ci{image_search_signal_x}!"
CLEAN = {"usr/bin/vexmor": b"\x7fELF scrambled", "usr/share/doc/README": b"a document"}


def spread(signal, gap=b"\x90" * 9):
    return gap.join(signal[i:i + 1] for i in range(len(signal)))


def tar_bytes(files, compress=False, links=()):
    """A tar of files, {path: bytes}, and of links, (path, target) pairs."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz" if compress else "w") as archive:
        for path, data in files.items():
            member = tarfile.TarInfo(path)
            member.size = len(data)
            archive.addfile(member, io.BytesIO(data))
        for path, target in links:
            member = tarfile.TarInfo(path)
            member.type, member.linkname = tarfile.SYMTYPE, target
            archive.addfile(member)
    return buffer.getvalue()


def targz(folder, files):
    path = folder / "vexmor-0-linux-x86_64.tar.gz"
    path.write_bytes(tar_bytes({f"vexmor-0-linux-x86_64/{name}": data for name, data in files.items()}, True))
    return path


def zipped(folder, files):
    path = folder / "vexmor-0-windows-x86_64.zip"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in files.items():
            archive.writestr(f"vexmor-0-windows-x86_64/{name}", data)
    return path


def deb(folder, files):
    """A .deb that dpkg-deb itself builds of files."""
    tree = folder / "deb-tree"
    (tree / "DEBIAN").mkdir(parents=True)
    (tree / "DEBIAN/control").write_text("Package: vexmor\nVersion: 0\nArchitecture: all\n"
                                         "Maintainer: T <t@example.invalid>\nDescription: t\n")
    for name, data in files.items():
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        (tree / name).write_bytes(data)
    path = folder / "vexmor_0_all.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Zgzip", "--build", tree, path], check=True,
                   capture_output=True)
    shutil.rmtree(tree)
    return path


def image(folder, files, record="plain record"):
    """An OCI image archive: one gzip'd layer of files, with a link out of
    it to a file of this machine that holds the signal, and a config record."""
    outside = folder / "outside"
    outside.write_bytes(SIGNAL)
    layer = tar_bytes(files, True, links=[("usr/bin/link", str(outside))])
    blobs = {"layer": layer, "config": json.dumps({"config": record}).encode()}
    path = folder / "vexmor-0-linux-x86_64.oci.tar"
    path.write_bytes(tar_bytes({**{f"blobs/sha256/{n}": d for n, d in blobs.items()}, "index.json": b"{}",
                                "oci-layout": b'{"imageLayoutVersion": "1.0.0"}'}))
    return path


# (kind, files or record, where the signal is to be found); None: clean.
CASES = [
    (targz, CLEAN, None),
    (targz, {**CLEAN, "usr/bin/vexmor": b"xx" + SIGNAL + b"xx"}, "vexmor-0-linux-x86_64/usr/bin/vexmor"),
    (targz, {**CLEAN, "usr/bin/vexmor": b"code " + SIGNAL[:13]}, "usr/bin/vexmor"),
    (targz, {**CLEAN, "usr/bin/vexmor": SIGNAL[13:] + b" data"}, "usr/bin/vexmor"),
    (targz, {**CLEAN, "usr/bin/vexmor": b"\x48\x83" + spread(SIGNAL)}, "usr/bin/vexmor"),
    (targz, {**CLEAN, "share/man/vexmor.1.gz": gzip.compress(b"the signal is " + SIGNAL)}, "vexmor.1.gz"),
    (zipped, CLEAN, None),
    (zipped, {**CLEAN, "share/doc/README.md": SIGNAL}, "vexmor-0-windows-x86_64/share/doc/README.md"),
    (deb, CLEAN, None),
    (deb, {**CLEAN, "usr/share/doc/changelog.gz": gzip.compress(SIGNAL)}, "data.tar.gz/./usr/share/doc/changelog.gz"),
    (image, CLEAN, None),
    (image, {**CLEAN, "usr/lib/libc.so.6": b"lib" + spread(SIGNAL, b"ab") + b"c"}, "blobs/sha256/layer/usr/lib/libc.so.6"),
    (image, {**CLEAN, "usr/share/doc/x.gz": gzip.compress(SIGNAL)}, "blobs/sha256/layer/usr/share/doc/x.gz"),
]


@pytest.mark.parametrize("make, files, where", CASES,
                         ids=[f"{make.__name__}-{where or 'clean'}" for make, _, where in CASES])
def test_every_place_is_found_and_named(tmp_path, make, files, where):
    if make is deb and not shutil.which("dpkg-deb"):
        pytest.skip("dpkg-deb is not installed")
    path = make(tmp_path, files)
    found = signal_inside(path, SIGNAL)
    if where is None:
        assert found is None
        search(path, SIGNAL)
    else:
        assert found is not None and found.startswith(path.name + "/") and found.endswith(where), found
        with pytest.raises(Failed, match="the signal stands in " + path.name):
            search(path, SIGNAL)


def test_an_images_record_and_the_file_itself_are_searched(tmp_path):
    assert signal_inside(image(tmp_path, CLEAN, record=SIGNAL.decode()), SIGNAL).endswith("blobs/sha256/config")
    plain = tmp_path / "SHA256SUMS"
    plain.write_bytes(b"0" * 64 + b"  " + SIGNAL[:13] + b"\n")
    assert signal_inside(plain, SIGNAL) == "SHA256SUMS"


def test_a_file_that_only_looks_like_an_archive_is_searched_as_it_is(tmp_path):
    broken = tmp_path / "broken.tar.gz"
    broken.write_bytes(b"\x1f\x8b" + b"not gzip at all" + SIGNAL)
    assert signal_inside(broken, SIGNAL) == "broken.tar.gz"
    broken.write_bytes(b"\x1f\x8b" + b"not gzip at all")
    assert signal_inside(broken, SIGNAL) is None
