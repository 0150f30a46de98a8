"""kestrelvid-record as a user runs it, against kestrelvid-testsource: the
file decoded again with PyAV holds the pattern that was sent (byte-exact for
the lossless codec), with the right frame count and rate; Ctrl-C leaves a
whole file. Each test has a registry folder of its own."""

import re
from fractions import Fraction

import av
import numpy as np
import pytest

from kestrelvid_tools._find import match
from toolprocs import ToolProcess, listed, run_tool

WIDTH, HEIGHT = 320, 240


def ramp_frame(frame_number, channels):
    """The ramp pattern, written out independently of the test source."""
    i = np.arange(WIDTH * channels)
    y = np.arange(HEIGHT)[:, None]
    rows = (frame_number + i + 3 * y + 29 * (i >> 8) + 53 * (y >> 8)) % 256
    return rows.astype(np.uint8).reshape(HEIGHT, WIDTH, channels)


def decoded(path):
    """((codec, width, height, average rate) of the video stream, its frames
    as arrays in the stream's own layout, their times in seconds)."""
    with av.open(str(path)) as container:
        stream = container.streams.video[0]
        facts = (stream.codec_context.name, stream.width, stream.height, stream.average_rate)
        layout = "bgra" if stream.codec_context.pix_fmt == "bgra" else "bgr24"
        frames, times = [], []
        for frame in container.decode(stream):
            frames.append(frame.to_ndarray(format=layout))
            times.append(float(frame.pts * frame.time_base))
        return facts, frames, times


def assert_paced(times, rate):
    """Frame times spaced by the frame period, within 2 ms on average: room
    for a busy machine, none for another common rate (25 frames/s is 6.7 ms
    off 29.97) or for a sender held twice a frame."""
    period = float(1 / rate)
    assert (times[-1] - times[0]) / (len(times) - 1) == pytest.approx(period, abs=0.002)


@pytest.fixture
def registry(tmp_path):
    return tmp_path / "registry"


def start_testsource(registry, *options):
    source = ToolProcess("kestrelvid-testsource", "--name", "pattern", "--width", WIDTH, "--height", HEIGHT,
                         "--seconds", 120, *options, registry=registry)
    source.wait_for_line(lambda line: "publishing" in line, 30, stream="stderr")
    return source


@pytest.mark.timeout(120)
@pytest.mark.parametrize("options, channels, rate", [
    ((), 3, Fraction(30000, 1001)),
    (("--alpha",), 4, Fraction(30000, 1001)),
    (("--rate", "25"), 3, Fraction(25)),
], ids=["bgr", "bgra", "25fps"])
def test_lossless_recording_holds_the_pattern(registry, tmp_path, options, channels, rate):
    output = tmp_path / "take.mkv"
    with start_testsource(registry, "--pattern", "ramp", *options) as source:
        result = run_tool("kestrelvid-record", "pattern", output, "--frames", 45, "--timeout", 20,
                          registry=registry, timeout=90)
        assert source.stop() == 0
    assert result.returncode == 0, result.stderr
    assert f"recording '{listed('pattern')}'" in result.stderr
    assert re.search(r"^recorded: 45 frames, .* dropped 0$", result.stderr, re.M), result.stderr
    facts, frames, times = decoded(output)
    assert facts == ("ffv1", WIDTH, HEIGHT, rate)
    assert len(frames) == 45
    first = int(frames[0][0, 0, 0])  # byte 0 of row 0 is the frame number
    for n, frame in enumerate(frames):
        assert np.array_equal(frame, ramp_frame(first + n, channels)), f"frame {n} differs"
    assert_paced(times, rate)


@pytest.mark.timeout(120)
def test_mp4_recording_is_visually_lossless(registry, tmp_path):
    output = tmp_path / "take.mp4"
    colour_bgr = (40, 160, 220)
    with start_testsource(registry, "--pattern", "solid", "--color", "dca028") as source:
        result = run_tool("kestrelvid-record", "pattern", output, "--frames", 30, "--timeout", 20,
                          registry=registry, timeout=90)
        assert source.stop() == 0
    assert result.returncode == 0, result.stderr
    facts, frames, times = decoded(output)
    assert facts[:3] == ("h264", WIDTH, HEIGHT) and len(frames) == 30
    for frame in frames:
        assert np.abs(frame.astype(int) - colour_bgr).max() <= 3
    assert_paced(times, Fraction(30000, 1001))


@pytest.mark.timeout(120)
def test_ctrl_c_leaves_a_whole_file(registry, tmp_path):
    output = tmp_path / "take.mkv"
    with start_testsource(registry, "--pattern", "ramp") as source:
        with ToolProcess("kestrelvid-record", "pattern", output, registry=registry) as recorder:
            recorder.wait_for_line(lambda line: line.startswith("kestrelvid-record: recording"), 30, "stderr")
            # Wait until the file has frames in it, then interrupt.
            recorder.wait_for_line(lambda line: re.match(r"recording: [1-9]\d* frames", line), 30, "stderr")
            assert recorder.stop() == 0, recorder.output()
            last = recorder.wait_for_line(lambda line: line.startswith("recorded: "), 5, "stderr")
        assert source.stop() == 0
    count = int(re.match(r"recorded: (\d+) frames", last).group(1))
    _, frames, times = decoded(output)
    assert len(frames) == count > 0
    first = int(frames[0][0, 0, 0])
    assert all(np.array_equal(frame, ramp_frame(first + n, 3)) for n, frame in enumerate(frames))


@pytest.mark.timeout(120)
def test_seconds_limit_counts_the_sources_time(registry, tmp_path):
    output = tmp_path / "take.mkv"
    with start_testsource(registry) as source:
        result = run_tool("kestrelvid-record", "pattern", output, "--seconds", 2, registry=registry, timeout=90)
        assert source.stop() == 0
    assert result.returncode == 0, result.stderr
    _, frames, times = decoded(output)
    # Frames whose time from the first is under 2 s: 60 at 29.97 frames/s,
    # fewer where a busy machine made the source late, and one more where a
    # late first frame let the next ones catch up. Wall time would give far
    # more on a slow start, or stop early.
    assert 50 <= len(frames) <= 61 and times[-1] < 2.0


@pytest.mark.timeout(60)
def test_unknown_source_fails_within_its_timeout(registry, tmp_path):
    result = run_tool("kestrelvid-record", "nobody", tmp_path / "take.mkv", "--timeout", 1, registry=registry)
    assert result.returncode == 1
    assert "no source 'nobody' within 1 s" in result.stderr
    assert not (tmp_path / "take.mkv").exists()


def audio_ramp(first, count, channels):
    """The test source's sawtooth, written out independently."""
    n = np.arange(first, first + count)[None, :] + 1000 * np.arange(channels)[:, None]
    return ((n % 4096) / 4096 - 0.5).astype(np.float32)


@pytest.mark.timeout(120)
def test_audio_recorded_sample_exact(registry, tmp_path):
    output = tmp_path / "take.mkv"
    with start_testsource(registry, "--pattern", "ramp", "--audio") as source:
        result = run_tool("kestrelvid-record", "pattern", output, "--frames", 60, "--timeout", 20,
                          registry=registry, timeout=90)
        assert source.stop() == 0
    assert result.returncode == 0, result.stderr
    with av.open(str(output)) as container:
        stream = container.streams.audio[0]
        assert (stream.codec_context.name, stream.rate, stream.channels) == ("pcm_f32le", 48000, 2)
        packed = np.concatenate([frame.to_ndarray().reshape(-1) for frame in container.decode(stream)])
    samples = packed.reshape(-1, 2).T
    first = round((samples[0, 0] + 0.5) * 4096)
    assert np.array_equal(samples, audio_ramp(first, samples.shape[1], 2))
    # About as long as the video: 60 frames at 29.97 frames/s, within two frames.
    assert abs(samples.shape[1] - 60 * 48000 * 1001 / 30000) <= 2 * 1602
    # Audio beside the video keeps the video at its rate.
    assert_paced(decoded(output)[2], Fraction(30000, 1001))


NAMES = ["a (camera 1)", "a (camera 10)", "b (camera 1)", "b (deck)", "c (a (x))"]


@pytest.mark.parametrize("wanted, picked, candidates", [
    ("b (deck)", "b (deck)", ["b (deck)"]),
    ("deck", "b (deck)", ["b (deck)"]),
    ("camera 10", "a (camera 10)", ["a (camera 10)"]),
    ("camera 1", None, ["a (camera 1)", "b (camera 1)"]),
    ("a (camera 1)", "a (camera 1)", ["a (camera 1)"]),
    ("a (x)", "c (a (x))", ["c (a (x))"]),
    ("came", None, NAMES[:3]),
    ("nothing", None, []),
], ids=["listed", "sender", "sender-not-piece", "two-hosts", "listed-beats-piece", "parentheses", "piece",
        "none"])
def test_source_picked_by_what_a_user_types(wanted, picked, candidates):
    assert match(NAMES, wanted) == (picked, candidates)
