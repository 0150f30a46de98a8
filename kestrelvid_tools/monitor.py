"""kestrelvid-monitor: every visible source live in a local web page.

One engine thread finds the sources, gives each its own receiver, and a few
times a second takes a small copy of each newest frame for its thumbnail;
once a second it keeps each receiver's statistics for the last minute's plot.
The page polls that state; a full-size frame is encoded only when the live
view asks for it. Nothing is done per received frame, so watching a source
costs it nothing beyond the connection.
"""

import argparse
import asyncio
import collections
import io
import ipaddress
import json
import pathlib
import signal
import sys
import threading
import time

import numpy as np
from aiohttp import web
from PIL import Image

from . import _find, _surface
from ._text import positive_int, printable

PAGE = pathlib.Path(__file__).resolve().parent / "page"
HISTORY_S = 60
GONE_AFTER_S = 3.0
CONNECT_TIMEOUT_S = 2.0
RETRY_CONNECT_S = 5.0

# The page and its two files come from this server only; no script, style or
# image from anywhere else, and nothing may frame it.
HEADERS = {
    "Content-Security-Policy": "default-src 'none'; script-src 'self'; style-src 'self'; "
                               "img-src 'self'; connect-src 'self'; base-uri 'none'; "
                               "form-action 'none'; frame-ancestors 'none'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-store",
}


def encode_jpeg(frame, width=None, quality=80):
    """JPEG of a C-ordered (rows, columns, 3 or 4) blue-first array, scaled
    down to `width` columns when it is wider."""
    rows, columns, channels = frame.shape
    image = Image.frombuffer("RGB", (columns, rows), frame, "raw", "BGR" if channels == 3 else "BGRX", 0, 1)
    if width and width < columns:
        image = image.resize((width, max(1, round(rows * width / columns))), Image.Resampling.BILINEAR)
    out = io.BytesIO()
    image.save(out, "JPEG", quality=quality)
    return out.getvalue()


def newest_frame(receiver, step=1):
    """A copy of the receiver's newest frame (every step-th row and column)
    and its facts, or (None, None) before the first frame. The receiver keeps
    a frame intact through the next one, far longer than the copy takes."""
    info = _surface.frame_info(receiver)
    frame = receiver.getCurrentFrame()
    if info is None or frame.ndim != 3:
        return None, None
    return frame[::step, ::step].copy(), info


class Watch:
    """One visible source: its own receiver, its newest thumbnail and its
    statistics of the last minute. Made and sampled on the engine thread;
    read by the server, which sees each attribute whole."""

    def __init__(self, ident, name):
        self.ident = ident
        self.name = name
        self.last_listed = time.monotonic()
        self.receiver = _surface.open_receiver()
        self.status = "connecting"
        self.tried_at = None
        self.info = None
        self.stats = None
        self.history = collections.deque(maxlen=HISTORY_S)  # (monotonic time, fps, latency ms)
        self.thumbnail = None
        self.thumbnail_sequence = -1
        self.full_lock = threading.Lock()
        self.full = (-1, None)  # (sequence, JPEG)

    def connect(self, stop):
        self.tried_at = time.monotonic()
        name, _ = _find.wait_for_source(self.receiver, self.name, CONNECT_TIMEOUT_S, stop, exact=True)
        if name is None:
            self.status = "not listed"
        elif not self.receiver.setSource(name):
            self.status = "cannot connect"
        else:
            self.status = "connected"

    def sample_thumbnail(self, width):
        info = _surface.frame_info(self.receiver)
        if info is None or info.sequence == self.thumbnail_sequence:
            return
        frame, info = newest_frame(self.receiver, max(1, info.width // (2 * width)))
        if frame is not None:
            self.thumbnail = encode_jpeg(frame, width)
            self.thumbnail_sequence = info.sequence

    def sample_stats(self, now):
        self.stats = _surface.stats(self.receiver)
        self.info = _surface.frame_info(self.receiver)
        self.history.append((now, self.stats.frame_rate, self.stats.latency_ms))

    def full_frame(self):
        """The newest frame full size as JPEG (None before the first); encoded
        once per frame however many pages ask. Any thread."""
        with self.full_lock:
            info = _surface.frame_info(self.receiver)
            if info is not None and info.sequence != self.full[0]:
                frame, info = newest_frame(self.receiver)
                if frame is not None:
                    self.full = (info.sequence, encode_jpeg(frame, quality=90))
            return self.full[1]

    def state(self, now):
        info, stats = self.info, self.stats
        return {
            "id": self.ident,
            "name": printable(self.name),
            "status": self.status if stats is None or self.status != "connected"
            else ("connected" if stats.connected else "waiting for the source"),
            "width": info.width if info else None,
            "height": info.height if info else None,
            "fourcc": printable(info.fourcc) if info else None,
            "rate": float(info.rate) if info and info.rate else None,
            "fps": stats.frame_rate if stats else None,
            "latencyMs": stats.latency_ms if stats else None,
            "dropped": stats.dropped if stats else None,
            "delivered": stats.delivered if stats else None,
            "thumbnail": self.thumbnail_sequence if self.thumbnail is not None else None,
            "history": [[round(t - now, 2), fps, latency] for t, fps, latency in self.history],
        }

    def close(self):
        _surface.close(self.receiver)


class Engine(threading.Thread):
    """Finds sources, keeps a Watch for each while it is listed, samples them."""

    def __init__(self, thumbnail_width, thumbnail_rate):
        super().__init__(name="kestrelvid-monitor engine", daemon=True)
        self.thumbnail_width = thumbnail_width
        self.period = 1.0 / thumbnail_rate
        self.finder = _surface.open_receiver()
        self.lock = threading.Lock()
        self.watches = {}  # id -> Watch, in the order the sources appeared
        self.next_id = 1
        self.stopping = threading.Event()
        self.warned_utf8 = False

    def run(self):
        next_stats = time.monotonic()
        while not self.stopping.is_set():
            now = time.monotonic()
            self.discover(now)
            for watch in list(self.watches.values()):
                watch.sample_thumbnail(self.thumbnail_width)
            if now >= next_stats:
                for watch in list(self.watches.values()):
                    watch.sample_stats(now)
                next_stats = now + 1.0
            self.stopping.wait(self.period)
        with self.lock:
            watches, self.watches = list(self.watches.values()), {}
        for watch in watches:
            watch.close()
        _surface.close(self.finder)

    def discover(self, now):
        try:
            names = _surface.find_sources(self.finder, 0.0)
        except UnicodeDecodeError:
            if not self.warned_utf8:
                print("kestrelvid-monitor: a visible source's name is not UTF-8; the list cannot be read",
                      file=sys.stderr, flush=True)
                self.warned_utf8 = True
            return
        known = {watch.name: watch for watch in self.watches.values()}
        for name in names:
            if name in known:
                watch = known[name]
                watch.last_listed = now
                if watch.status != "connected" and now - watch.tried_at >= RETRY_CONNECT_S:
                    watch.connect(self.stopping)
                continue
            watch = Watch(self.next_id, name)
            self.next_id += 1
            watch.connect(self.stopping)
            with self.lock:
                self.watches[watch.ident] = watch
        gone = [w for w in self.watches.values() if now - w.last_listed > GONE_AFTER_S]
        with self.lock:
            for watch in gone:
                del self.watches[watch.ident]
        for watch in gone:
            watch.close()

    def state(self):
        now = time.monotonic()
        with self.lock:
            return [watch.state(now) for watch in self.watches.values()]

    def watch(self, ident):
        with self.lock:
            return self.watches.get(ident)

    def stop(self):
        self.stopping.set()


def loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def make_app(engine):
    app = web.Application(middlewares=[guard])
    app["engine"] = engine
    app["allowed_hosts"] = None
    app.router.add_get("/", page_file("index.html", "text/html"))
    app.router.add_get("/monitor.js", page_file("monitor.js", "text/javascript"))
    app.router.add_get("/monitor.css", page_file("monitor.css", "text/css"))
    app.router.add_get("/api/sources", sources)
    app.router.add_get(r"/thumbnail/{id:\d+}.jpg", thumbnail)
    app.router.add_get(r"/frame/{id:\d+}.jpg", full_frame)
    return app


@web.middleware
async def guard(request, handler):
    # Bound to loopback, the page answers only to its own names, so that a
    # web site that points its host name at 127.0.0.1 cannot read it.
    allowed = request.app["allowed_hosts"]
    if allowed is not None and request.host not in allowed:
        raise web.HTTPForbidden(text="kestrelvid-monitor: unexpected Host header\n")
    response = await handler(request)
    response.headers.update(HEADERS)
    return response


def page_file(name, content_type):
    body = (PAGE / name).read_bytes()

    async def serve_file(request):
        return web.Response(body=body, content_type=content_type, charset="utf-8")

    return serve_file


async def sources(request):
    return web.json_response(request.app["engine"].state(), dumps=lambda v: json.dumps(v, ensure_ascii=True))


def watch_of(request):
    watch = request.app["engine"].watch(int(request.match_info["id"]))
    if watch is None:
        raise web.HTTPNotFound()
    return watch


async def thumbnail(request):
    jpeg = watch_of(request).thumbnail
    if jpeg is None:
        raise web.HTTPNotFound()
    return web.Response(body=jpeg, content_type="image/jpeg")


async def full_frame(request):
    watch = watch_of(request)
    jpeg = await asyncio.get_running_loop().run_in_executor(None, watch.full_frame)
    if jpeg is None:
        raise web.HTTPNotFound()
    return web.Response(body=jpeg, content_type="image/jpeg")


async def serve(args, engine):
    app = make_app(engine)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    try:
        await web.TCPSite(runner, args.host, args.port).start()
        host, port = runner.addresses[0][:2]
        shown = f"[{host}]" if ":" in host else host
        if loopback(args.host):
            app["allowed_hosts"] = {f"{name}:{port}" for name in ("127.0.0.1", "localhost", "[::1]", shown)}
        print(f"kestrelvid-monitor: http://{shown}:{port}/ (Ctrl-C stops)", flush=True)
        stopped = asyncio.Event()
        asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stopped.set)
        await stopped.wait()
    finally:
        await runner.cleanup()


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="kestrelvid-monitor",
        description="Show every visible source live in a web page on this machine.")
    parser.add_argument("--host", default="127.0.0.1",
                        help="address to listen on (default %(default)s: this machine only)")
    parser.add_argument("--port", type=int, default=8765, help="port, 0 for any free one (default %(default)s)")
    parser.add_argument("--thumbnail-width", type=positive_int, default=320, metavar="PIXELS",
                        help="default %(default)s")
    parser.add_argument("--thumbnail-rate", type=float, default=2.0, metavar="PER_SECOND",
                        help="how often each thumbnail is renewed (default %(default)s)")
    args = parser.parse_args(argv)
    if not 0 < args.thumbnail_rate <= 30:
        parser.error("--thumbnail-rate must be above 0 and at most 30")
    if not 0 <= args.port <= 65535:
        parser.error("--port must be 0 to 65535")
    return args


def main(argv=None):
    args = parse_args(argv)
    engine = Engine(args.thumbnail_width, args.thumbnail_rate)
    engine.start()
    try:
        asyncio.run(serve(args, engine))
    except KeyboardInterrupt:
        pass
    except OSError as error:
        print(f"kestrelvid-monitor: cannot listen on {args.host} port {args.port}: {error.strerror or error}",
              file=sys.stderr)
        return 1
    finally:
        engine.stop()
        engine.join(timeout=10)
    return 0


if __name__ == "__main__":
    sys.exit(main())
