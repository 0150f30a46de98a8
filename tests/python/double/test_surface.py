"""The methods beside the first nine, against the double: every value they
hand to the library, and each library answer or failure turned into the
documented result or exception."""

import gc
import threading
import time
import weakref

import numpy as np
import pytest

import kestrelvid
from ndidouble import BGRA, BGRX, UYVY
from waiting import SLACK_S, wait_for

WAIT_S = 10.0


# --- closing ------------------------------------------------------------------------

def test_close_ends_everything_and_is_idempotent(double, receiving):
    receiving.addHandler("h", lambda frame: None)
    double.queue_video(2, 2, BGRA, bytes(16))
    wait_for(lambda: receiving.getFrameInfo() is not None, "a frame")
    front = receiving.getCurrentFrame()
    receiving.close()
    receiving.close()
    assert double.count("recv_destroy") == 1 and double.count("find_destroy") == 1
    assert double.initialisations() == 0 and double.outstanding_frames() == 0
    captures = double.count("recv_capture_v2")
    assert receiving.getSourceList() == [] and receiving.findSources(timeout=5) == []
    assert receiving.setSource("S") is False and receiving.sendMetadata("<x/>") is False
    assert receiving.getCurrentFrame() is front and receiving.getFrameInfo()["sequence"] == 1
    assert receiving.getStats()["connected"] is False
    receiving.setTally(True, False)
    assert double.count("recv_capture_v2") == captures and double.count("find_get_current_sources") == 1


def test_with_blocks_close_and_pass_exceptions_on(double):
    with pytest.raises(KeyError):
        with kestrelvid.NDIReceiver() as receiver, kestrelvid.NDISender("s") as sender:
            assert isinstance(receiver, kestrelvid.NDIReceiver) and isinstance(sender, kestrelvid.NDISender)
            raise KeyError("inside")
    assert double.count("find_destroy") == 1 and double.count("send_destroy") == 1
    assert double.initialisations() == 0


def test_close_from_a_handler_calls_no_later_handler(double, receiving):
    called = []

    def closer(frame):
        called.append("a")
        receiving.close()

    receiving.addHandler("a", closer)
    receiving.addHandler("b", lambda frame: called.append("b"))
    double.queue_video(2, 2, BGRA, bytes(16))
    double.queue_video(2, 2, BGRA, bytes(16))
    assert double.wait_for_calls("recv_destroy", 1, 10000) == 1
    wait_for(lambda: double.initialisations() == 0, "the library shut down")
    assert called == ["a"]


class Owner:
    """Registers its own bound methods: the handlers hold the object."""

    def __init__(self):
        self.receiver = kestrelvid.NDIReceiver()
        self.receiver.addHandler("frames", self.on_frame)
        self.receiver.addAudioHandler("audio", self.on_audio)
        self.receiver.addMetadataHandler("metadata", self.on_metadata)

    def on_frame(self, frame):
        pass

    def on_audio(self, samples, rate, timecode):
        pass

    def on_metadata(self, text):
        pass


def test_close_breaks_the_cycle_of_bound_method_handlers(double):
    owner = Owner()
    gone = weakref.ref(owner)
    owner.receiver.close()
    was_enabled = gc.isenabled()
    gc.disable()  # freed by reference counts alone, not by the collector
    try:
        del owner
        assert gone() is None
    finally:
        if was_enabled:
            gc.enable()


def test_added_handler_after_close_is_dropped_at_once(double):
    receiver = kestrelvid.NDIReceiver()
    receiver.close()
    owner = Owner.__new__(Owner)
    gone = weakref.ref(owner)
    receiver.addHandler("late", owner.on_frame)
    del owner
    assert gone() is None


def test_sender_close_destroys_and_makes_the_rest_do_nothing(double):
    sender = kestrelvid.NDISender("s")
    sender.close()
    sender.close()
    assert double.count("send_destroy") == 1 and double.initialisations() == 0
    calls = len(double.calls())
    sender.send(np.zeros((2, 2, 3), np.uint8))
    sender.setName("t")
    sender.sendAudio(np.zeros((2, 4), np.float32), 48000)
    sender.sendMetadata("<x/>")
    assert sender.getConnectionCount(timeout=5) == 0 and sender.getTally(timeout=5) == (False, False)
    sender.addMetadataHandler("m", print)
    assert len(double.calls()) == calls


# --- waiting for sources ------------------------------------------------------------

@pytest.mark.parametrize("timeout", [0.0, 0.3])
def test_find_sources_returns_within_its_timeout(double, timeout):
    receiver = kestrelvid.NDIReceiver()
    double.set_wait_for_sources(False, 1000)
    begin = time.monotonic()
    assert receiver.findSources(timeout=timeout) == []
    assert timeout <= time.monotonic() - begin < timeout + SLACK_S
    assert all(call.timeout_ms <= 50 for call in double.calls("find_wait_for_sources"))


def test_find_sources_names_are_accepted_by_set_source(double):
    receiver = kestrelvid.NDIReceiver()
    double.queue_sources(["A", "B"])
    assert receiver.findSources(timeout=5) == ["A", "B"]
    assert receiver.setSource("B") and double.calls("recv_create_v3")[0].source_name == b"B"
    receiver.close()


@pytest.mark.parametrize("timeout", [-1.0, float("nan")])
def test_find_sources_refuses_a_bad_timeout(double, timeout):
    with pytest.raises(ValueError, match="timeout"):
        kestrelvid.NDIReceiver().findSources(timeout)


# --- frame facts, statistics and channel order -----------------------------------------

def test_frame_info_is_what_the_library_delivered(double, receiving):
    assert receiving.getFrameInfo() is None
    seen = []
    receiving.addHandler("info", lambda frame: seen.append((receiving.getFrameInfo(), frame.shape)))
    before = time.monotonic()
    double.queue_video(4, 2, BGRX, bytes(48), stride=20, frame_rate_N=60, frame_rate_D=1,
                       timecode=1234, timestamp=5678)
    double.queue_video(2, 2, UYVY, bytes(8), frame_rate_N=25, frame_rate_D=1)
    wait_for(lambda: len(seen) == 2, "two frames")
    first, second = seen[0][0], seen[1][0]
    assert first == {"fourCC": "BGRX", "sentFourCC": None, "width": 4, "height": 2, "lineStride": 20,
                     "frameRateN": 60, "frameRateD": 1, "timecode": 1234, "timestamp": 5678, "sequence": 1,
                     "deliveredAt": first["deliveredAt"], "colorInfo": None}
    assert before <= first["deliveredAt"] <= second["deliveredAt"] <= time.monotonic()
    assert (second["fourCC"], second["sequence"], second["frameRateN"]) == ("UYVY", 2, 25)
    assert receiving.getFrameInfo() == second


def test_stats_count_deliveries_skips_bytes_and_library_drops(double, receiving):
    double.set_recv_counts(total_video=10, dropped_video=3, connections=1)
    double.queue_video(2, 2, BGRA, bytes(16))
    double.queue_video(2, 2, 0x31323334, bytes(16))  # a FourCC nobody delivers: skipped
    double.queue_audio(48000, 2, 100)
    double.queue_metadata(b"<abc/>")
    wait_for(lambda: double.queued_captures() == 0 and double.outstanding_frames() == 0, "all captured")
    wait_for(lambda: receiving.getStats()["bytesReceived"] == 16 + 16 + 800 + 6, "the bytes counted")
    stats = receiving.getStats()
    assert stats == {"connected": True, "source": "S", "framesDelivered": 1, "framesDroppedByLibrary": 3,
                     "framesSkipped": 1, "bytesReceived": 838, "frameRate": 1.0, "latencyMs": None,
                     "queuedVideo": 0, "queuedAudio": 0, "queuedMetadata": 0,
                     "codedQuality": None, "linkBitRate": None, "framesDroppedBySender": None,
                     "framesUncodedBySender": None, "receiversTurnedAwayBySender": None,
                     "unreachable": False, "onProgram": None, "onPreview": None}
    double.set_recv_counts(total_video=10, dropped_video=3, connections=0)
    assert receiving.getStats()["connected"] is False


def test_stats_say_unreachable_only_while_the_source_is_listed_and_unconnected(double, receiving):
    # The double's connection is down from the start; the source stays listed.
    started = time.monotonic()
    wait_for(lambda: receiving.getStats()["unreachable"], "the source said unreachable")
    assert time.monotonic() - started >= 1.9, "unreachable before 2 s without a connection"
    double.set_recv_counts(total_video=0, dropped_video=0, connections=1)
    assert receiving.getStats()["unreachable"] is False
    double.set_recv_counts(total_video=0, dropped_video=0, connections=0)
    assert receiving.getStats()["unreachable"] is False  # just seen up
    wait_for(lambda: receiving.getStats()["unreachable"], "unreachable again")
    double.queue_sources(["T"])
    assert receiving.getStats()["unreachable"] is False  # no longer listed: gone


LINK_KEYS = ("codedQuality", "linkBitRate", "framesDroppedBySender", "framesUncodedBySender",
             "receiversTurnedAwayBySender")


@pytest.mark.parametrize("text, figures", [
    pytest.param(b'<kestrel_link quality="47" bit_rate="48500000" dropped="12"/>', (47, 48.5e6, 12, 0, 0),
                 id="an-older-sender"),
    pytest.param(b'<kestrel_link quality="30" bit_rate="1000" dropped="2" uncoded="250" turned_away="3"/>',
                 (30, 1000.0, 2, 250, 3), id="with-the-senders-failures"),
])
def test_the_senders_link_figures_go_to_stats_not_to_the_handlers(double, receiving, text, figures):
    texts = []
    receiving.addMetadataHandler("texts", texts.append)
    double.queue_metadata(text)
    double.queue_metadata(b"<abc/>")
    wait_for(lambda: texts == ["<abc/>"], "the program's metadata")
    stats = receiving.getStats()
    assert tuple(stats[key] for key in LINK_KEYS) == figures


# The sender's notes of its tally and format: kept from the handlers when
# exactly in the library's form, handed on as the program's text otherwise.
NOTES = [
    ("program", b'<kestrel_tally on_program="true" on_preview="false"/>', (True, False, None)),
    ("preview", b'<kestrel_tally on_program="false" on_preview="true"/>', (False, True, None)),
    ("format", b'<kestrel_format fourcc="UYVY"/>', (None, None, "UYVY")),
    ("tally-not-a-word", b'<kestrel_tally on_program="yes" on_preview="false"/>', None),
    ("tally-longer", b'<kestrel_tally on_program="true" on_preview="false"/><x/>', None),
    ("format-short", b'<kestrel_format fourcc="UYV"/>', None),
]


@pytest.mark.parametrize("text, told", [n[1:] for n in NOTES], ids=[n[0] for n in NOTES])
def test_the_senders_tally_and_format_go_to_stats_and_facts(double, receiving, text, told):
    texts = []
    receiving.addMetadataHandler("texts", texts.append)
    double.queue_metadata(text)
    double.queue_metadata(b"<abc/>")
    wait_for(lambda: texts[-1:] == ["<abc/>"], "the program's metadata")
    double.queue_video(2, 2, BGRA, bytes(16))
    wait_for(lambda: receiving.getStats()["framesDelivered"] == 1, "the frame")
    stats, info = receiving.getStats(), receiving.getFrameInfo()
    if told is None:
        assert texts == [text.decode(), "<abc/>"]
        told = (None, None, None)
    else:
        assert texts == ["<abc/>"]
    assert (stats["onProgram"], stats["onPreview"], info["sentFourCC"]) == told
    assert info["fourCC"] == "BGRA", "the delivered FourCC keeps its meaning"


def test_a_new_source_starts_without_the_old_ones_tally(double, receiving):
    double.queue_metadata(b'<kestrel_tally on_program="true" on_preview="true"/>')
    wait_for(lambda: receiving.getStats()["onProgram"] is True, "the tally")
    assert receiving.setSource("S")
    wait_for(lambda: double.count("recv_destroy") == 1, "the first connection replaced")
    wait_for(lambda: receiving.getStats()["onProgram"] is None, "the old tally forgotten")


def test_library_drops_of_a_replaced_connection_still_count(double, receiving):
    double.set_recv_counts(total_video=5, dropped_video=2, connections=1)
    assert receiving.setSource("S")
    wait_for(lambda: double.count("recv_destroy") == 1, "the first connection replaced")
    assert receiving.getStats()["framesDroppedByLibrary"] == 4


def test_latency_from_the_frames_timestamp(double, receiving):
    now_100ns = time.time_ns() // 100
    double.queue_video(2, 2, BGRA, bytes(16), timestamp=now_100ns - 250_000)  # sent 25 ms ago
    wait_for(lambda: receiving.getStats()["framesDelivered"] == 1, "the frame")
    assert 25 <= receiving.getStats()["latencyMs"] < 25 + 1000


PIXELS = np.arange(2 * 3 * 4, dtype=np.uint8).reshape(2, 3, 4)
ORDERS = [
    ("BGRX-as-delivered", None, BGRX, PIXELS[..., :3]),
    ("BGRX-BGR", "BGR", BGRX, PIXELS[..., :3]),
    ("BGRX-RGB", "RGB", BGRX, PIXELS[..., 2::-1]),
    ("BGRA-BGR", "BGR", BGRA, PIXELS),
    ("BGRA-RGB", "RGB", BGRA, PIXELS[..., [2, 1, 0, 3]]),
]


@pytest.mark.parametrize("order, fourcc, expected", [c[1:] for c in ORDERS], ids=[c[0] for c in ORDERS])
def test_channel_order(double, receiving, order, fourcc, expected):
    if order:
        receiving.setChannelOrder(order)
    double.queue_video(3, 2, fourcc, PIXELS.tobytes())
    wait_for(lambda: receiving.getFrameInfo() is not None, "the frame")
    np.testing.assert_array_equal(receiving.getCurrentFrame(), expected)


def test_uyvy_keeps_red_first_until_an_order_is_chosen(double, receiving):
    uyvy = bytes([90, 120, 240, 60] * 2)  # a saturated colour
    double.queue_video(2, 2, UYVY, uyvy)
    wait_for(lambda: receiving.getFrameInfo() is not None, "the first frame")
    red_first = receiving.getCurrentFrame().copy()
    receiving.setChannelOrder("BGR")
    double.queue_video(2, 2, UYVY, uyvy)
    wait_for(lambda: receiving.getFrameInfo()["sequence"] == 2, "the second frame")
    np.testing.assert_array_equal(receiving.getCurrentFrame(), red_first[..., ::-1])
    assert red_first[0, 0, 0] != red_first[0, 0, 2]


@pytest.mark.parametrize("order", ["bgr", "RGBA", "", b"RGB\x00"])
def test_channel_order_refuses_other_texts(double, order):
    with pytest.raises(ValueError, match="BGR"):
        kestrelvid.NDIReceiver().setChannelOrder(order)


# --- audio and metadata to the receiver -------------------------------------------------

@pytest.mark.parametrize("channels, samples, stride", [(1, 1, 0), (2, 480, 0), (16, 7, 64)],
                         ids=["1x1", "2x480", "16x7-padded"])
def test_audio_handlers_get_the_planes(double, receiving, channels, samples, stride):
    planes = np.random.default_rng(channels).standard_normal((channels, samples)).astype(np.float32)
    got = []
    receiving.addAudioHandler("b", lambda a, rate, timecode: got.append(("b", a, rate, timecode)))
    receiving.addAudioHandler(name="a", handler=lambda a, rate, timecode: got.append(("a", a, rate, timecode)))
    double.queue_audio_planes(planes, 44100, stride, timecode=987)
    wait_for(lambda: len(got) == 2, "both handlers")
    assert [g[0] for g in got] == ["a", "b"]
    for _, samples_got, rate, timecode in got:
        assert samples_got.dtype == np.float32 and samples_got.flags.c_contiguous
        np.testing.assert_array_equal(samples_got, planes)
        assert (rate, timecode) == (44100, 987)
    assert double.outstanding_frames() == 0
    receiving.removeAudioHandler("a")
    receiving.removeAudioHandler("never")


def test_metadata_handlers_get_the_text(double, receiving):
    got = []
    receiving.addMetadataHandler("m", got.append)
    double.queue_metadata("<tally caf\u00e9='\u4e2d'/>".encode())
    double.queue_metadata(b"<bad \xff/>")
    wait_for(lambda: len(got) == 2, "two texts")
    assert got == ["<tally caf\u00e9='\u4e2d'/>", "<bad \ufffd/>"]
    receiving.removeMetadataHandler("m")


def test_a_failing_audio_handler_is_reported_and_receiving_goes_on(double, receiving, capfd):
    got = []
    receiving.addAudioHandler("bad", lambda a, rate, timecode: 1 / 0)
    receiving.addAudioHandler("good", lambda a, rate, timecode: got.append(a.shape))
    double.queue_audio(48000, 2, 10)
    double.queue_audio(48000, 2, 10)
    wait_for(lambda: len(got) == 2, "the good handler twice")
    assert "Exception in NDIReceiver audio handler 'bad':" in capfd.readouterr().err


# --- metadata and tally from the receiver -----------------------------------------------

SENT_TEXTS = [("ascii", "<a/>"), ("non-ascii", "<b t='caf\u00e9 \u4e2d'/>"), ("empty", "")]


@pytest.mark.parametrize("text", [t[1] for t in SENT_TEXTS], ids=[t[0] for t in SENT_TEXTS])
def test_receiver_send_metadata(double, receiving, text):
    assert receiving.sendMetadata(text=text) is True
    call = double.calls("recv_send_metadata")[-1]
    assert call.text == text.encode() and call.length == len(text.encode()) + 1


def test_receiver_send_metadata_without_connection_or_with_nul(double):
    receiver = kestrelvid.NDIReceiver()
    assert receiver.sendMetadata("<a/>") is False
    with pytest.raises(ValueError, match="NUL"):
        receiver.sendMetadata("a\x00b")
    assert double.count("recv_send_metadata") == 0


def test_tally_is_kept_for_later_connections(double):
    double.queue_sources(["S", "T"])
    receiver = kestrelvid.NDIReceiver()
    receiver.getSourceList()
    receiver.setTally(program=False, preview=True)
    assert double.count("recv_set_tally") == 0
    assert receiver.setSource("S") and receiver.setSource("T")
    receiver.setTally(True, False)
    tallies = [(c.on_program, c.on_preview) for c in double.calls("recv_set_tally")]
    assert tallies == [(False, True), (False, True), (True, False)]
    last = double.calls("recv_set_tally")[-1].instance
    assert last == double.calls("recv_create_v3")[-1].instance
    receiver.close()


# --- the sender's new operations -----------------------------------------------------

def test_frame_rate_and_clocking_reach_the_library(double):
    sender = kestrelvid.NDISender("s")
    sender.setFrameRate(numerator=60, denominator=1)
    sender.send(np.zeros((2, 2, 3), np.uint8))
    sender.setClocked(True)  # no change: the source stays
    sender.setClocked(on=False)
    sender.send(np.zeros((2, 2, 3), np.uint8))
    frames = double.sent_frames()
    assert [(f.video.frame_rate_N, f.video.frame_rate_D) for f in frames] == [(60, 1), (60, 1)]
    creates = double.calls("send_create")
    assert [(c.clock_video, c.clock_audio, c.name) for c in creates] == [(True, True, b"s"), (False, False, b"s")]
    assert frames[1].instance == creates[1].instance
    sender.close()


@pytest.mark.parametrize("numerator, denominator", [(0, 1), (30, 0), (-30, 1)])
def test_frame_rate_refuses_what_is_not_positive(double, numerator, denominator):
    with pytest.raises(ValueError, match="positive"):
        kestrelvid.NDISender("s").setFrameRate(numerator, denominator)


@pytest.mark.parametrize("channels, samples", [(2, 1600), (16, 3)], ids=["2x1600", "16x3"])
def test_send_audio_hands_the_planes_to_the_library(double, channels, samples):
    planes = np.random.default_rng(samples).standard_normal((channels, samples)).astype(np.float32)
    sender = kestrelvid.NDISender("s")
    sender.sendAudio(planes, 48000)
    sender.sendAudio(samples=np.asfortranarray(planes)[:, ::-1], sampleRate=44100)  # any strides
    first, second = double.calls("send_send_audio_v2")
    assert (first.sample_rate, first.no_channels, first.no_samples, first.channel_stride) == (
        48000, channels, samples, 4 * samples)
    assert first.data == planes.tobytes() and second.data == planes[:, ::-1].tobytes()
    assert second.sample_rate == 44100
    sender.close()


@pytest.mark.parametrize("dtype, op", [(np.int16, "util_send_send_audio_interleaved_16s"),
                                       (np.int32, "util_send_send_audio_interleaved_32s")], ids=["int16", "int32"])
def test_send_audio_hands_interleaved_integers_to_the_utility(double, dtype, op):
    samples = np.random.default_rng(5).integers(-1000, 1000, (800, 3)).astype(dtype)
    sender = kestrelvid.NDISender("s")
    sender.sendAudio(samples, 48000)
    sender.sendAudio(samples[::-1], 44100)  # any strides
    first, second = double.calls(op)
    assert (first.sample_rate, first.no_channels, first.no_samples, first.reference_level) == (48000, 3, 800, 0)
    assert first.data == samples.tobytes() and second.data == samples[::-1].tobytes()
    assert second.sample_rate == 44100 and double.count("send_send_audio_v2") == 0
    sender.close()


AUDIO_REFUSALS = [
    ("list", [[0.0, 1.0]], 48000, TypeError, "float32 NumPy array"),
    ("float64", np.zeros((2, 4)), 48000, TypeError, "float32, not float64"),
    ("int64", np.zeros((2, 4), np.int64), 48000, TypeError, "not int64"),
    ("int16-3-d", np.zeros((1, 2, 4), np.int16), 48000, ValueError, r"shape \(samples, channels\)"),
    ("int32-rate-0", np.zeros((4, 2), np.int32), 0, ValueError, "sampleRate"),
    ("1-d", np.zeros(4, np.float32), 48000, ValueError, r"shape \(channels, samples\)"),
    ("3-d", np.zeros((1, 2, 4), np.float32), 48000, ValueError, r"shape \(channels, samples\)"),
    ("no-channels", np.zeros((0, 4), np.float32), 48000, ValueError, "channels"),
    ("rate-0", np.zeros((2, 4), np.float32), 0, ValueError, "sampleRate"),
]


@pytest.mark.parametrize("samples, rate, error, message", [c[1:] for c in AUDIO_REFUSALS],
                         ids=[c[0] for c in AUDIO_REFUSALS])
def test_send_audio_refuses_clearly(double, samples, rate, error, message):
    sender = kestrelvid.NDISender("s")
    with pytest.raises(error, match=message):
        sender.sendAudio(samples, rate)
    assert double.count("send_send_audio_v2") == 0


def test_sender_send_metadata(double):
    sender = kestrelvid.NDISender("s")
    sender.sendMetadata("<caf\u00e9/>")
    call = double.calls("send_send_metadata")[0]
    assert call.text == "<caf\u00e9/>".encode() and call.length == len("<caf\u00e9/>".encode()) + 1
    with pytest.raises(ValueError, match="NUL"):
        sender.sendMetadata(text="\x00")


def test_connection_count_waits_for_a_change(double):
    sender = kestrelvid.NDISender("s")
    assert sender.getConnectionCount() == 0
    threading.Timer(0.2, double.set_send_connections, [2]).start()
    begin = time.monotonic()
    assert sender.getConnectionCount(timeout=WAIT_S) == 2
    assert time.monotonic() - begin < WAIT_S / 2
    threading.Timer(0.2, double.set_send_connections, [1]).start()
    assert sender.getConnectionCount(timeout=WAIT_S) == 1
    begin = time.monotonic()
    assert sender.getConnectionCount(timeout=0.3) == 1
    assert 0.3 <= time.monotonic() - begin < 0.3 + SLACK_S
    assert all(c.timeout_ms <= 50 for c in double.calls("send_get_no_connections"))
    sender.close()


def test_tally_waits_for_a_change(double):
    sender = kestrelvid.NDISender("s")
    assert sender.getTally() == (False, False)
    threading.Timer(0.2, double.set_send_tally, [True, False]).start()
    assert sender.getTally(timeout=WAIT_S) == (True, False)
    begin = time.monotonic()
    assert sender.getTally(timeout=0.3) == (True, False)
    assert 0.3 <= time.monotonic() - begin < 0.3 + SLACK_S
    sender.close()


@pytest.mark.parametrize("call", ["getTally", "getConnectionCount"])
def test_waits_let_other_threads_run_and_refuse_a_bad_timeout(double, call):
    sender = kestrelvid.NDISender("s")
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set() and len(ticks) < 10000:
            ticks.append(1)
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    getattr(sender, call)(timeout=0.3)
    stop.set()
    ticker.join()
    assert len(ticks) > 50
    with pytest.raises(ValueError, match="timeout"):
        getattr(sender, call)(timeout=-1)
    sender.close()


def test_sender_metadata_handlers_get_what_receivers_send(double):
    sender = kestrelvid.NDISender("s")
    got = []
    sender.addMetadataHandler("m", got.append)
    double.queue_send_metadata("<ptz caf\u00e9='1'/>".encode())
    wait_for(lambda: got, "the text")
    assert got == ["<ptz caf\u00e9='1'/>"]
    wait_for(lambda: double.count("send_free_metadata") == 1, "the frame handed back")
    assert double.calls("send_free_metadata")[0].matched
    sender.removeMetadataHandler("m")
    sender.close()
    assert double.count("send_destroy") == 1


def test_sender_closed_inside_its_metadata_handler(double):
    sender = kestrelvid.NDISender("s")
    sender.addMetadataHandler("close", lambda text: sender.close())
    double.queue_send_metadata(b"<x/>")
    assert double.wait_for_calls("send_destroy", 1, 10000) == 1
    wait_for(lambda: double.initialisations() == 0, "the library shut down")


def test_set_name_waits_for_a_wait_in_progress(double):
    sender = kestrelvid.NDISender("s")
    waiting = threading.Thread(target=sender.getTally, kwargs={"timeout": 0.5})
    waiting.start()
    double.wait_for_calls("send_get_tally", 2, 10000)
    sender.setName("t")
    waiting.join()
    sender.close()
    # The gate kept every use of the old instance before its destroy.
    destroyed = double.calls("send_destroy")[0]
    later = [c for c in double.calls() if c.sequence > destroyed.sequence and c.instance == destroyed.instance]
    assert not later
