"""Publish an animated test pattern through kestrelvid.NDISender for a bounded time.

Row 0 of every frame carries two stamps for the receiver: bytes 0-7 hold
time.monotonic_ns() at the moment of sending, bytes 8-15 the frame counter,
both little-endian. CLOCK_MONOTONIC is shared by every process of the host,
so the receiver can subtract its own clock from the first.

Usage: demo_sender.py NAME [--seconds S] [--width W] [--height H] [--channels 3|4]
"""

import argparse
import struct
import sys
import time

import numpy as np

import kestrelvid

STAMP_BYTES = 16


def pattern_maker(height, width, channels):
    """Return make(counter) giving an array of moving colour bars over a ramp."""
    bars = np.array(
        [[255, 255, 255], [0, 255, 255], [255, 255, 0], [0, 255, 0],
         [255, 0, 255], [0, 0, 255], [255, 0, 0], [0, 0, 0]],
        dtype=np.uint8,
    )  # BGR: white, yellow, cyan, green, magenta, red, blue, black
    columns = np.arange(2 * width)
    strip = bars[(columns * len(bars) // width) % len(bars)]
    ramp = np.linspace(64, 255, height, dtype=np.float32)[:, None, None]
    frame = np.empty((height, width, channels), dtype=np.uint8)
    if channels == 4:
        frame[..., 3] = 255

    def make(counter):
        offset = (counter * 8) % width
        frame[..., :3] = (strip[None, offset:offset + width, :] * (ramp / 255.0)).astype(np.uint8)
        return frame

    return make


def stamp(frame, counter):
    """Write the send time and the counter into the first bytes of row 0."""
    row = frame.reshape(frame.shape[0], -1)[0]
    row[:STAMP_BYTES] = np.frombuffer(struct.pack("<QQ", time.monotonic_ns(), counter), dtype=np.uint8)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("name")
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--width", type=int, default=1280)
    parser.add_argument("--height", type=int, default=720)
    parser.add_argument("--channels", type=int, choices=(3, 4), default=3)
    args = parser.parse_args(argv)

    sender = kestrelvid.NDISender(args.name)
    make = pattern_maker(args.height, args.width, args.channels)
    period = 1001 / 30000
    start = time.monotonic()
    deadline = start + args.seconds
    max_frames = int(args.seconds / period) + 1
    counter = 0
    while time.monotonic() < deadline and counter < max_frames:
        frame = make(counter)
        stamp(frame, counter)
        sender.send(frame)
        counter += 1
        # Paced here as well, in case the library sends unclocked.
        time.sleep(max(0.0, start + counter * period - time.monotonic()))
    del sender
    return 0


if __name__ == "__main__":
    sys.exit(main())
