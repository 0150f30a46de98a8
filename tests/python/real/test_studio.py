"""The studio methods against the project's library: frame-synced video and
audio from the test source with its audio clock running fast, the queue
depths in getStats, and a sender's failover followed by its receiver."""

import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import kestrelvid
from kestrelvid_tools._find import wait_for_source
from senderprocs import start_sender
from waiting import first_value

TONE_AMPLITUDE = 0.25  # the test source's 1 kHz sine
TONE_SLOPE = TONE_AMPLITUDE * 2 * np.pi * 1000 / 48000


def start_test_source(name, *args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.Popen([sys.executable, "-m", "kestrelvid_tools.testsource", "--name", name, *args],
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)



def test_synced_capture_follows_a_source_whose_audio_runs_fast():
    name = f"studio-sync-{os.getpid()}"
    # 0.4% fast: the resampler has to take up 190 samples a second.
    source = start_test_source(name, "--width", "160", "--height", "90", "--rate", "60000/1001", "--audio",
                         "--audio-speed", "1.004", "--seconds", "40")
    try:
        with kestrelvid.NDIReceiver() as receiver:
            source_gone = threading.Event()
            threading.Thread(target=lambda: (source.wait(), source_gone.set()), daemon=True).start()
            listed, _ = wait_for_source(receiver, name, 20, source_gone)
            assert listed, "the test source was never listed"
            assert receiver.setSource(listed)
            assert first_value(receiver.captureSynced, 10) is not None, "no synced frame arrived"
            frames, audio = [], []
            due = time.monotonic()
            for _ in range(8 * 60):  # 8 s at 60 calls a second
                due += 1 / 60
                time.sleep(max(0.0, due - time.monotonic()))
                frames.append(receiver.captureSynced())
                audio.append(receiver.captureSyncedAudio(48000, 2, 800))
            stats = receiver.getStats()
    finally:
        source.kill()
        source.wait()

    assert all(f is not None and f.shape == (90, 160, 4) for f in frames)
    assert frames[-1].flags.owndata and frames[-1].flags.writeable
    assert all(a.shape == (2, 800) and a.dtype == np.float32 for a in audio)
    samples = np.concatenate(audio, axis=1)
    sounding = np.flatnonzero(np.abs(samples[0]) > 0)
    assert sounding.size, "the synced audio stayed silent"
    tone = samples[:, sounding[0] + 480:]  # after the 5 ms fade-in
    # No click: no step larger than the tone's own; no gap: every 1 ms holds a crest.
    assert np.max(np.abs(np.diff(tone, axis=1))) < TONE_SLOPE * 1.05
    crests = np.abs(tone[0, :tone.shape[1] // 48 * 48]).reshape(-1, 48).max(axis=1)
    assert crests.min() > 0.9 * TONE_AMPLITUDE
    for key in ("queuedVideo", "queuedAudio", "queuedMetadata"):
        assert isinstance(stats[key], int) and 0 <= stats[key] <= 32


# One thread sends each video frame and then its audio, both clocked, as
# most senders are written: a thirtieth of a second of a 997 Hz sine a frame.
ONE_THREAD_SENDER = """
import sys
import numpy as np
import kestrelvid
name, rate = sys.argv[1], int(sys.argv[2])
sender = kestrelvid.NDISender(name)
sender.setFrameRate(30, 1)
block = rate // 30
frame = np.full((90, 160, 3), 0x40, np.uint8)
print("publishing", flush=True)
for index in range(30 * 40):
    sender.send(frame)
    n = np.arange(index * block, (index + 1) * block)
    tone = (0.5 * np.sin(2 * np.pi * 997 * n / rate)).astype(np.float32)
    sender.sendAudio(np.stack([tone, tone]), rate)
"""


def sinad_db(samples, rate, frequency):
    """Signal to noise and distortion of a sine: each 100 ms fitted by a sine
    of its own amplitude, phase, offset, frequency and rate of change of
    frequency (a resampler trimming for a drifting clock glides the pitch a
    little); the residual is the rest."""
    window = rate // 10
    t = (np.arange(window) - window / 2) / rate
    total = residual = 0.0
    for start in range(0, len(samples) - window + 1, window):
        part = samples[start:start + window].astype(np.float64)
        f, glide = frequency, 0.0
        for _ in range(8):  # Gauss-Newton on the frequency and its glide
            phase = 2 * np.pi * (f * t + glide * t * t / 2)
            c, s = np.cos(phase), np.sin(phase)
            a, b, _ = np.linalg.lstsq(np.stack([c, s, np.ones_like(t)], 1), part, rcond=None)[0]
            slope = 2 * np.pi * (b * c - a * s)
            columns = [c, s, np.ones_like(t), slope * t, slope * t * t / 2]
            a, b, d, df, dg = np.linalg.lstsq(np.stack(columns, 1), part, rcond=None)[0]
            f, glide = f + df, glide + dg
        phase = 2 * np.pi * (f * t + glide * t * t / 2)
        fit = a * np.cos(phase) + b * np.sin(phase) + d
        total += np.sum(part ** 2)
        residual += np.sum((part - fit) ** 2)
    return 10 * np.log10(total / max(residual, 1e-300))


def longest_zero_run(samples):
    edges = np.flatnonzero(np.diff(np.concatenate([[0], (samples == 0).astype(np.int8), [0]])))
    return int(np.max(edges[1::2] - edges[::2])) if edges.size else 0


@pytest.mark.parametrize("source_rate", [48000, 44100])
def test_synced_audio_of_a_source_sending_one_block_a_frame_is_continuous(source_rate):
    # 30 blocks a second pulled as 800 samples at 48 kHz 60 times a second.
    name = f"studio-blocks-{os.getpid()}-{source_rate}"
    sender = start_sender(ONE_THREAD_SENDER, name, source_rate)
    try:
        with kestrelvid.NDIReceiver() as receiver:
            listed, _ = wait_for_source(receiver, name, 20)
            assert listed and receiver.setSource(listed)
            # On a steady clock; a late pull is made at once, so a test that
            # stalls takes what piled up meanwhile. A stall longer than the
            # queue is a gap no receiver could fill: the judged 3 s start a
            # second after the first sound and after any such stall.
            pulls, judged_from = [], None
            due = time.monotonic()
            deadline = due + 40
            while time.monotonic() < deadline and (judged_from is None or len(pulls) < judged_from + 3 * 60):
                due += 1 / 60
                time.sleep(max(0.0, due - time.monotonic()))
                stalled = time.monotonic() - due > 0.2
                pulls.append(receiver.captureSyncedAudio(48000, 2, 800))
                if (judged_from is None and np.any(pulls[-1])) or (judged_from is not None and stalled):
                    judged_from = len(pulls) + 60
    finally:
        sender.kill()
        sender.wait()
        sender.stdout.close()
    assert judged_from is not None, "the synced audio stayed silent"
    assert len(pulls) == judged_from + 3 * 60, "no 3 s without the test stalling"
    steady = np.concatenate(pulls[judged_from:], axis=1)
    zeros, longest = int(np.sum(steady[0] == 0)), longest_zero_run(steady[0])
    sinad = sinad_db(steady[0], 48000, 997)
    print(f"source {source_rate} Hz: {zeros} of {steady.shape[1]} samples zero, longest run {longest}, "
          f"SINAD {sinad:.1f} dB")
    assert longest <= 2, "silence once the audio flowed"
    assert np.array_equal(steady[0], steady[1])
    assert sinad >= 60


class Feed(threading.Thread):
    """A sender of pictures of one size, 100 a second, for at most 30 s."""

    def __init__(self, name, shape):
        super().__init__(daemon=True)
        self.sender = kestrelvid.NDISender(name)
        self.sender.setClocked(False)
        self.frame = np.full(shape, 0x40, dtype=np.uint8)
        self.stopping = threading.Event()

    def run(self):
        deadline = time.monotonic() + 30
        while not self.stopping.is_set() and time.monotonic() < deadline:
            self.sender.send(self.frame)
            time.sleep(0.01)

    def stop(self):
        self.stopping.set()
        self.join()
        self.sender.close()


MAIN_SENDER = """
import sys, time
import numpy as np
import kestrelvid
name, failover = sys.argv[1:3]
sender = kestrelvid.NDISender(name)
sender.setClocked(False)
sender.setFailover(failover)
print("publishing", flush=True)
frame = np.full((24, 48, 3), 0x40, dtype=np.uint8)
deadline = time.monotonic() + 30
while time.monotonic() < deadline:
    sender.send(frame)
    time.sleep(0.01)
"""


def start_main_sender(name, failover):
    return start_sender(MAIN_SENDER, name, failover)


@pytest.mark.timeout(90)
def test_receiver_moves_to_the_failover_when_its_sender_dies_and_back():
    main_name, backup_name = f"studio-main-{os.getpid()}", f"studio-backup-{os.getpid()}"
    backup = Feed(backup_name, (16, 32, 3))
    backup.start()
    children = []
    try:
        with kestrelvid.NDIReceiver() as receiver:
            listed_backup = wait_for_source(receiver, backup_name, 20)[0]
            assert listed_backup
            children.append(start_main_sender(main_name, listed_backup))
            listed_main = wait_for_source(receiver, main_name, 20)[0]
            assert listed_main and receiver.setSource(listed_main)

            def width_now(width):
                frame = receiver.getCurrentFrame()
                return True if frame.ndim == 3 and frame.shape[1] == width else None

            assert first_value(lambda: width_now(48), 10), "no frame from the main sender"
            died = time.monotonic()
            children[0].kill()  # no withdrawal: its listing outlives it by seconds
            assert first_value(lambda: width_now(32), 5), "the receiver stayed away from the failover"
            away = time.monotonic() - died
            restarted = time.monotonic()
            children.append(start_main_sender(main_name, listed_backup))
            assert first_value(lambda: width_now(48), 5), "the receiver stayed on the failover"
            back = time.monotonic() - restarted
            print(f"on the failover {away:.2f} s after the sender died, back {back:.2f} s after it returned")
            # Within a second on an idle machine; generous for a busy one.
            assert away < 2.5 and back < 2.5
    finally:
        for child in children:
            child.kill()
            child.wait()
            child.stdout.close()
        backup.stop()


def test_synced_capture_gives_a_frame_from_its_first_call():
    name = f"studio-seed-{os.getpid()}"
    feed = Feed(name, (16, 32, 3))
    feed.start()
    try:
        with kestrelvid.NDIReceiver() as receiver:
            listed = wait_for_source(receiver, name, 20)[0]
            assert listed and receiver.setSource(listed)
            assert receiver.read(10) is not None, "no frame from the sender"
            synced = receiver.captureSynced()  # the first synced call
            assert synced is not None and synced.shape == (16, 32, 4)
            assert np.all(synced[:, :, :3] == 0x40) and np.all(synced[:, :, 3] == 255)
    finally:
        feed.stop()
