"""read(), readAsync() and setBandwidth against the double: which frame each
read returns, whose array it is, how a wait ends, and what reaches the
library's connection settings."""

import asyncio
import threading
import time

import numpy as np
import pytest

import kestrelvid
from ndidouble import BGRA, BGRX

FRAME = np.arange(2 * 3 * 4, dtype=np.uint8).reshape(2, 3, 4)


def queue(double, value, shape=(2, 3)):
    rows, columns = shape
    double.queue_video(columns, rows, BGRA, bytes([value]) * (rows * columns * 4))


def test_read_waits_for_each_newer_frame_and_hands_out_its_own_array(double, receiving):
    got = []
    reader = threading.Thread(target=lambda: got.extend(receiving.read(timeout=5.0) for _ in range(2)))
    reader.start()
    time.sleep(0.1)  # the reader waits in the capture step's copy
    queue(double, 7)
    while len(got) == 0 and reader.is_alive():
        time.sleep(0.01)
    queue(double, 9)
    reader.join(10)
    assert [int(frame[0, 0, 0]) for frame in got] == [7, 9]
    assert all(frame.shape == (2, 3, 4) and frame.flags.owndata for frame in got)
    assert got[1] is not receiving.getCurrentFrame()
    # Nothing newer: the third read times out, and the caller's arrays stay as read.
    assert receiving.read(timeout=0.05) is None
    queue(double, 11)
    assert int(receiving.read(timeout=5.0)[0, 0, 0]) == 11
    assert [int(frame[0, 0, 0]) for frame in got] == [7, 9]


def test_a_frame_that_arrived_before_the_call_is_returned_at_once(double, receiving):
    queue(double, 3)
    queue(double, 4)
    deadline = time.monotonic() + 5
    while (receiving.getFrameInfo() or {}).get("sequence") != 2 and time.monotonic() < deadline:
        time.sleep(0.005)
    frame = receiving.read(timeout=0)
    assert int(frame[0, 0, 0]) == 4  # the newest, not the first
    assert receiving.read(timeout=0) is None


def test_read_fills_the_callers_array_and_refuses_one_that_does_not_fit(double, receiving):
    out = np.zeros((2, 3, 4), np.uint8)
    queue(double, 5)
    assert receiving.read(timeout=5.0, out=out) is out
    assert (out == 5).all()
    queue(double, 6, shape=(4, 4))
    with pytest.raises(ValueError, match=r"out has shape \(2, 3, 4\); the frame is \(4, 4, 4\)"):
        receiving.read(timeout=5.0, out=out)


def read_only():
    out = np.zeros((2, 3, 4), np.uint8)
    out.setflags(write=False)
    return out


@pytest.mark.parametrize("make_out, error", [
    (lambda: np.zeros((2, 3, 4), np.float32), TypeError),
    (lambda: [0] * 24, TypeError),
    (lambda: np.zeros((2, 3, 8), np.uint8)[..., ::2], ValueError),
    (read_only, ValueError),
    (lambda: np.zeros((6, 4), np.uint8), ValueError),
], ids=["float32", "list", "strided", "read-only", "2-d"])
def test_read_refuses_an_unfit_out_before_waiting(double, receiving, make_out, error):
    with pytest.raises(error):
        receiving.read(timeout=0, out=make_out())


@pytest.mark.parametrize("timeout", [-1.0, float("nan")])
def test_read_refuses_a_bad_timeout(double, receiving, timeout):
    with pytest.raises(ValueError, match="timeout"):
        receiving.read(timeout=timeout)


@pytest.mark.parametrize("method", ["read", "readAudio"])
def test_close_ends_a_waiting_read_and_later_reads(double, receiving, method):
    read = getattr(receiving, method)
    result = []
    reader = threading.Thread(target=lambda: result.append(read()))
    reader.start()
    time.sleep(0.1)
    receiving.close()
    reader.join(5)
    assert not reader.is_alive() and result == [None]
    assert read() is None


def read_async(receiving, timeout):
    async def wait():
        return await receiving.readAsync(timeout=timeout)
    return asyncio.run(wait())


@pytest.mark.parametrize("read", [
    lambda r, timeout: r.read(timeout=timeout),
    read_async,
    lambda r, timeout: r.readAudio(timeout=timeout),
], ids=["read", "readAsync", "readAudio"])
def test_nothing_that_arrived_before_close_is_read_after_it(double, receiving, read):
    receiving.readAudio(timeout=0)  # audio is kept from the first call on
    double.queue_audio(48000, 2, 4)
    queue(double, 8)  # after the audio: once it is in, so is the audio
    deadline = time.monotonic() + 5
    while (receiving.getFrameInfo() or {}).get("sequence") != 1 and time.monotonic() < deadline:
        time.sleep(0.005)
    assert receiving.getFrameInfo()["sequence"] == 1
    receiving.close()
    assert read(receiving, 0) is None
    assert read(receiving, 0.2) is None


def test_read_beside_a_handler_and_a_frame_of_another_shape(double, receiving):
    handled = []
    receiving.addHandler("h", lambda frame: handled.append(int(frame[0, 0, 0])))
    queue(double, 1)
    assert int(receiving.read(timeout=5.0)[0, 0, 0]) == 1
    result = []
    reader = threading.Thread(target=lambda: result.append(receiving.read(timeout=5.0)))
    reader.start()
    time.sleep(0.1)  # its array has the shape of the last frame; this one differs
    double.queue_video(5, 1, BGRX, bytes([2]) * 20)
    reader.join(10)
    assert result[0].shape == (1, 5, 3) and (result[0] == 2).all()
    deadline = time.monotonic() + 5  # the handlers run after the reader is woken
    while len(handled) < 2 and time.monotonic() < deadline:
        time.sleep(0.005)
    assert handled == [1, 2]


def test_read_async_delivers_while_the_loop_keeps_running(double, receiving):
    async def main():
        ticks = 0
        stop = False

        async def ticker():
            nonlocal ticks
            while not stop:
                await asyncio.sleep(0.01)
                ticks += 1

        task = asyncio.ensure_future(ticker())
        waiting = asyncio.ensure_future(receiving.readAsync(timeout=5.0))
        await asyncio.sleep(0.1)
        ticks_while_waiting = ticks
        queue(double, 8)
        frame = await waiting
        timed_out = await receiving.readAsync(timeout=0.05)
        cancelled = asyncio.ensure_future(receiving.readAsync(timeout=5.0))
        await asyncio.sleep(0.02)
        cancelled.cancel()
        queue(double, 12)
        after_cancel = await receiving.readAsync(timeout=5.0)
        stop = True
        await task
        return ticks_while_waiting, frame, timed_out, after_cancel

    ticks, frame, timed_out, after_cancel = asyncio.run(main())
    assert ticks >= 3  # the loop ran while the read waited
    assert int(frame[0, 0, 0]) == 8 and timed_out is None
    assert int(after_cancel[0, 0, 0]) == 12


def test_read_async_needs_a_running_loop(double, receiving):
    with pytest.raises(RuntimeError):
        receiving.readAsync()


BANDWIDTHS = {"highest": 100, "lowest": 0, "audio": 10, "metadata": -10}


def test_bandwidth_reaches_every_later_connection_and_reconnects(double, receiving):
    assert [c.bandwidth for c in double.calls("recv_create_v3")] == [100]
    for name in ["lowest", "lowest", "audio", "metadata", "highest"]:
        receiving.setBandwidth(name)
    assert [c.bandwidth for c in double.calls("recv_create_v3")] == [100, 0, 10, -10, 100]
    receiving.setBandwidth("lowest")
    assert receiving.setSource("S")
    assert [c.bandwidth for c in double.calls("recv_create_v3")][-2:] == [0, 0]
    # The reconnection keeps the tally and says hello as every connection does.
    assert double.count("recv_set_tally") == len(double.calls("recv_create_v3"))


def test_bandwidth_before_connecting_and_a_bad_name(double):
    double.queue_sources(["S"])
    receiver = kestrelvid.NDIReceiver()
    receiver.setBandwidth("lowest")
    assert double.count("recv_create_v3") == 0
    receiver.getSourceList()
    receiver.setSource("S")
    assert double.calls("recv_create_v3")[0].bandwidth == BANDWIDTHS["lowest"]
    with pytest.raises(ValueError, match="bandwidth"):
        receiver.setBandwidth("full")
    receiver.close()


def test_read_audio_gives_every_frame_in_order_from_the_first_call(double, receiving):
    double.queue_audio_planes(np.full((2, 4), 0.5, np.float32), sample_rate=44100, timecode=7)
    deadline = time.monotonic() + 5
    while double.queued_captures() and time.monotonic() < deadline:
        time.sleep(0.005)
    assert receiving.readAudio(timeout=0.05) is None  # before the first call: not kept
    planes = [np.arange(3 * 5, dtype=np.float32).reshape(3, 5) + n for n in range(3)]
    for n, plane in enumerate(planes):
        double.queue_audio_planes(plane, sample_rate=48000, timecode=100 + n)
    got = [receiving.readAudio(timeout=5.0) for _ in planes]
    for n, (samples, rate, timecode) in enumerate(got):
        np.testing.assert_array_equal(samples, planes[n])
        assert (rate, timecode) == (48000, 100 + n)
    assert receiving.readAudio(timeout=0.05) is None
    # Beside a video read and a handler, which get theirs too.
    heard = []
    receiving.addAudioHandler("h", lambda samples, rate, timecode: heard.append(timecode))
    double.queue_audio_planes(planes[0], timecode=200)
    queue(double, 3)
    assert receiving.readAudio(timeout=5.0)[2] == 200 and int(receiving.read(timeout=5.0)[0, 0, 0]) == 3
    deadline = time.monotonic() + 5
    while not heard and time.monotonic() < deadline:
        time.sleep(0.005)
    assert heard == [200]
