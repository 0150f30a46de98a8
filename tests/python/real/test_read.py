"""The loop users write, through the project's own libndi.so.4 from a sender in
another process at 30 frames/s: read(timeout=...) sleeps between frames,
misses none that arrived while the caller was not busy, and hands out arrays
that stay the caller's; readAsync does the same inside an asyncio loop that
keeps its own pace. Everything stays on this host."""

import asyncio
import contextlib
import os
import resource
import textwrap
import time

import numpy as np
import pytest

import kestrelvid
from kestrelvid_tools._find import wait_for_source
import senderprocs

WAIT_S = 20.0
HEIGHT, WIDTH = 720, 1280

# Clocked at 30 frames/s; each frame is a constant grey with its counter in
# its first four bytes, so a reader sees which frame it has and whether any
# byte of it changed.
SENDER = textwrap.dedent("""
    import sys
    import numpy as np
    import kestrelvid

    name, height, width, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    sender = kestrelvid.NDISender(name)
    sender.setFrameRate(30, 1)
    print("publishing", flush=True)
    frame = np.full((height, width, 3), 77, np.uint8)
    for counter in range(count):
        frame.reshape(-1)[:4] = np.frombuffer(counter.to_bytes(4, "little"), dtype=np.uint8)
        sender.send(frame)
""")


@contextlib.contextmanager
def sending(count=100000):
    name = f"kestrel-test read {os.getpid()} {time.monotonic_ns()}"
    with senderprocs.sender_process(SENDER, name, HEIGHT, WIDTH, count):
        receiver = kestrelvid.NDIReceiver()
        try:
            source, _ = wait_for_source(receiver, name, WAIT_S)
            assert source is not None, f"source {name!r} not listed within {WAIT_S} s"
            assert receiver.setSource(source)
            assert receiver.read(timeout=WAIT_S) is not None, "a first frame"
            yield receiver
        finally:
            receiver.close()


def counter_of(frame):
    return int.from_bytes(frame.reshape(-1)[:4].tobytes(), "little")


def intact(frame):
    return frame.shape == (HEIGHT, WIDTH, 3) and bool((frame.reshape(-1)[4:] == 77).all())


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def test_read_loop_sleeps_between_frames_and_misses_none():
    with sending() as receiver:
        counters = []
        cpu_before, wall_before = cpu_seconds(), time.monotonic()
        while time.monotonic() - wall_before < 3.0:
            frame = receiver.read(timeout=1.0)
            assert frame is not None, "a frame every second"
            counters.append(counter_of(frame))
        cpu_share = (cpu_seconds() - cpu_before) / (time.monotonic() - wall_before)
        print(f"read loop at 30 frames/s of {WIDTH}x{HEIGHT}: {cpu_share:.1%} of a core (whole process, "
              f"receive thread included), {len(counters)} frames")
        assert cpu_share < 0.20
        assert counters == list(range(counters[0], counters[0] + len(counters))), "no frame missed"


def test_a_busy_caller_keeps_its_arrays_and_gets_the_newest_frame():
    with sending() as receiver:
        kept = []
        for _ in range(5):
            frame = receiver.read(timeout=1.0)
            assert frame is not None
            counter = counter_of(frame)
            time.sleep(0.1)  # three frames arrive meanwhile
            assert counter_of(frame) == counter and intact(frame), "the array stayed the caller's"
            kept.append((counter, frame))
        assert all(later - earlier >= 2 for (earlier, _), (later, _) in zip(kept, kept[1:])), \
            "after the work, the newest frame, not the next queued one"
        out = np.empty((HEIGHT, WIDTH, 3), np.uint8)
        assert receiver.read(timeout=1.0, out=out) is out and intact(out)


def test_read_async_delivers_every_frame_while_the_loop_ticks():
    async def main(receiver):
        ticks = []
        stop = asyncio.Event()

        async def ticker():
            while not stop.is_set():
                ticks.append(time.monotonic())
                await asyncio.sleep(0.01)

        task = asyncio.ensure_future(ticker())
        counters = []
        start = time.monotonic()
        while time.monotonic() - start < 2.0:
            frame = await receiver.readAsync(timeout=1.0)
            assert frame is not None
            counters.append(counter_of(frame))
        stop.set()
        await task
        return counters, np.diff(ticks)

    with sending() as receiver:
        counters, gaps = asyncio.run(main(receiver))
    print(f"asyncio ticker every 10 ms beside readAsync: median gap {np.median(gaps) * 1e3:.1f} ms, "
          f"longest {gaps.max() * 1e3:.1f} ms; {len(counters)} frames")
    assert counters == list(range(counters[0], counters[0] + len(counters))), "no frame missed"
    assert np.median(gaps) < 0.03 and gaps.max() < 0.25, "the loop was never held up"


def test_ctrl_c_interrupts_a_waiting_read(run_python):
    result = run_python("""
        import os, signal, threading, time
        import kestrelvid
        receiver = kestrelvid.NDIReceiver()
        threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        start = time.monotonic()
        try:
            receiver.read(timeout=30.0)
        except KeyboardInterrupt:
            print("interrupted", time.monotonic() - start < 5.0)
    """)
    assert result.stdout == "interrupted True\n"


AUDIO_SENDER = textwrap.dedent("""
    import sys, time
    import numpy as np
    import kestrelvid

    sender = kestrelvid.NDISender(sys.argv[1])
    print("publishing", flush=True)
    sender.getConnectionCount(timeout=20.0)
    time.sleep(0.5)
    for n in range(1000):
        sender.sendAudio(np.full((2, 1600), n / 1000, np.float32), 48000)  # clocked: 30 a second
""")


def test_read_audio_gets_every_block_in_order():
    name = f"kestrel-test audio {os.getpid()} {time.monotonic_ns()}"
    with senderprocs.sender_process(AUDIO_SENDER, name):
        receiver = kestrelvid.NDIReceiver()
        try:
            source, _ = wait_for_source(receiver, name, WAIT_S)
            assert source is not None and receiver.setSource(source)
            first = receiver.readAudio(timeout=WAIT_S)
            assert first is not None
            values = []
            for _ in range(30):
                samples, rate, _ = receiver.readAudio(timeout=2.0)
                assert samples.shape == (2, 1600) and rate == 48000
                values.append(round(float(samples[0, 0]) * 1000))
                time.sleep(0.05 if len(values) == 10 else 0)  # busy for a while: nothing lost
            assert values == list(range(values[0], values[0] + 30))
        finally:
            receiver.close()
