#!/usr/bin/env python3
"""Measures the intra-frame codec candidates for network video on this machine
and prints one table: bits per 1080p frame at a luma PSNR of at least 40 dB,
encode and decode time per frame with the threads used, the latency the
codec adds, and what the wheel would have to carry.

Every candidate codes the same 4:2:2 8-bit planes (BT.709 studio range, made
in NumPy), so the PSNR is the codec's alone. Candidates: libjpeg-turbo through
its TurboJPEG API (the system's libturbojpeg, through ctypes) and libavcodec's
MJPEG and SpeedHQ encoders through PyAV.

Needs the bench-only packages: pip install -r scripts/requirements-bench.txt
Run: python bench/codec_choice.py [--frames N]
"""

import argparse
import fractions
import ctypes
import ctypes.util
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from natural_frames import naturalFrames, patternFrames, psnr, rgbToYuv422  # noqa: E402

TARGET_DB = 40.0
FPS = 60


class TurboJpeg:
    """libjpeg-turbo's TurboJPEG API: planes in, one JPEG out, one thread."""

    SAMP_422 = 1
    FLAG_NOREALLOC = 1024
    FLAG_FASTDCT = 2048

    def __init__(self, fastDct=False):
        path = ctypes.util.find_library("turbojpeg")
        if not path:
            raise RuntimeError("libturbojpeg not found (Debian libturbojpeg0-dev)")
        lib = ctypes.CDLL(path)
        lib.tjInitCompress.restype = ctypes.c_void_p
        lib.tjInitDecompress.restype = ctypes.c_void_p
        lib.tjBufSize.restype = ctypes.c_ulong
        lib.tjCompressFromYUVPlanes.argtypes = [
            ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p), ctypes.c_int, ctypes.POINTER(ctypes.c_int),
            ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_ulong),
            ctypes.c_int, ctypes.c_int]
        lib.tjDecompressToYUVPlanes.argtypes = [
            ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_void_p), ctypes.c_int,
            ctypes.POINTER(ctypes.c_int), ctypes.c_int, ctypes.c_int]
        self.lib = lib
        self.enc = lib.tjInitCompress()
        self.dec = lib.tjInitDecompress()
        self.flags = self.FLAG_FASTDCT if fastDct else 0
        self.name = "libjpeg-turbo (TurboJPEG%s)" % (", fast DCT" if fastDct else "")
        self.threads = 1

    def qualities(self):
        return list(range(100, 0, -1))  # best first

    def encode(self, planes, quality):
        h, w = planes[0].shape
        size = self.lib.tjBufSize(w, h, self.SAMP_422)
        out = (ctypes.c_ubyte * size)()
        outPtr = ctypes.c_void_p(ctypes.addressof(out))
        outSize = ctypes.c_ulong(size)
        src = (ctypes.c_void_p * 3)(*[p.ctypes.data for p in planes])
        strides = (ctypes.c_int * 3)(*[p.strides[0] for p in planes])
        start = time.perf_counter()
        rc = self.lib.tjCompressFromYUVPlanes(self.enc, src, w, strides, h, self.SAMP_422, ctypes.byref(outPtr),
                                              ctypes.byref(outSize), quality, self.flags | self.FLAG_NOREALLOC)
        elapsed = time.perf_counter() - start
        if rc != 0:
            raise RuntimeError("tjCompressFromYUVPlanes failed")
        return bytes(out[: outSize.value]), elapsed

    def decode(self, payload, w, h):
        planes = [np.empty((h, w), np.uint8), np.empty((h, w // 2), np.uint8), np.empty((h, w // 2), np.uint8)]
        dst = (ctypes.c_void_p * 3)(*[p.ctypes.data for p in planes])
        strides = (ctypes.c_int * 3)(*[p.strides[0] for p in planes])
        buf = ctypes.create_string_buffer(payload, len(payload))
        start = time.perf_counter()
        rc = self.lib.tjDecompressToYUVPlanes(self.dec, buf, len(payload), dst, w, strides, h, self.flags)
        elapsed = time.perf_counter() - start
        if rc != 0:
            raise RuntimeError("tjDecompressToYUVPlanes failed")
        return planes, elapsed


class AvCodec:
    """One libavcodec intra encoder and its decoder through PyAV, fixed qscale."""

    def __init__(self, codecName, pixFmt, threads):
        import av

        self.av = av
        self.codecName = codecName
        self.pixFmt = pixFmt
        self.threads = threads
        self.name = "libavcodec %s (PyAV %s)" % (codecName, av.__version__)
        self.encoders = {}
        self.decoder = None
        self.pts = 0

    def qualities(self):
        return list(range(1, 32))  # qscale, best first

    def _encoder(self, w, h, qscale):
        key = (w, h, qscale)
        if key not in self.encoders:
            ctx = self.av.CodecContext.create(self.codecName, "w")
            ctx.width, ctx.height, ctx.pix_fmt = w, h, self.pixFmt
            ctx.time_base = fractions.Fraction(1, 60)
            ctx.thread_count = self.threads
            ctx.thread_type = "SLICE"
            # qmin = qmax pins the quantiser scale of every frame.
            ctx.options = {"qmin": str(qscale), "qmax": str(qscale), "strict": "-1"}
            ctx.open()
            self.encoders[key] = ctx
        return self.encoders[key]

    def encode(self, planes, qscale):
        h, w = planes[0].shape
        ctx = self._encoder(w, h, qscale)
        frame = self.av.VideoFrame(w, h, self.pixFmt)
        for plane, src in zip(frame.planes, planes):
            padded = np.zeros((src.shape[0], plane.line_size), np.uint8)
            padded[:, : src.shape[1]] = src
            plane.update(padded.tobytes())
        self.pts += 1  # the encoder refuses a pts that does not grow
        frame.pts = self.pts
        start = time.perf_counter()
        packets = ctx.encode(frame)
        elapsed = time.perf_counter() - start
        return b"".join(bytes(p) for p in packets), elapsed

    def decode(self, payload, w, h):
        if self.decoder is None:
            self.decoder = self.av.CodecContext.create(self.codecName, "r")
            self.decoder.thread_count = self.threads
            # SpeedHQ's stream has no header: its tag (SHQ2 for 4:2:2) and size come beside it.
            self.decoder.width, self.decoder.height = w, h
            self.decoder.codec_tag = next(iter(self.encoders.values())).codec_tag
            self.decoder.thread_type = "SLICE"
        packet = self.av.Packet(payload)
        start = time.perf_counter()
        frames = self.decoder.decode(packet)
        elapsed = time.perf_counter() - start
        frame = frames[0]
        planes = []
        for i, plane in enumerate(frame.planes):
            pw = w if i == 0 else w // 2
            planes.append(np.frombuffer(bytes(plane), np.uint8).reshape(-1, plane.line_size)[:h, :pw])
        return planes, elapsed


def lowestPassing(codec, frames):
    """The cheapest setting at which every frame reaches TARGET_DB: searched by
    bisection over the candidate's ordered settings (best quality first)."""
    settings = codec.qualities()

    def passes(setting):
        for planes in frames:
            payload, _ = codec.encode(planes, setting)
            decoded, _ = codec.decode(payload, planes[0].shape[1], planes[0].shape[0])
            if psnr(planes[0], decoded[0]) < TARGET_DB:
                return False
        return True

    lo, hi = 0, len(settings) - 1
    if not passes(settings[lo]):
        return settings[lo], False
    while lo < hi:
        mid = (lo + hi + 1) // 2
        if passes(settings[mid]):
            lo = mid
        else:
            hi = mid - 1
    return settings[lo], True


def measure(codec, frames, repeats):
    setting, reached = lowestPassing(codec, frames)
    bits, encodeTimes, decodeTimes, lumaDb = [], [], [], []
    for planes in frames:
        h, w = planes[0].shape
        for _ in range(repeats):
            payload, encodeTime = codec.encode(planes, setting)
            decoded, decodeTime = codec.decode(payload, w, h)
            encodeTimes.append(encodeTime)
            decodeTimes.append(decodeTime)
        bits.append(len(payload) * 8)
        lumaDb.append(psnr(planes[0], decoded[0]))
    return {
        "setting": setting,
        "reached": reached,
        "bits": statistics.mean(bits),
        "minDb": min(lumaDb),
        "encodeMs": statistics.median(encodeTimes) * 1e3,
        "decodeMs": statistics.median(decodeTimes) * 1e3,
    }


def wheelCarries(codec):
    if isinstance(codec, TurboJpeg):
        return ("static libjpeg.a (the same library's libjpeg API, Debian libjpeg62-turbo-dev) and zlib, at "
                "most 0.7 MB in libndi, no runtime dependency; Debian's libturbojpeg.a cannot go into a shared library "
                "(local-exec thread-local storage)")
    import av

    libs = os.path.join(os.path.dirname(os.path.dirname(av.__file__)), "av.libs")
    if os.path.isdir(libs):
        files = os.listdir(libs)
        size = sum(os.path.getsize(os.path.join(libs, f)) for f in files)
        return "shared libavcodec + deps: PyAV's wheel carries %d libs, %.0f MB; Debian's is shared only" % (
            len(files), size / 1e6)
    return "shared libavcodec + its dependencies (Debian: shared only)"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", type=int, default=4, help="natural frames (default 4)")
    parser.add_argument("--repeats", type=int, default=3, help="timed codings of each frame (default 3)")
    args = parser.parse_args()

    print("making content: %d natural frames and 2 pattern frames, 1920x1080" % args.frames, file=sys.stderr)
    contents = {
        "natural": [rgbToYuv422(f) for f in naturalFrames(args.frames)],
        "pattern": [rgbToYuv422(f) for f in patternFrames(2)],
    }
    candidates = [TurboJpeg(), TurboJpeg(fastDct=True), AvCodec("mjpeg", "yuvj422p", 1),
                  AvCodec("speedhq", "yuv422p", 1)]

    rows = []
    for codec in candidates:
        for content, frames in contents.items():
            print("measuring %s on %s" % (codec.name, content), file=sys.stderr)
            rows.append((codec, content, measure(codec, frames, args.repeats)))

    print("1920x1080 4:2:2 8-bit, BT.709 planes; target luma PSNR >= %.0f dB on every frame; "
          "times are medians on this machine (%d cores online)" % (TARGET_DB, os.cpu_count()))
    header = ("candidate", "content", "setting", "min Y dB", "kbit/frame", "Mbit/s @60", "enc ms", "dec ms",
              "threads", "latency ms")
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for codec, content, r in rows:
        setting = ("q%d" if isinstance(codec, TurboJpeg) else "qscale %d") % r["setting"]
        if not r["reached"]:
            setting += " (best; short of target)"
        print("| %s | %s | %s | %.1f | %.0f | %.0f | %.2f | %.2f | %d | %.1f |" % (
            codec.name, content, setting, r["minDb"], r["bits"] / 1e3, r["bits"] * FPS / 1e6, r["encodeMs"],
            r["decodeMs"], codec.threads, r["encodeMs"] + r["decodeMs"]))
    print()
    print("latency added = encode + decode of one frame (intra-only, no frame reordering or lookahead).")
    print("what the wheel must carry:")
    for codec in candidates:
        print("  %s: %s" % (codec.name, wheelCarries(codec)))


if __name__ == "__main__":
    main()
