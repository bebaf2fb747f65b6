"""Debian's headless Chromium, driven over the DevTools protocol on a pipe
(--remote-debugging-pipe: commands in on descriptor 3, answers and events
out on 4, each a JSON message ended by a NUL): open a page, note every
request, dialog and console message it makes, read its rendered DOM, and
take a screenshot.  It goes to no address: every background service is
off, and the net log it keeps records every request it would make."""
import base64
import fcntl
import json
import os
import select
import shutil
import subprocess
import time

BINARIES = ("chromium-headless-shell", "chromium")
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-default-apps", "--disable-extensions", "--mute-audio", "--hide-scrollbars"]


def binary():
    """The first of Debian's Chromium binaries on the PATH, or None."""
    return next((shutil.which(name) for name in BINARIES if shutil.which(name)), None)


class Failed(Exception):
    pass


class Browser:
    def __init__(self, program, folder, width=1280, height=900):
        self.folder = folder
        self.net_log = folder / "net-log.json"
        # Kept away from 3 and 4, which bash below makes them.
        commands_in, self.commands = os.pipe()
        self.answers, answers_out = os.pipe()
        inner_in = fcntl.fcntl(commands_in, fcntl.F_DUPFD, 10)
        inner_out = fcntl.fcntl(answers_out, fcntl.F_DUPFD, 10)
        for fd in (commands_in, answers_out):
            os.close(fd)
        command = [program, *FLAGS, f"--user-data-dir={folder / 'profile'}", f"--window-size={width},{height}",
                   f"--log-net-log={self.net_log}", "--net-log-capture-mode=Everything",
                   "--remote-debugging-pipe", "about:blank"]
        self.process = subprocess.Popen(
            ["/bin/bash", "-c", f'exec "$@" 3<&{inner_in} 4>&{inner_out} {inner_in}<&- {inner_out}>&-', "bash",
             *command], pass_fds=(inner_in, inner_out), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=open(folder / "chromium.log", "wb"))
        os.close(inner_in)
        os.close(inner_out)
        self.buffer = b""
        self.next_id = 0
        self.events = []
        self.session = None

    def close(self):
        try:
            self.send("Browser.close", session=False, wait=False)
            self.process.wait(timeout=20)
        except (OSError, subprocess.TimeoutExpired, Failed):
            self.process.kill()
            self.process.wait()
        os.close(self.commands)
        os.close(self.answers)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def message(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.answers], [], [], left)[0]:
                raise Failed("Chromium did not answer in time")
            chunk = os.read(self.answers, 1 << 16)
            if not chunk:
                raise Failed("Chromium closed its pipe")
            self.buffer += chunk
        text, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(text)

    def send(self, method, params=None, session=True, wait=True, timeout=30):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.commands, json.dumps(message).encode() + b"\0")
        if not wait:
            return None
        deadline = time.monotonic() + timeout
        while True:
            answer = self.message(deadline)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise Failed(f"{method}: {answer['error']}")
                return answer.get("result", {})
            self.event(answer)

    def event(self, message):
        if "method" not in message:
            return
        self.events.append(message)
        # A dialog would stop the page; it is noted and dismissed.
        if message["method"] == "Page.javascriptDialogOpening":
            self.send("Page.handleJavaScriptDialog", {"accept": False}, wait=False)

    def wait_for(self, method, timeout=30):
        deadline = time.monotonic() + timeout
        while not any(event["method"] == method for event in self.events):
            self.event(self.message(deadline))

    def settle(self, seconds):
        """Takes the events of the next few seconds."""
        deadline = time.monotonic() + seconds
        try:
            while True:
                self.event(self.message(deadline))
        except Failed as failure:
            if "in time" not in str(failure):
                raise

    def open(self, url):
        target = self.send("Target.createTarget", {"url": "about:blank"}, session=False)["targetId"]
        self.session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True},
                                 session=False)["sessionId"]
        for domain in ("Page", "Runtime", "Network", "Log"):
            self.send(f"{domain}.enable")
        self.events.clear()
        self.send("Page.navigate", {"url": url})
        self.wait_for("Page.loadEventFired")
        self.settle(1.0)

    def evaluate(self, expression):
        """The value of a JavaScript expression, run by the DevTools in the
        page's world (the page's own policy does not apply to it)."""
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            raise Failed(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def screenshot(self, path):
        size = self.evaluate("[document.documentElement.scrollWidth, document.documentElement.scrollHeight]")
        self.send("Emulation.setDeviceMetricsOverride",
                  {"width": size[0], "height": size[1], "deviceScaleFactor": 1, "mobile": False})
        shot = self.send("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True})
        path.write_bytes(base64.b64decode(shot["data"]))

    def of(self, method):
        return [event["params"] for event in self.events if event["method"] == method]

    def requested(self):
        """Every URL that the net log says was asked for, once Chromium has
        ended and written it whole."""
        log = json.loads(self.net_log.read_text())
        urls = set()

        def walk(value):
            if isinstance(value, dict):
                for name, inner in value.items():
                    if name in ("url", "original_url") and isinstance(inner, str):
                        urls.add(inner)
                    else:
                        walk(inner)
            elif isinstance(value, list):
                for inner in value:
                    walk(inner)
        walk(log.get("events", []))
        return urls
