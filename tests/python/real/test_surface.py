"""The methods beside the first nine, across processes through the project's
own libndi.so.4: audio sample for sample, metadata both ways, tally,
connection counts, waiting for sources, closing, frame facts, pacing and
channel order. The sending side runs in a child process that executes the
Python lines this side writes to it; everything stays on this host."""

import contextlib
import os
import textwrap
import threading
import time
import weakref

import numpy as np
import pytest

import kestrelvid
from senderprocs import start_sender
from waiting import SLACK_S, wait_for

WAIT_S = 20.0

# A sender driven line by line: each line of its standard input is run with
# `sender` (and numpy as np) at hand; what it prints comes back.
DRIVEN = textwrap.dedent("""
    import sys
    import numpy as np
    import kestrelvid
    sender = kestrelvid.NDISender(sys.argv[1])
    print("publishing", flush=True)
    for line in sys.stdin:
        exec(line)
        sys.stdout.flush()
""")


class Driven:
    def __init__(self, child):
        self.child = child

    def run(self, line):
        self.child.stdin.write(line + "\n")
        self.child.stdin.flush()

    def ask(self, expression):
        self.run(f"print(repr({expression}))")
        return eval(self.child.stdout.readline())  # noqa: S307 (our own child's repr)


@contextlib.contextmanager
def driven_sender(name, env=None):
    child = start_sender(DRIVEN, name, env=dict(os.environ, **(env or {})), stdin=True)
    try:
        yield Driven(child)
    finally:
        child.stdin.close()
        child.wait(timeout=WAIT_S)
        child.stdout.close()


def unique_name(tag):
    return f"kestrel-surface {tag} {os.getpid()} {time.monotonic_ns()}"


def connect(receiver, sender_name):
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline:
        for name in receiver.findSources(timeout=1.0):
            if name.endswith(f"({sender_name})"):
                assert receiver.setSource(name)
                return name
    pytest.fail(f"source {sender_name!r} not found within {WAIT_S} s")


@pytest.fixture
def pair():
    """A driven sender in a child process and a receiver here connected to it."""
    name = unique_name("pair")
    with driven_sender(name) as sender, kestrelvid.NDIReceiver() as receiver:
        connect(receiver, name)
        assert sender.ask("sender.getConnectionCount(timeout=20)") == 1
        yield sender, receiver


# --- audio ------------------------------------------------------------------------------

# The two signals, defined in both processes.
SIGNALS = """
def sine(channels, samples):
    t = np.arange(samples) / 48000
    return np.stack([np.sin(2 * np.pi * (440 + 110 * c) * t) for c in range(channels)]).astype(np.float32)

def impulses(channels, samples):
    planes = np.zeros((channels, samples), np.float32)
    for c in range(channels):
        planes[c, c::97] = 1.0 - c / 32
    return planes
"""
exec(SIGNALS)


@pytest.mark.parametrize("signal", ["sine", "impulses"])
@pytest.mark.parametrize("channels", [2, 16])
def test_audio_arrives_sample_exact(pair, signal, channels):
    sender, receiver = pair
    frames, per_frame = 12, 1600
    expected = globals()[signal](channels, frames * per_frame)
    got, rates = [], set()
    done = threading.Event()

    def on_audio(samples, sample_rate, timecode):
        got.append(samples.copy())
        rates.add(sample_rate)
        if sum(s.shape[1] for s in got) >= expected.shape[1]:
            done.set()

    receiver.addAudioHandler("collect", on_audio)
    sender.run(f"exec({SIGNALS!r})")
    sender.run(f"planes = {signal}({channels}, {frames * per_frame})")
    sender.run(f"[sender.sendAudio(planes[:, i:i + {per_frame}], 48000) "
               f"for i in range(0, planes.shape[1], {per_frame})]")
    assert done.wait(WAIT_S), f"{sum(s.shape[1] for s in got)} samples of {expected.shape[1]}"
    assert rates == {48000} and all(s.dtype == np.float32 and s.shape[0] == channels for s in got)
    np.testing.assert_array_equal(np.concatenate(got, axis=1), expected)


# --- metadata, tally, connections ----------------------------------------------------

TEXTS = ["<a/>", "<camera name='caf\u00e9 \u4e2d\u6587' emoji='\U0001f3a5'/>", "<long>" + "x" * 5000 + "</long>"]


def test_metadata_both_ways_exact(pair):
    sender, receiver = pair
    to_receiver = []
    receiver.addMetadataHandler("collect", to_receiver.append)
    sender.run("got = []; sender.addMetadataHandler('collect', got.append)")
    for text in TEXTS:
        sender.run(f"sender.sendMetadata({text!r})")
        assert receiver.sendMetadata(text)
    wait_for(lambda: len(to_receiver) == len(TEXTS), "the sender's texts")
    assert to_receiver == TEXTS
    deadline = time.monotonic() + WAIT_S
    # The receiver's first text is its own announcement at connection.
    while sender.ask("got[1:]") != TEXTS:
        assert time.monotonic() < deadline, sender.ask("got")


def test_tally_set_by_the_receiver_is_seen_within_a_second(pair):
    sender, receiver = pair
    for program, preview in [(True, False), (False, False), (False, True)]:
        receiver.setTally(program=program, preview=preview)
        begin = time.monotonic()
        while sender.ask("sender.getTally(timeout=0.2)") != (program, preview):
            assert time.monotonic() - begin < 1.0, f"tally {(program, preview)} not seen within a second"


def test_tally_chosen_before_connecting_is_kept():
    name = unique_name("tally")
    with driven_sender(name) as sender, kestrelvid.NDIReceiver() as receiver:
        receiver.setTally(False, True)
        connect(receiver, name)
        begin = time.monotonic()
        while sender.ask("sender.getTally(timeout=0.2)") != (False, True):
            assert time.monotonic() - begin < WAIT_S


def test_connection_count_rises_and_falls_within_a_second():
    # Short waits in a loop: a single long wait that began after the change would
    # wait for the next one, whenever the watcher's thread happened to start.
    watch = ("import threading, time; seen = []; watcher = threading.Thread(target=lambda want: seen.append(next("
             "(c, time.monotonic()) for c in iter(lambda: sender.getConnectionCount(timeout=0.1), None) "
             "if c == want)), args=({},)); watcher.start()")
    name = unique_name("count")
    with driven_sender(name) as sender:
        receiver = kestrelvid.NDIReceiver()
        assert sender.ask("sender.getConnectionCount()") == 0
        sender.run(watch.format(1))
        connect(receiver, name)
        connected = time.monotonic()
        count, at = sender.ask("watcher.join(20) or seen[0]")
        assert count == 1 and at - connected < 1.0
        sender.run(watch.format(0))
        receiver.close()  # the connection is gone when it returns
        closed = time.monotonic()
        count, at = sender.ask("watcher.join(20) or seen[0]")
        assert count == 0 and at - closed < 1.0


# --- waiting for sources ---------------------------------------------------------------

def test_find_sources_without_sources_returns_within_its_timeout(run_python, tmp_path):
    result = run_python("""
        import threading, time
        import kestrelvid
        receiver = kestrelvid.NDIReceiver()
        def timed(timeout):
            begin = time.monotonic()
            names = receiver.findSources(timeout=timeout)
            return names, time.monotonic() - begin
        for timeout in (0.0, 0.5):
            names, took = timed(timeout)
            print("main", names, timeout <= took < timeout + SLACK_S)
        result = []
        worker = threading.Thread(target=lambda: result.append(timed(0.5)))
        worker.start(); worker.join()
        names, took = result[0]
        print("worker", names, 0.5 <= took < 0.5 + SLACK_S)
    """.replace("SLACK_S", repr(SLACK_S)), env={"KESTREL_NDI_REGISTRY": str(tmp_path)})
    assert result.stdout == "main [] True\nmain [] True\nworker [] True\n"


# --- closing -----------------------------------------------------------------------------

def threads_and_descriptors():
    return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))


class Owner:
    def __init__(self, receiver):
        self.receiver = receiver
        receiver.addHandler("mine", self.on_frame)

    def on_frame(self, frame):
        pass


@pytest.mark.parametrize("where", ["main", "handler", "twice"])
def test_close_leaves_no_thread_descriptor_or_library_use(where):
    name = unique_name(f"close-{where}")
    with driven_sender(name) as sender:
        sender.run("frame = np.zeros((90, 160, 3), np.uint8)")
        before = threads_and_descriptors()
        receiver = kestrelvid.NDIReceiver()
        owner = Owner(receiver)
        gone = weakref.ref(owner)
        del owner
        closed = threading.Event()
        receiving = []

        def closer(frame):
            receiving.append(threads_and_descriptors())
            receiver.close()
            closed.set()

        if where == "handler":
            receiver.addHandler("close", closer)
        connect(receiver, name)
        sender.run("[sender.send(frame) for _ in range(10)]")
        wait_for(lambda: receiver.getFrameInfo() is not None, "a frame")
        if where == "handler":
            assert closed.wait(WAIT_S)
        else:
            receiving.append(threads_and_descriptors())
            receiver.close()
        assert receiving[0] > before, "receiving used threads and descriptors"  # or the count shows nothing
        if where == "twice":
            receiver.close()
        # The receive thread of a handler's close ends right after its step.
        wait_for(lambda: threads_and_descriptors() == before, f"{before} threads and descriptors, "
                 f"not {threads_and_descriptors()}")
        assert gone() is None, "the handler's object was freed"
        assert receiver.findSources() == [] and not receiver.setSource(name)


# --- frame facts, pacing, channel order ---------------------------------------------------

def test_frame_info_matches_what_was_sent(pair):
    sender, receiver = pair
    infos = []
    receiver.addHandler("facts", lambda frame: infos.append((receiver.getFrameInfo(), frame.shape)))
    sender.run("sender.setFrameRate(50, 1)")
    sender.run("[sender.send(np.zeros((72, 128, 4), np.uint8)) for _ in range(10)]")
    sender.run("sender.setFrameRate(30000, 1001)")
    sender.run("[sender.send(np.zeros((90, 160, 3), np.uint8)) for _ in range(10)]")
    wait_for(lambda: any(shape == (90, 160, 3) for _, shape in infos), "the second size")
    facts = {(i["fourCC"], i["width"], i["height"], i["lineStride"], i["frameRateN"], i["frameRateD"])
             for i, _ in infos}
    assert facts == {("BGRA", 128, 72, 512, 50, 1), ("BGRX", 160, 90, 640, 30000, 1001)}
    sequences = [i["sequence"] for i, _ in infos]
    assert sequences == sorted(set(sequences)) and sequences[0] >= 1
    assert all(i["timestamp"] > 0 for i, _ in infos)
    stats = receiver.getStats()
    assert stats["connected"] and stats["framesDelivered"] == sequences[-1] and stats["framesSkipped"] == 0


def test_set_frame_rate_paces_send_at_60_frames_a_second(pair):
    sender, receiver = pair
    sender.run("import time; sender.setFrameRate(60, 1); frame = np.zeros((90, 160, 3), np.uint8)")
    sender.run("sender.send(frame); begin = time.monotonic(); [sender.send(frame) for _ in range(180)]; "
               "rate = 180 / (time.monotonic() - begin)")
    # Unpaced sends are far faster; a wrong period (30 frames/s) far slower
    # than a busy machine makes the paced ones.
    assert 40 < sender.ask("rate") < 61
    assert receiver.getFrameInfo()["frameRateN"] == 60


@pytest.mark.parametrize("channels", [3, 4])
def test_rgb_channel_order_is_byte_exact(pair, channels):
    sender, receiver = pair
    receiver.setChannelOrder("RGB")
    got = []
    receiver.addHandler("copy", lambda frame: got.append(frame.copy()))
    sender.run(f"image = np.random.default_rng(7).integers(0, 256, (90, 160, {channels}), dtype=np.uint8)")
    sender.run("[sender.send(image) for _ in range(3)]")
    wait_for(lambda: got, "a frame")
    image = np.random.default_rng(7).integers(0, 256, (90, 160, channels), dtype=np.uint8)
    expected = image[..., [2, 1, 0, 3][:channels]]
    np.testing.assert_array_equal(got[-1], expected)
