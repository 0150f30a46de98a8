"""End-to-end receive benchmark across two processes on loopback.

Run with the module importable (installed, or PYTHONPATH=<build>/module):

    python bench/receive_bench.py [--seconds S]

For 1920x1080 frames of 3 channels (sent as "BGRX"), 4 channels ("BGRA")
and "UYVY" (which the library converts to BGRX for the receiver's colour
format 0, and the receiver copies to 3 channels) it prints, side by side
and measured in this run:

- frames per second received in a handler, against raw TCP loopback between
  two processes moving the same 8294400 bytes per frame;
- median and 99th-percentile latency from the sender's call to the handler
  call (the send time travels in the first 8 bytes of the frame; the
  monotonic clock is shared by the processes of a host);
- for "UYVY", the same with the scalar pixel rows forced in a receiving
  process of its own (KESTREL_SCALAR_KERNELS=1), so that the vector
  conversion's share of the latency shows;
- the time per frame that the receive thread holds the interpreter lock
  with no handler registered, for full-HD and for tiny frames, in the
  channel order as delivered and with setChannelOrder("RGB"), and, with
  --reference-module DIR (the module folder of an earlier build, also with
  the statistics), the same full-HD figure of that build in a receiving
  process of its own (needs a build with -DKESTREL_RECEIVER_STATS=ON;
  otherwise shown as n/a);
- the median and 99th-percentile latency from the sender's call to the
  audio handler (the library's synthesized timecode is the send time)
  beside the video handler's, from one sender sending both;
- the median and 99th-percentile latency from the send to read(out=...)
  at 1080p60 (library clocked), with one reading process and with eight,
  beside one memcpy of the frame (--read-only: these alone);
- the cost of getCurrentFrame with a 4K front array against a tiny one,
  beside an empty Python call.

"Unclocked": NDISender always asks the library to clock video at
30000/1001, so the unclocked sender calls the library's C send operations
through ctypes with clock_video off; a second run through NDISender shows
the clocked rate. NDISender sends no "UYVY": the "library clocked" runs
call the C operations with clock_video on, for "UYVY" and for "BGRX" beside
it, so the two differ only in the format. Both processes publish into a
private registry folder.
"""

import argparse
import ctypes
import json
import os
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

from kestrelvid_tools._find import wait_for_source

BGRX = 0x58524742
BGRA = 0x41524742
UYVY = 0x59565955
WAIT_S = 20.0

# A "UYVY" frame carries its 16 stamp bytes as 32 nibbles in the luma of its
# first 32 pixels, chroma neutral: each nibble n is luma 16 + 14 n, which
# arrives as a distinct grey in every channel.
NIBBLE_LUMA = [16 + 14 * n for n in range(16)]
NIBBLE_OF_GREY = {min(255, max(0, (298 * (y - 16) + 128) >> 8)): n for n, y in enumerate(NIBBLE_LUMA)}


def uyvy_stamp(stamp):
    """The first 64 bytes of a UYVY row that carry `stamp` (16 bytes)."""
    nibbles = [n for byte in stamp for n in (byte & 15, byte >> 4)]
    groups = [(128, NIBBLE_LUMA[nibbles[k]], 128, NIBBLE_LUMA[nibbles[k + 1]]) for k in range(0, 32, 2)]
    return np.array(groups, dtype=np.uint8).reshape(-1)


def stamp_of(frame, fourcc):
    """Bytes 0-7 of the stamp a received frame carries, as an integer."""
    if fourcc != UYVY:
        return int.from_bytes(frame.reshape(-1)[:8].tobytes(), "little")
    nibbles = [NIBBLE_OF_GREY.get(int(grey), 0) for grey in frame[0, :16, 0]]
    return sum(n << (4 * k) for k, n in enumerate(nibbles))


class VideoFrame(ctypes.Structure):
    _fields_ = [("xres", ctypes.c_int), ("yres", ctypes.c_int), ("FourCC", ctypes.c_uint32),
                ("frame_rate_N", ctypes.c_int), ("frame_rate_D", ctypes.c_int),
                ("picture_aspect_ratio", ctypes.c_float), ("frame_format_type", ctypes.c_int),
                ("timecode", ctypes.c_int64), ("p_data", ctypes.c_void_p),
                ("line_stride_in_bytes", ctypes.c_int), ("p_metadata", ctypes.c_char_p),
                ("timestamp", ctypes.c_int64)]


class SendCreate(ctypes.Structure):
    _fields_ = [("p_ndi_name", ctypes.c_char_p), ("p_groups", ctypes.c_char_p),
                ("clock_video", ctypes.c_bool), ("clock_audio", ctypes.c_bool)]


# --- the sending process ------------------------------------------------------------

# How the sending process sends: through the C operations unclocked or
# clocked, or through NDISender (always clocked).
UNCLOCKED, LIBRARY_CLOCKED, NDISENDER = "unclocked", "library clocked", "NDISender clocked"
# The C operations clocked at 60 frames/s.
LIBRARY_CLOCKED_60 = "library clocked 60"


def run_sender(name, fourcc, width, height, frames, seconds, mode, connections=1):
    import kestrelvid  # loads the module's libndi.so.4, which ctypes then shares

    deadline = time.monotonic() + seconds
    rng = np.random.default_rng(1)
    if mode == NDISENDER:
        channels = 4 if fourcc == BGRA else 3
        arrays = [rng.integers(0, 256, (height, width, channels), dtype=np.uint8) for _ in range(2)]
        sender = kestrelvid.NDISender(name)
        print("publishing", flush=True)
        time.sleep(1.0)  # let the receiver connect; frames before that are dropped anyway
        sent = 0
        while sent < frames and time.monotonic() < deadline:
            array = arrays[sent % 2]
            array.reshape(-1)[:16] = np.frombuffer(struct.pack("<QQ", time.monotonic_ns(), sent), np.uint8)
            sender.send(array)
            sent += 1
        del sender
    else:
        lib = ctypes.CDLL("libndi.so.4")
        lib.NDIlib_send_create.restype = ctypes.c_void_p
        lib.NDIlib_send_create.argtypes = [ctypes.POINTER(SendCreate)]
        lib.NDIlib_send_send_video_async_v2.argtypes = [ctypes.c_void_p, ctypes.POINTER(VideoFrame)]
        lib.NDIlib_send_get_no_connections.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
        lib.NDIlib_send_destroy.argtypes = [ctypes.c_void_p]
        assert lib.NDIlib_initialize()
        clock = mode in (LIBRARY_CLOCKED, LIBRARY_CLOCKED_60)
        rate = (60, 1) if mode == LIBRARY_CLOCKED_60 else (30000, 1001)
        instance = lib.NDIlib_send_create(ctypes.byref(SendCreate(name.encode(), None, clock, False)))
        assert instance
        print("publishing", flush=True)
        while lib.NDIlib_send_get_no_connections(instance, 100) < connections and time.monotonic() < deadline:
            pass
        time.sleep(0.2)  # the last receiver's first capture
        # Two buffers in turn: the library may read one until the next send.
        pixel_bytes = 2 if fourcc == UYVY else 4
        buffers = [rng.integers(0, 256, width * height * pixel_bytes, dtype=np.uint8) for _ in range(2)]
        record = VideoFrame(xres=width, yres=height, FourCC=fourcc, frame_rate_N=rate[0], frame_rate_D=rate[1],
                            frame_format_type=1, timecode=2**63 - 1, line_stride_in_bytes=width * pixel_bytes)
        # Receiving "BGRX" drops every fourth byte: put the stamp where it survives.
        places = np.arange(16) if fourcc == BGRA else np.array([k // 3 * 4 + k % 3 for k in range(16)])
        sent = 0
        while sent < frames and time.monotonic() < deadline:
            buffer = buffers[sent % 2]
            stamp = struct.pack("<QQ", time.monotonic_ns(), sent)
            if fourcc == UYVY:
                buffer[:64] = uyvy_stamp(stamp)
            else:
                buffer[places] = np.frombuffer(stamp, np.uint8)
            record.p_data = buffer.ctypes.data
            lib.NDIlib_send_send_video_async_v2(instance, ctypes.byref(record))
            sent += 1
        lib.NDIlib_send_send_video_async_v2(instance, None)  # flush
        lib.NDIlib_send_destroy(instance)
        lib.NDIlib_destroy()
    print(sent, flush=True)


def run_av_sender(name, frames):
    """Video (1080p, stamped as NDISender runs) and 1600-sample audio frames in turn, both clocked."""
    import kestrelvid

    sender = kestrelvid.NDISender(name)
    print("publishing", flush=True)
    sender.getConnectionCount(timeout=WAIT_S)
    time.sleep(0.5)
    image = np.random.default_rng(3).integers(0, 256, (1080, 1920, 3), dtype=np.uint8)
    sound = np.zeros((2, 1600), np.float32)
    for sent in range(frames):
        image.reshape(-1)[:16] = np.frombuffer(struct.pack("<QQ", time.monotonic_ns(), sent), np.uint8)
        sender.send(image)
        sender.sendAudio(sound, 48000)
    sender.close()
    print(frames, flush=True)


def audio_beside_video(frames):
    """Median and p99 latency (ms) of video and of audio from one sender."""
    import kestrelvid

    name = f"receive-bench av {os.getpid()}"
    child = start("--role", "av", name, frames)
    try:
        assert child.stdout.readline() == "publishing\n"
        video, audio = Timings(BGRX), []
        with kestrelvid.NDIReceiver() as receiver:
            receiver.addHandler("video", video)
            # Timecodes are the library's clock: 100 ns units since the epoch.
            receiver.addAudioHandler("audio", lambda samples, rate, timecode: audio.append(
                time.time_ns() / 100 - timecode))
            assert receiver.setSource(find_source(receiver, name))
            child.stdout.readline()
            child.wait(WAIT_S)
            time.sleep(0.2)
        video_ms = [v / 1e6 for v in video.latencies]
        audio_ms = [v / 1e4 for v in audio]
        return [(kind, statistics.median(v), percentile(v, 0.99), len(v)) for kind, v in
                (("video 1920x1080 BGRX", video_ms), ("audio 2x1600 at 48 kHz", audio_ms)) if v]
    finally:
        child.kill()
        child.wait(WAIT_S)
        child.stdout.close()


def reference_lock_hold(module_dir, frames, seconds):
    """The full-HD lock-hold figure of another build, in a process of its own."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [module_dir, os.environ.get("PYTHONPATH")])))
    child = subprocess.run([sys.executable, __file__, "--role", "lockhold", str(frames), str(seconds)], env=env,
                           capture_output=True, text=True, timeout=seconds + 4 * WAIT_S)
    if child.returncode != 0:
        raise SystemExit(f"reference receiver failed:\n{child.stderr}")
    return json.loads(child.stdout.splitlines()[-1])


def run_tcp_sender(port, frame_bytes, frames):
    payload = memoryview(np.random.default_rng(2).integers(0, 256, frame_bytes, dtype=np.uint8))
    with socket.create_connection(("127.0.0.1", port)) as connection:
        for _ in range(frames):
            connection.sendall(payload)


# --- the receiving process ----------------------------------------------------------

def start(*arguments):
    child = subprocess.Popen([sys.executable, __file__, *map(str, arguments)], stdout=subprocess.PIPE,
                             text=True)
    return child


def tcp_reference(frame_bytes, frames):
    """Frames per second that raw TCP loopback carries between two processes."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(WAIT_S)
        child = start("--role", "tcp", listener.getsockname()[1], frame_bytes, frames)
        connection, _ = listener.accept()
        with connection:
            connection.settimeout(WAIT_S)
            buffer = bytearray(frame_bytes)
            view = memoryview(buffer)
            total = frame_bytes * frames
            received = connection.recv_into(view)
            begin = time.perf_counter()
            while received < total:
                count = connection.recv_into(view[: min(frame_bytes, total - received)])
                if count == 0:
                    break
                received += count
            elapsed = time.perf_counter() - begin
        child.wait(WAIT_S)
        child.stdout.close()
    return (received / frame_bytes - 1) / elapsed


def find_source(receiver, sender_name):
    name, _ = wait_for_source(receiver, sender_name, WAIT_S)
    if name is None:
        raise SystemExit(f"source {sender_name!r} not found within {WAIT_S} s")
    return name


def lock_stats():
    """(nanoseconds held, frames) of the receive threads, or None in a normal build."""
    import kestrelvid

    module = ctypes.CDLL(kestrelvid.__file__)
    try:
        read = module.kestrelReceiverLockStats
    except AttributeError:
        return None
    held, frames = ctypes.c_uint64(), ctypes.c_uint64()
    read(ctypes.byref(held), ctypes.byref(frames))
    return held.value, frames.value


class Timings:
    def __init__(self, fourcc):
        self.fourcc = fourcc
        self.lock = threading.Lock()
        self.latencies = []
        self.arrivals = []

    def __call__(self, frame):
        now = time.monotonic_ns()
        sent_ns = stamp_of(frame, self.fourcc)
        with self.lock:
            self.latencies.append(now - sent_ns)
            self.arrivals.append(now)


def receive_run(label, fourcc, width, height, frames, seconds, mode, handler=True, order=None):
    """One sender process, one receiver here; returns what arrived."""
    import kestrelvid

    name = f"receive-bench {label} {os.getpid()}"
    child = start("--role", "sender", name, fourcc, width, height, frames, seconds, mode)
    try:
        assert child.stdout.readline() == "publishing\n"
        receiver = kestrelvid.NDIReceiver()
        if order:
            receiver.setChannelOrder(order)
        source = find_source(receiver, name)
        timings = Timings(fourcc)
        if handler:
            receiver.addHandler("timings", timings)
        assert receiver.setSource(source)
        # The first frames of a new size grow both arrays (NumPy zero-fills the
        # growth, under the lock); count from the third frame on.
        before = lock_stats()
        if before is not None:
            deadline = time.monotonic() + WAIT_S
            while lock_stats()[1] < before[1] + 3 and time.monotonic() < deadline:
                time.sleep(0.001)
            before = lock_stats()
        sent = int(child.stdout.readline())
        child.wait(WAIT_S)
        time.sleep(0.2)  # the last frames in flight
        after = lock_stats()
        front = receiver.getCurrentFrame()
        shape = front.shape
        del front
        result = {"sent": sent, "timings": timings, "receiver": receiver, "shape": shape}
        if before and after and after[1] > before[1]:
            result["lock_ns_per_frame"] = (after[0] - before[0]) / (after[1] - before[1])
            result["frames_counted"] = after[1] - before[1]
        return result
    finally:
        child.kill()
        child.wait(WAIT_S)
        child.stdout.close()


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def summary(run):
    """Frames per second, count and latency figures of one run."""
    timings = run["timings"]
    count = len(timings.latencies)
    span = (timings.arrivals[-1] - timings.arrivals[0]) / 1e9 if count > 1 else 0
    latencies = [v / 1e6 for v in timings.latencies]
    return {"fps": (count - 1) / span if span else 0.0, "count": count, "sent": run["sent"],
            "median": statistics.median(latencies) if latencies else float("nan"),
            "p99": percentile(latencies, 0.99) if latencies else float("nan")}


def scalar_receive(label, fourcc, width, height, frames, seconds, mode):
    """summary() of a run received in a process whose pixel rows are the scalar ones."""
    env = dict(os.environ, KESTREL_SCALAR_KERNELS="1")
    arguments = [label, fourcc, width, height, frames, seconds, mode]
    child = subprocess.run([sys.executable, __file__, "--role", "receiver", *map(str, arguments)], env=env,
                           capture_output=True, text=True, timeout=seconds + 4 * WAIT_S)
    if child.returncode != 0:
        raise SystemExit(f"scalar receiver failed:\n{child.stderr}")
    return json.loads(child.stdout.splitlines()[-1])


def run_reader(name, seconds):
    """One reading process: read(out=...) in a loop, the latency of each frame
    from its send; prints the figures as JSON."""
    import kestrelvid

    receiver = kestrelvid.NDIReceiver()
    assert receiver.setSource(find_source(receiver, name))
    print("connected", flush=True)
    out = np.empty((1080, 1920, 3), np.uint8)
    latencies, sequences = [], []
    first = receiver.read(timeout=WAIT_S, out=out)
    deadline = time.monotonic() + seconds
    while first is not None and time.monotonic() < deadline:
        frame = receiver.read(timeout=1.0, out=out)
        now = time.monotonic_ns()
        if frame is None:
            break
        latencies.append((now - stamp_of(frame, BGRX)) / 1e6)
        sequences.append(int.from_bytes(frame.reshape(-1)[8:16].tobytes(), "little"))
    receiver.close()
    missed = sum(max(0, b - a - 1) for a, b in zip(sequences, sequences[1:]))
    print(json.dumps({"count": len(latencies), "missed": missed,
                      "median": statistics.median(latencies) if latencies else float("nan"),
                      "p99": percentile(latencies, 0.99) if latencies else float("nan")}), flush=True)


def read_run(readers, frames, seconds):
    """One sender at 1080p60 (library clocked), `readers` reading processes;
    the figures of each reader."""
    name = f"receive-bench read {readers} {os.getpid()}"
    sender = start("--role", "sender", name, BGRX, 1920, 1080, frames, seconds + WAIT_S, LIBRARY_CLOCKED_60,
                   readers)
    children = []
    try:
        assert sender.stdout.readline() == "publishing\n"
        children = [start("--role", "reader", name, seconds) for _ in range(readers)]
        for child in children:
            assert child.stdout.readline() == "connected\n"
        results = [json.loads(child.stdout.readline()) for child in children]
        sender.stdout.readline()
        return results
    finally:
        for child in [sender, *children]:
            child.kill()
            child.wait(WAIT_S)
            child.stdout.close()


def memcpy_ms(shape=(1080, 1920, 3), repeats=50):
    """Median time of one copy of a frame into a frame of the same size."""
    source, target = np.ones(shape, np.uint8), np.empty(shape, np.uint8)
    times = []
    for _ in range(repeats):
        begin = time.perf_counter_ns()
        np.copyto(target, source)
        times.append((time.perf_counter_ns() - begin) / 1e6)
    return statistics.median(times)


def read_section(args):
    frames = int(args.seconds * 60) + 120
    print(f"send to read(out=...), 1920x1080 BGRX to 3 channels at 60 frames/s (library clocked),"
          f" beside one memcpy of the frame ({memcpy_ms():.2f} ms here):")
    for readers in (1, 8):
        results = read_run(readers, frames, args.seconds)
        medians = [r["median"] for r in results]
        p99s = [r["p99"] for r in results]
        print(f"  {readers} reading process{'es' if readers > 1 else '  '}: median {statistics.median(medians):5.2f} ms"
              f" (worst reader {max(medians):5.2f}), p99 {statistics.median(p99s):5.2f} ms"
              f" (worst {max(p99s):5.2f}); {sum(r['count'] for r in results)} frames read,"
              f" {sum(r['missed'] for r in results)} missed")


def per_call_ns(function, calls=200000, repeats=5):
    """The best of `repeats` loops, the least disturbed by other threads."""
    best = float("inf")
    for _ in range(repeats):
        begin = time.perf_counter_ns()
        for _ in range(calls):
            function()
        best = min(best, (time.perf_counter_ns() - begin) / calls)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=4.0, help="sending time per run (default 4)")
    parser.add_argument("--frames", type=int, default=600, help="frames at most per run (default 600)")
    parser.add_argument("--reference-module", metavar="DIR",
                        help="module folder of an earlier build to compare the lock-hold figure with")
    parser.add_argument("--read-only", action="store_true", help="only the read() figures")
    args = parser.parse_args()

    registry = tempfile.TemporaryDirectory()
    os.environ["KESTREL_NDI_REGISTRY"] = registry.name  # inherited by the senders
    if args.read_only:
        read_section(args)
        registry.cleanup()
        return

    frame_bytes = 1920 * 1080 * 4
    tcp_fps = tcp_reference(frame_bytes, max(50, args.frames // 4))
    print(f"raw TCP loopback, {frame_bytes} bytes per frame: {tcp_fps:8.1f} frames/s")
    print()
    print(f"{'1920x1080 run':44} {'frames/s':>9} {'of TCP':>7} {'received':>9} {'sent':>6}"
          f" {'median ms':>10} {'p99 ms':>8}")
    # (label, FourCC, sender mode, scalar rows in the receiving process)
    runs = [("3 channels (BGRX)", BGRX, UNCLOCKED, False), ("3 channels (BGRX)", BGRX, NDISENDER, False),
            ("4 channels (BGRA)", BGRA, UNCLOCKED, False), ("4 channels (BGRA)", BGRA, NDISENDER, False),
            ("UYVY (to BGR)", UYVY, UNCLOCKED, False),
            ("3 channels (BGRX)", BGRX, LIBRARY_CLOCKED, False), ("UYVY (to BGR)", UYVY, LIBRARY_CLOCKED, False),
            ("UYVY (to BGR), scalar rows", UYVY, LIBRARY_CLOCKED, True)]
    for label, fourcc, mode, scalar in runs:
        if scalar:
            figures = scalar_receive(label, fourcc, 1920, 1080, args.frames, args.seconds, mode)
        else:
            run = receive_run(label, fourcc, 1920, 1080, args.frames, args.seconds, mode)
            figures = summary(run)
            del run
        # The TCP reference moves frames of 4 bytes a pixel; a UYVY frame has 2.
        of_tcp = "-" if fourcc == UYVY else f"{figures['fps'] / tcp_fps:.0%}"
        print(f"{label + ', ' + mode:44} {figures['fps']:9.1f} {of_tcp:>7} {figures['count']:9d}"
              f" {figures['sent']:6d} {figures['median']:10.2f} {figures['p99']:8.2f}")

    print()
    print("interpreter lock held by the receive thread per frame, no handler, NDISender clocked:")
    cases = [("1920x1080 BGRX", 1920, 1080, None), ("1920x1080 BGRX, RGB order", 1920, 1080, "RGB"),
             ("64x36 BGRX", 64, 36, None)]
    for label, width, height, order in cases:
        run = receive_run(label, BGRX, width, height, args.frames, args.seconds, NDISENDER, handler=False,
                          order=order)
        if "lock_ns_per_frame" in run:
            print(f"  {label:28} {run['lock_ns_per_frame'] / 1000:8.2f} us"
                  f"  over {run['frames_counted']} frames")
        else:
            print(f"  {label:28}      n/a  (build with -DKESTREL_RECEIVER_STATS=ON)")
        del run
    if args.reference_module:
        figure = reference_lock_hold(args.reference_module, args.frames, args.seconds)
        if figure:
            print(f"  {'1920x1080 BGRX, reference':28} {figure[0] / 1000:8.2f} us  over {figure[1]} frames"
                  f"  ({args.reference_module})")
        else:
            print(f"  {'1920x1080 BGRX, reference':28}      n/a  (the reference has no statistics)")

    print()
    print("send-to-handler latency, one NDISender sending video and audio in turn:")
    for kind, median, p99, count in audio_beside_video(min(args.frames, 150)):
        print(f"  {kind:24} median {median:7.2f} ms  p99 {p99:7.2f} ms  over {count} frames")

    print()
    read_section(args)

    print()
    print("getCurrentFrame per call, beside an empty Python call:")
    empty = per_call_ns(lambda: None)
    for label, width, height, fourcc in (("3840x2160 BGRA", 3840, 2160, BGRA), ("2x2 BGRA", 2, 2, BGRA)):
        run = receive_run(label, fourcc, width, height, 30, 2.0, NDISENDER, handler=False)
        receiver = run["receiver"]
        cost = per_call_ns(receiver.getCurrentFrame)
        print(f"  front array {run['shape']!s:16} {cost:7.1f} ns   (empty call {empty:.1f} ns)")
        del receiver, run
    registry.cleanup()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--role":
        role, rest = sys.argv[2], sys.argv[3:]
        if role == "sender":
            name, fourcc, width, height, frames, seconds, mode = rest[:7]
            run_sender(name, int(fourcc), int(width), int(height), int(frames), float(seconds), mode,
                       *map(int, rest[7:]))
        elif role == "reader":
            run_reader(rest[0], float(rest[1]))
        elif role == "av":
            run_av_sender(rest[0], int(rest[1]))
        elif role == "lockhold":
            frames, seconds = int(rest[0]), float(rest[1])
            received = receive_run("reference", BGRX, 1920, 1080, frames, seconds, NDISENDER, handler=False)
            figure = [received["lock_ns_per_frame"], received["frames_counted"]] if "lock_ns_per_frame" in received \
                else None
            print(json.dumps(figure), flush=True)
            del received
        elif role == "receiver":
            label, fourcc, width, height, frames, seconds, mode = rest
            received = receive_run(label, int(fourcc), int(width), int(height), int(frames), float(seconds),
                                   mode)
            print(json.dumps(summary(received)), flush=True)
            del received
        else:
            run_tcp_sender(int(rest[0]), int(rest[1]), int(rest[2]))
    else:
        main()
