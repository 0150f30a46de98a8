"""kestrelvid-monitor's cards in Chromium, as a broadcast engineer reads
them: a source that another receiver put on program shows its program light
(the monitor itself asks for none), its wire format beside the delivered
one; every card has meters with a dBFS scale and the same height ("no
audio" where none comes); a killed source stays as a "lost" card with the
time it was last seen for --forget seconds, and one that comes back lives on
in the same card. The screenshots are kept in the test's folder (and copied
to $KESTREL_SCREENSHOTS when set) to be looked at."""

import asyncio
import json
import os
import pathlib
import re
import shutil
import signal
import textwrap
import time

import pytest
from PIL import Image

from chromium import Chromium
from toolprocs import ToolProcess, listed

ON_AIR, QUIET, DOOMED = "on air", "quiet", "doomed"
FORGET_S = 12
VIEWPORT = (1280, 900)
SCALE = ["0", "−6", "−12", "−20", "−40", "−60"]

# Another receiver in the studio: it puts one source on program.
SWITCHER = textwrap.dedent("""
    import sys, time
    import kestrelvid
    receiver = kestrelvid.NDIReceiver()
    receiver.setTally(program=True, preview=False)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        names = [n for n in receiver.findSources(timeout=1.0) if n.endswith("(" + sys.argv[1] + ")")]
        if names and receiver.setSource(names[0]):
            print("on program:", names[0], flush=True)
            break
    while time.monotonic() < deadline:
        time.sleep(0.5)
""")

CARDS = """JSON.stringify([...document.querySelectorAll('#sources .source')].map(card => ({
  name: card.querySelector('.name').textContent,
  height: card.getBoundingClientRect().height,
  lights: [...card.querySelectorAll('.light')].map(l => l.classList.contains('on')),
  facts: card.querySelector('.facts').textContent,
  marks: [...card.querySelectorAll('.meters .mark')].map(m => m.textContent),
  meters: card.querySelectorAll('.meter').length,
  readout: card.querySelector('.meters .readout').textContent,
  lost: card.classList.contains('lost'), lostText: card.querySelector('.lostMark').textContent,
  tagged: card.dataset.tagged === 'yes',
  thumbLoaded: card.querySelector('.thumb').complete && card.querySelector('.thumb').naturalWidth > 0,
})))"""


async def cards_when(browser, condition, timeout=30):
    expression = "(() => { const cards = JSON.parse(%s); return (%s) && JSON.stringify(cards); })()" % (
        CARDS, condition)
    return {c["name"]: c for c in json.loads(await browser.wait_for(expression, timeout))}


def keep(shot, folder, name):
    path = folder / f"{name}.png"
    Image.fromarray(shot).save(path)
    wanted = os.environ.get("KESTREL_SCREENSHOTS")
    if wanted:
        pathlib.Path(wanted).mkdir(parents=True, exist_ok=True)
        shutil.copy(path, pathlib.Path(wanted) / path.name)
    print("screenshot:", path)


def start_source(name, colour, registry, *options):
    source = ToolProcess("kestrelvid-testsource", "--name", name, "--pattern", "solid", "--color", colour,
                         "--width", 640, "--height", 360, "--seconds", 150, *options, registry=registry)
    source.wait_for_line(lambda line: "publishing" in line, 30, stream="stderr")
    return source


def named(name):
    return json.dumps(listed(name))


async def browse(url, tmp_path, sources, registry):
    shots = tmp_path / "screenshots"
    shots.mkdir()
    browser = await Chromium.start(tmp_path / "chromium")
    try:
        await browser.call("Emulation.setDeviceMetricsOverride", width=VIEWPORT[0], height=VIEWPORT[1],
                           deviceScaleFactor=1, mobile=False)
        await browser.call("Page.navigate", url=url)
        on_air = named(ON_AIR)
        cards = await cards_when(browser, "cards.length === 3 && cards.every(c => c.thumbLoaded && "
                                          "c.facts !== 'no frame yet') && "
                                          f"cards.find(c => c.name === {on_air}).meters === 2 && "
                                          f"cards.find(c => c.name === {on_air}).lights[0]", timeout=60)
        keep(await browser.screenshot(), shots, "program-light-and-meters")
        # The switcher's program light, no other; the monitor lights nothing of its own.
        assert {n: c["lights"] for n, c in cards.items()} == {
            listed(ON_AIR): [True, False], listed(QUIET): [False, False], listed(DOOMED): [False, False]}
        assert "UYVY (delivered as BGRX)" in cards[listed(ON_AIR)]["facts"], cards[listed(ON_AIR)]["facts"]
        # Meters with the scale on every card, every card as high as the others.
        assert all(c["marks"] == SCALE for c in cards.values()), cards
        assert len({c["height"] for c in cards.values()}) == 1, {n: c["height"] for n, c in cards.items()}
        assert cards[listed(QUIET)]["readout"] == "no audio" and cards[listed(QUIET)]["meters"] == 0
        assert re.match(r"2 ch · peak -\d+\.\d · RMS -\d+\.\d dBFS", cards[listed(ON_AIR)]["readout"])

        # A killed source: a lost card, with when it was last seen, kept for --forget seconds.
        killed_at = time.monotonic()
        os.kill(sources[DOOMED].process.pid, signal.SIGKILL)
        doomed = named(DOOMED)
        lost = await cards_when(browser, f"cards.find(c => c.name === {doomed} && c.lost)", timeout=30)
        assert re.fullmatch(r"lost · last seen \d\d:\d\d:\d\d", lost[listed(DOOMED)]["lostText"])
        assert not lost[listed(ON_AIR)]["lost"] and not lost[listed(QUIET)]["lost"]
        await browser.evaluate(f"[...document.querySelectorAll('#sources .source')].find(c => "
                               f"c.querySelector('.name').textContent === {doomed}).dataset.tagged = 'yes'")
        keep(await browser.screenshot(), shots, "lost-card")

        # Back under the same name before it is forgotten: the same card, alive.
        sources[DOOMED].__exit__(None, None, None)
        sources[DOOMED] = start_source(DOOMED, "00ff00", registry)
        revived = await cards_when(browser, f"cards.find(c => c.name === {doomed} && !c.lost)", timeout=30)
        assert revived[listed(DOOMED)]["tagged"], "revived in the card it had"

        # Killed again: gone once --forget has passed, not before.
        killed_at = time.monotonic()
        os.kill(sources[DOOMED].process.pid, signal.SIGKILL)
        await cards_when(browser, f"cards.find(c => c.name === {doomed} && c.lost)", timeout=30)
        await cards_when(browser, f"!cards.some(c => c.name === {doomed})", timeout=FORGET_S + 30)
        assert time.monotonic() - killed_at >= FORGET_S
    finally:
        await browser.close()


@pytest.mark.timeout(240)
def test_cards_show_the_sources_tally_lost_sources_and_scaled_meters(tmp_path):
    registry = tmp_path / "registry"
    sources = {ON_AIR: start_source(ON_AIR, "ff0000", registry, "--audio", "--format", "uyvy"),
               QUIET: start_source(QUIET, "0000ff", registry),
               DOOMED: start_source(DOOMED, "00ff00", registry)}
    switcher = ToolProcess("python", "-c", SWITCHER, ON_AIR, registry=registry)
    monitor = ToolProcess("kestrelvid-monitor", "--port", 0, "--forget", FORGET_S, registry=registry)
    try:
        switcher.wait_for_line(lambda line: line.startswith("on program:"), 60)
        line = monitor.wait_for_line(lambda line: line.startswith("kestrelvid-monitor: http://"), 30)
        url = re.match(r"kestrelvid-monitor: (http://127\.0\.0\.1:\d+/)", line).group(1)
        asyncio.run(browse(url, tmp_path, sources, registry))
        assert monitor.stop() == 130, monitor.output()
    finally:
        for process in (monitor, switcher, *sources.values()):
            process.__exit__(None, None, None)
