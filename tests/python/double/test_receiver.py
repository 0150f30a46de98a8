"""NDIReceiver against the scripted test double: sources, connection, the
capture step's bytes, the frame arrays a holder sees, and the handler table."""

import ast
import os
import pathlib
import re
import sys
import threading
import time

import numpy as np
import pytest

import kestrelvid
from ndidouble import (
    BGRA, BGRX, FRAME_ERROR, FRAME_NONE, FRAME_STATUS_CHANGE, RGBA, UYVY)

WAIT_S = 10.0
# Sorts after every other handler name of these tests, so that a wait for the
# watcher's call is a wait for the whole walk.
WATCH = "\U0010ffff watch"


@pytest.fixture
def lib(double):
    """The double; afterwards every receive connection was destroyed, every
    frame handed back and the library shut down."""
    yield double
    made = [call.instance for call in double.calls("recv_create_v3") if call.instance]
    destroyed = [call.instance for call in double.calls("recv_destroy")]
    assert sorted(made) == sorted(destroyed), "every receive connection is destroyed once"
    assert double.outstanding_frames() == 0
    assert double.initialisations() == 0


class Watcher:
    """A handler that keeps a copy of every frame (never the array itself,
    which would pin the receiver's array) and lets the test wait for them."""

    def __init__(self):
        self.cond = threading.Condition()
        self.frames = []
        self.ids = []

    def __call__(self, frame):
        with self.cond:
            self.frames.append(frame.copy())
            self.ids.append(id(frame))
            self.cond.notify_all()

    def wait(self, count, timeout=WAIT_S):
        with self.cond:
            reached = self.cond.wait_for(lambda: len(self.frames) >= count, timeout)
        assert reached, f"{len(self.frames)} of {count} frames within {timeout} s"
        return self.frames[count - 1]


def connect(lib, names=("S",), pick="S"):
    receiver = kestrelvid.NDIReceiver()
    lib.queue_sources(list(names))
    assert receiver.getSourceList() == [n.decode() if isinstance(n, bytes) else n for n in names]
    watcher = Watcher()
    receiver.addHandler(WATCH, watcher)
    assert receiver.setSource(pick)
    return receiver, watcher


def wait_until_idle(lib, before_captures):
    """Waits until the capture after every queued answer has begun, so that
    the steps that handled those answers are complete."""
    # Calls are logged as they return: the capture in progress when the
    # answers were queued may take one, the one after it begins afterwards.
    total = lib.count("recv_capture_v2") if before_captures is None else before_captures
    assert lib.wait_for_calls("recv_capture_v2", total + 2, WAIT_S) >= total + 2


# --- the bytes of the capture step -------------------------------------------------

def packed_row_bytes(fourcc, width):
    return width * (2 if fourcc == UYVY else 4)


def frame_bytes(fourcc, width, height, stride, seed):
    """Random picture rows `stride` bytes apart, padding 0xEE; with a stride of
    at most the packed row (or 0) the rows are packed."""
    packed = packed_row_bytes(fourcc, width)
    rng = np.random.default_rng(seed)
    pixels = rng.integers(0, 256, size=(height, packed), dtype=np.uint8)
    if stride <= packed:
        return pixels, pixels.tobytes()
    padded = np.full((height, stride), 0xEE, dtype=np.uint8)
    padded[:, :packed] = pixels
    return pixels, padded.tobytes()


def bt601(uyvy_rows, width, height):
    """UYVY rows (height, 2 * width) to RGB by the BT.601 8-bit integer formula."""
    groups = uyvy_rows.reshape(height, width // 2, 4).astype(np.int32)
    d = groups[..., 0] - 128
    e = groups[..., 2] - 128

    def pixel(y):
        c = y - 16
        rgb = [(298 * c + 409 * e + 128) >> 8,
               (298 * c - 100 * d - 208 * e + 128) >> 8,
               (298 * c + 516 * d + 128) >> 8]
        return np.clip(np.stack(rgb, axis=-1), 0, 255)

    both = np.stack([pixel(groups[..., 1]), pixel(groups[..., 3])], axis=2)
    return both.reshape(height, width, 3).astype(np.uint8)


def expected_array(fourcc, rows, width, height):
    if fourcc == BGRA:
        return rows.reshape(height, width, 4)
    if fourcc == BGRX:
        return rows.reshape(height, width, 4)[..., :3]
    return bt601(rows, width, height)


def stride_of(kind, fourcc, width):
    packed = packed_row_bytes(fourcc, width)
    return {"packed": packed, "padded": packed + 64, "odd-padding": packed + 3,
            "zero": 0, "smaller": max(0, packed - 4)}[kind]


PIXEL_CASES = [
    ("BGRA", BGRA, 1280, 720, "packed"),
    ("BGRA", BGRA, 3, 2, "packed"),
    ("BGRA", BGRA, 1, 1, "zero"),
    ("BGRA", BGRA, 17, 5, "padded"),
    ("BGRA", BGRA, 33, 4, "smaller"),
    ("BGRX", BGRX, 1920, 1080, "packed"),
    ("BGRX", BGRX, 5, 3, "packed"),
    ("BGRX", BGRX, 31, 7, "padded"),
    ("BGRX", BGRX, 8, 2, "zero"),
    ("BGRX", BGRX, 16, 3, "smaller"),
    ("UYVY", UYVY, 2, 1, "packed"),
    ("UYVY", UYVY, 4, 2, "packed"),
    ("UYVY", UYVY, 640, 480, "packed"),
    ("UYVY", UYVY, 34, 3, "padded"),
    ("UYVY", UYVY, 18, 5, "odd-padding"),
    ("UYVY", UYVY, 6, 3, "zero"),
    ("UYVY", UYVY, 32, 2, "smaller"),
]


@pytest.mark.parametrize(
    "fourcc, width, height, stride_kind",
    [case[1:] for case in PIXEL_CASES],
    ids=[f"{c[0]}-{c[2]}x{c[3]}-{c[4]}" for c in PIXEL_CASES])
def test_frame_pixels_follow_the_fourcc_rules(lib, fourcc, width, height, stride_kind):
    receiver, watcher = connect(lib)
    stride = stride_of(stride_kind, fourcc, width)
    rows, data = frame_bytes(fourcc, width, height, stride, seed=width * 7 + height)
    lib.queue_video(width, height, fourcc, data, stride=stride)
    got = watcher.wait(1)
    expected = expected_array(fourcc, rows, width, height)
    assert got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)
    front = receiver.getCurrentFrame()
    assert front.flags.c_contiguous and front.flags.owndata and front.dtype == np.uint8
    del receiver


def test_uyvy_reference_colours(lib):
    """The worked examples of the conversion, through the whole capture step."""
    receiver, watcher = connect(lib)
    groups = [(128, 235, 128, 235), (128, 16, 128, 16), (128, 16, 128, 235),
              (90, 81, 240, 81), (128, 235, 255, 235), (128, 126, 128, 126)]
    lib.queue_video(2 * len(groups), 1, UYVY, bytes(b for g in groups for b in g))
    got = watcher.wait(1).reshape(-1, 6).tolist()
    assert got == [[255] * 6, [0] * 6, [0, 0, 0, 255, 255, 255], [255, 0, 0, 255, 0, 0],
                   [255, 152, 255, 255, 152, 255], [128] * 6]
    del receiver


@pytest.mark.parametrize("fourcc", [BGRA, BGRX, UYVY], ids=["BGRA", "BGRX", "UYVY"])
@pytest.mark.parametrize("width, height", [(0, 4), (6, 0), (0, 0)], ids=["no-columns", "no-rows", "empty"])
def test_empty_frames_give_empty_arrays_and_still_call_handlers(lib, fourcc, width, height):
    receiver, watcher = connect(lib)
    lib.queue_video(width, height, fourcc, None)
    channels = 4 if fourcc == BGRA else 3
    assert watcher.wait(1).shape == (height, width, channels)
    assert receiver.getCurrentFrame().shape == (height, width, channels)
    del receiver


@pytest.mark.parametrize("queue", [
    pytest.param(lambda lib: lib.queue_video(4, 2, RGBA, bytes(32)), id="fourcc-without-row"),
    pytest.param(lambda lib: lib.queue_video(-4, 2, BGRA, bytes(32)), id="negative-width"),
    pytest.param(lambda lib: lib.queue_video(4, 2, BGRA, None), id="no-data"),
    pytest.param(lambda lib: lib.queue_audio(48000, 2, 1600), id="audio"),
    pytest.param(lambda lib: lib.queue_metadata(b"<x/>"), id="metadata"),
    pytest.param(lambda lib: lib.queue_frame_type(FRAME_NONE), id="nothing"),
    pytest.param(lambda lib: lib.queue_frame_type(FRAME_ERROR), id="error"),
    pytest.param(lambda lib: lib.queue_frame_type(FRAME_STATUS_CHANGE), id="status-change"),
])
def test_answers_that_are_not_a_usable_video_frame_change_nothing(lib, queue):
    receiver, watcher = connect(lib)
    before = receiver.getCurrentFrame()
    captures = lib.count("recv_capture_v2")
    queue(lib)
    wait_until_idle(lib, captures)
    assert receiver.getCurrentFrame() is before
    assert watcher.frames == []
    assert lib.outstanding_frames() == 0, "the answer went back to the library"
    # Receiving goes on.
    rows, data = frame_bytes(BGRA, 3, 2, 12, seed=1)
    lib.queue_video(3, 2, BGRA, data)
    np.testing.assert_array_equal(watcher.wait(1), rows.reshape(2, 3, 4))
    del receiver, before


def test_frames_go_back_on_the_connection_that_delivered_them(lib):
    receiver, watcher = connect(lib)
    lib.queue_video(2, 2, BGRX, bytes(16))
    lib.queue_audio()
    lib.queue_metadata(b"<m/>")
    lib.queue_video(2, 2, BGRA, bytes(16))
    watcher.wait(2)
    wait_until_idle(lib, None)
    delivered = [c for c in lib.calls("recv_capture_v2") if c.result in (1, 2, 3)]
    freed = [c for c in lib.calls() if c.op.startswith("recv_free_")]
    assert [c.op for c in freed] == ["recv_free_video_v2", "recv_free_audio_v2",
                                     "recv_free_metadata", "recv_free_video_v2"]
    assert all(f.matched and f.instance == d.instance for f, d in zip(freed, delivered))
    del receiver


# --- sources and connection ----------------------------------------------------------

def test_values_passed_to_the_library(lib):
    receiver, watcher = connect(lib, names=("A", "B"), pick="B")
    lib.queue_video(2, 1, BGRA, bytes(8))
    watcher.wait(1)
    (find,) = lib.calls("find_create_v2")
    assert (find.show_local_sources, find.groups, find.extra_ips) == (True, None, None)
    assert {c.timeout_ms for c in lib.calls("find_wait_for_sources")} == {1000}
    (create,) = lib.calls("recv_create_v3")
    assert (create.source_name, create.source_url) == (b"B", b"double://1/B")
    assert (create.color_format, create.bandwidth, create.allow_video_fields) == (0, 100, True)
    assert create.recv_name == b"Example NDI Receiver"
    (tally,) = lib.calls("recv_set_tally")
    assert (tally.instance, tally.on_program, tally.on_preview) == (create.instance, True, True)
    (metadata,) = lib.calls("recv_send_metadata")
    assert (metadata.instance, metadata.length) == (create.instance, 0)
    assert metadata.text == b'<ndi_hwaccel enabled="true"/>'
    captures = lib.calls("recv_capture_v2")
    assert {(c.instance, c.timeout_ms) for c in captures} == {(create.instance, 1000)}
    del receiver
    assert lib.count("find_destroy") == 1


SOURCES = ["Camera 1", "camera 2", "Camera 2", "Cam", "Camera 2", "Caméra"]
MATCH_CASES = [
    ("exact", "Camera 2", 2),
    ("bytes", b"Camera 2", 2),
    ("utf-8", "Caméra", 5),
    ("duplicate-takes-first", "Camera 2", 2),
    ("other-case", "CAMERA 1", None),
    ("prefix", "Camera", None),
    ("longer", "Camera 1x", None),
    ("trailing-space", "Camera 1 ", None),
    ("empty", "", None),
    ("with-nul", "Cam\0", None),
]


@pytest.mark.parametrize("name, index", [c[1:] for c in MATCH_CASES], ids=[c[0] for c in MATCH_CASES])
def test_set_source_matches_the_exact_name(lib, name, index):
    receiver = kestrelvid.NDIReceiver()
    lib.queue_sources(SOURCES)
    receiver.getSourceList()
    assert receiver.setSource(name) is (index is not None)
    created = lib.calls("recv_create_v3")
    if index is None:
        assert created == []
    else:
        assert [c.source_url for c in created] == [f"double://{index}/{SOURCES[index]}".encode()]
    del receiver


def test_set_source_uses_only_the_last_list(lib):
    receiver = kestrelvid.NDIReceiver()
    assert receiver.setSource("A") is False, "no list yet"
    lib.queue_sources(["A", "B"])
    assert receiver.getSourceList() == ["A", "B"]
    lib.queue_sources(["B"])
    assert receiver.getSourceList() == ["B"]
    assert receiver.setSource("A") is False
    lib.queue_sources(["B", "C", "A"])
    assert receiver.getSourceList() == ["B", "C", "A"]
    assert receiver.setSource("A") is True
    assert [c.source_url for c in lib.calls("recv_create_v3")] == [b"double://2/A"]
    del receiver


def test_undecodable_name_raises_but_the_list_is_refreshed(lib):
    receiver = kestrelvid.NDIReceiver()
    lib.queue_sources([b"ok", b"bad \xff"])
    with pytest.raises(UnicodeDecodeError):
        receiver.getSourceList()
    assert receiver.setSource(b"bad \xff") is True
    del receiver


def test_no_receive_connection_starts_no_thread(lib):
    lib.set_recv_create(False)
    receiver = kestrelvid.NDIReceiver()
    lib.queue_sources(["S"])
    receiver.getSourceList()
    threads = len(os.listdir("/proc/self/task"))
    assert receiver.setSource("S") is False
    assert len(os.listdir("/proc/self/task")) == threads
    assert lib.count("recv_set_tally") == 0 and lib.count("recv_capture_v2") == 0
    lib.set_recv_create(True)
    assert receiver.setSource("S") is True, "a later attempt may succeed"
    del receiver


@pytest.mark.parametrize("broken", ["initialize", "find_create"])
def test_without_a_finder_the_list_is_empty_at_once(lib, broken):
    getattr(lib, f"set_{broken}")(False)
    lib.queue_sources(["S"])
    receiver = kestrelvid.NDIReceiver()
    assert receiver.getSourceList() == []
    assert receiver.setSource("S") is False
    assert lib.count("find_wait_for_sources") == 0 and lib.count("find_get_current_sources") == 0
    del receiver


def test_second_set_source_switches_connection_between_steps(lib):
    receiver, watcher = connect(lib, names=("A", "B"), pick="A")
    first = lib.calls("recv_create_v3")[0].instance
    lib.queue_video(2, 1, BGRA, bytes(8))
    watcher.wait(1)
    threads = len(os.listdir("/proc/self/task"))
    assert receiver.setSource("B") is True
    second = lib.calls("recv_create_v3")[1].instance
    assert lib.wait_for_calls("recv_destroy", 1, WAIT_S) == 1
    assert lib.calls("recv_destroy")[0].instance == first
    lib.queue_video(2, 1, BGRA, bytes(range(8)))
    assert watcher.wait(2).reshape(-1).tolist() == list(range(8))
    video = [c for c in lib.calls("recv_capture_v2") if c.result == 1]
    assert video[-1].instance == second
    assert len(os.listdir("/proc/self/task")) == threads, "still one receive thread"
    del receiver


# --- what a holder of a frame array sees --------------------------------------------

def bgra(width, height, value):
    return bytes([value]) * (width * height * 4)


def test_front_and_back_arrays_alternate(lib):
    receiver, watcher = connect(lib)
    initial = receiver.getCurrentFrame()
    assert initial.shape == (780, 960, 4) and not initial.any()
    assert receiver.getCurrentFrame() is initial

    lib.queue_video(3, 2, BGRA, bgra(3, 2, 1))
    watcher.wait(1)
    first = receiver.getCurrentFrame()
    assert first is not initial and watcher.ids[0] == id(first)
    references = sys.getrefcount(first)

    lib.queue_video(3, 2, BGRA, bgra(3, 2, 2))
    watcher.wait(2)
    assert receiver.getCurrentFrame() is initial, "the initial array came back, resized in place"
    assert initial.shape == (2, 3, 4) and (initial == 2).all()
    assert (first == 1).all(), "kept through one further frame"

    lib.queue_video(3, 2, BGRA, bgra(3, 2, 3))
    watcher.wait(3)
    assert receiver.getCurrentFrame() is first
    assert (first == 3).all(), "overwritten in place by the second frame after"
    assert sys.getrefcount(first) == references, "the walks and handler calls leave no reference"
    del receiver, initial, first


def pin_with_view(array):
    return array[1:]


def pin_twice(array):
    return [array, array]


def make_read_only(array):
    array.flags.writeable = False
    return None


@pytest.mark.parametrize("pin, next_size", [
    pytest.param(pin_with_view, (5, 4), id="view-and-resize"),
    pytest.param(pin_twice, (5, 4), id="two-holders-and-resize"),
    pytest.param(make_read_only, (3, 2), id="read-only-same-size"),
    pytest.param(make_read_only, (5, 4), id="read-only-and-resize"),
])
def test_a_back_array_that_cannot_be_reused_is_replaced(lib, pin, next_size):
    receiver, watcher = connect(lib)
    lib.queue_video(3, 2, BGRA, bgra(3, 2, 1))
    watcher.wait(1)
    held = receiver.getCurrentFrame()
    pinned = pin(held)
    lib.queue_video(3, 2, BGRA, bgra(3, 2, 2))
    watcher.wait(2)

    width, height = next_size
    lib.queue_video(width, height, BGRA, bgra(width, height, 3))
    assert (watcher.wait(3) == 3).all() and watcher.frames[2].shape == (height, width, 4)
    current = receiver.getCurrentFrame()
    assert current is not held
    assert held.shape == (2, 3, 4) and (held == 1).all(), "the holder's array is untouched"

    for value in (4, 5):  # not stuck: both arrays keep being used
        lib.queue_video(width, height, BGRA, bgra(width, height, value))
        assert (watcher.wait(value) == value).all()
    assert receiver.getCurrentFrame() is current
    assert (held == 1).all()
    del receiver, held, pinned, current


# --- the handler table ---------------------------------------------------------------

ORDER = ["", "B", "Z", "a", "a b", "a1", "ab", "b", "é", b"\xc3\xff"]  # the last is not UTF-8


def test_handlers_run_in_byte_order_of_their_names(lib):
    receiver, watcher = connect(lib)
    calls = []
    results = [None, 0, "text", 1.5, [], object(), (), b"", True, {}]
    for position in [7, 2, 8, 0, 9, 5, 1, 4, 3, 6]:
        name = ORDER[position]
        receiver.addHandler(name, lambda frame, name=name, result=results[position]:
                            calls.append(name) or result)
    lib.queue_video(2, 1, BGRA, bytes(8))
    lib.queue_video(2, 1, BGRA, bytes(8))
    watcher.wait(2)
    assert calls == ORDER * 2, "returned values are ignored"
    del receiver


def test_duplicate_names_keep_the_first_handler(lib):
    receiver, watcher = connect(lib)
    seen = []

    def first(frame):
        seen.append("first")

    def second(frame):
        seen.append("second")

    receiver.addHandler("h", first)
    references = sys.getrefcount(second)
    receiver.addHandler("h", second)
    assert sys.getrefcount(second) == references, "the refused callable is not kept"
    receiver.addHandler("twice-1", first)
    receiver.addHandler("twice-2", first)
    lib.queue_video(2, 1, BGRA, bytes(8))
    watcher.wait(1)
    assert seen == ["first", "first", "first"]
    receiver.removeHandler("h")
    receiver.removeHandler("never added")
    receiver.addHandler("h", second)
    lib.queue_video(2, 1, BGRA, bytes(8))
    watcher.wait(2)
    assert seen[3:] == ["second", "first", "first"]
    del receiver


def test_the_stubs_say_what_the_two_tests_above_show():
    # Editors show the stubs' docstrings: they must tell the order and the
    # fate of a second handler of a name as the table behaves.
    stub = pathlib.Path(kestrelvid.__file__).parent / "kestrelvid-stubs" / "__init__.pyi"
    if not stub.exists():  # a build tree: the stubs are installed from the source
        stub = pathlib.Path(__file__).resolve().parents[3] / "module" / "kestrelvid-stubs" / "__init__.pyi"
    receiver = next(node for node in ast.parse(stub.read_text()).body
                    if isinstance(node, ast.ClassDef) and node.name == "NDIReceiver")
    docs = {f.name: " ".join(ast.get_docstring(f).split()) for f in receiver.body if isinstance(f, ast.FunctionDef)}
    assert "in the byte order of their names" in docs["addHandler"]
    assert "keeps its first handler (the new one is never called)" in docs["addHandler"]
    assert "order they were added" not in docs["addHandler"] and "is replaced" not in docs["addHandler"]
    for other in ("addAudioHandler", "addMetadataHandler"):
        assert "as for addHandler" in docs[other], other


def test_none_entry_is_skipped_and_reported_once(lib, capfd):
    receiver, watcher = connect(lib)
    after = []
    receiver.addHandler("empty", None)
    receiver.addHandler("empty", lambda frame: after.append("replacement"))
    receiver.addHandler("later", lambda frame: after.append("later"))
    for count in (1, 2):
        lib.queue_video(2, 1, BGRA, bytes(8))
        watcher.wait(count)
    assert after == ["later", "later"]
    err = capfd.readouterr().err
    assert err.count("NDIReceiver:: handler empty is None; skipped") == 1
    receiver.removeHandler("empty")
    receiver.addHandler("empty", lambda frame: after.append("replacement"))
    lib.queue_video(2, 1, BGRA, bytes(8))
    watcher.wait(3)
    assert after[2:] == ["replacement", "later"]
    del receiver


def test_raising_handler_is_reported_and_the_rest_still_run(lib, capfd):
    receiver, watcher = connect(lib)
    ran = []

    def bad(frame):
        raise ValueError("handler failed on purpose")

    receiver.addHandler("a-bad", bad)
    receiver.addHandler("b-no-parameter", lambda: None)
    receiver.addHandler("c-good", lambda frame: ran.append(frame.shape))
    receiver.addHandler(b"d-\xff", bad)
    receiver.addHandler("e-good", lambda frame: ran.append("e"))
    for count in (1, 2):
        lib.queue_video(2, 1, BGRA, bytes(8))
        watcher.wait(count)
    assert ran == [(1, 2, 4), "e"] * 2
    err = capfd.readouterr().err
    # Each handler's first failure in full; the second, within a second, quiet.
    assert err.count("Exception in NDIReceiver handler 'a-bad':") == 1
    assert err.count("Exception in NDIReceiver handler b'd-\\xff':") == 1
    assert err.count("ValueError: handler failed on purpose") == 2
    assert "in bad" in err, "the traceback reaches into the handler"
    assert err.count("Exception in NDIReceiver handler 'b-no-parameter':") == 1 and "TypeError" in err
    del receiver


SUMMARY = re.compile(r"NDIReceiver:: handler 'bad' failed (\d+) more times? since the last report "
                     r"\(last: ValueError: failure (\d+)\)\n")


def test_a_handler_that_keeps_raising_is_summarised_at_most_once_a_second(lib, capfd):
    receiver, watcher = connect(lib)
    failed_at = []

    def bad(frame):
        failed_at.append(time.monotonic())
        raise ValueError(f"failure {len(failed_at)}")

    receiver.addHandler("bad", bad)
    err = ""
    queued = 0
    deadline = time.monotonic() + 20
    while len(SUMMARY.findall(err)) < 2:
        assert time.monotonic() < deadline, f"no second summary line within 20 s:\n{err[-2000:]}"
        lib.queue_video(2, 1, BGRA, bytes(8))
        queued += 1
        watcher.wait(queued)
        err += capfd.readouterr().err
    # Beside the summaries only the first traceback, in full.
    rest = SUMMARY.sub("", err)
    assert rest.startswith("Exception in NDIReceiver handler 'bad':\nTraceback (most recent call last):\n")
    assert rest.endswith("ValueError: failure 1\n") and rest.count("Traceback") == 1
    counts, lasts = zip(*((int(c), int(l)) for c, l in SUMMARY.findall(err)))
    # Every failure after the first is counted by exactly one summary, which
    # names the failure that made it.
    assert 1 + sum(counts) == len(failed_at) == lasts[-1]
    assert lasts[0] == 1 + counts[0]
    first, second = (failed_at[last - 1] for last in lasts)
    assert second - first > 0.95 and first - failed_at[0] > 0.95, "at most one line a second"
    del receiver


def test_changes_during_a_walk_count_from_the_next_frame(lib):
    receiver, watcher = connect(lib)
    log = []

    def a(frame):
        log.append("a")
        receiver.removeHandler("a")  # itself
        receiver.removeHandler("c")
        receiver.addHandler("b", lambda frame: log.append("b"))
        receiver.addHandler("d", lambda frame: log.append("d"))

    receiver.addHandler("a", a)
    receiver.addHandler("c", lambda frame: log.append("c"))
    lib.queue_video(2, 1, BGRA, bytes(8))
    watcher.wait(1)
    assert log == ["a", "c"]
    lib.queue_video(2, 1, BGRA, bytes(8))
    watcher.wait(2)
    assert log[2:] == ["b", "d"]
    del receiver


def test_handler_gets_the_front_array_itself(lib):
    receiver, watcher = connect(lib)
    seen = []
    receiver.addHandler("h", lambda frame: seen.append(frame is receiver.getCurrentFrame()))
    receiver.addHandler("i", lambda frame: frame.__setitem__((0, 0, 0), 77))
    receiver.addHandler("j", lambda frame: seen.append(int(frame[0, 0, 0])))
    lib.queue_video(2, 1, BGRA, bytes(8))
    watcher.wait(1)
    assert seen == [True, 77], "later handlers see what earlier ones wrote"
    assert receiver.getCurrentFrame()[0, 0, 0] == 77
    del receiver


def test_table_changes_and_getters_before_any_source(lib):
    receiver = kestrelvid.NDIReceiver()
    receiver.addHandler("h", print)
    receiver.removeHandler("h")
    receiver.removeHandler("h")
    with pytest.raises(TypeError):
        receiver.addHandler("x", 5)
    assert receiver.getCurrentFrame().shape == (780, 960, 4)
    del receiver
