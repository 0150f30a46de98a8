"""Test patterns: images in blue, green, red (and alpha) order, one frame at
a time (each maker returns make(index) -> array, an array reused for the
next frame), and audio as float32 (channels, samples) blocks."""

import numpy as np

# Blue, green, red: white, yellow, cyan, green, magenta, red, blue, black.
_BARS = np.array([[255, 255, 255], [0, 255, 255], [255, 255, 0], [0, 255, 0],
                  [255, 0, 255], [0, 0, 255], [255, 0, 0], [0, 0, 0]], dtype=np.uint8)


def bars(height, width, channels):
    """Colour bars moving 8 pixels a frame to the left, over a dark-to-light ramp."""
    columns = np.arange(2 * width)
    strip = _BARS[(columns * len(_BARS) // width) % len(_BARS)]
    ramp = np.linspace(64, 255, height, dtype=np.float32)[:, None, None] / 255.0
    frame = np.full((height, width, channels), 255, dtype=np.uint8)

    def make(index):
        offset = (index * 8) % width
        frame[..., :3] = strip[None, offset:offset + width, :] * ramp
        return frame

    return make


def ramp(height, width, channels):
    """Byte i of row y of frame f is (f + i + 3y + 29(i >> 8) + 53(y >> 8)) mod 256,
    alpha included: every byte of every frame is known to a checker."""
    i = np.arange(width * channels)
    y = np.arange(height)[:, None]
    base = ((i + 3 * y + 29 * (i >> 8) + 53 * (y >> 8)) % 256).astype(np.uint8)
    frame = np.empty((height, width * channels), dtype=np.uint8)
    shaped = frame.reshape(height, width, channels)

    def make(index):
        np.add(base, np.uint8(index % 256), out=frame)
        return shaped

    return make


def solid(height, width, channels, bgr):
    """One colour, given as (blue, green, red); opaque."""
    frame = np.full((height, width, channels), 255, dtype=np.uint8)
    frame[..., :3] = bgr
    return lambda index: frame


def sine(first_sample, count, channels, sample_rate, frequency=1000.0, amplitude=0.25):
    """Samples first_sample .. first_sample + count of a sine, the same on
    every channel, float32 (channels, count)."""
    n = np.arange(first_sample, first_sample + count, dtype=np.float64)
    wave = (amplitude * np.sin(2 * np.pi * frequency * n / sample_rate)).astype(np.float32)
    return np.ascontiguousarray(np.broadcast_to(wave, (channels, count)))


def audio_ramp(first_sample, count, channels, sample_rate, period=4096):
    """Samples first_sample .. first_sample + count of a sawtooth, whatever
    the rate: sample n of channel c is ((n + 1000 c) mod period) / period - 0.5,
    exact in float32, so a checker knows every sample and tells the channels
    apart."""
    n = np.arange(first_sample, first_sample + count)[None, :] + 1000 * np.arange(channels)[:, None]
    return ((n % period) / period - 0.5).astype(np.float32)


def packed(make, fourcc, height, width):
    """make(index) -> blue, green, red (and alpha) array, as the bytes of one
    frame of that FourCC: (rows, columns, 4) for BGRX, BGRA, RGBX, RGBA,
    (rows, columns, 2) for UYVY (BT.601 studio range, as the receiver
    converts it back, each pair's chroma averaged). One output array, reused for the next frame."""
    if fourcc == "UYVY":
        out = np.empty((height, width, 2), np.uint8)

        def make_uyvy(index):
            bgr = make(index)[..., :3].astype(np.float32)
            b, g, r = bgr[..., 0], bgr[..., 1], bgr[..., 2]
            y = 16 + (0.299 * r + 0.587 * g + 0.114 * b) * (219 / 255)
            cb = (-0.168736 * r - 0.331264 * g + 0.5 * b) * (224 / 255)
            cr = (0.5 * r - 0.418688 * g - 0.081312 * b) * (224 / 255)
            out[..., 1] = np.clip(np.rint(y), 0, 255)
            out[:, 0::2, 0] = np.clip(np.rint(128 + (cb[:, 0::2] + cb[:, 1::2]) / 2), 0, 255)
            out[:, 1::2, 0] = np.clip(np.rint(128 + (cr[:, 0::2] + cr[:, 1::2]) / 2), 0, 255)
            return out

        return make_uyvy
    order = [2, 1, 0] if fourcc.startswith("RGB") else [0, 1, 2]
    out = np.full((height, width, 4), 255, np.uint8)

    def make_four(index):
        frame = make(index)
        out[..., :3] = frame[..., order]
        if fourcc.endswith("A"):
            out[..., 3] = frame[..., 3]
        return out

    return make_four
