"""The checks every handout passes before it is written: its own team's
signal answered "correct" with status 0 and another team's "wrong" with
status 1, on every platform; check_flag the only function exported; and no
plain signal in any file of it.

Linux programs run natively or under qemu-user, one short run each.  Every
Windows program is checked by one Wine process (check_exes.c), which loads
each in turn with LoadLibrary and runs it, since starting Wine is what costs.
"""
import os
import subprocess
import sys
import threading
from pathlib import Path

import procs
from procs import Failed
from procs import checked as run

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from exports import only_check_flag  # noqa: E402 (tools/exports.py)


def judge(answers):
    """None when the verdicts and dialogues are right, else the reason.
    answers: (verdict or None, status, output) for the own and other signal;
    verdict is check_flag's, where it was asked directly."""
    for (verdict, status, output), right, want in zip(answers, (0, 1), (b"correct\n", b"wrong\n")):
        whose = "its own team's signal" if right == 0 else "another team's signal"
        if verdict is not None and verdict != right:
            return f"check_flag gives {verdict} for {whose}, not {right}"
        if status != right or output.rpartition(b": ")[2] != want:
            return f"answers {whose} with {output!r} and status {status}, not {want!r} and {right}"
    return None


def dialogue(platform, program, signals):
    """Runs program once per signal, under the platform's emulator if any."""
    answers = []
    for signal in signals:
        done = procs.run([*platform.emulator, program], input=signal + b"\n",
                              capture_output=True, timeout=120)
        answers.append((None, done.returncode, done.stdout))
    return judge(answers)


def exports(platform, program):
    """None when check_flag is the only function program exports."""
    try:
        return only_check_flag(program, platform.binutils)
    except (OSError, ValueError, subprocess.CalledProcessError) as error:
        return f"its exports cannot be read: {error}"


class Scanner:
    """The build's handouts_scan (program), with every team's signal in a file."""

    def __init__(self, program, work, teams):
        self.program = program
        self.signals = work / "signals.hex"
        self.signals.write_text("".join(team.signal.hex() + "\n" for team in teams))

    def scan(self, team, files):
        done = procs.run([self.program, self.signals, str(team.slot), *files], capture_output=True)
        if done.returncode == 0:
            return None
        return (done.stdout + done.stderr).decode("utf-8", "replace").strip()


class Wine:
    """One Wine prefix and one check_exes.exe for the whole run."""

    def __init__(self, platform, work):
        self.environment = dict(os.environ, WINEPREFIX=str(work / "wine"), WINEDEBUG="-all")
        self.wine = platform.emulator
        self.wineserver = platform.wineserver
        self.driver = platform.build / "tools" / "handouts" / "check_exes.exe"
        self.process = None
        self.lock = threading.Lock()

    def start(self):
        # The prefix is made first, alone: Wine makes it on first use.
        run([*self.wine, "wineboot", "--init"], env=self.environment, what="making the Wine prefix")
        self.process = procs.popen([*self.wine, self.driver], env=self.environment,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)

    def check(self, program, signals):
        path = "Z:" + str(Path(program).resolve()).replace("/", "\\")
        request = f"{path}\t{signals[0].hex()}\t{signals[1].hex()}\n".encode()
        with self.lock:
            self.process.stdin.write(request)
            self.process.stdin.flush()
            reply = self.process.stdout.readline().decode().split()
        if not reply:
            raise Failed("check_exes.exe under Wine ended without an answer")
        if reply[0] == "error":
            return " ".join(reply[1:])
        own_verdict, other_verdict, own_status, own_out, other_status, other_out = reply
        output = lambda text: b"" if text == "-" else bytes.fromhex(text)
        return judge([(int(own_verdict), int(own_status), output(own_out)),
                      (int(other_verdict), int(other_status), output(other_out))])

    def stop(self):
        if self.process:
            try:
                self.process.stdin.close()
                self.process.wait(timeout=120)
            except (OSError, subprocess.TimeoutExpired):
                pass
            procs.forget(self.process)
        # Not through procs: the server is ended even when the run is stopping.
        subprocess.run([self.wineserver, "-k"], env=self.environment,
                       capture_output=True)
