"""Debian's headless Chromium for the monitor's tests, driven over the
DevTools protocol: it can reach nothing but this machine's loopback."""

import asyncio
import base64
import io
import json
import os
import pathlib
import shutil
import subprocess
import time

import aiohttp
import numpy as np
import pytest
from PIL import Image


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
