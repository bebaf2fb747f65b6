"""The kCTF entry: valid against the schema of kCTF's documented fields
(tests/entries/kctf-challenge.schema.json), its pod valid against
Kubernetes' own schemas, serving the port that the build's facts give and
the image exposes, and as hardened as serve/kubernetes/vexmor.yaml."""

import copy
import json
import subprocess
from pathlib import Path

import jsonschema
import pytest
import yaml

from vexmor_event.kctf import PLAYERS_PORT
from conftest import SOURCE, make_entries

HERE = Path(__file__).resolve().parent
SCHEMA = json.loads((HERE / "kctf-challenge.schema.json").read_text())
DEPLOYMENT = next(d for d in yaml.safe_load_all((SOURCE / "serve/kubernetes/vexmor.yaml").read_text())
                  if d["kind"] == "Deployment")


def challenge(entries):
    return yaml.safe_load((entries / "kctf" / "challenge.yaml").read_text(encoding="utf-8"))


def test_valid_against_kctfs_fields(entries):
    jsonschema.validate(challenge(entries), SCHEMA)


def at(document, path):
    *parents, last = path.split(".")
    for key in parents:
        document = document[int(key)] if key.isdigit() else document[key]
    return document, (int(last) if last.isdigit() else last)


# Each breaks one field as a hand edit might; the schema must refuse it.
BROKEN = [
    ("spec.network.ports.0.port", "1337"),
    ("spec.network.ports.0.targetPort", "4000"),
    ("spec.replicas", "2"),
    ("spec.healthcheck.enabled", "no"),
    ("spec.network.public", "yes"),
    ("spec.network.ports.0.protocol", "SCTP"),
    ("metadata.name", "Quiet_Signal"),
    ("spec.image", None),
    ("spec.imagePullPolicy", "Always"),
    ("spec.horizontalPodAutoscalerSpec.targetCPUUtilizationPercentage", 160),
]


@pytest.mark.parametrize("path, value", BROKEN, ids=[p for p, _ in BROKEN])
def test_a_broken_field_is_refused(entries, path, value):
    document = copy.deepcopy(challenge(entries))
    parent, key = at(document, path)
    if value is None:
        del parent[key]
    else:
        parent[key] = value
    with pytest.raises(jsonschema.ValidationError):
        jsonschema.validate(document, SCHEMA)


def image_file(archive, name):
    """A file of an image archive, as JSON: index.json or a blob's digest."""
    path = "index.json" if name == "index.json" else "blobs/" + name.replace(":", "/")
    return json.loads(subprocess.run(["tar", "-xOf", archive, path], capture_output=True, check=True).stdout)


def test_serves_the_port_the_image_exposes_by_the_images_reference(entries, release):
    """The entry takes the port and the version from the build; the image,
    made of the same build, must agree."""
    made = challenge(entries)["spec"]
    [port] = made["network"]["ports"]
    assert port["port"] == PLAYERS_PORT
    archive = next(release.glob("*.oci.tar"))
    index = image_file(archive, "index.json")
    manifest = image_file(archive, index["manifests"][0]["digest"])
    config = image_file(archive, manifest["config"]["digest"])["config"]
    assert [f"{port['targetPort']}/{port['protocol'].lower()}"] == list(config["ExposedPorts"])
    assert made["image"] == index["manifests"][0]["annotations"]["org.opencontainers.image.ref.name"]
    assert made["healthcheck"] == {"enabled": False}


def test_image_where_it_was_pushed(release, signal, tmp_path):
    into = tmp_path / "release-private"
    done = make_entries(release, into, "--image", "registry.example.org/ctf/vexmor:pushed", signal=signal)
    assert done.returncode == 0, done.stderr
    assert challenge(into)["spec"]["image"] == "registry.example.org/ctf/vexmor:pushed"


def test_pod_is_hardened_as_the_deployment(entries):
    pod = challenge(entries)["spec"]["podTemplate"]["template"]["spec"]
    wanted = DEPLOYMENT["spec"]["template"]["spec"]
    for key in ("automountServiceAccountToken", "enableServiceLinks", "securityContext",
                "terminationGracePeriodSeconds"):
        assert pod[key] == wanted[key], key
    [container] = pod["containers"]
    [wanted_container] = wanted["containers"]
    assert container["name"] == "challenge"
    for key in ("securityContext", "resources", "readinessProbe", "livenessProbe"):
        assert container[key] == wanted_container[key], key
    assert container["securityContext"]["capabilities"]["drop"] == ["ALL"]


def test_pod_valid_against_kubernetes_schemas(entries, validator, tmp_path):
    """The podTemplate as a core v1 PodTemplate, by the container tests'
    offline validator."""
    template = {"apiVersion": "v1", "kind": "PodTemplate", "metadata": {"name": "challenge"},
                **challenge(entries)["spec"]["podTemplate"]}
    good = tmp_path / "pod.yaml"
    good.write_text(yaml.safe_dump(template))
    template["template"]["spec"]["containers"][0]["resources"]["limits"]["memory"] = ["256Mi"]
    bad = tmp_path / "bad.yaml"
    bad.write_text(yaml.safe_dump(template))
    for path, status in ((good, 0), (bad, 1)):
        done = validator(path)
        assert done.returncode == status, done.stdout + done.stderr
