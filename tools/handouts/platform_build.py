"""One platform's build, configured and built once per run, and each team's
program made from it by compiling verifier/check_flag.cpp alone with the
team's table, then linking and stripping as the build and its install do.

The compile and link commands are the build's own, read off Ninja, with
only the table's folder, the object and the output changed; a run checks
that its first team's program comes out byte for byte as the build's own,
which was configured with that team's signal.
"""
import json
import os
import re
import shlex
import subprocess

import procs
from derive import SOURCE, scrambled_table
from procs import Failed
from procs import checked as run

TEMPLATE = (SOURCE / "verifier/flag_table.h.in").read_text()


def table_header(signal, multiplier, addend):
    """The text of verifier/generated/flag_table.h for one team: the
    template of verifier/flag_table.h.in filled with derive.scrambled_table,
    as the configure fills it (tests/handouts holds the two equal)."""
    values = {"VEXMOR_KEY_MULTIPLIER_DECIMAL": str(multiplier), "VEXMOR_KEY_ADDEND_DECIMAL": str(addend),
              "VEXMOR_SCRAMBLED_FLAG": scrambled_table(signal, multiplier, addend)}
    return re.sub(r"@(\w+)@", lambda match: values[match.group(1)], TEMPLATE)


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
        build, as in the release."""
        log = self.build.with_suffix(".log")
        args = ["cmake", "--preset", self.preset, "-B", self.build,
                b"-DVEXMOR_SIGNAL=" + first.signal, f"-DVEXMOR_KEY_MULTIPLIER={first.multiplier}",
                f"-DVEXMOR_KEY_ADDEND={first.addend}", "-DVEXMOR_BUILD_TESTS=OFF", *options]
        if host:
            args.append(f"-DVEXMOR_HOST_BUILD={host.build}")
        with open(log, "wb") as out:
            def step(args):
                if procs.run(args, cwd=self.source, stdout=out, stderr=subprocess.STDOUT).returncode:
                    raise Failed(f"{self.target}: {shlex.join(map(os.fsdecode, args[:3]))} failed:\n"
                                 f"{errors_of(log)}")
            step(args)
            # What the build publishes of itself (cmake/Facts.cmake).
            facts = json.loads((self.build / "vexmor-facts.json").read_text())
            self.emulator = facts["emulator"]
            self.wineserver = facts["wineserver"]
            self.binutils = facts["binutils"]
            self.strip = [facts["binutils"]["strip"], *facts["strip_options"]]
            self.windows = facts["system"] == "Windows"
            self.version = facts["version"]
            self.program = facts["program"]
            # The checks' own programs come from the builds too: the signal
            # search from this machine's, the Windows checker from Windows'.
            helper = ["check_exes"] if self.windows else [] if host else ["handouts_scan"]
            step(["cmake", "--build", self.build, "-j2", "--target", "vexmor", *helper])
        self._read_commands()

    def _read_commands(self):
        commands = run(["ninja", "-C", self.build, "-t", "commands", "vexmor"]).decode().splitlines()
        compile_line = [line for line in commands if re.search(r" -c \S*/verifier/check_flag\.cpp$", line)]
        link_line = [line for line in commands if re.search(rf" -o {re.escape(self.program)} ", line)]
        if len(compile_line) != 1 or len(link_line) != 1:
            raise Failed(f"{self.target}: no single compile of check_flag.cpp and link of {self.program} "
                         f"in the build's commands")
        self.compile = shlex.split(compile_line[0])
        # Dependency files are Ninja's business; teams' compiles run side by side.
        for flag in ("-MT", "-MF"):
            at = self.compile.index(flag)
            del self.compile[at:at + 2]
        self.compile.remove("-MD")
        self.object_at = self.compile.index("-o") + 1
        self.compile[self.compile.index("-c"):0] = ["-iquote", "TABLE"]
        self.table_at = self.compile.index("TABLE")

        link = link_line[0].removeprefix(": && ").removesuffix(" && :")
        # An import library beside the program is of no use, and would be
        # written by every team's link at once.
        self.link = [word for word in shlex.split(link) if not word.startswith("-Wl,--out-implib,")]
        self.output_at = self.link.index("-o") + 1
        library = [i for i, word in enumerate(self.link) if word.endswith("verifier/libverifier.a")]
        if len(library) != 1:
            raise Failed(f"{self.target}: the link of {self.program} names no single libverifier.a")
        self.library_at = library[0]

    def make(self, table_dir, out_dir):
        """Compiles and links one team's program into out_dir, and a stripped
        copy, the one handed out; returns the paths of both."""
        # The program's own name: a Windows program carries it in its exports.
        (out_dir / "linked").mkdir(parents=True)
        obj = out_dir / "check_flag.o"
        linked = out_dir / "linked" / self.program
        compile_args = list(self.compile)
        compile_args[self.table_at] = str(table_dir)
        compile_args[self.object_at] = str(obj)
        run(compile_args, cwd=self.build, what=f"{self.target}: compiling check_flag.cpp")
        link_args = list(self.link)
        link_args[self.library_at] = str(obj)
        link_args[self.output_at] = str(linked)
        run(link_args, cwd=self.build, what=f"{self.target}: linking {self.program}")
        stripped = out_dir / self.program
        run([*self.strip, "-o", stripped, linked], what=f"{self.target}: stripping {self.program}")
        return linked, stripped
