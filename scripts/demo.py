"""The main job on one host: a sender process publishes an animated test
pattern, this process finds it by name, receives it through a handler for a
few seconds, prints what arrived and writes the last frame to a PNG.

Usage: demo.py [--seconds S] [--width W] [--height H] [--output PATH]
Exits 0 when frames arrived, 1 otherwise.
"""

import argparse
import os
import pathlib
import struct
import subprocess
import sys
import threading
import time
import zlib

import numpy as np

import kestrelvid
from kestrelvid_tools._find import wait_for_source

HERE = pathlib.Path(__file__).resolve().parent
FIND_TIMEOUT_S = 15.0


def write_png(path, rgb):
    """Write an (h, w, 3) uint8 RGB array as an 8-bit truecolour PNG."""
    height, width, _ = rgb.shape
    raw = b"".join(b"\x00" + rgb[row].tobytes() for row in range(height))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
                     + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def transport_in_use():
    """How frames reach this process: the project's library maps a sender's
    shared slots here when it uses the same-host path."""
    try:
        with open("/proc/self/maps") as maps:
            if any("/memfd:kestrel-slot" in line for line in maps):
                return "shared memory"
    except OSError:
        pass
    return "network"


class FrameLog:
    """What the handler saw: stamps of every frame and a copy of the last one."""

    def __init__(self):
        self.lock = threading.Lock()
        self.latencies_ns = []
        self.counters = []
        self.arrivals_ns = []
        self.last = None

    def handler(self, frame):
        now = time.monotonic_ns()
        sent_ns, counter = struct.unpack("<QQ", frame.reshape(frame.shape[0], -1)[0, :16].tobytes())
        with self.lock:
            self.latencies_ns.append(now - sent_ns)
            self.counters.append(counter)
            self.arrivals_ns.append(now)
            if self.last is None or self.last.shape != frame.shape:
                self.last = np.empty_like(frame)
            np.copyto(self.last, frame)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=4.0, help="how long to receive")
    parser.add_argument("--width", type=int, default=1280)
    parser.add_argument("--height", type=int, default=720)
    parser.add_argument("--output", type=pathlib.Path, default=pathlib.Path("demo-output/last-frame.png"))
    args = parser.parse_args(argv)

    sender_name = f"kestrelvid demo {os.getpid()}"
    sender_seconds = FIND_TIMEOUT_S + args.seconds + 5
    print(f"demo: starting a sender process publishing '{sender_name}', {args.width}x{args.height}", flush=True)
    sender = subprocess.Popen(
        [sys.executable, str(HERE / "demo_sender.py"), sender_name, "--seconds", str(sender_seconds),
         "--width", str(args.width), "--height", str(args.height)])
    try:
        receiver = kestrelvid.NDIReceiver()
        # A sender that ends early ends the search too.
        sender_gone = threading.Event()
        threading.Thread(target=lambda: (sender.wait(), sender_gone.set()), daemon=True).start()
        print(f"demo: looking for it (up to {FIND_TIMEOUT_S:.0f} s)", flush=True)
        source, _ = wait_for_source(receiver, sender_name, FIND_TIMEOUT_S, sender_gone)
        if source is None:
            print(f"demo: source of '{sender_name}' not found within {FIND_TIMEOUT_S:.0f} s", file=sys.stderr)
            return 1
        print(f"demo: receiving from '{source}' for {args.seconds:g} s", flush=True)
        log = FrameLog()
        receiver.addHandler("demo", log.handler)
        if not receiver.setSource(source):
            print(f"demo: could not connect to '{source}'", file=sys.stderr)
            return 1
        time.sleep(args.seconds)
        transport = transport_in_use()
        receiver.removeHandler("demo")
        del receiver

        with log.lock:
            latencies = np.array(log.latencies_ns, dtype=np.float64) / 1e6
            counters = sorted(set(log.counters))
            arrivals = list(log.arrivals_ns)
            last = log.last
        received = len(latencies)
        if received == 0:
            print("demo: no frames received", file=sys.stderr)
            return 1
        span_s = (arrivals[-1] - arrivals[0]) / 1e9
        fps = (received - 1) / span_s if span_s > 0 else 0.0
        dropped = counters[-1] - counters[0] + 1 - len(counters)
        print(f"frames received: {received}")
        print(f"frames per second: {fps:.2f}")
        print(f"median latency: {np.median(latencies):.2f} ms (via {transport})")
        print(f"dropped frames: {dropped}")
        write_png(args.output, last[..., 2::-1])
        print(f"last frame: {args.output}")
        return 0
    finally:
        sender.terminate()
        try:
            sender.wait(timeout=10)
        except subprocess.TimeoutExpired:
            sender.kill()
            sender.wait()


if __name__ == "__main__":
    sys.exit(main())
