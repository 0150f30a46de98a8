"""NDISender against the double: what reaches the library, byte for byte."""

import os
import re
import threading
import time

import numpy as np
import pytest

import kestrelvid
import ndidouble
from ndidouble import BGRA, BGRX, INT64_MAX, UYVY


def pattern(rows, columns, channels, seed=1):
    """Distinct-looking bytes, so that a misplaced byte shows."""
    return np.random.default_rng(seed).integers(0, 256, (rows, columns, channels), dtype=np.uint8)


def expected_bytes(array):
    """The frame a sender must produce: packed rows, 4 bytes a pixel, in the
    array's channel order, with 255 as the fourth byte of 3-channel pixels."""
    array = np.asarray(array, dtype=np.uint8)
    if array.shape[2] == 3:
        array = np.concatenate([array, np.full(array.shape[:2] + (1,), 255, np.uint8)], axis=2)
    return np.ascontiguousarray(array).tobytes()


def assert_frame(call, array):
    rows, columns, channels = array.shape
    video = call.video
    assert (video.xres, video.yres, video.line_stride_in_bytes) == (columns, rows, 4 * columns)
    assert video.FourCC == (BGRA if channels == 4 else BGRX)
    assert video.picture_aspect_ratio == np.float32(columns) / np.float32(rows)
    assert call.data == expected_bytes(array)


class Subclass(np.ndarray):
    pass


base3 = pattern(6, 37, 3)
base4 = pattern(6, 37, 4, seed=2)

# Arrays in the layouts a caller can hand over; the sender must read each
# through its own strides (or convert it, for other element types).
LAYOUTS = [
    ("contiguous", lambda a: a),
    ("reversed-channels", lambda a: a[:, :, ::-1]),
    ("reversed-rows-and-channels", lambda a: a[::-1, :, ::-1]),
    ("channels-of-wider-pixels", lambda a: np.concatenate([a, a[:, :, :1]], axis=2)[:, :, :a.shape[2]]),
    ("reversed-channels-column-step", lambda a: a[:, ::3, ::-1]),
    ("column-step", lambda a: a[:, ::2]),
    ("row-step", lambda a: a[::2]),
    ("crop", lambda a: a[1:-1, 3:-5]),
    ("rows-reversed", lambda a: a[::-1]),
    ("columns-reversed", lambda a: a[:, ::-1]),
    ("swapped-axes", lambda a: np.swapaxes(a, 0, 1)),
    ("fortran-order", np.asfortranarray),
    ("channels-apart", lambda a: np.moveaxis(np.ascontiguousarray(np.moveaxis(a, 2, 0)), 0, 2)),
    ("read-only", lambda a: np.frombuffer(a.tobytes(), np.uint8).reshape(a.shape)),
    ("broadcast-row", lambda a: np.broadcast_to(a[:1], a.shape)),
    ("single-column", lambda a: a[:, 4:5]),
    ("subclass", lambda a: a.view(Subclass)),
    ("float-cast", lambda a: a.astype(np.float64) + 0.25),
    ("int64-cast", lambda a: a.astype(np.int64)),
]


@pytest.mark.parametrize("channels", [3, 4])
@pytest.mark.parametrize("make", [l[1] for l in LAYOUTS], ids=[l[0] for l in LAYOUTS])
def test_layouts_reach_the_library_byte_exact(double, make, channels):
    array = make(base3 if channels == 3 else base4)
    sender = kestrelvid.NDISender("layouts")
    sender.send(array)
    (frame,) = double.sent_frames()
    assert_frame(frame, array.astype(np.uint8) if array.dtype != np.uint8 else array)


def test_full_hd_three_channels(double):
    array = pattern(1080, 1920, 3)
    kestrelvid.NDISender("hd").send(array)
    (frame,) = double.sent_frames()
    video = frame.video
    assert (video.xres, video.yres, video.line_stride_in_bytes) == (1920, 1080, 7680)
    assert video.picture_aspect_ratio == pytest.approx(1.7777778, abs=1e-7)
    assert video.FourCC == BGRX
    assert (video.frame_rate_N, video.frame_rate_D, video.frame_format_type) == (30000, 1001, 1)
    assert (video.timecode, video.timestamp, video.p_metadata) == (INT64_MAX, 0, None)
    assert len(frame.data) == 8294400
    pixels = np.frombuffer(frame.data, np.uint8).reshape(1080, 1920, 4)
    assert np.array_equal(pixels[:, :, :3], array) and (pixels[:, :, 3] == 255).all()


def test_full_hd_four_channels_block_copy(double):
    array = pattern(1080, 1920, 4)
    kestrelvid.NDISender("hd").send(array)
    (frame,) = double.sent_frames()
    assert frame.video.FourCC == BGRA and frame.data == array.tobytes()


def test_two_buffers_filled_in_turn_without_waiting_for_the_library(double):
    sender = kestrelvid.NDISender("reuse")
    arrays = [pattern(4, 5, 3, seed) for seed in range(4)]
    for array in arrays:
        sender.send(array)
    frames = double.sent_frames()
    for frame, array in zip(frames, arrays):
        assert_frame(frame, array)
    # No allocation after the first frames of a size; each frame goes into the
    # buffer the library let go of at the send before, so no send waits on a
    # null frame (and the double's check finds the last frame's buffer untouched).
    data = [frame.frame_data for frame in frames]
    assert data[0] == data[2] and data[1] == data[3] and data[0] != data[1]
    sends = double.calls("send_send_video_async_v2")
    assert [call.flush for call in sends] == [False] * 4


def test_resolution_follows_each_array(double):
    sender = kestrelvid.NDISender("sizes")
    arrays = [pattern(4, 5, 3), pattern(9, 2, 4), pattern(1, 1, 3), pattern(4, 5, 4), pattern(300, 400, 3)]
    for array in arrays:
        sender.send(array)
    frames = double.sent_frames()
    assert len(frames) == len(arrays)
    for frame, array in zip(frames, arrays):
        assert_frame(frame, array)


REFUSED = [
    ("two-channels", (480, 640, 2), "NDISender:: source shape[2] must be 3 or 4.\n"),
    ("one-channel", (4, 5, 1), "NDISender:: source shape[2] must be 3 or 4.\n"),
    ("five-channels", (4, 5, 5), "NDISender:: source shape[2] must be 3 or 4.\n"),
    ("no-channels", (4, 5, 0), "NDISender:: source shape[2] must be 3 or 4.\n"),
    ("scalar", (), "NDISender:: source must have 3 dimensions.\n"),
    ("one-dimension", (12,), "NDISender:: source must have 3 dimensions.\n"),
    ("two-dimensions", (4, 5), "NDISender:: source must have 3 dimensions.\n"),
    ("four-dimensions", (2, 4, 5, 4), "NDISender:: source must have 3 dimensions.\n"),
    ("no-rows", (0, 5, 3), ""),
    ("no-columns", (5, 0, 4), ""),
    ("no-pixels", (0, 0, 3), ""),
]


@pytest.mark.parametrize("shape, message", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_refused_arrays_are_not_sent_and_the_next_frame_is_whole(double, capfd, shape, message):
    sender = kestrelvid.NDISender("refusals")
    before = pattern(3, 7, 3)
    sender.send(before)
    capfd.readouterr()
    assert sender.send(np.zeros(shape, np.uint8)) is None
    assert capfd.readouterr() == ("", message)
    after = pattern(3, 7, 4, seed=5)
    sender.send(after)
    frames = double.sent_frames()
    assert len(frames) == 2
    assert_frame(frames[1], after)


def test_bad_channel_count_still_sets_the_resolution(double, capfd):
    sender = kestrelvid.NDISender("channels")
    sender.send(np.zeros((480, 640, 2), np.uint8))
    assert capfd.readouterr().err == "NDISender:: source shape[2] must be 3 or 4.\n"
    array = pattern(480, 640, 3)
    sender.send(array)
    (frame,) = double.sent_frames()
    assert_frame(frame, array)


OVERSIZED = [
    ("exactly-2GiB", (32768, 16384, 3)),
    ("one-row-too-wide", (1, 2**29, 4)),
    ("columns-beyond-int32", (1, 2**31 + 3, 3)),
    ("rows-beyond-int32", (2**32 + 1, 1, 4)),
]


@pytest.mark.parametrize("shape", [o[1] for o in OVERSIZED], ids=[o[0] for o in OVERSIZED])
def test_frames_beyond_2GiB_are_dropped(double, capfd, shape):
    sender = kestrelvid.NDISender("huge")
    small = pattern(2, 3, 3)
    sender.send(small)
    # A broadcast view: the shape of a huge frame over a few bytes.
    sender.send(np.broadcast_to(np.arange(shape[2], dtype=np.uint8), shape))
    sender.send(small)
    assert capfd.readouterr() == ("", "")
    frames = double.sent_frames()
    assert len(frames) == 2
    assert_frame(frames[1], small)
    # The dropped frame took no turn: the next frame went into the other buffer.
    assert frames[1].frame_data != frames[0].frame_data


def test_failed_allocation_restores_the_resolution(run_python):
    # In a child whose address space is capped, so that a 2 GB frame cannot
    # be allocated; the frame's bytes come from a broadcast view.
    result = run_python("""
        import resource, sys
        import numpy as np
        import kestrelvid, ndidouble
        double = ndidouble.Double()
        double.reset()
        sender = kestrelvid.NDISender("tight")
        small = np.arange(2 * 3 * 3, dtype=np.uint8).reshape(2, 3, 3)
        sender.send(small)
        sender.send(small)
        with open("/proc/self/status") as status:
            size_kb = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
        limit = (size_kb + 256 * 1024) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        sender.send(np.broadcast_to(np.arange(3, dtype=np.uint8), (16384, 32767, 3)))
        sys.stderr.flush()
        sender.send(small)
        frames = double.sent_frames()
        print(len(frames), [(f.video.xres, f.video.yres, f.video.line_stride_in_bytes) for f in frames[2:]])
        print(frames[2].data == bytes(np.concatenate([small, np.full((2, 3, 1), 255, np.uint8)], 2)))
        print(frames[2].frame_data == frames[0].frame_data)
    """)
    assert result.stderr == "allocation error\n"
    assert result.stdout == "3 [(3, 2, 12)]\nTrue\nTrue\n"


NAMES = [
    ("plain", "camera 1", b"camera 1"),
    ("empty", "", b""),
    ("utf-8", "Kamera \u00e9\u4e2d", "Kamera \u00e9\u4e2d".encode()),
    ("nul-cuts", "left\x00right", b"left"),
    ("nul-first", "\x00hidden", b""),
    ("bytes-as-given", b"\xff\xferaw", b"\xff\xferaw"),
]


@pytest.mark.parametrize("name, reaches", [n[1:] for n in NAMES], ids=[n[0] for n in NAMES])
def test_names_reach_the_library(double, name, reaches):
    sender = kestrelvid.NDISender(name)
    sender.setName(name)
    creations = double.calls("send_create")
    assert [(c.name, c.groups, c.clock_video, c.clock_audio) for c in creations] == \
        [(reaches, None, True, True)] * 2


def test_refused_frames_are_said_at_every_call(double, capfd):
    # The caller's own mistake: one line for each call, however fast they come.
    sender = kestrelvid.NDISender("flood")
    for _ in range(500):
        sender.send(np.zeros((4, 5, 2), np.uint8))
        sender.send(np.zeros((4, 5), np.uint8))
    assert capfd.readouterr().err.splitlines() == \
        ["NDISender:: source shape[2] must be 3 or 4.", "NDISender:: source must have 3 dimensions."] * 500
    assert double.sent_frames() == []


def test_set_name_replaces_the_source_and_keeps_the_frame(double):
    sender = kestrelvid.NDISender("old")
    first = pattern(4, 6, 3)
    sender.send(first)
    sender.send(first)
    sender.setName("new")
    second = pattern(4, 6, 3, seed=9)
    sender.send(second)
    sent = double.sent_frames()
    created = double.calls("send_create")
    (destroyed,) = double.calls("send_destroy")
    assert [c.name for c in created] == [b"old", b"new"]
    assert destroyed.instance == created[0].instance
    # The old source goes before the new one is offered.
    assert sent[1].sequence < destroyed.sequence < created[1].sequence < sent[2].sequence
    assert sent[2].instance == created[1].instance
    assert_frame(sent[2], second)
    assert sent[2].frame_data == sent[0].frame_data


def test_without_send_instance_nothing_is_sent_or_printed(double, capfd):
    double.set_send_create(False)
    sender = kestrelvid.NDISender("nobody")
    for array in (pattern(4, 5, 3), np.zeros((4, 5, 2), np.uint8), np.zeros(3, np.uint8)):
        assert sender.send(array) is None
    assert capfd.readouterr() == ("", "")
    assert double.count("send_send_video_async_v2") == 0
    double.set_send_create(True)
    sender.setName("somebody")
    array = pattern(4, 5, 3)
    sender.send(array)
    (frame,) = double.sent_frames()
    assert frame.instance == double.calls("send_create")[-1].instance
    assert_frame(frame, array)


def test_without_library_the_sender_makes_no_calls(double, capfd):
    double.set_initialize(False)
    sender = kestrelvid.NDISender("offline")
    sender.send(pattern(4, 5, 3))
    sender.setName("still offline")
    del sender
    assert capfd.readouterr() == ("", "")
    assert [call.op for call in double.calls()] == ["initialize"]


def test_destruction_order_and_library_balance(double):
    before = double.initialisations()
    sender = kestrelvid.NDISender("bye")
    sender.send(pattern(4, 5, 4))
    del sender
    ops = [call.op for call in double.calls()]
    assert ops == ["initialize", "send_create", "send_send_video_async_v2", "send_destroy", "destroy"]
    assert double.initialisations() == before


def test_library_stays_up_while_another_sender_lives(double):
    before = double.initialisations()
    first = kestrelvid.NDISender("first")
    second = kestrelvid.NDISender("second")
    del first
    assert double.count("destroy") == 0
    second.send(pattern(2, 2, 3))
    del second
    assert double.initialisations() == before
    assert double.count("destroy") == 2


def test_instances_take_no_new_attributes_but_subclasses_do(double):
    with pytest.raises(AttributeError):
        kestrelvid.NDISender("plain").extra = 1

    class Mine(kestrelvid.NDISender):
        pass

    mine = Mine("mine")
    mine.extra = 1
    mine.send(pattern(2, 2, 3))
    assert len(double.sent_frames()) == 1


MISMATCHED_CALLS = [
    ("send-none", lambda s: s.send(None)),
    ("send-keyword", lambda s: s.send(arg0=np.zeros((2, 2, 3), np.uint8))),
    ("send-nothing", lambda s: s.send()),
    ("send-object", lambda s: s.send(object())),
    ("name-bytearray", lambda s: s.setName(bytearray(b"abc"))),
    ("name-none", lambda s: s.setName(None)),
    ("name-surrogate", lambda s: s.setName("\ud800")),
    ("name-number", lambda s: s.setName(3)),
]


@pytest.mark.parametrize("call", [m[1] for m in MISMATCHED_CALLS], ids=[m[0] for m in MISMATCHED_CALLS])
def test_argument_mismatch(double, call):
    sender = kestrelvid.NDISender("strict")
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(sender)
    assert double.count("send_send_video_async_v2") == 0
    assert double.count("send_create") == 1


def test_surrogate_name_refused_at_construction(double):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        kestrelvid.NDISender("bad \udcff")
    assert double.count("initialize") == 0


def test_second_init_does_nothing(double):
    sender = kestrelvid.NDISender("once")
    assert sender.__init__("twice") is None
    assert [c.name for c in double.calls("send_create")] == [b"once"]
    assert double.count("initialize") == 1


# --- threads ------------------------------------------------------------------------

WAIT_S = 10.0


def test_send_lets_other_threads_run_while_the_library_paces(double):
    double.set_send_wait(100)
    sender = kestrelvid.NDISender("paced")
    frame = pattern(4, 5, 3)
    sending = False
    ticks_while_sending = 0
    stop = threading.Event()

    def tick():
        nonlocal ticks_while_sending
        while not stop.is_set():
            ticks_while_sending += sending
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        for _ in range(3):
            sending = True
            sender.send(frame)
            sending = False
    finally:
        stop.set()
        ticker.join(WAIT_S)
    # A send that kept the interpreter lock through its 100 ms in the library
    # would let the ticker in at most around its own entry.
    assert ticks_while_sending >= 20, f"{ticks_while_sending} ticks during 3 sends of 100 ms"
    assert len(double.sent_frames()) == 3


def test_operations_on_one_sender_from_several_threads_never_overlap(double):
    # The double flags a send or a destroy that begins while a send on the same
    # instance is in progress (checked by the fixture); each call takes 5 ms.
    double.set_send_wait(5)
    sender = kestrelvid.NDISender("shared")
    arrays = {0: pattern(4, 5, 3, seed=1), 1: pattern(6, 7, 4, seed=2), 2: pattern(3, 3, 3, seed=3)}
    frames_each, renames = 15, 10
    failures = []

    def send_all(index):
        try:
            for _ in range(frames_each):
                sender.send(arrays[index])
        except Exception as error:  # reported on the test's thread
            failures.append(error)

    def rename_all():
        try:
            for round_ in range(renames):
                sender.setName(f"shared {round_}")
        except Exception as error:
            failures.append(error)

    workers = [threading.Thread(target=send_all, args=(i,)) for i in arrays]
    workers.append(threading.Thread(target=rename_all))
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(WAIT_S * 3)
    assert not any(worker.is_alive() for worker in workers) and failures == []
    sent = double.sent_frames()
    assert len(sent) == frames_each * len(arrays)
    by_bytes = {expected_bytes(array): array for array in arrays.values()}
    for frame in sent:
        assert_frame(frame, by_bytes[frame.data])
    assert double.overlapped() == []
    assert double.count("send_destroy") == renames


@pytest.mark.skipif("libubsan" in os.environ.get("LD_PRELOAD", ""),
                    reason="UBSan flags pybind11's catch of the forced unwind that ends the thread")
def test_interpreter_exit_while_a_daemon_thread_sends(run_python):
    # The interpreter ends the daemon thread as its send takes the lock back
    # after the library's call; the slow finaliser keeps it finalising while
    # a call ends. The thread sends from C (a deque draining a map), so that
    # no frame of its own keeps the finaliser alive.
    result = run_python("""
        import collections, itertools, threading, time
        import numpy as np
        import kestrelvid, ndidouble
        double = ndidouble.Double()
        double.reset()
        double.set_send_wait(50)
        sender = kestrelvid.NDISender("daemon")
        sends = map(sender.send, itertools.repeat(np.zeros((4, 5, 3), np.uint8)))
        threading.Thread(target=collections.deque, args=(sends, 0), daemon=True).start()
        double.wait_for_calls("send_send_video_async_v2", 2, 5.0)

        class SlowFinaliser:
            def __del__(self):
                time.sleep(0.3)

        slow = SlowFinaliser()
        print("exiting", flush=True)
    """, check=False)
    assert (result.returncode, result.stdout) == (0, "exiting\n"), result.stderr


CASTS = [
    ("float64", lambda a: a / 255.0, "float64"),
    ("float32", lambda a: a.astype(np.float32), "float32"),
    ("int16", lambda a: a.astype(np.int16), "int16"),
    ("bool", lambda a: a > 127, "bool"),
]


@pytest.mark.parametrize("make, dtype", [c[1:] for c in CASTS], ids=[c[0] for c in CASTS])
def test_a_cast_array_is_named_once_per_sender(double, capfd, make, dtype):
    note = (f"NDISender:: {dtype} array cast to uint8 by NumPy's unsafe cast; "
            "send uint8 arrays to keep their values.\n")
    array = make(pattern(4, 5, 3))
    first = kestrelvid.NDISender("first")
    first.send(array)
    first.send(array)
    first.send(array.astype(np.float16))
    assert capfd.readouterr() == ("", note)
    kestrelvid.NDISender("second").send(array)
    assert capfd.readouterr() == ("", note), "each sender says it once"
    frames = double.sent_frames()
    assert len(frames) == 4
    assert_frame(frames[0], array.astype(np.uint8))


@pytest.mark.parametrize("value", [
    pytest.param(pattern(4, 5, 3), id="uint8"),
    pytest.param(pattern(4, 5, 3).view(Subclass), id="uint8-subclass"),
    pytest.param(pattern(4, 5, 3)[:, ::-1], id="uint8-view"),
])
def test_nothing_is_named_for_an_array_that_is_not_cast(double, capfd, value):
    kestrelvid.NDISender("plain").send(value)
    assert capfd.readouterr() == ("", "")
    assert len(double.sent_frames()) == 1


# --- sendAs: the bytes as they are, under a FourCC of the caller's -------------------

RGBX = 0x58424752
RGBA = 0x41424752

SEND_AS = [
    ("BGRX", BGRX, 4), ("BGRA", BGRA, 4), ("RGBX", RGBX, 4), ("RGBA", RGBA, 4), ("UYVY", UYVY, 2),
]


@pytest.mark.parametrize("name, code, pixel_bytes", SEND_AS, ids=[c[0] for c in SEND_AS])
def test_send_as_hands_the_bytes_and_the_fourcc_to_the_library(double, name, code, pixel_bytes):
    array = pattern(6, 8, pixel_bytes)
    rows = np.zeros((6, 3, 8, pixel_bytes), np.uint8)
    rows[:, 1] = array  # rows 3 rows apart: any row stride
    sender = kestrelvid.NDISender("as")
    sender.sendAs(rows[:, 1], name)
    sender.send(pattern(6, 8, 3))  # the same size as send's own 4 bytes a pixel again
    first, second = double.sent_frames()
    assert (first.video.FourCC, first.video.xres, first.video.yres) == (code, 8, 6)
    assert first.video.line_stride_in_bytes == 8 * pixel_bytes and first.data == array.tobytes()
    assert (second.video.FourCC, second.video.line_stride_in_bytes, len(second.data)) == (BGRX, 32, 6 * 32)


@pytest.mark.parametrize("array, fourcc, message", [
    (np.zeros((4, 4, 3), np.uint8), "BGRX", "(rows, columns, 4)"),
    (np.zeros((4, 4, 4), np.uint8), "UYVY", "(rows, columns, 2)"),
    (np.zeros((4, 3, 2), np.uint8), "UYVY", "even number of columns"),
    (np.zeros((4, 8, 4), np.uint8)[:, ::2], "BGRA", "packed rows"),
    (np.zeros((4, 4, 4), np.uint8), "NV21", "fourCC must be"),
], ids=["three-channels", "uyvy-four", "uyvy-odd", "strided", "other-fourcc"])
def test_send_as_refuses_what_it_cannot_send_as_it_is(double, array, fourcc, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        kestrelvid.NDISender("as").sendAs(array, fourcc)
    assert double.sent_frames() == []
