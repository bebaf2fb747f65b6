"""The kCTF entry: a Challenge resource (apiVersion kctf.dev/v1) for the
release's container image, which listens on the port of the build's facts
and is reached by players on PLAYERS_PORT.

Its pod asks for what serve/kubernetes/vexmor.yaml's Deployment asks for,
read from that file: the pod's and the container's security settings, the
resources and the probes that play the dialogue.  The replicas and the
autoscaler's bounds come from serve/kubernetes/ too.  kCTF's own healthcheck
is a sidecar image answering HTTP on :45281/healthz, which vexmor does not
ship, so it is off; the probes stand in for it.
"""

import copy
import re

# The port players reach, kCTF's usual one: written here alone.
PLAYERS_PORT = 1337
CONTAINER = "challenge"  # the name kCTF gives the challenge's container


def _one(folder, kind):
    import yaml

    found = [document for path in sorted(folder.glob("*.yaml"))
             for document in yaml.safe_load_all(path.read_text(encoding="utf-8"))
             if document and document.get("kind") == kind]
    if len(found) != 1:
        raise ValueError(f"{folder}: {len(found)} documents of kind {kind}, not one")
    return found[0]


def dns_label(name):
    """A DNS label made of a challenge's name: lower case letters, digits and
    hyphens, 63 at most, a letter or digit at each end."""
    label = re.sub(r"[^a-z0-9]+", "-", name.lower())[:63].strip("-")
    return label or "vexmor"


def pod_template(deployment):
    """The Deployment's pod, its container named as kCTF names it; the image
    and the ports are the Challenge's own fields."""
    pod = copy.deepcopy(deployment["spec"]["template"]["spec"])
    if len(pod["containers"]) != 1:
        raise ValueError("the Deployment's pod has more than one container")
    container = pod["containers"][0]
    container["name"] = CONTAINER
    container.pop("image", None)
    container.pop("ports", None)
    return {"template": {"spec": pod}}


def challenge(name, image, port, manifests):
    """The Challenge.  port: the one the image listens on; manifests: the
    folder of vexmor's Kubernetes manifests."""
    deployment = _one(manifests, "Deployment")
    autoscaler = _one(manifests, "HorizontalPodAutoscaler")["spec"]
    [cpu] = [metric["resource"]["target"]["averageUtilization"] for metric in autoscaler["metrics"]
             if metric["type"] == "Resource" and metric["resource"]["name"] == "cpu"]
    return {
        "apiVersion": "kctf.dev/v1",
        "kind": "Challenge",
        "metadata": {"name": dns_label(name)},
        "spec": {
            "deployed": True,
            "powDifficultySeconds": 0,
            "replicas": deployment["spec"]["replicas"],
            "network": {
                "public": True,
                "ports": [{"name": "players", "protocol": "TCP",
                           "port": PLAYERS_PORT, "targetPort": port}],
            },
            "healthcheck": {"enabled": False},
            "horizontalPodAutoscalerSpec": {
                "minReplicas": autoscaler["minReplicas"],
                "maxReplicas": autoscaler["maxReplicas"],
                "targetCPUUtilizationPercentage": cpu,
            },
            "image": image,
            "podTemplate": pod_template(deployment),
        },
    }


def dump(entry):
    import yaml

    return yaml.safe_dump(entry, sort_keys=False, allow_unicode=True, width=1000)
