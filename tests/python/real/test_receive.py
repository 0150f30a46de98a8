"""Receiving through the project's own libndi.so.4 from an NDISender in another
process: byte-exact frames on the same-host path and on TCP, a sender killed
mid-stream, a sender restarted under the same name. Everything stays on this
host (the library's default scope)."""

import os
import pathlib
import struct
import subprocess
import sys
import textwrap
import threading
import time
import zlib

import numpy as np
import pytest

import kestrelvid
from kestrelvid_tools._find import wait_for_source
import senderprocs

REPO = pathlib.Path(__file__).resolve().parents[3]

WAIT_S = 20.0

SENDER = textwrap.dedent("""
    import sys, time
    import numpy as np
    import kestrelvid

    name, channels, height, width, seconds = sys.argv[1:6]
    channels, height, width, seconds = int(channels), int(height), int(width), float(seconds)
    sender = kestrelvid.NDISender(name)
    print("publishing", flush=True)
    deadline = time.monotonic() + seconds
    counter = 0
    while time.monotonic() < deadline and counter < 100000:
        rng = np.random.default_rng(counter)
        frame = rng.integers(0, 256, size=(height, width, channels), dtype=np.uint8)
        frame.reshape(-1)[:4] = np.frombuffer(counter.to_bytes(4, "little"), dtype=np.uint8)
        sender.send(frame)
        counter += 1
        time.sleep(0.01)
""")


def expected_frame(counter, height, width, channels):
    frame = np.random.default_rng(counter).integers(0, 256, size=(height, width, channels), dtype=np.uint8)
    frame.reshape(-1)[:4] = np.frombuffer(counter.to_bytes(4, "little"), dtype=np.uint8)
    return frame


def sender_process(name, channels=3, height=90, width=160, seconds=60.0):
    return senderprocs.sender_process(SENDER, name, channels, height, width, seconds)


def find_source(receiver, sender_name, timeout=WAIT_S):
    name, _ = wait_for_source(receiver, sender_name, timeout)
    if name is None:
        pytest.fail(f"source {sender_name!r} not listed within {timeout} s")
    return name


class Checker:
    """Handler comparing every frame with what the sender made for its counter."""

    def __init__(self, height, width, channels):
        self.shape = (height, width, channels)
        self.cond = threading.Condition()
        self.exact = 0
        self.wrong = []

    def __call__(self, frame):
        counter = int.from_bytes(frame.reshape(-1)[:4].tobytes(), "little")
        same = frame.shape == self.shape and np.array_equal(frame, expected_frame(counter, *self.shape))
        with self.cond:
            if same:
                self.exact += 1
            else:
                self.wrong.append((counter, frame.shape))
            self.cond.notify_all()

    def wait(self, count, timeout=WAIT_S):
        with self.cond:
            target = self.exact + count
            reached = self.cond.wait_for(lambda: self.exact >= target or self.wrong, timeout)
        assert not self.wrong, f"frames differ from what was sent: {self.wrong[:5]}"
        assert reached, f"{count} more exact frames within {timeout} s"


def unique_name(tag):
    return f"kestrel-test {tag} {os.getpid()} {time.monotonic_ns()}"


@pytest.mark.parametrize("channels", [3, 4])
@pytest.mark.parametrize("height, width", [(90, 160), (1080, 1920)], ids=["160x90", "1920x1080"])
def test_frames_arrive_byte_exact(channels, height, width):
    name = unique_name(f"exact{channels}")
    with sender_process(name, channels, height, width):
        receiver = kestrelvid.NDIReceiver()
        source = find_source(receiver, name)
        checker = Checker(height, width, channels)
        receiver.addHandler("check", checker)
        assert receiver.setSource(source)
        checker.wait(5)
        assert receiver.getCurrentFrame().shape == (height, width, channels)
        del receiver


RECEIVER = textwrap.dedent("""
    import sys, time
    import numpy as np
    import kestrelvid
    from kestrelvid_tools._find import wait_for_source

    name, height, width, channels = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    receiver = kestrelvid.NDIReceiver()
    source, _ = wait_for_source(receiver, name, 20.0)
    frames = []
    receiver.addHandler("keep", lambda frame: frames.append(frame.copy()) if len(frames) < 3 else None)
    assert source is not None and receiver.setSource(source)
    deadline = time.monotonic() + 20.0
    while len(frames) < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    with open("/proc/self/maps") as maps:
        mapped = sum("/memfd:kestrel-slot" in line for line in maps)
    exact = 0
    for frame in frames:
        counter = int.from_bytes(frame.reshape(-1)[:4].tobytes(), "little")
        expected = np.random.default_rng(counter).integers(0, 256, size=(height, width, channels), dtype=np.uint8)
        expected.reshape(-1)[:4] = np.frombuffer(counter.to_bytes(4, "little"), dtype=np.uint8)
        exact += frame.shape == expected.shape and np.array_equal(frame, expected)
    print(exact, mapped)
    del receiver
""")


@pytest.mark.parametrize("transport, shared", [(None, True), ("tcp", False)], ids=["same-host path", "TCP"])
def test_frames_take_the_path_the_setting_asks_for(transport, shared):
    """The receiver's process maps the sender's slots, unless KESTREL_NDI_TRANSPORT=tcp."""
    name = unique_name("path")
    env = {**os.environ, "KESTREL_NDI_TRANSPORT": transport or ""}
    with sender_process(name, 3, 720, 1280):
        child = subprocess.run([sys.executable, "-c", RECEIVER, name, "720", "1280", "3"], capture_output=True,
                               text=True, timeout=60, env=env)
    assert child.returncode == 0, child.stderr
    exact, mapped = map(int, child.stdout.split())
    assert exact == 3
    assert (mapped > 0) == shared


def test_a_killed_sender_leaves_the_receiver_responsive_and_a_restarted_one_is_picked_up():
    name = unique_name("restart")
    checker = Checker(90, 160, 3)
    receiver = kestrelvid.NDIReceiver()
    with sender_process(name) as first:
        source = find_source(receiver, name)
        receiver.addHandler("check", checker)
        assert receiver.setSource(source)
        checker.wait(3)
        first.kill()
        first.wait(timeout=WAIT_S)

    # Alive and responsive without a sender.
    frame = receiver.getCurrentFrame()
    assert frame.shape == (90, 160, 3)
    receiver.addHandler("other", lambda f: None)
    receiver.removeHandler("other")

    with sender_process(name):
        checker.wait(3)  # the library reconnects by name
    del receiver


def test_destruction_after_the_sender_is_gone_is_prompt():
    name = unique_name("gone")
    receiver = kestrelvid.NDIReceiver()
    checker = Checker(90, 160, 3)
    with sender_process(name):
        source = find_source(receiver, name)
        receiver.addHandler("check", checker)
        assert receiver.setSource(source)
        checker.wait(2)
    start = time.monotonic()
    del receiver
    assert time.monotonic() - start < 5.0, "one capture wait of 1000 ms at most, plus shutdown"


def test_demo_reports_frames_and_writes_the_last_one(tmp_path):
    demo = REPO / "scripts" / "demo.py"
    output = tmp_path / "last.png"
    result = subprocess.run([sys.executable, str(demo), "--seconds", "1.5", "--width", "320", "--height", "180",
                             "--output", str(output)], capture_output=True, text=True, timeout=90)
    assert result.returncode == 0, result.stderr
    lines = dict(line.split(": ", 1) for line in result.stdout.splitlines() if ": " in line)
    assert int(lines["frames received"]) > 10
    assert float(lines["median latency"].split()[0]) > 0
    assert int(lines["dropped frames"]) >= 0

    png = output.read_bytes()
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    width, height, depth, colour = struct.unpack(">IIBB", png[16:26])
    assert (width, height, depth, colour) == (320, 180, 8, 2)
    idat_length = struct.unpack(">I", png[33:37])[0]
    assert png[37:41] == b"IDAT"
    raw = zlib.decompress(png[41:41 + idat_length])
    assert len(raw) == height * (1 + 3 * width)
