"""The studio methods against the double: which operations the frame-synced
capture, setFailover and getStats's queue depths call, and with what."""

import threading

import numpy as np
import pytest

import kestrelvid
import ndidouble


def connect(lib):
    receiver = kestrelvid.NDIReceiver()
    lib.queue_sources(["S"])
    assert receiver.getSourceList() == ["S"]
    assert receiver.setSource("S")
    return receiver, None


def test_synced_capture_without_a_source_touches_no_library():
    with kestrelvid.NDIReceiver() as receiver:
        assert receiver.captureSynced() is None
        silence = receiver.captureSyncedAudio(48000, 2, 800)
        assert silence.shape == (2, 800) and silence.dtype == np.float32 and not silence.any()


def test_synced_capture_opens_one_connection_of_its_own(double):
    receiver, _ = connect(double)
    main = double.calls("recv_create_v3")[0].instance
    assert receiver.captureSynced() is None  # the double has no frame to sync
    audio = receiver.captureSyncedAudio(sampleRate=44100, channels=1, samples=735)
    assert audio.shape == (1, 735) and not audio.any()
    receiver.captureSynced()
    creates = double.calls("recv_create_v3")
    assert len(creates) == 2 and creates[1].source_name == b"S"
    syncs = double.calls("framesync_create")
    assert len(syncs) == 1 and syncs[0].instance != 0
    assert syncs[0].sequence > creates[1].sequence and creates[1].instance != main
    (pulled,) = double.calls("framesync_capture_audio")
    assert (pulled.sample_rate, pulled.no_channels, pulled.no_samples) == (44100, 1, 735)
    assert double.count("framesync_free_audio") == 1 and double.count("framesync_free_video") == 2
    receiver.close()
    # The frame sync goes before its receiver.
    destroyed = [c for c in double.calls() if c.op in ("framesync_destroy", "recv_destroy")]
    synced_receiver = creates[1].instance
    order = [(c.op, c.instance) for c in destroyed]
    assert order.index(("framesync_destroy", syncs[0].instance)) < order.index(("recv_destroy", synced_receiver))


@pytest.mark.parametrize("arguments", [(0, 2, 800), (48000, 0, 800), (48000, 65, 800), (48000, 2, -1),
                                       (48000, 2, 480001)])
def test_synced_audio_refuses_what_no_caller_means(arguments):
    with kestrelvid.NDIReceiver() as receiver:
        with pytest.raises(ValueError):
            receiver.captureSyncedAudio(*arguments)


def test_stats_carry_the_queue_depths(double):
    receiver, _ = connect(double)
    stats = receiver.getStats()
    assert (stats["queuedVideo"], stats["queuedAudio"], stats["queuedMetadata"]) == (0, 0, 0)
    assert double.count("recv_get_queue") >= 1
    receiver.close()


def test_failover_is_kept_for_every_source_the_sender_makes(double):
    with kestrelvid.NDISender("camera") as sender:
        sender.setFailover("HOST (backup)")
        sender.setName("camera 2")
        sender.setFailover("")
        named = [(c.instance, c.name) for c in double.calls("send_set_failover")]
        instances = [c.instance for c in double.calls("send_create")]
    assert named == [(instances[0], b"HOST (backup)"), (instances[1], b"HOST (backup)"), (instances[1], b"")]
    with pytest.raises(ValueError):
        kestrelvid.NDISender("x").setFailover("a\0b")


SEEDS = [
    ("BGRX", "BGR", ndidouble.BGRX, bytes([1, 2, 3, 9, 4, 5, 6, 9]), [[1, 2, 3, 255], [4, 5, 6, 255]]),
    ("BGRA", "BGR", ndidouble.BGRA, bytes([1, 2, 3, 7, 4, 5, 6, 8]), [[1, 2, 3, 7], [4, 5, 6, 8]]),
    ("BGRA-as-RGB", "RGB", ndidouble.BGRA, bytes([1, 2, 3, 7, 4, 5, 6, 8]), [[3, 2, 1, 7], [6, 5, 4, 8]]),
    # One pair of pure red pixels: the receiver's array is red first.
    ("UYVY", None, ndidouble.UYVY, bytes([90, 81, 240, 81]), [[0, 0, 255, 255]] * 2),
    ("UYVY-as-RGB", "RGB", ndidouble.UYVY, bytes([90, 81, 240, 81]), [[255, 0, 0, 255]] * 2),
]


@pytest.mark.parametrize("order, fourcc, data, expected", [s[1:] for s in SEEDS], ids=[s[0] for s in SEEDS])
def test_synced_capture_gives_the_receivers_frame_from_the_first_call(double, order, fourcc, data, expected):
    # The double's frame sync never has a frame: what comes is the receiver's.
    with kestrelvid.NDIReceiver() as receiver:
        double.queue_sources(["S", "T"])
        assert receiver.getSourceList() == ["S", "T"]
        if order:
            receiver.setChannelOrder(order)
        seen = threading.Event()
        receiver.addHandler("seen", lambda frame: seen.set())
        assert receiver.setSource("S")
        assert receiver.captureSynced() is None  # no frame yet
        double.queue_video(2, 1, fourcc, data)
        assert seen.wait(5), "the receiver never got the frame"
        synced = receiver.captureSynced()
        assert synced is not None and synced.shape == (1, 2, 4) and synced.flags.owndata
        assert synced.tolist() == [expected]
        assert synced is not receiver.getCurrentFrame()
        # Another source's first synced frame is its own, never the last one's.
        assert receiver.setSource("T")
        assert receiver.captureSynced() is None
