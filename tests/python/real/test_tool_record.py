"""kestrelvid-record as a user runs it, against kestrelvid-testsource: the
file decoded again with PyAV holds the pattern that was sent (byte-exact for
the lossless codec), with the right frame count and rate; Ctrl-C leaves a
whole file. Each test has a registry folder of its own."""

import re
import subprocess
import time
from fractions import Fraction

import av
import numpy as np
import pytest

from kestrelvid_tools._find import match
from toolprocs import ToolProcess, listed, run_tool, tool, tool_env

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
        assert source.stop() == 130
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
        assert source.stop() == 130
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
            assert recorder.stop() == 130, recorder.output()
            last = recorder.wait_for_line(lambda line: line.startswith("recorded: "), 5, "stderr")
        assert source.stop() == 130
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
        assert source.stop() == 130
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
        assert source.stop() == 130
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


@pytest.mark.timeout(120)
@pytest.mark.parametrize("stream_format", ["mkv", "nut"])
def test_standard_output_carries_the_exact_pattern_into_a_pipe(registry, tmp_path, stream_format):
    # What `kestrelvid-record pattern - | ffmpeg -i - ...` reads, decoded by PyAV from the pipe.
    with start_testsource(registry, "--pattern", "ramp") as source:
        recorder = subprocess.Popen([tool("kestrelvid-record"), "pattern", "-", "--format", stream_format,
                                     "--frames", "30", "--timeout", "20"], env=tool_env(registry),
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        with av.open(recorder.stdout, format={"mkv": "matroska", "nut": "nut"}[stream_format]) as container:
            stream = container.streams.video[0]
            frames = [frame.to_ndarray(format="bgr24") for frame in container.decode(stream)]
        stderr = recorder.stderr.read().decode()
        assert recorder.wait(timeout=30) == 0, stderr
        recorder.stdout.close()
        recorder.stderr.close()
        assert source.stop() == 130
    assert "to standard output" in stderr and len(frames) == 30
    first = int(frames[0][0, 0, 0])
    assert all(np.array_equal(frame, ramp_frame(first + n, 3)) for n, frame in enumerate(frames))


@pytest.mark.timeout(60)
@pytest.mark.parametrize("make_path, reason", [
    (lambda tmp: tmp / "missing" / "take.mkv", "No such file or directory"),
    (lambda tmp: (tmp / "folder.mkv").mkdir() or tmp / "folder.mkv", "Is a directory"),
], ids=["missing-folder", "a-folder"])
def test_an_unwritable_output_is_refused_before_connecting(registry, tmp_path, make_path, reason):
    path = make_path(tmp_path)
    # No source runs: a refusal after the search would take the whole timeout and say so.
    start = time.monotonic()
    result = run_tool("kestrelvid-record", "nobody", path, "--timeout", 30, registry=registry)
    assert result.returncode == 2 and f"cannot write {path}: {reason}" in result.stderr, result.stderr
    assert len(result.stderr.splitlines()) == 1, "one line, without the usage"
    assert "no source" not in result.stderr and time.monotonic() - start < 25


@pytest.mark.timeout(120)
def test_constant_rate_puts_one_frame_in_every_period(registry, tmp_path):
    output = tmp_path / "take.mkv"
    with start_testsource(registry, "--pattern", "ramp", "--rate", "25") as source:
        result = run_tool("kestrelvid-record", "pattern", output, "--frames", 40, "--constant-rate",
                          "--timeout", 20, registry=registry, timeout=90)
        assert source.stop() == 130
    assert result.returncode == 0, result.stderr
    assert re.search(r"^recorded: 40 frames, .* repeated \d+, left out \d+$", result.stderr, re.M), result.stderr
    facts, frames, times = decoded(output)
    assert facts[3] == 25 and len(frames) == 40
    assert np.allclose(np.diff(times), 1 / 25, atol=0.0015), "every frame one period after the one before"


@pytest.mark.timeout(120)
def test_odd_sizes_cropped_for_h264_say_so(registry, tmp_path):
    output = tmp_path / "take.mp4"
    source = ToolProcess("kestrelvid-testsource", "--name", "pattern", "--width", WIDTH + 1, "--height", HEIGHT + 1,
                         "--seconds", 120, registry=registry)
    with source:
        source.wait_for_line(lambda line: "publishing" in line, 30, stream="stderr")
        result = run_tool("kestrelvid-record", "pattern", output, "--frames", 5, "--timeout", 20,
                          registry=registry, timeout=90)
        assert source.stop() == 130
    assert result.returncode == 0, result.stderr
    assert f"{WIDTH + 1}x{HEIGHT + 1} cropped to {WIDTH}x{HEIGHT}" in result.stderr
    assert decoded(output)[0][1:3] == (WIDTH, HEIGHT)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("fourcc, tolerance", [("BGRX", 0), ("BGRA", 0), ("RGBX", 0), ("RGBA", 0), ("UYVY", 2)])
def test_testsource_formats_arrive_as_the_colour_sent(registry, tmp_path, fourcc, tolerance):
    # Red 220, green 160, blue 40: exact in the four-byte formats, within the
    # rounding of 4:2:2 in UYVY.
    output = tmp_path / "take.mkv"
    with start_testsource(registry, "--format", fourcc, "--pattern", "solid", "--color", "dca028") as source:
        result = run_tool("kestrelvid-record", "pattern", output, "--frames", 3, "--timeout", 20,
                          registry=registry, timeout=90)
        assert source.stop() == 130
    assert result.returncode == 0, result.stderr
    facts, frames, _ = decoded(output)
    assert facts[1:3] == (WIDTH, HEIGHT) and len(frames) == 3
    assert np.abs(frames[0][..., :3].astype(int) - (40, 160, 220)).max() <= tolerance


@pytest.mark.parametrize("options, message, lines", [
    (("--width", 100000, "--height", 100000), "100000x100000 is too large", 1),
    (("--width", 20000, "--height", 100), "20000x100 is too large", 1),
    (("--format", "UYVY", "--width", 321), "UYVY needs an even --width", None),  # with the usage
    (("--name", ""), "--name must not be empty", None),
], ids=["huge", "too-wide", "uyvy-odd", "empty-name"])
def test_testsource_refuses_a_size_it_cannot_send(tmp_path, options, message, lines):
    result = run_tool("kestrelvid-testsource", *options, registry=tmp_path)
    assert result.returncode == 2 and message in result.stderr and "Traceback" not in result.stderr
    assert lines is None or len(result.stderr.splitlines()) == lines, result.stderr
