"""The report as a person opens it: headless Chromium renders the page of
a ring of teams with hostile names; the incidents and the picture are
there, no name ran or brought an element, and nothing was fetched.  The
page is opened as written and without its Content-Security-Policy, so
that the escaping is proven alone."""
import json
import re

import browser
from conftest import HOSTILE, hostile_event, missing, tool
from vexmor_event.showing import shown

STATE = """JSON.stringify({
  title: document.title,
  incidents: document.querySelectorAll('tr[id^="incident-"]').length,
  teams_drawn: document.querySelectorAll('svg g.team').length,
  arrows: document.querySelectorAll('svg path[marker-end]').length,
  picture_width: document.querySelector('svg') ? document.querySelector('svg').getBoundingClientRect().width : 0,
  injected: [...document.querySelectorAll('script, img, image, link, iframe, object, embed, base, form, style')]
    .map(e => e.outerHTML.slice(0, 80)),
  handlers: [...document.querySelectorAll('*')].flatMap(e => [...e.attributes].map(a => a.name))
    .filter(name => name.startsWith('on')),
  text: document.body.innerText,
  drawn: [...document.querySelectorAll('svg text')].map(t => t.textContent),
})"""


def test_the_page_shows_the_incidents_and_picture_runs_nothing_and_fetches_nothing(tmp_path, key):
    program = browser.binary() or missing("chromium-headless-shell (or chromium) is not installed")
    roster, submitted = hostile_event(tmp_path, key)
    page = tmp_path / "report.html"
    done = tool("submissions", submitted, "--teams", roster, "--key", key, "--html", page)
    assert done.returncode == 1, done.stderr
    written = page.read_text()
    bare = tmp_path / "bare.html"
    bare.write_text(re.sub(r'<meta http-equiv="Content-Security-Policy"[^>]*>\n', "", written))
    assert bare.read_text() != written
    for path in (page, bare):
        folder = tmp_path / path.stem
        folder.mkdir()
        with browser.Browser(program, folder) as chromium:
            chromium.open(path.as_uri())
            state = json.loads(chromium.evaluate(STATE))
            chromium.screenshot(folder / "page.png")
        assert state["title"] == "vexmor: signals shared between teams"
        assert state["incidents"] == 2 * len(HOSTILE)
        assert state["teams_drawn"] == len(HOSTILE) and state["arrows"] >= 2 * len(HOSTILE)
        assert state["picture_width"] > 400
        # The one style element is the page's own; nothing else came in.
        assert [element[:7] for element in state["injected"]] == ["<style>"], state["injected"]
        assert state["handlers"] == []
        for name in HOSTILE:
            assert shown(name) in state["text"], name
        assert any("<img src=x onerror=alert(1)>" in text for text in state["drawn"])
        # No dialog, script error, console message or policy violation.
        for event in ("Page.javascriptDialogOpening", "Runtime.exceptionThrown", "Runtime.consoleAPICalled",
                      "Log.entryAdded"):
            assert chromium.of(event) == [], (path.name, event, chromium.of(event))
        # The page itself is the one request, by the page and in the net log.
        assert {e["request"]["url"] for e in chromium.of("Network.requestWillBeSent")} == {path.as_uri()}
        assert chromium.requested() <= {path.as_uri(), "about:blank"}, chromium.requested()
        assert (folder / "page.png").stat().st_size > 10_000
