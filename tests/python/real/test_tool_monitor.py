"""kestrelvid-monitor in a real browser: Debian's headless Chromium, driven
over the DevTools protocol, opens the page with test sources of known
colours. Screenshots and the page's own state show the pushed thumbnails at
the thumbnail rate, cards sorted by name with a filter, audio meters at the
sine's level, tally lights off (and the sources' tally off too), labelled
plot axes, a stopped source's picture marked stale, and a live view fitted
to the window with a fullscreen toggle that a link by name reaches again
after the source restarts. The browser can reach nothing but this machine's
loopback, and the page asks for nothing but the monitor's own address."""

import asyncio
import json
import os
import re
import signal
import textwrap
import time
import urllib.error
import urllib.request

import aiohttp
import numpy as np
import pytest

from chromium import Chromium
from toolprocs import ToolProcess, listed

RED = "red <i>x</i> \x1b[0m"  # markup and a control character in a name
RED_SHOWN = listed("red <i>x</i> \\x1b[0m")
BLUE_SHOWN = listed("blue")
GREEN = "green probe"
GREEN_SHOWN = listed(GREEN)
SOURCE_SIZE = (640, 360)
THUMBNAIL_RATE = 5
# The sine of kestrelvid-testsource --audio: amplitude 0.25.
SINE_PEAK_DB, SINE_RMS_DB = -12.0, -15.1
VIEWPORT = (1280, 900)
# JPEG and scaling move a solid colour by a few levels at most.
COLOUR_TOLERANCE = 24


# A source of the test's own that says what tally its receivers ask for.
TALLY_PROBE = textwrap.dedent("""
    import sys, time
    import numpy as np
    import kestrelvid
    sender = kestrelvid.NDISender(sys.argv[1])
    frame = np.zeros((360, 640, 3), np.uint8)
    frame[..., 1] = 255
    print("publishing", flush=True)
    deadline = time.monotonic() + 150
    while time.monotonic() < deadline:
        sender.send(frame)
        print("receivers", sender.getConnectionCount(), "tally", *sender.getTally(), flush=True)
""")

# The cards as the page lays them out.
CARDS = """JSON.stringify([...document.querySelectorAll('#sources .source')].map(card => {
  const box = element => { const r = element.getBoundingClientRect();
                           return [r.left, r.top, r.width, r.height]; };
  const thumb = card.querySelector('.thumb');
  return {name: card.querySelector('.name').textContent, key: card.dataset.key, hidden: card.hidden,
          markup: card.querySelector('.name').children.length,
          thumb: box(thumb), loaded: thumb.complete && thumb.naturalWidth > 0,
          stale: card.classList.contains('stale'), staleText: card.querySelector('.staleMark').textContent,
          lights: [...card.querySelectorAll('.light')].map(l => l.classList.contains('on')),
          meters: [...card.querySelectorAll('.meter')].map(m => [Number(m.dataset.peak), Number(m.dataset.rms)]),
          meterBox: card.querySelector('.meter') && box(card.querySelector('.meter .rms')),
          meterWidth: card.querySelector('.meter') && box(card.querySelector('.meter'))[2],
          axes: [...card.querySelectorAll('.plot text.axisLabel')].map(t => t.textContent),
          stats: card.querySelector('.stats').textContent, statsBox: box(card.querySelector('.stats'))};
}))"""

LIVE = """JSON.stringify((() => {
  const live = document.getElementById('live');
  const image = live.querySelector('.picture img');
  const r = image.getBoundingClientRect();
  return {shown: !live.hidden, name: live.querySelector('.name').textContent, frames: monitorState.frames,
          size: monitorState.liveSize, natural: [image.naturalWidth, image.naturalHeight],
          box: [r.left, r.top, r.width, r.height], visible: !image.hidden,
          scrolls: document.documentElement.scrollWidth > innerWidth ||
                   document.documentElement.scrollHeight > innerHeight,
          fullscreen: document.fullscreenElement === live};
})())"""


def centre_colour(shot, box, half=6):
    """The mean colour (red, green, blue) of a small square in the box's centre."""
    x, y = int(box[0] + box[2] / 2), int(box[1] + box[3] / 2)
    return shot[y - half:y + half, x - half:x + half].reshape(-1, 3).mean(axis=0)


def colour_at(shot, x, y, half=4):
    return shot[int(y) - half:int(y) + half, int(x) - half:int(x) + half].reshape(-1, 3).mean(axis=0)


def crop(shot, box):
    x, y, w, h = (int(round(v)) for v in box)
    return shot[y:y + h, x:x + w]


def assert_colour(measured, expected_rgb, what):
    assert np.abs(measured - np.array(expected_rgb)).max() <= COLOUR_TOLERANCE, \
        f"{what}: {measured.round()} is not {expected_rgb}"


async def state_of(url):
    async with aiohttp.ClientSession() as session:
        async with session.get(url + "api/sources") as response:
            return {s["name"]: s for s in (await response.json())["sources"]}


async def cards_when(browser, condition):
    """The cards once the JavaScript condition on `cards` holds."""
    expression = "(() => { const cards = JSON.parse(%s); return (%s) && JSON.stringify(cards); })()" % (
        CARDS, condition)
    return {c["name"]: c for c in json.loads(await browser.wait_for(expression))}


async def live_when(browser, condition):
    expression = "(() => { const v = JSON.parse(%s); return (%s) && JSON.stringify(v); })()" % (LIVE, condition)
    return json.loads(await browser.wait_for(expression))


async def browse(url, profile, sources, probe):
    browser = await Chromium.start(profile)
    try:
        await browser.call("Network.enable")
        await browser.call("Emulation.setDeviceMetricsOverride", width=VIEWPORT[0], height=VIEWPORT[1],
                           deviceScaleFactor=1, mobile=False)
        await browser.call("Page.navigate", url=url)
        cards = await cards_when(browser, "cards.length === 3 && cards.every(c => c.loaded && "
                                          "/received [1-9]/.test(c.stats)) && cards.some(c => c.meters.length === 2)")
        # Sorted by name, whatever order they appeared in; names went in as text.
        assert [c["name"] for c in cards.values()] == sorted([RED_SHOWN, BLUE_SHOWN, GREEN_SHOWN])
        assert cards[RED_SHOWN]["markup"] == 0
        first = await browser.screenshot()
        assert_colour(centre_colour(first, cards[RED_SHOWN]["thumb"]), (255, 0, 0), "red thumbnail")
        assert_colour(centre_colour(first, cards[BLUE_SHOWN]["thumb"]), (0, 0, 255), "blue thumbnail")
        for card in cards.values():
            fps = float(re.search(r"received ([\d.]+) fps", card["stats"]).group(1))
            # 30 frames/s sent; the rate shown is the page's, whatever the load (a unit slip is 1000 times off).
            assert 1 <= fps <= 45, card["stats"]
            # Tally lights off; both axes and the time axis labelled.
            assert card["lights"] == [False, False]
            assert any(a.endswith(" fps") for a in card["axes"]) and any(a.endswith(" ms") for a in card["axes"])
            assert "now" in card["axes"] and f"−60 s" in card["axes"]
        # The red source's sine, both channels, in dBFS; the meter's bar shows in green.
        for peak, rms in cards[RED_SHOWN]["meters"]:
            assert peak == pytest.approx(SINE_PEAK_DB, abs=0.5) and rms == pytest.approx(SINE_RMS_DB, abs=0.5)
        box = cards[RED_SHOWN]["meterBox"]
        assert box[2] / cards[RED_SHOWN]["meterWidth"] == pytest.approx(1 + SINE_RMS_DB / 60, abs=0.03)
        assert colour_at(first, box[0] + box[2] / 2, box[1] + box[3] / 2, half=1)[1] > 150, "a green meter bar"
        # No source hears of a tally from the monitor.
        probe_line = probe.wait_for_line(lambda line: re.match(r"receivers [1-9]", line), 30)
        assert probe_line.endswith("tally False False"), probe_line

        # Thumbnails come pushed at the thumbnail rate: three sources, 5 a second each.
        before = await browser.evaluate("monitorState.thumbnails")
        await asyncio.sleep(3.0)
        pushed = (await browser.evaluate("monitorState.thumbnails") - before) / 3.0 / 3
        assert 0.6 * THUMBNAIL_RATE <= pushed <= 1.3 * THUMBNAIL_RATE, pushed
        # Every card is received as the preview while no view is open.
        state = await state_of(url)
        assert all(s["bandwidth"] == "lowest" for s in state.values()), state
        # The statistics move on: the frame counts grow and the pixels show it.
        later = await cards_when(browser, "cards.every(c => c.stats !== %s[c.name])"
                                 % json.dumps({n: c["stats"] for n, c in cards.items()}))
        second = await browser.screenshot()
        for name, card in cards.items():
            assert later[name]["statsBox"] == card["statsBox"]
            assert not np.array_equal(crop(first, card["statsBox"]), crop(second, card["statsBox"])), name

        # The filter box keeps the cards whose name holds the text.
        await browser.evaluate("(() => { const f = document.getElementById('filter'); f.value = 'BLU'; "
                               "f.dispatchEvent(new Event('input')); })()")
        filtered = await cards_when(browser, "cards.some(c => c.hidden)")
        assert [n for n, c in filtered.items() if not c["hidden"]] == [BLUE_SHOWN]
        await browser.evaluate("(() => { const f = document.getElementById('filter'); f.value = ''; "
                               "f.dispatchEvent(new Event('input')); })()")
        await cards_when(browser, "cards.every(c => !c.hidden)")

        # A frozen sender's picture is marked stale, and it recovers.
        blue = sources["blue"]
        os.kill(blue.process.pid, signal.SIGSTOP)
        try:
            stale = await cards_when(browser, "cards.some(c => c.stale)")
            assert [n for n, c in stale.items() if c["stale"]] == [BLUE_SHOWN]
            assert stale[BLUE_SHOWN]["staleText"].startswith("no picture for")
            shot = await browser.screenshot()
            assert centre_colour(shot, stale[BLUE_SHOWN]["thumb"]).max() < 120, "a stale picture is dimmed"
        finally:
            os.kill(blue.process.pid, signal.SIGCONT)
        await cards_when(browser, "cards.every(c => !c.stale)")

        # A click on the red thumbnail opens its live view, fitted to the window.
        box = cards[RED_SHOWN]["thumb"]
        await browser.click(box[0] + box[2] / 2, box[1] + box[3] / 2)
        live = await live_when(browser, "v.shown && v.visible && v.size && v.natural[0] > 0")
        assert live["name"] == RED_SHOWN and live["size"] == list(SOURCE_SIZE)
        assert live["box"][2] == VIEWPORT[0] and not live["scrolls"], live
        hash_link = await browser.evaluate("location.hash")
        assert hash_link.startswith("#source=") and "red" in hash_link
        shot = await browser.screenshot()
        picture_top, picture_height = live["box"][1], live["box"][3]
        shown_height = min(picture_height, VIEWPORT[0] * SOURCE_SIZE[1] / SOURCE_SIZE[0])
        assert shown_height > SOURCE_SIZE[1], "scaled up to the window"
        for x in (20, VIEWPORT[0] / 2, VIEWPORT[0] - 20):  # red from edge to edge
            assert_colour(colour_at(shot, x, picture_top + picture_height / 2), (255, 0, 0), f"live at x={x}")
        # Pushed frame after frame, from the full stream while the view is open.
        frames = live["frames"]
        await live_when(browser, f"v.frames >= {frames + 10}")
        assert (await state_of(url))[RED_SHOWN]["bandwidth"] == "highest"
        assert (await state_of(url))[BLUE_SHOWN]["bandwidth"] == "lowest"

        # The fullscreen toggle fills the screen and comes back.
        await browser.click(*(await button_centre(browser, "fullscreen")))
        await live_when(browser, "v.fullscreen")
        await browser.evaluate("document.exitFullscreen()")
        await live_when(browser, "!v.fullscreen")

        # The link by name survives the source's restart: the view goes on with its frames.
        red = sources["red"]
        red.stop()
        await live_when(browser, "v.name === %s" % json.dumps(RED_SHOWN))
        sources["red"] = start_source(RED, "ff0000", red.registry)
        frames = json.loads(await browser.evaluate(LIVE))["frames"]
        await live_when(browser, f"v.frames >= {frames + 10} && v.visible", )
        # A fresh page opened on the link shows the same source.
        await browser.call("Page.navigate", url=url + hash_link)
        reopened = await live_when(browser, "v.shown && v.visible && v.frames > 0")
        assert reopened["name"] == RED_SHOWN
        # Closing gives the full stream back.
        await browser.click(*(await button_centre(browser, "close")))
        await live_when(browser, "!v.shown")
        deadline = time.monotonic() + 10
        while (await state_of(url))[RED_SHOWN]["bandwidth"] != "lowest":
            assert time.monotonic() < deadline, "the full stream given back"
            await asyncio.sleep(0.2)

        requested = {e["params"]["request"]["url"] for e in browser.events
                     if e["method"] == "Network.requestWillBeSent"}
        assert requested and all(u.startswith(url) or u.startswith("blob:" + url) for u in requested), \
            sorted(requested)
    finally:
        await browser.close()


async def button_centre(browser, ident):
    box = await browser.evaluate("(() => { const r = document.getElementById(%s).getBoundingClientRect(); "
                                 "return [r.left + r.width / 2, r.top + r.height / 2]; })()" % json.dumps(ident))
    return box


def start_source(name, colour, registry, *options):
    source = ToolProcess("kestrelvid-testsource", "--name", name, "--pattern", "solid", "--color", colour,
                         "--width", SOURCE_SIZE[0], "--height", SOURCE_SIZE[1], "--seconds", 150, *options,
                         registry=registry)
    source.registry = registry
    source.wait_for_line(lambda line: "publishing" in line, 30, stream="stderr")
    return source


async def origin_refused(url):
    async with aiohttp.ClientSession() as session:
        with pytest.raises(aiohttp.WSServerHandshakeError) as refused:
            await session.ws_connect(url + "ws", headers={"Origin": "http://attacker.example"})
        return refused.value.status


@pytest.mark.timeout(240)
def test_monitor_in_a_browser(tmp_path):
    registry = tmp_path / "registry"
    sources = {"red": start_source(RED, "ff0000", registry, "--audio"),
               "blue": start_source("blue", "0000ff", registry)}
    probe = ToolProcess("python", "-c", TALLY_PROBE, GREEN, registry=registry)
    monitor = ToolProcess("kestrelvid-monitor", "--port", 0, "--thumbnail-rate", THUMBNAIL_RATE,
                          registry=registry)
    try:
        line = monitor.wait_for_line(lambda line: line.startswith("kestrelvid-monitor: http://"), 30)
        url = re.match(r"kestrelvid-monitor: (http://127\.0\.0\.1:\d+/)", line).group(1)
        asyncio.run(browse(url, tmp_path / "chromium", sources, probe))
        with urllib.request.urlopen(url, timeout=10) as page:
            policy = page.headers["Content-Security-Policy"]
            assert "default-src 'none'" in policy and "script-src 'self'" in policy
        # A page elsewhere whose host name leads here (DNS rebinding) is refused, and so is a
        # WebSocket from a page of another origin.
        with pytest.raises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(urllib.request.Request(url, headers={"Host": "attacker.example"}), timeout=10)
        assert refused.value.code == 403
        refused.value.close()
        assert asyncio.run(origin_refused(url)) == 403
        assert monitor.stop() == 130, monitor.output()
        assert all(source.stop() == 130 for source in sources.values())
    finally:
        for process in (monitor, probe, *sources.values()):
            process.__exit__(None, None, None)
