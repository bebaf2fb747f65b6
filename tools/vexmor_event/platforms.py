"""One platform's build, configured with the first team's signal and built
once per run, and the program every team's is written from: the build's
own, stripped as its install strips it."""
import os
import shlex
import subprocess

from vexmor_event import procs
from vexmor_event.errors import Failed
from vexmor_event.facts import read as read_facts


def errors_of(log, most=20):
    """The start of CMake's first error from a log, or else its last lines."""
    lines = log.read_text(errors="replace").splitlines()
    first = next((at for at, line in enumerate(lines) if line.startswith("CMake Error")), None)
    return "\n".join(lines[first:first + most] if first is not None else lines[-most:]).rstrip()


class Platform:
    def __init__(self, target, preset, source, work):
        self.target, self.preset = target, preset
        self.source = source
        self.build = work / target

    def configure_and_build(self, first, options, host=None):
        """Configures the preset with the first team's signal and builds
        vexmor, logging to TARGET.log beside the build; a failure says
        CMake's errors, or the log's end, as the log goes with the working
        files.  A cross build names the native one (host) as its tests' host
        build, as in the release; the native one builds the organisers'
        vexmor-flag-data too."""
        log = self.build.with_suffix(".log")
        args = ["cmake", "--preset", self.preset, "-B", self.build,
                b"-DVEXMOR_SIGNAL=" + first.signal, f"-DVEXMOR_KEY_MULTIPLIER={first.multiplier}",
                f"-DVEXMOR_KEY_ADDEND={first.addend}", "-DVEXMOR_BUILD_TESTS=OFF", *options]
        if host:
            args.append(f"-DVEXMOR_HOST_BUILD={host.build}")
        else:
            # This machine's build also makes each team's block of data.
            args.append("-DVEXMOR_BUILD_ORGANISER_TOOLS=ON")
        with open(log, "wb") as out:
            def step(args):
                if procs.run(args, cwd=self.source, stdout=out, stderr=subprocess.STDOUT).returncode:
                    raise Failed(f"{self.target}: {shlex.join(map(os.fsdecode, args[:3]))} failed:\n"
                                 f"{errors_of(log)}")
            step(args)
            # What the build publishes of itself (cmake/Facts.cmake).
            facts = read_facts(self.build)
            self.emulator = facts["emulator"]
            self.binutils = facts["binutils"]
            self.strip = [facts["binutils"]["strip"], *facts["strip_options"]]
            self.windows = facts["system"] == "Windows"
            self.version = facts["version"]
            self.program = facts["program"]
            step(["cmake", "--build", self.build, "-j2", "--target", "vexmor",
                  *([] if host else ["vexmor-flag-data"])])
        # The program handed out is stripped as the install strips it.
        self.base = self.build / "handed-out" / self.program
        self.base.parent.mkdir()
        procs.checked([*self.strip, "-o", self.base, self.build / self.program],
                      what=f"{self.target}: stripping {self.program}")
