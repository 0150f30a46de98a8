#!/usr/bin/env python3
"""Compressed network video on this machine, in one run: the codec alone and
the library between two network namespaces over a veth link shaped to
1 Gbit/s (tc tbf), with the photographs of bench/natural_frames.py panned and
zoomed across the frame.

Build first (benchmarks and the test helpers):
    cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTREL_BENCH=ON -DKESTREL_TESTS=ON
    cmake --build build-bench -j2 --target kestrel-codec-bench kestrel-natural-sender kestrel-natural-receiver
Needs the bench-only packages (pip install -r scripts/requirements-bench.txt)
for the photographs (without them the helpers' own synthetic picture stands
in, and the run says so) and root for the namespaces; without root only the
codec part runs.

Run: python bench/codec_bench.py [--build-dir build-bench] [--seconds 6] [--link-only]

Prints four tables. The codec: bits per frame and the bit rate at the frame
rate, luma PSNR, encode and decode time (wall and CPU of every thread) per
frame beside a plain copy of the frame, and the preview's share of the
bits. The link: frames a second received, the bit rate on the wire (the
sender's veth counter), and the median latency from the send call to the
receiver's capture, beside raw frames over TCP on the sender's own host; and
the same compressed 1080p60 case with one registry directory shared by both
namespaces (containers that share /tmp but not the network), where the
receiver lists the sender's host entry too and must reach it at the address
that answered on the LAN (goal: >= 57 frames/s, as with one each).
Narrow links: the same at 100 and 50 Mbit/s, alone and with a preview
beside the full stream, and a squeeze to 25 Mbit/s for 2 s: the quality in
the last second beside the 1 Gbit/s case's. A preview's cost: a 3840x2160
sender's rate and its raw receiver's, alone and beside a preview receiver.
The tests check what a fault breaks on these runs; these are their rates.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

TAG, SUBNET = "kcbench", "10.200.13"


def writeMosaic(path):
    """The photographs as one PPM canvas, large enough to pan a 2160p frame across."""
    from natural_frames import _mosaic

    canvas = _mosaic(tileHeight=1280)
    with open(path, "wb") as f:
        f.write(b"P6 %d %d 255\n" % (canvas.shape[1], canvas.shape[0]))
        f.write(canvas.tobytes())
    return canvas.shape


def parseFields(line):
    words = line.split()
    return {words[i]: words[i + 1] for i in range(0, len(words) - 1, 2)}


def run(argv, **kwargs):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kwargs)


def codecTable(buildDir, ppm, frames):
    out = run([os.path.join(buildDir, "bench", "kestrel-codec-bench"), "--frames", str(frames)] +
              (["--ppm", ppm] if ppm else []) + ["1920x1080", "1920x1080:BGRA", "3840x2160"], timeout=600).stdout
    rows = [parseFields(line) for line in out.splitlines() if line.startswith("size ")]
    print("Codec alone (libjpeg-turbo 4:2:2 bands, quality 80, BT.709), %d frames of %s each:" %
          (frames, "photographs" if ppm else "the synthetic picture"))
    print("| picture | kbit/frame | Mbit/s at rate | luma PSNR min / median dB | encode ms (CPU ms) | "
          "decode ms (CPU ms) | copy of the frame ms | preview kbit/frame (share) | threads |")
    print("|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        width = int(r["size"].split("x")[0])
        rate = 30 if width > 1920 else 60
        kbit = float(r["kbit_per_frame"])
        preview = float(r["preview_kbit_per_frame"])
        print("| %s %s @%d | %.0f | %.0f | %s / %s | %s (%s) | %s (%s) | %s | %.0f (%.1f%%) | %s |" % (
            r["size"], r["fourcc"], rate, kbit, kbit * rate / 1e3, r["psnr_min"], r["psnr_median"],
            r["encode_ms"], r["encode_cpu_ms"], r["decode_ms"], r["decode_cpu_ms"], r["copy_ms"], preview,
            100 * preview / kbit, r["threads"]))
    print()


class Namespaces:
    def __init__(self):
        self.a, self.b = "%s-a-%d" % (TAG, os.getpid()), "%s-b-%d" % (TAG, os.getpid())

    def __enter__(self):
        cmds = [
            ["ip", "netns", "add", self.a], ["ip", "netns", "add", self.b],
            ["ip", "-n", self.a, "link", "add", TAG + "0", "type", "veth", "peer", "name", TAG + "1", "netns",
             self.b],
            ["ip", "-n", self.a, "addr", "add", SUBNET + ".1/24", "dev", TAG + "0"],
            ["ip", "-n", self.b, "addr", "add", SUBNET + ".2/24", "dev", TAG + "1"],
        ]
        for space, end in ((self.a, TAG + "0"), (self.b, TAG + "1")):
            cmds += [["ip", "-n", space, "link", "set", "lo", "up"], ["ip", "-n", space, "link", "set", end, "up"],
                     ["ip", "netns", "exec", space, "tc", "qdisc", "add", "dev", end, "root", "tbf", "rate",
                      "1gbit", "burst", "1mb", "latency", "50ms"]]
        try:
            for c in cmds:
                run(c, timeout=30)
        except Exception:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        for space in (self.a, self.b):
            subprocess.run(["ip", "netns", "del", space], capture_output=True)

    def shape(self, rate):
        burst = "1mb" if rate == "1gbit" else "128kb"
        for space, end in ((self.a, TAG + "0"), (self.b, TAG + "1")):
            run(["ip", "netns", "exec", space, "tc", "qdisc", "change", "dev", end, "root", "tbf", "rate", rate,
                 "burst", burst, "latency", "20ms" if rate != "1gbit" else "50ms"], timeout=30)

    def txBytes(self):
        out = run(["ip", "netns", "exec", self.a, "cat", "/sys/class/net/%s0/statistics/tx_bytes" % TAG]).stdout
        return int(out.strip())


def closeSender(sender):
    """Ends a kestrel-natural-sender: its input closed, killed if it stays."""
    sender.stdin.close()
    try:
        sender.wait(timeout=20)
    except subprocess.TimeoutExpired:
        sender.kill()
        sender.wait()


def linkRun(buildDir, ns, registry, ppm, width, height, rate, seconds, raw, local, shared):
    """One sender in namespace a, one receiver in b (or in a, for `local`);
    with `shared`, both sides in one registry directory."""
    name = "bench-%d-%d" % (os.getpid(), int(time.monotonic() * 1000))
    common = {"KESTREL_NDI_SCOPE": "lan"}
    senderRegistry = registry + ("/shared" if shared else "/a")
    senderEnv = dict(os.environ, **common, KESTREL_NDI_INTERFACES=TAG + "0", KESTREL_NDI_REGISTRY=senderRegistry)
    if raw:
        senderEnv["KESTREL_NDI_NETWORK_VIDEO"] = "raw"
    receiverSide = ns.a if local else ns.b
    receiverEnv = dict(os.environ, **common, KESTREL_NDI_INTERFACES=TAG + ("0" if local else "1"),
                       KESTREL_NDI_REGISTRY=senderRegistry if shared or local else registry + "/b")
    if local:
        # The reference is the same transport without compression: TCP on the host, not shared memory.
        senderEnv["KESTREL_NDI_TRANSPORT"] = receiverEnv["KESTREL_NDI_TRANSPORT"] = "tcp"
    sender = subprocess.Popen(
        ["ip", "netns", "exec", ns.a, os.path.join(buildDir, "tests", "cpp", "kestrel-natural-sender"), name, "BGRX",
         str(width), str(height), str(rate), str(seconds + 2), "1"] + ([ppm] if ppm else []),
        env=senderEnv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        if sender.stdout.readline().strip() != "ready":
            raise RuntimeError("the sender did not start")
        before = ns.txBytes()
        started = time.monotonic()
        display = "%s (%s)" % (os.uname().nodename, name)
        receiver = run(["ip", "netns", "exec", receiverSide,
                        os.path.join(buildDir, "tests", "cpp", "kestrel-natural-receiver"), display, "BGRX",
                        str(width), str(height), str(seconds), "highest"] + ([ppm] if ppm else []),
                       env=receiverEnv, timeout=120)
        elapsed = time.monotonic() - started
        wireMbit = (ns.txBytes() - before) * 8 / elapsed / 1e6
        return parseFields(receiver.stdout.strip()), wireMbit
    finally:
        closeSender(sender)


def linkTable(buildDir, ppm, seconds):
    if os.geteuid() != 0:
        print("Link: skipped, network namespaces need root")
        return
    cases = [("1920x1080 @60, compressed, across the link", 1920, 1080, 60, False, False, False),
             ("1920x1080 @60, compressed, across the link, one registry shared by both sides", 1920, 1080, 60,
              False, False, True),
             ("1920x1080 @60, raw (KESTREL_NDI_NETWORK_VIDEO=raw), across the link", 1920, 1080, 60, True, False,
              False),
             ("3840x2160 @30, compressed, across the link", 3840, 2160, 30, False, False, False),
             ("1920x1080 @60, raw over TCP on the sender's host (reference)", 1920, 1080, 60, False, True, False)]
    print("Over a veth link shaped to 1 Gbit/s (tc tbf), %g s a case, %s:" %
          (seconds, "photographs" if ppm else "the helpers' synthetic picture"))
    print("| case | frames/s received | Mbit/s on the wire | luma PSNR min dB | median latency ms |")
    print("|---|---|---|---|---|")
    with tempfile.TemporaryDirectory(prefix="kestrel-codec-bench-") as registry, Namespaces() as ns:
        for title, width, height, rate, raw, local, shared in cases:
            print("running: " + title, file=sys.stderr)
            r, wire = linkRun(buildDir, ns, registry, ppm, width, height, rate, seconds, raw, local, shared)
            print("| %s | %s | %s | %s | %s |" % (title, r.get("fps"), "-" if local else "%.0f" % wire,
                                                 r.get("psnr_min"), r.get("latency_ms")))
    print()
    print("Latency: from the send call (the frame's timestamp) to the receiver's capture; the reference sends "
          "raw frames over TCP on the host, so the difference is what compression and the link add.")


def sessionRun(buildDir, ns, registry, ppm, source, receivers, seconds, during=None, cycle=None):
    """One sender in namespace a (source: fourCC, width, height, rate) and
    receivers started together, each (side "a" or "b", bandwidth, TCP);
    `during(elapsed)` is called while they run. Returns the sender's kept
    rate and each receiver's fields."""
    fourcc, width, height, rate = source
    name = "bench-%d-%d" % (os.getpid(), int(time.monotonic() * 1000))

    def env(side, tcp=False):
        e = dict(os.environ, KESTREL_NDI_SCOPE="lan", KESTREL_NDI_INTERFACES=TAG + ("0" if side == "a" else "1"),
                 KESTREL_NDI_REGISTRY=registry + "/" + side)
        if tcp:
            e["KESTREL_NDI_TRANSPORT"] = "tcp"
        return e

    senderEnv = env("a")
    if cycle:
        senderEnv["KESTREL_NATURAL_CYCLE"] = str(cycle)
    helpers = os.path.join(buildDir, "tests", "cpp")
    sender = subprocess.Popen(
        ["ip", "netns", "exec", ns.a, os.path.join(helpers, "kestrel-natural-sender"), name, fourcc, str(width),
         str(height), str(rate), str(seconds + 2), str(len(receivers))] + ([ppm] if ppm else []),
        env=senderEnv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    started = []
    try:
        if sender.stdout.readline().strip() != "ready":
            raise RuntimeError("the sender did not start")
        display = "%s (%s)" % (os.uname().nodename, name)
        for side, bandwidth, tcp in receivers:
            started.append(subprocess.Popen(
                ["ip", "netns", "exec", ns.a if side == "a" else ns.b,
                 os.path.join(helpers, "kestrel-natural-receiver"), display, fourcc, str(width), str(height),
                 str(seconds), bandwidth] + ([ppm] if ppm else []), env=env(side, tcp), stdout=subprocess.PIPE,
                text=True))
        if sender.stdout.readline().strip() != "sending":
            raise RuntimeError("the receivers did not connect")
        begun = time.monotonic()
        while during and time.monotonic() - begun < seconds and during(time.monotonic() - begun):
            time.sleep(0.05)
        sent = parseFields(sender.stdout.readline().strip())
        results = [parseFields(r.communicate(timeout=120)[0].strip()) for r in started]
        return float(sent.get("fps", 0)), results
    finally:
        for r in started:
            if r.poll() is None:
                r.kill()
                r.wait()
        closeSender(sender)


def narrowTable(buildDir, ppm, seconds):
    """Narrow links and a squeeze, beside the 1 Gbit/s link of the same run."""
    if os.geteuid() != 0:
        print("Narrow links: skipped, network namespaces need root")
        return
    full = ("BGRX", 1920, 1080, 60)
    print("1920x1080 @60 compressed over narrower links, %g s a case, %s:" %
          (seconds, "photographs" if ppm else "the helpers' synthetic picture"))
    print("| link | stream | frames/s received | median latency ms | luma PSNR min / median / last s dB | "
          "sender's quality | sender's Mbit/s |")
    print("|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory(prefix="kestrel-codec-bench-") as registry, Namespaces() as ns:
        def row(link, stream, r):
            print("| %s | %s | %s | %s | %s / %s / %s | %s | %.1f |" % (
                link, stream, r.get("fps"), r.get("latency_ms"), r.get("psnr_min"), r.get("psnr_median"),
                r.get("psnr_last"), r.get("link_quality"), float(r.get("link_bit_rate", 0)) / 1e6))

        for rate in ("1gbit", "100mbit", "50mbit"):
            print("running: " + rate, file=sys.stderr)
            ns.shape(rate)
            _, (r,) = sessionRun(buildDir, ns, registry, ppm, full, [("b", "highest", False)], seconds)
            row(rate + (" (reference)" if rate == "1gbit" else ""), "full", r)
        print("running: 50mbit, full and preview", file=sys.stderr)
        _, (f, p) = sessionRun(buildDir, ns, registry, ppm, full,
                               [("b", "highest", False), ("b", "lowest", False)], seconds)
        row("50mbit", "full, beside a preview", f)
        row("50mbit", "preview, beside a full stream", p)
        ns.shape("1gbit")
        print("running: squeeze", file=sys.stderr)
        squeezed = []

        def squeeze(elapsed):
            # 25 Mbit/s from 1 s to 3 s after sending starts.
            if elapsed > 1 and not squeezed:
                ns.shape("25mbit")
                squeezed.append(True)
            elif elapsed > 3 and len(squeezed) == 1:
                ns.shape("1gbit")
                squeezed.append(False)
            return len(squeezed) < 2

        squeezeSeconds = max(seconds, 8)  # 5 s after the squeeze at least
        _, (r,) = sessionRun(buildDir, ns, registry, ppm, full, [("b", "highest", False)], squeezeSeconds,
                             squeeze)
        row("1gbit, 25mbit from 1 to 3 s", "full", r)
    print()
    print("The squeeze's last-second PSNR is how far the quality came back %g s after it, beside the "
          "1 Gbit/s reference's." % (max(seconds, 8) - 3))
    print()


def previewCostTable(buildDir, ppm, seconds):
    """A 3840x2160 sender and its raw receiver on one host, alone and beside a preview receiver."""
    if os.geteuid() != 0:
        print("Preview cost: skipped, network namespaces need root")
        return
    source = ("BGRA", 3840, 2160, 60)
    with tempfile.TemporaryDirectory(prefix="kestrel-codec-bench-") as registry, Namespaces() as ns:
        print("running: 2160p alone", file=sys.stderr)
        aloneSent, (aloneRaw,) = sessionRun(buildDir, ns, registry, ppm, source, [("a", "highest", False)],
                                            seconds, cycle=8)
        print("running: 2160p beside a preview", file=sys.stderr)
        besideSent, (besideRaw, preview) = sessionRun(
            buildDir, ns, registry, ppm, source, [("a", "highest", False), ("a", "lowest", True)], seconds,
            cycle=8)
    print("3840x2160 BGRA @60 on the sender's host, %g s a case: what a preview receiver (TCP) costs:" % seconds)
    print("| | sender frames/s | raw receiver frames/s | preview frames/s |")
    print("|---|---|---|---|")
    print("| alone (reference) | %.1f | %s | - |" % (aloneSent, aloneRaw.get("fps")))
    print("| beside a preview | %.1f (%.0f%%) | %s (%.0f%%) | %s |" % (
        besideSent, 100 * besideSent / aloneSent if aloneSent else 0, besideRaw.get("fps"),
        100 * float(besideRaw.get("fps", 0)) / float(aloneRaw.get("fps", 1) or 1), preview.get("fps")))
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default="build-bench")
    parser.add_argument("--frames", type=int, default=8, help="frames a picture size for the codec table")
    parser.add_argument("--seconds", type=float, default=6, help="seconds a link case")
    parser.add_argument("--link-only", action="store_true", help="only the cases between namespaces")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="kestrel-photos-") as folder:
        ppm = os.path.join(folder, "photos.ppm")
        try:
            shape = writeMosaic(ppm)
            print("photographs: %s, one %dx%d mosaic" % (", ".join(__import__("natural_frames").PHOTOS), shape[1],
                                                         shape[0]), file=sys.stderr)
        except ImportError as e:
            ppm = None
            print("photographs unavailable (%s; pip install -r scripts/requirements-bench.txt): the helpers' "
                  "synthetic picture instead" % e, file=sys.stderr)
        if not args.link_only:
            codecTable(args.build_dir, ppm, args.frames)
        linkTable(args.build_dir, ppm, args.seconds)
        narrowTable(args.build_dir, ppm, args.seconds)
        previewCostTable(args.build_dir, ppm, args.seconds)


if __name__ == "__main__":
    main()
