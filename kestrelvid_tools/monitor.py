"""kestrelvid-monitor: every visible source live in a local web page.

One engine thread finds the sources, gives each its own receiver at the
lowest bandwidth (the source's preview stream), and a few times a second
takes a small copy of each newest frame for its thumbnail; once a second it
keeps each receiver's statistics for the last minute's plot. Each source's
audio handler keeps the peak and RMS level of each channel. The page holds
one WebSocket: the server pushes the state, the thumbnails at the thumbnail
rate and the levels; while a page shows one source full size, that source
is received at the highest bandwidth and its frames are pushed as they come.
Each card shows the tally the source's sender reports (from all its
receivers); the monitor's own receivers light nothing unless --tally asks.
A source that is no longer listed stays as a "lost" card, with the time it
was last seen, for --forget seconds; if it comes back it lives on in the
same card.
"""

import argparse
import asyncio
import collections
import io
import ipaddress
import json
import math
import pathlib
import signal
import struct
import sys
import threading
import time

import numpy as np
from aiohttp import WSMsgType, web
from PIL import Image

from . import _find, _surface
from ._text import (EXIT_EPILOG, INTERRUPTED_EXIT, TALLY_CHOICES, add_tally_option, positive_int, printable,
                    seconds)

PAGE = pathlib.Path(__file__).resolve().parent / "page"
HISTORY_S = 60
# Not listed for this long: lost; kept as a lost card for --forget seconds.
GONE_AFTER_S = 3.0
DEFAULT_FORGET_S = 60.0
CONNECT_TIMEOUT_S = 2.0
RETRY_CONNECT_S = 5.0
# A picture older than this is marked stale on the page.
STALE_AFTER_S = 2.0
# Levels over this much of the newest audio; below the floor shows as silence.
LEVEL_WINDOW_S = 0.3
LEVEL_FLOOR_DB = -90.0
# How often the levels (and the thumbnails, at most at their own rate) are pushed.
LEVEL_PERIOD_S = 0.1
# The bandwidths: cards need the preview, a full-size view the full stream.
CARD_BANDWIDTH = "lowest"
VIEW_BANDWIDTH = "highest"

# The page and its two files come from this server only; no script, style or
# image from anywhere else (blob: images are the pushed frames), the one
# connection back to this server, and nothing may frame it.
HEADERS = {
    "Content-Security-Policy": "default-src 'none'; script-src 'self'; style-src 'self'; "
                               "img-src 'self' blob:; connect-src 'self'; base-uri 'none'; "
                               "form-action 'none'; frame-ancestors 'none'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-store",
}

# Binary WebSocket messages: kind, the length of a JSON header, the header, a JPEG.
THUMBNAIL, FULL_FRAME = 0, 1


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


def binary_message(kind, header, jpeg):
    text = json.dumps(header, ensure_ascii=True).encode()
    return struct.pack(">BI", kind, len(text)) + text + jpeg


def newest_frame(receiver, step=1):
    """A copy of the receiver's newest frame (every step-th row and column)
    and its facts, or (None, None) before the first frame. The receiver keeps
    a frame intact through the next one, far longer than the copy takes."""
    info = _surface.frame_info(receiver)
    frame = receiver.getCurrentFrame()
    if info is None or frame.ndim != 3:
        return None, None
    return frame[::step, ::step].copy(), info


def decibels(value):
    return round(max(LEVEL_FLOOR_DB, 20 * math.log10(value)) if value > 0 else LEVEL_FLOOR_DB, 1)


class Levels:
    """Peak and RMS of each audio channel over the newest LEVEL_WINDOW_S, in
    dBFS. Fed on the receive thread, read by the server."""

    def __init__(self):
        self.lock = threading.Lock()
        self.blocks = collections.deque()  # (monotonic time, peaks, sums of squares, samples)

    def add(self, samples, sample_rate, timecode):
        del sample_rate, timecode
        if samples.shape[1] == 0:
            return
        peaks = np.abs(samples).max(axis=1).astype(np.float64)
        squares = np.einsum("ij,ij->i", samples, samples, dtype=np.float64)
        now = time.monotonic()
        with self.lock:
            self.blocks.append((now, peaks, squares, samples.shape[1]))
            while self.blocks and now - self.blocks[0][0] > LEVEL_WINDOW_S:
                self.blocks.popleft()

    def now(self):
        """[[peak dBFS, RMS dBFS] per channel], [] when no audio came lately."""
        cutoff = time.monotonic() - LEVEL_WINDOW_S
        with self.lock:
            blocks = [b for b in self.blocks if b[0] >= cutoff]
        channels = {len(b[1]) for b in blocks}
        if len(channels) != 1:
            blocks = [b for b in blocks if len(b[1]) == len(blocks[-1][1])] if blocks else []
        if not blocks:
            return []
        peaks = np.max([b[1] for b in blocks], axis=0)
        rms = np.sqrt(np.sum([b[2] for b in blocks], axis=0) / sum(b[3] for b in blocks))
        return [[decibels(p), decibels(r)] for p, r in zip(peaks, rms)]


class Watch:
    """One visible source: its own receiver, its newest thumbnail, its audio
    levels and its statistics of the last minute. Made and sampled on the
    engine thread; read by the server, which sees each attribute whole."""

    def __init__(self, ident, name, tally):
        self.ident = ident
        self.name = name
        self.tally = tally
        self.last_listed = time.monotonic()
        self.last_seen_wall = time.time()
        self.lost = False
        self.receiver = _surface.open_receiver()
        _surface.set_tally(self.receiver, *tally)
        _surface.set_bandwidth(self.receiver, CARD_BANDWIDTH)
        self.levels = Levels()
        _surface.add_audio_handler(self.receiver, "kestrelvid-monitor levels", self.levels.add)
        self.viewers = 0  # pages showing this source full size; server thread only
        self.status = "connecting"
        self.tried_at = None
        self.info = None
        self.stats = None
        self.history = collections.deque(maxlen=HISTORY_S)  # (monotonic time, fps, latency ms)
        self.thumbnail = None
        self.thumbnail_sequence = -1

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

    def view(self, change):
        """One more (+1) or one fewer (-1) page shows this source full size;
        the first takes the full stream, the last gives it back."""
        before, self.viewers = self.viewers, max(0, self.viewers + change)
        if (before == 0) != (self.viewers == 0):
            _surface.set_bandwidth(self.receiver, VIEW_BANDWIDTH if self.viewers else CARD_BANDWIDTH)

    def listed(self, now):
        """Listed again now; a lost source comes back to life in its card."""
        self.last_listed = now
        self.last_seen_wall = time.time()
        self.lost = False

    def state(self, now):
        info, stats = self.info, self.stats
        newest = _surface.frame_info(self.receiver)
        age = None if newest is None else round(now - newest.delivered_at, 1)
        if self.lost:
            status = "lost"
        elif stats is None or self.status != "connected":
            status = self.status
        else:
            status = "connected" if stats.connected else "waiting for the source"
        return {
            "id": self.ident,
            "name": printable(self.name),
            "key": self.name,
            "status": status,
            "lost": self.lost,
            "lastSeen": time.strftime("%H:%M:%S", time.localtime(self.last_seen_wall)),
            "lostFor": round(now - self.last_listed) if self.lost else None,
            "width": info.width if info else None,
            "height": info.height if info else None,
            "fourcc": printable(info.fourcc) if info else None,
            "sentFourcc": printable(info.sent_fourcc) if info and info.sent_fourcc else None,
            "rate": float(info.rate) if info and info.rate else None,
            "fps": stats.frame_rate if stats else None,
            "latencyMs": stats.latency_ms if stats else None,
            "dropped": stats.dropped if stats else None,
            "delivered": stats.delivered if stats else None,
            "bytesReceived": stats.bytes_received if stats else None,
            "bandwidth": VIEW_BANDWIDTH if self.viewers else CARD_BANDWIDTH,
            "stale": not self.lost and age is not None and age > STALE_AFTER_S,
            "pictureAge": age,
            # The source's own tally, as its sender says; the monitor's own
            # part of it (--tally) beside it.
            "tally": {"program": bool(stats and stats.on_program), "preview": bool(stats and stats.on_preview)},
            "ownTally": {"program": self.tally[0], "preview": self.tally[1]},
            "history": [[round(t - now, 2), fps, latency] for t, fps, latency in self.history],
        }

    def close(self):
        _surface.close(self.receiver)


class Engine(threading.Thread):
    """Finds sources, keeps a Watch for each while it is listed (and, marked
    lost, for forget_s seconds after), samples them."""

    def __init__(self, thumbnail_width, thumbnail_rate, forget_s=DEFAULT_FORGET_S, tally=(False, False)):
        super().__init__(name="kestrelvid-monitor engine", daemon=True)
        self.thumbnail_width = thumbnail_width
        self.thumbnail_rate = thumbnail_rate
        self.period = 1.0 / thumbnail_rate
        self.forget_s = forget_s
        self.tally = tally
        self.finder = _surface.open_receiver()
        self.lock = threading.Lock()
        self.watches = {}  # name -> Watch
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
        for name in names:
            watch = self.watches.get(name)
            if watch is not None:
                watch.listed(now)
                if watch.status != "connected" and now - watch.tried_at >= RETRY_CONNECT_S:
                    watch.connect(self.stopping)
                continue
            watch = Watch(self.next_id, name, self.tally)
            self.next_id += 1
            watch.connect(self.stopping)
            with self.lock:
                self.watches[name] = watch
        # The receiver of a lost source stays: it takes the source up again
        # when it returns under the same name.
        for watch in self.watches.values():
            watch.lost = now - watch.last_listed > GONE_AFTER_S
        gone = [w for w in self.watches.values() if now - w.last_listed > GONE_AFTER_S + self.forget_s]
        with self.lock:
            for watch in gone:
                del self.watches[watch.name]
        for watch in gone:
            watch.close()

    def state(self):
        now = time.monotonic()
        with self.lock:
            watches = sorted(self.watches.values(), key=lambda w: w.name)
        return [watch.state(now) for watch in watches]

    def current(self):
        with self.lock:
            return list(self.watches.values())

    def watch(self, name):
        with self.lock:
            return self.watches.get(name)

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
    app["sockets"] = set()
    app.router.add_get("/", page_file("index.html", "text/html"))
    app.router.add_get("/monitor.js", page_file("monitor.js", "text/javascript"))
    app.router.add_get("/monitor.css", page_file("monitor.css", "text/css"))
    app.router.add_get("/api/sources", sources)
    app.router.add_get("/ws", push)
    app.on_shutdown.append(close_sockets)
    return app


@web.middleware
async def guard(request, handler):
    # Bound to loopback, the page answers only to its own names, so that a
    # web site that points its host name at 127.0.0.1 cannot read it; and a
    # WebSocket (which no same-origin rule covers) only to its own pages.
    allowed = request.app["allowed_hosts"]
    if allowed is not None and request.host not in allowed:
        raise web.HTTPForbidden(text="kestrelvid-monitor: unexpected Host header\n")
    origin = request.headers.get("Origin")
    if request.path == "/ws" and origin is not None and origin != f"{request.scheme}://{request.host}":
        raise web.HTTPForbidden(text="kestrelvid-monitor: unexpected Origin\n")
    response = await handler(request)
    if not isinstance(response, web.WebSocketResponse):
        response.headers.update(HEADERS)
    return response


def page_file(name, content_type):
    body = (PAGE / name).read_bytes()

    async def serve_file(request):
        return web.Response(body=body, content_type=content_type, charset="utf-8")

    return serve_file


def state_text(engine):
    return json.dumps({"type": "state", "sources": engine.state(), "thumbnailRate": engine.thumbnail_rate,
                       "staleAfter": STALE_AFTER_S}, ensure_ascii=True)


async def sources(request):
    return web.Response(text=state_text(request.app["engine"]), content_type="application/json")


class Page:
    """One open page: what it was sent, and the source it shows full size."""

    def __init__(self, engine, socket):
        self.engine = engine
        self.socket = socket
        self.thumbnails = {}  # name -> sequence sent
        self.viewing = None  # the name shown full size
        self.view_task = None

    async def push_state(self):
        """The state every second; levels and new thumbnails as they change."""
        next_state = 0.0
        thumbnail_period = 1.0 / self.engine.thumbnail_rate
        next_thumbnails = 0.0
        while not self.socket.closed:
            now = time.monotonic()
            if now >= next_state:
                await self.socket.send_str(state_text(self.engine))
                next_state = now + 1.0
            watches = self.engine.current()
            levels = {w.name: w.levels.now() for w in watches}
            await self.socket.send_str(json.dumps({"type": "levels", "levels": levels}, ensure_ascii=True))
            if now >= next_thumbnails:
                next_thumbnails = now + thumbnail_period
                for watch in watches:
                    jpeg, sequence = watch.thumbnail, watch.thumbnail_sequence
                    if jpeg is not None and self.thumbnails.get(watch.name) != sequence:
                        self.thumbnails[watch.name] = sequence
                        await self.socket.send_bytes(
                            binary_message(THUMBNAIL, {"key": watch.name, "sequence": sequence}, jpeg))
            await asyncio.sleep(min(LEVEL_PERIOD_S, thumbnail_period))

    def show(self, name):
        if name == self.viewing:
            return
        if self.view_task is not None:
            self.view_task.cancel()
            self.view_task = None
        self.viewing = name
        if name is not None:
            self.view_task = asyncio.ensure_future(self.push_frames(name))

    async def push_frames(self, name):
        """The source's frames full size, as they come, for as long as the page
        shows it; a source that restarts under the same name is found again."""
        loop = asyncio.get_running_loop()
        watch = None
        try:
            while not self.socket.closed:
                current = self.engine.watch(name)
                if current is not watch:
                    if watch is not None:
                        watch.view(-1)
                    watch = current
                    if watch is not None:
                        watch.view(+1)
                if watch is None:
                    await asyncio.sleep(0.25)
                    continue
                frame = await _surface.read_async(watch.receiver, 0.5)
                if frame is None:
                    continue
                info = _surface.frame_info(watch.receiver)
                jpeg = await loop.run_in_executor(None, encode_jpeg, frame, None, 85)
                header = {"key": name, "width": frame.shape[1], "height": frame.shape[0],
                          "sequence": info.sequence if info else None}
                await self.socket.send_bytes(binary_message(FULL_FRAME, header, jpeg))
        except (ConnectionError, RuntimeError):
            pass  # the page went
        finally:
            if watch is not None:
                watch.view(-1)


async def push(request):
    socket = web.WebSocketResponse(heartbeat=20)
    await socket.prepare(request)
    page = Page(request.app["engine"], socket)
    request.app["sockets"].add(socket)
    pusher = asyncio.ensure_future(page.push_state())
    try:
        async for message in socket:
            if message.type != WSMsgType.TEXT:
                continue
            try:
                wanted = json.loads(message.data).get("view")
            except (ValueError, AttributeError):
                continue
            page.show(wanted if isinstance(wanted, str) else None)
    finally:
        page.show(None)
        pusher.cancel()
        request.app["sockets"].discard(socket)
    return socket


async def close_sockets(app):
    for socket in list(app["sockets"]):
        await socket.close()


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
        description="Show every visible source live in a web page on this machine.",
        epilog=EXIT_EPILOG)
    parser.add_argument("--host", default="127.0.0.1",
                        help="address to listen on (default %(default)s: this machine only)")
    parser.add_argument("--port", type=int, default=8765, help="port, 0 for any free one (default %(default)s)")
    parser.add_argument("--thumbnail-width", type=positive_int, default=320, metavar="PIXELS",
                        help="default %(default)s")
    parser.add_argument("--thumbnail-rate", type=float, default=2.0, metavar="PER_SECOND",
                        help="how often each thumbnail is renewed (default %(default)s)")
    parser.add_argument("--forget", type=seconds, default=DEFAULT_FORGET_S, metavar="SECONDS",
                        help="how long a source that is no longer listed stays as a 'lost' card "
                             "(default %(default)g)")
    add_tally_option(parser)
    args = parser.parse_args(argv)
    if not 0 < args.thumbnail_rate <= 30:
        parser.error("--thumbnail-rate must be above 0 and at most 30")
    if not 0 <= args.port <= 65535:
        parser.error("--port must be 0 to 65535")
    return args


def main(argv=None):
    args = parse_args(argv)
    try:
        engine = Engine(args.thumbnail_width, args.thumbnail_rate, args.forget, TALLY_CHOICES[args.tally])
    except _surface.Unusable:
        return 1
    engine.start()
    status = 0
    try:
        asyncio.run(serve(args, engine))
    except KeyboardInterrupt:
        status = INTERRUPTED_EXIT
    except OSError as error:
        print(f"kestrelvid-monitor: cannot listen on {args.host} port {args.port}: {error.strerror or error}",
              file=sys.stderr)
        status = 1
    finally:
        engine.stop()
        engine.join(timeout=10)
    return status


if __name__ == "__main__":
    sys.exit(main())
