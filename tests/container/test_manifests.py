"""serve/kubernetes/: valid against Kubernetes' own schemas, offline (the
kubernetes-models package, pinned in package-lock.json beside this file),
asking for what keeps vexmor's pods unprivileged, and taking players on
the port of serve/Serving.cmake; and the entry point the build made, with
each of its numbers."""

import pytest
import yaml

from conftest import (MANIFESTS, SERVING, entrypoint_arguments, entrypoint_limits, entrypoint_option,
                      entrypoint_per_address, entrypoint_places)

def documents(folder=MANIFESTS):
    """kind -> the one document of that kind in folder."""
    found = {}
    for path in sorted(folder.glob("*.yaml")):
        for document in yaml.safe_load_all(path.read_text()):
            assert document["kind"] not in found, f"two of {document['kind']}"
            found[document["kind"]] = document
    return found


def test_manifests_are_valid(validator):
    done = validator(*sorted(MANIFESTS.glob("*.yaml")))
    print(done.stdout)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.count(": valid\n") == len(documents()) == 5


@pytest.mark.parametrize("file, old, new", [
    ("vexmor.yaml", "containerPort: {port}", 'containerPort: "{port}"'),
    ("vexmor.yaml", "      port: {port}", '      port: "{port}"'),
    ("vexmor.yaml", "type: LoadBalancer", "type: LoadBalance"),
    ("vexmor.yaml", "externalTrafficPolicy: Local", "externalTrafficPolicy: Locale"),
    ("vexmor.yaml", "ipFamilyPolicy: PreferDualStack", "ipFamilyPolicy: PreferDual"),
    ("autoscaler.yaml", "averageUtilization: 60", "averageUtilization: sixty"),
    ("autoscaler.yaml", "autoscaling/v2", "autoscaling/v9"),
    ("disruption-budget.yaml", "maxUnavailable: 1", "maxUnavailable: [1]"),
])
def test_broken_copies_fail(validator, tmp_path, file, old, new):
    old, new = old.format(port=SERVING["port"]), new.format(port=SERVING["port"])
    text = (MANIFESTS / file).read_text()
    assert text.count(old) == 1
    broken = tmp_path / file
    broken.write_text(text.replace(old, new))
    done = validator(broken)
    assert done.returncode == 1, done.stdout
    print(done.stdout.strip())


def at(document, path):
    for key in path.split("."):
        document = document[int(key)] if key.isdigit() else document[key]
    return document


POD = "spec.template.spec."
CONTAINER = POD + "containers.0."


def player_ports(found):
    """Every port the manifests take players on."""
    return [at(found["Deployment"], CONTAINER + "ports.0.containerPort"),
            at(found["Service"], "spec.ports.0.port"),
            *[port["port"] for rule in at(found["NetworkPolicy"], "spec.ingress") for port in rule["ports"]]]


# What the manifests must hold, each a rule over the documents: the numbers
# of serve/Serving.cmake, which the manifests must repeat as the organiser
# copies them; what keeps the pods unprivileged; what keeps each player's
# address, which the per-address share counts.  A misspelt key, which the
# schemas let through, breaks its rule.
RULES = {
    "players' port is the one home's": lambda found: set(player_ports(found)) == {SERVING["port"]},
    "probes run the image's own probe": lambda found: [
        at(found["Deployment"], CONTAINER + f"{probe}.exec.command") for probe in ("readinessProbe", "livenessProbe")
    ] == [[probe_program(), "ready"], [probe_program(), "live"]],
    "runs as a user that is not root": lambda found:
        at(found["Deployment"], POD + "securityContext.runAsNonRoot") is True,
    "system calls filtered": lambda found:
        at(found["Deployment"], POD + "securityContext.seccompProfile.type") == "RuntimeDefault",
    "no API token": lambda found: at(found["Deployment"], POD + "automountServiceAccountToken") is False,
    "read-only root": lambda found:
        at(found["Deployment"], CONTAINER + "securityContext.readOnlyRootFilesystem") is True,
    "no privilege escalation": lambda found:
        at(found["Deployment"], CONTAINER + "securityContext.allowPrivilegeEscalation") is False,
    "no capabilities": lambda found: at(found["Deployment"], CONTAINER + "securityContext.capabilities.drop") == ["ALL"],
    "players' addresses kept": lambda found: at(found["Service"], "spec.externalTrafficPolicy") == "Local",
    "IPv6 where the cluster has it": lambda found: at(found["Service"], "spec.ipFamilyPolicy") == "PreferDualStack",
    "nothing out": lambda found: at(found["NetworkPolicy"], "spec.policyTypes") == ["Ingress", "Egress"]
        and at(found["NetworkPolicy"], "spec.egress") == [],
    "scaled on CPU": lambda found: at(found["HorizontalPodAutoscaler"], "spec.metrics.0.resource.name") == "cpu",
    "one pod down at a time": lambda found: at(found["PodDisruptionBudget"], "spec.maxUnavailable") == 1,
}


def probe_program():
    """Where the entry point's helpers are in the image, and the probe there."""
    limits = next(word for word in entrypoint_arguments() if word.endswith("/vexmor-limits"))
    return limits.replace("/vexmor-limits", "/vexmor-probe")


def broken_rules(found):
    broken = []
    for name, rule in RULES.items():
        try:
            kept = rule(found)
        except (KeyError, IndexError, TypeError):
            kept = False
        if not kept:
            broken.append(name)
    return broken


def test_manifests_keep_every_rule():
    assert broken_rules(documents()) == []


def test_entry_point_takes_its_numbers_from_the_one_home():
    """The entry point the build made: each number is serve/Serving.cmake's."""
    arguments = entrypoint_arguments()
    limits = entrypoint_limits()
    found = {"places": entrypoint_places(), "per_address": entrypoint_per_address()[0],
             "backlog": int(entrypoint_option("-b")), "port": int(arguments[arguments.index("::") + 1]),
             "seconds": int(limits["seconds"]), "cpu_seconds": int(limits["cpu"]),
             "address_space": int(limits["as"]), "open_files": int(limits["nofile"])}
    assert found == SERVING


@pytest.mark.parametrize("file, old, new, rule", [
    ("network-policy.yaml", "port: {port}", "port: {other}", "players' port is the one home's"),
    ("vexmor.yaml", "containerPort: {port}", "containerPort: {other}", "players' port is the one home's"),
    ("vexmor.yaml", '"/usr/libexec/vexmor/vexmor-probe", "live"', '"/usr/libexec/vexmor-probe", "live"',
     "probes run the image's own probe"),
    ("vexmor.yaml", "runAsNonRoot: true", "runAsNonroot: true", "runs as a user that is not root"),
    ("vexmor.yaml", "readOnlyRootFilesystem: true", "readOnlyRootFilesystem: false", "read-only root"),
    ("vexmor.yaml", 'drop: ["ALL"]', 'drop: ["NET_RAW"]', "no capabilities"),
    ("vexmor.yaml", "externalTrafficPolicy: Local", "externalTrafficPolicy: Cluster", "players' addresses kept"),
    ("vexmor.yaml", "ipFamilyPolicy: PreferDualStack", "ipFamilyPolicy: SingleStack",
     "IPv6 where the cluster has it"),
    ("network-policy.yaml", "egress: []", "egress: [{}]", "nothing out"),
    ("disruption-budget.yaml", "maxUnavailable: 1", "maxUnavailable: 2", "one pod down at a time"),
])
def test_a_spoilt_manifest_breaks_its_rule(tmp_path, file, old, new, rule):
    old, new = (text.replace("{port}", str(SERVING["port"])).replace("{other}", str(SERVING["port"] + 1))
                for text in (old, new))
    for path in MANIFESTS.glob("*.yaml"):
        text = path.read_text()
        if path.name == file:
            assert text.count(old) == 1, old
            text = text.replace(old, new)
        (tmp_path / path.name).write_text(text)
    assert broken_rules(documents(tmp_path)) == [rule]


def test_every_selector_picks_the_pods():
    found = documents()
    labels = found["Deployment"]["spec"]["template"]["metadata"]["labels"]
    for kind, path in [("Deployment", "spec.selector.matchLabels"),
                       ("Service", "spec.selector"),
                       ("NetworkPolicy", "spec.podSelector.matchLabels"),
                       ("PodDisruptionBudget", "spec.selector.matchLabels")]:
        assert at(found[kind], path).items() <= labels.items(), kind
    assert at(found["HorizontalPodAutoscaler"], "spec.scaleTargetRef.name") == \
        found["Deployment"]["metadata"]["name"]


def test_requests_and_limits_are_set():
    resources = at(documents()["Deployment"], CONTAINER + "resources")
    for side in ("requests", "limits"):
        assert set(resources[side]) == {"cpu", "memory"}, side


def test_the_image_is_one_line():
    """The docs tell the organiser to change that line."""
    lines = [line for line in (MANIFESTS / "vexmor.yaml").read_text().splitlines()
             if line.strip().startswith("image:")]
    assert len(lines) == 1 and lines[0].split()[1].startswith("registry.example.org/vexmor:")
