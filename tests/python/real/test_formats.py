"""The planar FourCCs from Python to Python on one host: P216 sent as uint16
arrives in native format with every sample as sent, NV12 arrives as BGR equal
to BT.601 of its own samples (each 4:2:0 chroma row serving its two luma
rows), the colour element travels with the frames, and int16 and int32
interleaved audio arrives as planar float32 at full scale 1.0."""

import os

import numpy as np
import pytest

import kestrelvid
from kestrelvid_tools._find import wait_for_source

from bt601 import bt601_bgr

WAIT_S = 20.0


def pair(name):
    sender = kestrelvid.NDISender(name)
    sender.setClocked(False)
    receiver = kestrelvid.NDIReceiver()
    found, _ = wait_for_source(receiver, name, WAIT_S)
    assert found is not None, f"source {name} listed within {WAIT_S} s"
    return sender, receiver, found


def first_frame(sender, receiver, frame, fourCC, read):
    """Sends `frame` until the receiver reads one (at most WAIT_S s of tries)."""
    for _ in range(int(WAIT_S / 0.05)):
        sender.sendAs(frame, fourCC)
        got = read(0.05)
        if got is not None:
            return got
    pytest.fail(f"no {fourCC} frame within {WAIT_S} s")


def p216_planes(rows, columns, seed):
    rng = np.random.default_rng(seed)
    planes = rng.integers(0, 65536, (2 * rows, columns), dtype=np.uint16)
    planes[0, :4] = (0, 1, 0xFFFF, 0x8000)  # both ends, and bit patterns a narrowing would lose
    return planes


@pytest.mark.parametrize("rows, columns", [(1080, 1920), (17, 38)], ids=["1080p", "17x38"])
def test_p216_arrives_as_sent_uint16(rows, columns):
    name = f"py-p216-{os.getpid()}-{rows}"
    sender, receiver, found = pair(name)
    with sender, receiver:
        receiver.setNativeFormat(True)
        assert receiver.setSource(found)
        sender.setColorInfo("pq", "bt2020", "bt2020nc")
        planes = p216_planes(rows, columns, rows)
        got = first_frame(sender, receiver, planes, "P216", receiver.readPlanes)
        assert got.dtype == np.uint16 and got.shape == planes.shape
        np.testing.assert_array_equal(got, planes)
        info = receiver.getFrameInfo()
        assert info["fourCC"] == "P216" and (info["width"], info["height"]) == (columns, rows)
        assert info["colorInfo"] == {"transfer": "pq", "primaries": "bt2020", "matrix": "bt2020nc"}


def nv12_uyvy(planes, rows, columns):
    """The UYVY rows an NV12 picture stands for: each chroma row for its two luma rows."""
    luma = planes[:rows]
    chroma = np.repeat(planes[rows:], 2, axis=0)
    uyvy = np.empty((rows, 2 * columns), dtype=np.uint8)
    uyvy[:, 0::2] = chroma
    uyvy[:, 1::2] = luma
    return uyvy


def test_nv12_arrives_as_bt601_bgr():
    rows, columns = 720, 1280
    name = f"py-nv12-{os.getpid()}"
    sender, receiver, found = pair(name)
    with sender, receiver:
        assert receiver.setSource(found)
        planes = np.random.default_rng(3).integers(0, 256, (rows * 3 // 2, columns), dtype=np.uint8)
        got = first_frame(sender, receiver, planes, "NV12", lambda t: receiver.read(timeout=t))
        want = bt601_bgr(nv12_uyvy(planes, rows, columns), columns, rows)
        assert got.shape == (rows, columns, 3)
        np.testing.assert_array_equal(got, want)
        assert receiver.getFrameInfo()["colorInfo"] is None


@pytest.mark.parametrize("fourCC, frame, error", [
    ("P216", np.zeros((4, 4), dtype=np.uint8), TypeError),
    ("NV12", np.zeros((6, 4), dtype=np.uint16), TypeError),
    ("NV12", np.zeros((5, 4), dtype=np.uint8), ValueError),  # not rows * 3 / 2
    ("PA16", np.zeros((9, 3), dtype=np.uint16), ValueError),  # odd columns
    ("I420", np.zeros((6, 8), dtype=np.uint8)[:, ::2], ValueError),  # not C-contiguous
    ("UYVA", np.zeros((6, 4, 1), dtype=np.uint8), ValueError),  # not 2-D
    ("NV21", np.zeros((6, 4), dtype=np.uint8), ValueError),
], ids=["P216-uint8", "NV12-uint16", "NV12-rows", "PA16-odd-columns", "I420-strided", "UYVA-3d", "unknown"])
def test_sendas_refuses_planes_that_do_not_fit(fourCC, frame, error):
    with kestrelvid.NDISender(f"py-refuse-{os.getpid()}") as sender:
        with pytest.raises(error):
            sender.sendAs(frame, fourCC)


def test_setcolorinfo_refuses_values_that_break_the_element():
    with kestrelvid.NDISender(f"py-color-{os.getpid()}") as sender:
        with pytest.raises(ValueError):
            sender.setColorInfo("pq", 'bt2020"/>', "bt2020nc")
        with pytest.raises(ValueError):
            sender.setColorInfo("pq")
        sender.setColorInfo()


@pytest.mark.parametrize("dtype, full", [(np.int16, 32767), (np.int32, 2147483647)], ids=["int16", "int32"])
def test_interleaved_integer_audio_arrives_planar(dtype, full):
    name = f"py-audio-{os.getpid()}-{np.dtype(dtype).name}"
    sender, receiver, found = pair(name)
    with sender, receiver:
        assert receiver.setSource(found)
        samples = np.stack([np.arange(480) * 60 - 14400, -(np.arange(480) * 60)], axis=1).astype(dtype)
        if dtype is np.int32:
            samples *= 65536
        for _ in range(int(WAIT_S / 0.05)):
            sender.sendAudio(samples, 48000)
            got = receiver.readAudio(timeout=0.05)
            if got is not None:
                break
        assert got is not None, "audio within the wait"
        planes, rate, _ = got
        assert rate == 48000 and planes.shape == (2, 480)
        np.testing.assert_allclose(planes, samples.T / full, atol=1e-6)
