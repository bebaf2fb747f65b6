"""serve/kubernetes/: valid against Kubernetes' own schemas, offline (the
kubernetes-models package, pinned in package-lock.json beside this file),
and asking for what keeps vexmor's pods unprivileged."""

import shutil
import subprocess

import pytest
import yaml

from conftest import MANIFESTS, need_tool, run

HERE = MANIFESTS.parents[1] / "tests" / "container"


@pytest.fixture(scope="module")
def validator(work):
    """validate-manifests.js with its packages installed under the build."""
    need_tool("node")
    npm = need_tool("npm")
    folder = work / "validator"
    folder.mkdir(exist_ok=True)
    for name in ("package.json", "package-lock.json", "validate-manifests.js"):
        shutil.copy(HERE / name, folder / name)
    if not (folder / "node_modules" / ".package-lock.json").exists():
        run([npm, "ci", "--no-audit", "--no-fund", "--loglevel=error"], cwd=folder)

    def validate(*files):
        return subprocess.run(["node", folder / "validate-manifests.js", *files],
                              capture_output=True, text=True)
    return validate


def documents():
    """kind -> the one document of that kind in serve/kubernetes/."""
    found = {}
    for path in sorted(MANIFESTS.glob("*.yaml")):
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
    ("vexmor.yaml", "containerPort: 4000", 'containerPort: "4000"'),
    ("vexmor.yaml", "      port: 4000", '      port: "4000"'),
    ("vexmor.yaml", "type: LoadBalancer", "type: LoadBalance"),
    ("vexmor.yaml", "externalTrafficPolicy: Local", "externalTrafficPolicy: Locale"),
    ("autoscaler.yaml", "averageUtilization: 60", "averageUtilization: sixty"),
    ("autoscaler.yaml", "autoscaling/v2", "autoscaling/v9"),
    ("disruption-budget.yaml", "maxUnavailable: 1", "maxUnavailable: [1]"),
])
def test_broken_copies_fail(validator, tmp_path, file, old, new):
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


# What the issue asks of the pod and its neighbours; a misspelt key, which
# the schemas let through, is caught here.
POD = "spec.template.spec."
CONTAINER = POD + "containers.0."


@pytest.mark.parametrize("kind, path, value", [
    ("Deployment", POD + "securityContext.runAsNonRoot", True),
    ("Deployment", POD + "securityContext.seccompProfile.type", "RuntimeDefault"),
    ("Deployment", POD + "automountServiceAccountToken", False),
    ("Deployment", CONTAINER + "securityContext.readOnlyRootFilesystem", True),
    ("Deployment", CONTAINER + "securityContext.allowPrivilegeEscalation", False),
    ("Deployment", CONTAINER + "securityContext.capabilities.drop", ["ALL"]),
    ("Deployment", CONTAINER + "ports.0.containerPort", 4000),
    ("Deployment", CONTAINER + "readinessProbe.exec.command",
     ["/usr/libexec/vexmor/vexmor-probe", "ready"]),
    ("Deployment", CONTAINER + "livenessProbe.exec.command",
     ["/usr/libexec/vexmor/vexmor-probe", "live"]),
    ("Service", "spec.type", "LoadBalancer"),
    ("Service", "spec.externalTrafficPolicy", "Local"),
    ("Service", "spec.ports.0.port", 4000),
    ("HorizontalPodAutoscaler", "apiVersion", "autoscaling/v2"),
    ("HorizontalPodAutoscaler", "spec.metrics.0.resource.name", "cpu"),
    ("NetworkPolicy", "spec.policyTypes", ["Ingress", "Egress"]),
    ("NetworkPolicy", "spec.egress", []),
    ("NetworkPolicy", "spec.ingress", [{"ports": [{"protocol": "TCP", "port": 4000}]}]),
    ("PodDisruptionBudget", "spec.maxUnavailable", 1),
])
def test_asks_for(kind, path, value):
    assert at(documents()[kind], path) == value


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
