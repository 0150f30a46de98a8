"""kestrelvid-monitor in a real browser: Debian's headless Chromium, driven
over the DevTools protocol, opens the page with two test sources of known
colours. Screenshots show both thumbnails in their colours and statistics
that change; a click opens the live view full size. The browser can reach
nothing but this machine's loopback, and the page asks for nothing but the
monitor's own address."""

import asyncio
import base64
import io
import json
import os
import pathlib
import re
import shutil
import subprocess
import time
import urllib.error
import urllib.request

import aiohttp
import numpy as np
import pytest
from PIL import Image

from toolprocs import ToolProcess, listed

RED = "red <i>x</i> \x1b[0m"  # markup and a control character in a name
RED_SHOWN = listed("red <i>x</i> \\x1b[0m")
BLUE_SHOWN = listed("blue")
SOURCE_SIZE = (640, 360)
VIEWPORT = (1280, 900)
# JPEG and scaling move a solid colour by a few levels at most.
COLOUR_TOLERANCE = 24


class Chromium:
    """Headless Chromium with one page, driven over the DevTools protocol
    with aiohttp's WebSocket client."""

    @classmethod
    async def start(cls, profile):
        binary = shutil.which("chromium")
        if binary is None:
            pytest.fail("chromium is not installed (scripts/debian-packages.txt lists it)")
        flags = [
            "--headless", "--disable-gpu", "--hide-scrollbars", "--no-first-run", "--mute-audio",
            "--force-color-profile=srgb", f"--user-data-dir={profile}", "--remote-debugging-port=0",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-default-apps", "--disable-extensions", "--no-pings",
            # Nothing but loopback resolves, and anything else would go to a closed port.
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
            "--proxy-server=http://127.0.0.1:9", "--proxy-bypass-list=127.0.0.1",
        ]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")  # Chromium's sandbox refuses to run as root
        self = cls()
        self.process = subprocess.Popen([binary, *flags, "about:blank"], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
        self.session = aiohttp.ClientSession()
        self.events = []
        self.pending = {}
        self.next_id = 0
        try:
            port = await self._devtools_port(pathlib.Path(profile) / "DevToolsActivePort")
            page = await self._page_target(port)
            self.socket = await self.session.ws_connect(page["webSocketDebuggerUrl"], max_msg_size=0)
            self.reader = asyncio.create_task(self._read())
        except BaseException:
            await self.close()
            raise
        return self

    async def _devtools_port(self, path, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                pytest.fail(f"chromium exited with {self.process.returncode}")
            if path.exists() and path.read_text().strip():
                return int(path.read_text().split()[0])
            await asyncio.sleep(0.1)
        pytest.fail(f"chromium gave no DevTools port within {timeout} s")

    async def _page_target(self, port, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            async with self.session.get(f"http://127.0.0.1:{port}/json/list") as response:
                pages = [t for t in await response.json() if t["type"] == "page"]
            if pages:
                return pages[0]
            await asyncio.sleep(0.1)
        pytest.fail(f"chromium showed no page within {timeout} s")

    async def _read(self):
        async for message in self.socket:
            data = json.loads(message.data)
            if "id" in data:
                self.pending.pop(data["id"]).set_result(data)
            else:
                self.events.append(data)

    async def call(self, method, timeout=30, **params):
        self.next_id += 1
        reply = asyncio.get_running_loop().create_future()
        self.pending[self.next_id] = reply
        await self.socket.send_json({"id": self.next_id, "method": method, "params": params})
        data = await asyncio.wait_for(reply, timeout)
        if "error" in data:
            raise AssertionError(f"{method}: {data['error']}")
        return data["result"]

    async def evaluate(self, expression):
        result = await self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            raise AssertionError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    async def wait_for(self, expression, timeout=30):
        """The value of expression once it is truthy, polling the page."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = await self.evaluate(expression)
            if value:
                return value
            await asyncio.sleep(0.2)
        raise AssertionError(f"not true within {timeout} s: {expression}")

    async def screenshot(self):
        data = await self.call("Page.captureScreenshot", format="png")
        return np.asarray(Image.open(io.BytesIO(base64.b64decode(data["data"]))).convert("RGB"))

    async def click(self, x, y):
        for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
            await self.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", clickCount=1)

    async def close(self):
        try:
            if getattr(self, "socket", None) is not None:
                try:
                    await self.call("Browser.close", timeout=5)
                except (AssertionError, asyncio.TimeoutError, aiohttp.ClientError, ConnectionError):
                    pass
                await self.socket.close()
                self.reader.cancel()
        finally:
            await self.session.close()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, 9)
                self.process.wait(timeout=30)


# The cards as the page lays them out: name, the thumbnail's box, its state and the statistics' box.
CARDS = """JSON.stringify([...document.querySelectorAll('#sources .source')].map(card => {
  const box = element => { const r = element.getBoundingClientRect();
                           return [r.left, r.top, r.width, r.height]; };
  const thumb = card.querySelector('.thumb');
  return {name: card.querySelector('.name').textContent,
          markup: card.querySelector('.name').children.length,
          thumb: box(thumb), loaded: thumb.complete && thumb.naturalWidth > 0,
          stats: card.querySelector('.stats').textContent, statsBox: box(card.querySelector('.stats'))};
}))"""

LIVE = """JSON.stringify((() => {
  const live = document.getElementById('live');
  const image = live.querySelector('.picture img');
  const r = image.getBoundingClientRect();
  return {shown: !live.hidden, name: live.querySelector('.name').textContent, src: image.src,
          size: [image.naturalWidth, image.naturalHeight], box: [r.left, r.top, r.width, r.height]};
})())"""


def centre_colour(shot, box, half=6):
    """The mean colour (red, green, blue) of a small square in the box's centre."""
    x, y = int(box[0] + box[2] / 2), int(box[1] + box[3] / 2)
    return shot[y - half:y + half, x - half:x + half].reshape(-1, 3).mean(axis=0)


def crop(shot, box):
    x, y, w, h = (int(round(v)) for v in box)
    return shot[y:y + h, x:x + w]


def assert_colour(measured, expected_rgb, what):
    assert np.abs(measured - np.array(expected_rgb)).max() <= COLOUR_TOLERANCE, \
        f"{what}: {measured.round()} is not {expected_rgb}"


async def browse(url, profile):
    browser = await Chromium.start(profile)
    try:
        await browser.call("Network.enable")
        await browser.call("Emulation.setDeviceMetricsOverride", width=VIEWPORT[0], height=VIEWPORT[1],
                           deviceScaleFactor=1, mobile=False)
        await browser.call("Page.navigate", url=url)
        loaded = "(() => { const c = %s; const cards = JSON.parse(c); " \
                 "return cards.length === 2 && cards.every(c => c.loaded && /received [1-9]/.test(c.stats)) " \
                 "&& c; })()" % CARDS
        cards = {c["name"]: c for c in json.loads(await browser.wait_for(loaded))}
        assert set(cards) == {RED_SHOWN, BLUE_SHOWN}
        # The name went in as text: the markup in it shows, no element came of it.
        assert cards[RED_SHOWN]["markup"] == 0
        first = await browser.screenshot()
        assert_colour(centre_colour(first, cards[RED_SHOWN]["thumb"]), (255, 0, 0), "red thumbnail")
        assert_colour(centre_colour(first, cards[BLUE_SHOWN]["thumb"]), (0, 0, 255), "blue thumbnail")
        for card in cards.values():
            fps = float(re.search(r"received ([\d.]+) fps", card["stats"]).group(1))
            assert 15 <= fps <= 45, card["stats"]

        # The statistics move on: the frame counts grow and the pixels show it.
        changed = "(() => { const cards = JSON.parse(%s); return cards.every(c => c.stats !== %s[c.name]) " \
                  "&& JSON.stringify(cards); })()" % (CARDS, json.dumps({n: c["stats"] for n, c in cards.items()}))
        later = {c["name"]: c for c in json.loads(await browser.wait_for(changed))}
        second = await browser.screenshot()
        for name, card in cards.items():
            assert later[name]["statsBox"] == card["statsBox"]
            assert not np.array_equal(crop(first, card["statsBox"]), crop(second, card["statsBox"])), name

        # A click on the red thumbnail opens its live view, full size.
        box = cards[RED_SHOWN]["thumb"]
        await browser.click(box[0] + box[2] / 2, box[1] + box[3] / 2)
        shown = "(() => { const v = JSON.parse(%s); return v.shown && v.size[0] > 0 && JSON.stringify(v); })()" % LIVE
        live = json.loads(await browser.wait_for(shown))
        assert live["name"] == RED_SHOWN
        assert live["size"] == list(SOURCE_SIZE) and live["box"][2:] == list(SOURCE_SIZE)
        # Live: the view fetches frame after frame.
        await browser.wait_for("JSON.parse(%s).src !== %s" % (LIVE, json.dumps(live["src"])))
        assert_colour(centre_colour(await browser.screenshot(), live["box"]), (255, 0, 0), "live view")

        requested = {e["params"]["request"]["url"] for e in browser.events
                     if e["method"] == "Network.requestWillBeSent"}
        assert requested and all(u.startswith(url) for u in requested), sorted(requested)
    finally:
        await browser.close()


@pytest.mark.timeout(180)
def test_monitor_in_a_browser(tmp_path):
    registry = tmp_path / "registry"
    sources = [ToolProcess("kestrelvid-testsource", "--name", name, "--pattern", "solid", "--color", colour,
                           "--width", SOURCE_SIZE[0], "--height", SOURCE_SIZE[1], "--seconds", 150,
                           registry=registry)
               for name, colour in ((RED, "ff0000"), ("blue", "0000ff"))]
    monitor = ToolProcess("kestrelvid-monitor", "--port", 0, registry=registry)
    try:
        line = monitor.wait_for_line(lambda line: line.startswith("kestrelvid-monitor: http://"), 30)
        url = re.match(r"kestrelvid-monitor: (http://127\.0\.0\.1:\d+/)", line).group(1)
        asyncio.run(browse(url, tmp_path / "chromium"))
        with urllib.request.urlopen(url, timeout=10) as page:
            assert "script-src 'self'" in page.headers["Content-Security-Policy"]
        # A page elsewhere whose host name leads here (DNS rebinding) is refused.
        with pytest.raises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(urllib.request.Request(url, headers={"Host": "attacker.example"}), timeout=10)
        assert refused.value.code == 403
        refused.value.close()
        assert monitor.stop() == 0, monitor.output()
        assert all(source.stop() == 0 for source in sources)
    finally:
        for process in (monitor, *sources):
            process.__exit__(None, None, None)
