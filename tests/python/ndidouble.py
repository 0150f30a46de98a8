"""ctypes wrapper of the test double of libndi.so.4 (tests/double).

The double has the soname of the NDI library and exports its every operation;
a test session started with LD_LIBRARY_PATH naming the double's folder makes
``import kestrelvid`` load it. ``Double()`` then opens the copy already loaded
(``ctypes.CDLL("libndi.so.4")``) and raises ``NotTheDouble`` when the loaded
library has no ``ndidouble_`` symbols.

Scripting (all take effect on the next call of the operation)::

    d = Double()
    d.reset()                          # defaults, empty log (handles stay live)
    d.set_initialize(False)            # NDIlib_initialize answers false
    d.set_find_create(False)           # find_create_v2 answers null
    d.set_recv_create(False)           # recv_create_v3 answers null
    d.set_send_create(False)           # send_create answers null
    d.queue_sources([b"A", "B"])       # next find_get_current_sources answer;
                                       # the last answer repeats; wakes a wait
    d.set_wait_for_sources(result, wait_ms)   # default False, 20 ms
    d.queue_video(xres, yres, fourcc, data, stride=None, **record_fields)
    d.queue_audio(sample_rate, channels, samples)
    d.queue_metadata(b"<text/>")
    d.queue_frame_type(FRAME_NONE)     # or FRAME_ERROR, FRAME_STATUS_CHANGE
    d.set_capture_wait(ms)             # capture's wait on an empty queue (20)
    d.set_keep_bytes(False)            # sent frames keep no copy of bytes
    d.set_send_wait(ms)                # each send_send_video_async_v2 takes
                                       # this long, as a clocked library paces
    d.queue_audio_planes(planes, sample_rate, stride_bytes=0, timecode=0)
                                       # float32 (channels, samples) delivered
                                       # stride_bytes apart (gaps NaN)
    d.set_recv_counts(total_video, dropped_video, connections)
                                       # recv_get_performance, _no_connections
    d.set_send_connections(n)          # send_get_no_connections (waits for > 0)
    d.set_send_tally(program, preview) # send_get_tally: a change for every instance
    d.queue_send_metadata(b"<text/>")  # next send_capture answer

Reading back::

    d.calls()            # every call, oldest first, as Call objects
    d.calls("send_create")            # only those of one operation
    d.count("initialize")
    d.wait_for_calls("recv_capture_v2", 3, timeout=5.0)  # -> count reached
    d.sent_frames()      # calls of send_send_video_async_v2 that had a frame
    d.initialisations()  # successful initialise calls minus destroy calls
    d.outstanding_frames()  # delivered by capture, not yet freed
    d.queued_captures()
    d.misused()          # calls given a dead handle, or a null one (destroy
                         # ops excepted), or made while no initialisation
                         # was in force (destroy included)
    d.overlapped()       # send_send_video_async_v2 and send_destroy calls
                         # made while a send on the same instance was in
                         # progress (shows only while a send wait is set)

A ``Call`` has ``op`` (name without "NDIlib_"), ``sequence``, ``instance``
(handle passed; for creates the handle returned, 0 for null),
``null_instance``, ``stale_instance``, ``library_down``, ``result``,
``timeout_ms``, ``frame_data`` (data pointer delivered, freed or sent) and
op-specific names:

- find_create_v2: show_local_sources, groups, extra_ips
- recv_create_v3: color_format, bandwidth, allow_video_fields,
  source_name, source_url, recv_name
- recv_set_tally: on_program, on_preview
- recv_send_metadata: length, text
- recv_free_*: matched (delivered on this instance and not freed before)
- send_create: clock_video, clock_audio, name, groups
- send_send_video_async_v2: flush (a null frame), previous_changed (the
  buffer of the previous frame changed while the library could read it),
  overlapped, video (VideoFrame as passed), data (bytes of stride * yres)
- send_destroy: previous_changed, overlapped
- send_send_audio_v2: sample_rate, no_channels, no_samples, channel_stride,
  data (the planes' bytes, packed)
- util_send_send_audio_interleaved_16s, _32s: sample_rate, no_channels,
  no_samples, reference_level, data (the interleaved samples' bytes)
- send_send_metadata: length, text
- send_free_metadata: matched
- recv_get_performance: total_given, dropped_given
- recv_capture_v2: video (the record delivered, for video answers)
- find_get_current_sources: result is the count, null_count

Texts are ``bytes`` (or None where the caller passed null).
"""

import ctypes

FRAME_NONE = 0
FRAME_VIDEO = 1
FRAME_AUDIO = 2
FRAME_METADATA = 3
FRAME_ERROR = 4
FRAME_STATUS_CHANGE = 100


def fourcc(text):
    """The FourCC code of four ASCII characters, first one lowest."""
    raw = text.encode("ascii")
    return raw[0] | raw[1] << 8 | raw[2] << 16 | raw[3] << 24


UYVY = fourcc("UYVY")
BGRA = fourcc("BGRA")
BGRX = fourcc("BGRX")
RGBA = fourcc("RGBA")
RGBX = fourcc("RGBX")

INT64_MAX = 2**63 - 1


class NotTheDouble(RuntimeError):
    """The libndi.so.4 in this process is not the test double."""


class VideoFrame(ctypes.Structure):
    _fields_ = [
        ("xres", ctypes.c_int),
        ("yres", ctypes.c_int),
        ("FourCC", ctypes.c_uint32),
        ("frame_rate_N", ctypes.c_int),
        ("frame_rate_D", ctypes.c_int),
        ("picture_aspect_ratio", ctypes.c_float),
        ("frame_format_type", ctypes.c_int),
        ("timecode", ctypes.c_int64),
        ("p_data", ctypes.c_void_p),
        ("line_stride_in_bytes", ctypes.c_int),
        ("p_metadata", ctypes.c_void_p),  # an address only: what it named may be gone
        ("timestamp", ctypes.c_int64),
    ]

    def as_dict(self):
        return {name: getattr(self, name) for name, _ in self._fields_}


assert ctypes.sizeof(VideoFrame) == 72


class _Call(ctypes.Structure):
    _fields_ = [
        ("op", ctypes.c_char_p),
        ("sequence", ctypes.c_int64),
        ("instance", ctypes.c_uint64),
        ("nullInstance", ctypes.c_int32),
        ("staleInstance", ctypes.c_int32),
        ("libraryDown", ctypes.c_int32),
        ("result", ctypes.c_int32),
        ("timeoutMs", ctypes.c_uint32),
        ("values", ctypes.c_int32 * 4),
        ("texts", ctypes.c_char_p * 3),
        ("frameData", ctypes.c_uint64),
        ("video", VideoFrame),
        ("bytes", ctypes.POINTER(ctypes.c_uint8)),
        ("byteCount", ctypes.c_size_t),
    ]


# Which op-specific slot carries which name.
_VALUE_NAMES = {
    "find_create_v2": ["show_local_sources"],
    "recv_create_v3": ["color_format", "bandwidth", "allow_video_fields"],
    "recv_set_tally": ["on_program", "on_preview"],
    "recv_send_metadata": ["length"],
    "send_create": ["clock_video", "clock_audio"],
    "send_send_video_async_v2": ["flush", "previous_changed", "overlapped"],
    "recv_free_video_v2": ["matched"],
    "recv_free_audio_v2": ["matched"],
    "recv_free_metadata": ["matched"],
    "find_get_current_sources": ["null_count"],
    "send_destroy": [None, "previous_changed", "overlapped"],
    "send_send_audio_v2": ["sample_rate", "no_channels", "no_samples", "channel_stride"],
    "util_send_send_audio_interleaved_16s": ["sample_rate", "no_channels", "no_samples", "reference_level"],
    "util_send_send_audio_interleaved_32s": ["sample_rate", "no_channels", "no_samples", "reference_level"],
    "send_send_metadata": ["length"],
    "send_free_metadata": ["matched"],
    "recv_get_performance": ["total_given", "dropped_given"],
    "framesync_capture_audio": ["sample_rate", "no_channels", "no_samples"],
}
_TEXT_NAMES = {
    "find_create_v2": ["groups", "extra_ips"],
    "recv_create_v3": ["source_name", "source_url", "recv_name"],
    "send_create": ["name", "groups"],
    "recv_send_metadata": ["text"],
    "send_send_metadata": ["text"],
    "send_set_failover": ["name"],
    "routing_create": ["name"],
    "routing_change": ["name"],
}
_BOOLEAN_VALUES = {
    "show_local_sources", "allow_video_fields", "on_program", "on_preview",
    "clock_video", "clock_audio", "flush", "previous_changed", "matched", "null_count", "overlapped",
    "total_given", "dropped_given",
}


class Call:
    """One logged call; see the module docstring for its attributes."""

    def __init__(self, raw):
        self.op = raw.op.decode()
        self.sequence = raw.sequence
        self.instance = raw.instance
        self.null_instance = bool(raw.nullInstance)
        self.stale_instance = bool(raw.staleInstance)
        self.library_down = bool(raw.libraryDown)
        self.result = raw.result
        self.timeout_ms = raw.timeoutMs
        self.frame_data = raw.frameData
        for index, name in enumerate(_VALUE_NAMES.get(self.op, [])):
            if name:
                value = raw.values[index]
                setattr(self, name, bool(value) if name in _BOOLEAN_VALUES else value)
        for index, name in enumerate(_TEXT_NAMES.get(self.op, [])):
            setattr(self, name, raw.texts[index])
        if self.op in ("send_send_video_async_v2", "recv_capture_v2"):
            self.video = VideoFrame.from_buffer_copy(raw.video)
        if self.op in ("send_send_video_async_v2", "send_send_audio_v2", "util_send_send_audio_interleaved_16s",
                       "util_send_send_audio_interleaved_32s"):
            self.data = ctypes.string_at(raw.bytes, raw.byteCount) if raw.bytes else None

    def __repr__(self):
        fields = ", ".join(f"{k}={v!r}" for k, v in vars(self).items() if k not in ("op", "data"))
        return f"Call({self.op}: {fields})"


def _as_bytes(text):
    return text.encode() if isinstance(text, str) else bytes(text)


class Double:
    """The loaded test double; see the module docstring."""

    def __init__(self, soname="libndi.so.4"):
        lib = ctypes.CDLL(soname)
        if not hasattr(lib, "ndidouble_reset"):
            raise NotTheDouble(f"{soname} in this process has no ndidouble_ symbols")
        self._lib = lib
        sig = self._signature
        for name in ("set_initialize", "set_find_create", "set_recv_create", "set_send_create",
                     "set_keep_bytes", "queue_frame_type"):
            sig(name, None, ctypes.c_int)
        sig("reset", None)
        sig("queue_sources", None, ctypes.POINTER(ctypes.c_char_p), ctypes.c_uint32)
        sig("set_wait_for_sources", None, ctypes.c_int, ctypes.c_uint32)
        sig("queue_video", None, ctypes.POINTER(VideoFrame), ctypes.c_char_p, ctypes.c_size_t)
        sig("queue_audio", None, ctypes.c_int, ctypes.c_int, ctypes.c_int)
        sig("queue_metadata", None, ctypes.c_char_p)
        sig("queue_audio_planes", None, ctypes.c_int, ctypes.c_int, ctypes.c_int,
            ctypes.POINTER(ctypes.c_float), ctypes.c_int, ctypes.c_int64)
        sig("set_recv_counts", None, ctypes.c_int64, ctypes.c_int64, ctypes.c_int)
        sig("set_send_connections", None, ctypes.c_int)
        sig("set_send_tally", None, ctypes.c_int, ctypes.c_int)
        sig("queue_send_metadata", None, ctypes.c_char_p)
        sig("set_capture_wait", None, ctypes.c_uint32)
        sig("set_send_wait", None, ctypes.c_uint32)
        sig("queued_captures", ctypes.c_int)
        sig("outstanding_frames", ctypes.c_int)
        sig("initialisations", ctypes.c_int)
        sig("call_count", ctypes.c_int64)
        sig("call", ctypes.POINTER(_Call), ctypes.c_int64)
        sig("count", ctypes.c_int64, ctypes.c_char_p)
        sig("wait_for_calls", ctypes.c_int64, ctypes.c_char_p, ctypes.c_int64, ctypes.c_uint32)

    def _signature(self, name, restype, *argtypes):
        function = getattr(self._lib, "ndidouble_" + name)
        function.restype = restype
        function.argtypes = argtypes

    # Scripts.
    def reset(self):
        self._lib.ndidouble_reset()

    def set_initialize(self, succeed):
        self._lib.ndidouble_set_initialize(int(succeed))

    def set_find_create(self, succeed):
        self._lib.ndidouble_set_find_create(int(succeed))

    def set_recv_create(self, succeed):
        self._lib.ndidouble_set_recv_create(int(succeed))

    def set_send_create(self, succeed):
        self._lib.ndidouble_set_send_create(int(succeed))

    def set_keep_bytes(self, keep):
        self._lib.ndidouble_set_keep_bytes(int(keep))

    def queue_sources(self, names):
        """Queue one answer of find_get_current_sources: str or bytes names."""
        raw = [_as_bytes(name) for name in names]
        array = (ctypes.c_char_p * max(1, len(raw)))(*raw)
        self._lib.ndidouble_queue_sources(array, len(raw))

    def set_wait_for_sources(self, result, wait_ms):
        self._lib.ndidouble_set_wait_for_sources(int(result), wait_ms)

    def queue_video(self, xres, yres, fourcc_code, data, stride=None, **fields):
        """Queue a video frame; data is bytes-like (None: no data pointer).

        stride defaults to the packed stride of the FourCC; other fields of
        the record (frame_rate_N, timestamp, ...) may be given by name.
        """
        record = VideoFrame(xres=xres, yres=yres, FourCC=fourcc_code, frame_rate_N=30000,
                            frame_rate_D=1001, frame_format_type=1, timecode=INT64_MAX)
        if stride is None:
            stride = xres * (2 if fourcc_code == UYVY else 4)
        record.line_stride_in_bytes = stride
        for name, value in fields.items():
            setattr(record, name, value)
        raw = None if data is None else bytes(data)
        self._lib.ndidouble_queue_video(ctypes.byref(record), raw, 0 if raw is None else len(raw))

    def queue_audio(self, sample_rate=48000, channels=2, samples=1600):
        self._lib.ndidouble_queue_audio(sample_rate, channels, samples)

    def queue_metadata(self, text):
        self._lib.ndidouble_queue_metadata(_as_bytes(text))

    def queue_audio_planes(self, planes, sample_rate=48000, stride_bytes=0, timecode=0):
        """Queue an audio frame of these planes, a float32 (channels, samples) array."""
        import numpy as np

        packed = np.ascontiguousarray(planes, dtype=np.float32)
        channels, samples = packed.shape
        self._lib.ndidouble_queue_audio_planes(
            sample_rate, channels, samples, packed.ctypes.data_as(ctypes.POINTER(ctypes.c_float)),
            stride_bytes, timecode)

    def set_recv_counts(self, total_video, dropped_video, connections):
        self._lib.ndidouble_set_recv_counts(total_video, dropped_video, connections)

    def set_send_connections(self, connections):
        self._lib.ndidouble_set_send_connections(connections)

    def set_send_tally(self, program, preview):
        self._lib.ndidouble_set_send_tally(int(program), int(preview))

    def queue_send_metadata(self, text):
        self._lib.ndidouble_queue_send_metadata(_as_bytes(text))

    def queue_frame_type(self, frame_type):
        self._lib.ndidouble_queue_frame_type(frame_type)

    def set_capture_wait(self, wait_ms):
        self._lib.ndidouble_set_capture_wait(wait_ms)

    def set_send_wait(self, wait_ms):
        self._lib.ndidouble_set_send_wait(wait_ms)

    # Records.
    def queued_captures(self):
        return self._lib.ndidouble_queued_captures()

    def outstanding_frames(self):
        return self._lib.ndidouble_outstanding_frames()

    def initialisations(self):
        return self._lib.ndidouble_initialisations()

    def count(self, op):
        return self._lib.ndidouble_count(op.encode())

    def wait_for_calls(self, op, count, timeout=5.0):
        """Wait until op was called count times or timeout seconds passed."""
        return self._lib.ndidouble_wait_for_calls(op.encode(), count, int(timeout * 1000))

    def calls(self, op=None):
        total = self._lib.ndidouble_call_count()
        result = [Call(self._lib.ndidouble_call(i).contents) for i in range(total)]
        return [call for call in result if op is None or call.op == op]

    def sent_frames(self):
        return [call for call in self.calls("send_send_video_async_v2") if not call.flush]

    def misused(self):
        bad = []
        for call in self.calls():
            if call.op == "initialize":
                continue
            if call.library_down:
                bad.append(call)
            elif call.stale_instance or (call.null_instance and not call.op.endswith("destroy")):
                bad.append(call)
        return bad

    def overlapped(self):
        return [call for call in self.calls() if getattr(call, "overlapped", False)]
