"""A "UYVY" source received through the project's own libndi.so.4 from another
process. The receiver asks for colour format 0, so the library converts UYVY
to BGRX and the receiver drops X: the array holds blue, green, red, as the
vendor's runtime delivers it, and equals BT.601 (studio range to full range,
8-bit integer form) computed here from the sent bytes."""

import os
import textwrap
import threading
import time

import numpy as np
import pytest

import kestrelvid
from kestrelvid_tools._find import wait_for_source
import senderprocs
from bt601 import bt601_bgr

WAIT_S = 20.0

# Publishes the packed UYVY rows saved in a .npy file, each row `pad` bytes
# longer than its pixels, at the frame rate through the library's C
# operations (NDISender sends only BGRX and BGRA).
SENDER = textwrap.dedent("""
    import ctypes, sys, time
    import numpy as np
    import kestrelvid  # loads the module's libndi.so.4, which ctypes then shares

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

    name, path, pad, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    rows = np.load(path)
    height, width = rows.shape[0], rows.shape[1] // 2
    stride = 2 * width + pad
    frame = np.full((height, stride), 0xFF, dtype=np.uint8)  # padding a receiver must skip
    frame[:, :2 * width] = rows

    lib = ctypes.CDLL("libndi.so.4")
    lib.NDIlib_send_create.restype = ctypes.c_void_p
    lib.NDIlib_send_create.argtypes = [ctypes.POINTER(SendCreate)]
    lib.NDIlib_send_send_video_async_v2.argtypes = [ctypes.c_void_p, ctypes.POINTER(VideoFrame)]
    lib.NDIlib_send_destroy.argtypes = [ctypes.c_void_p]
    assert lib.NDIlib_initialize()
    instance = lib.NDIlib_send_create(ctypes.byref(SendCreate(name.encode(), None, True, False)))
    assert instance
    record = VideoFrame(xres=width, yres=height, FourCC=0x59565955,  # "UYVY"
                        frame_rate_N=60, frame_rate_D=1,
                        picture_aspect_ratio=width / height, frame_format_type=1, timecode=2**63 - 1,
                        p_data=frame.ctypes.data, line_stride_in_bytes=stride)
    print("publishing", flush=True)
    deadline = time.monotonic() + seconds
    sent = 0
    while time.monotonic() < deadline and sent < 60 * seconds:
        lib.NDIlib_send_send_video_async_v2(instance, ctypes.byref(record))
        sent += 1
    lib.NDIlib_send_send_video_async_v2(instance, None)
    lib.NDIlib_send_destroy(instance)
    lib.NDIlib_destroy()
""")


def picture(width, height):
    """Random packed UYVY rows whose first group is saturated red."""
    rows = np.random.default_rng(width * 65536 + height).integers(0, 256, (height, 2 * width), dtype=np.uint8)
    rows[0, :4] = (90, 81, 240, 81)
    return rows


def uyvy_sender(name, rows_path, pad, seconds=60.0):
    return senderprocs.sender_process(SENDER, name, rows_path, pad, seconds)


class Matcher:
    """Handler counting frames equal to the expected array; keeps the first other one."""

    def __init__(self, expected):
        self.expected = expected
        self.cond = threading.Condition()
        self.exact = 0
        self.other = None

    def __call__(self, frame):
        same = frame.shape == self.expected.shape and np.array_equal(frame, self.expected)
        with self.cond:
            if same:
                self.exact += 1
            elif self.other is None and frame.shape == self.expected.shape:
                self.other = frame.copy()
            self.cond.notify_all()

    def wait(self, count, timeout=WAIT_S):
        with self.cond:
            reached = self.cond.wait_for(lambda: self.exact >= count or self.other is not None, timeout)
            other = self.other
        if other is not None:
            wrong = np.argwhere((other != self.expected).any(axis=-1))
            row, column = wrong[0]
            pytest.fail(f"{len(wrong)} pixels differ from BT.601 in blue, green, red order; first at"
                        f" ({row}, {column}): got {other[row, column]}, want {self.expected[row, column]}")
        assert reached, f"{count} frames equal to the formula's output within {timeout} s"


@pytest.mark.parametrize("width, height, pad", [
    (1920, 1080, 0),
    (1280, 720, 0),
    (1280, 720, 64),
    (1920, 1080, 6),
    (98, 36, 2),
], ids=["1920x1080", "1280x720", "1280x720-padded-64", "1920x1080-padded-6", "98x36-padded-2"])
def test_uyvy_arrives_as_bt601_blue_green_red(width, height, pad, tmp_path):
    rows = picture(width, height)
    np.save(tmp_path / "rows.npy", rows)
    expected = bt601_bgr(rows, width, height)
    assert tuple(expected[0, 0]) == (0, 0, 255), "the red group of the picture is red in the model"
    name = f"kestrel-test uyvy {width}x{height}+{pad} {os.getpid()} {time.monotonic_ns()}"
    with uyvy_sender(name, tmp_path / "rows.npy", pad):
        receiver = kestrelvid.NDIReceiver()
        source, _ = wait_for_source(receiver, name, WAIT_S)
        assert source is not None, f"source {name!r} not listed within {WAIT_S} s"
        matcher = Matcher(expected)
        receiver.addHandler("match", matcher)
        assert receiver.setSource(source)
        matcher.wait(3)
        front = receiver.getCurrentFrame()
        assert front.shape == (height, width, 3)
        assert tuple(front[0, 0]) == tuple(front[0, 1]) == (0, 0, 255)  # red, blue first
        del front, receiver
