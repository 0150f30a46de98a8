"""kestrelvid-record: one source to a video file, or to standard output.

The receive thread copies each frame (and each block of audio) into a queue
bounded in bytes; a writer thread encodes and writes them, so a slow disk or
encoder costs frames of the recording (counted as dropped), never the
receiver's pace. Frames keep the source's timestamps, or with
--constant-rate sit one period apart, a frame repeated or left out where the
source's timing says so.
"""

import argparse
import collections
import os
import pathlib
import signal
import sys
import threading
import time
from fractions import Fraction

import av
import numpy as np

from . import _find, _surface
from ._text import (EXIT_EPILOG, INTERRUPTED_EXIT, TALLY_CHOICES, ProgressLine, add_tally_option,
                    duration_text, positive_int, printable, refuse, seconds, size_text)

QUEUE_BYTES = 512 * 1024 * 1024
# How long the writer waits after the first frame for a first block of
# audio before it starts a file without audio.
AUDIO_WAIT_S = 0.5
VIDEO_TIME_BASE = Fraction(1, 90000)
DEFAULT_RATE = Fraction(30000, 1001)

# The containers standard output can carry: written front to back, never sought.
STREAM_FORMATS = {"mkv": "matroska", "nut": "nut"}

CODECS = {
    # name: (encoder, description)
    "ffv1": ("ffv1", "FFV1, lossless"),
    "h264": ("libx264", "H.264 at CRF 12, visually lossless, 4:2:0"),
}


class CountingOutput:
    """Standard output as PyAV writes it, counting the bytes."""

    def __init__(self, stream):
        self.stream = stream
        self.written = 0

    def write(self, data):
        self.stream.write(data)
        self.written += len(data)
        return len(data)

    def flush(self):
        self.stream.flush()


class Recording:
    """The output file: its streams, made from the first frame (and audio
    block) it is given, and the timing rules. Writer thread only."""

    def __init__(self, path, codec, stream_format=None, constant_rate=False):
        self.path = path
        self.codec = codec
        # For standard output: the container, and what PyAV writes to.
        self.stream_format = stream_format
        self.output = CountingOutput(sys.stdout.buffer) if stream_format else None
        self.constant_rate = constant_rate
        self.rate = None
        self.repeated = 0
        self.left_out = 0
        self.previous = None  # the last picture, for a repeat
        self.container = None
        self.video = None
        self.audio = None
        self.frames = 0
        self.size = None  # (width, height) of the video stream
        self.channels = None
        self.origin_s = None  # the first frame's time
        self.origin_timecode = None
        self.last_pts = -1
        self.audio_next = None  # pts of the next audio sample
        self.warnings = set()

    def warn(self, text):
        if text not in self.warnings:
            self.warnings.add(text)
            # On a terminal the progress line has no end of line yet.
            start = "\n" if sys.stderr.isatty() else ""
            print(f"{start}kestrelvid-record: {text}", file=sys.stderr, flush=True)

    def open(self, first_video, first_audio):
        frame, info = first_video
        rows, columns, self.channels = frame.shape
        rate = info.rate or DEFAULT_RATE
        self.rate = rate
        if self.output is not None:
            matroska = self.stream_format == "matroska"
            self.container = av.open(self.output, "w", format=self.stream_format)
        else:
            matroska = self.path.suffix.lower() == ".mkv"
            self.container = av.open(str(self.path), "w", format="matroska" if matroska else None)
        self.video = self.container.add_stream(CODECS[self.codec][0], rate=rate)
        if self.codec == "ffv1":
            self.video.pix_fmt = "bgra" if self.channels == 4 else "bgr0"
            self.video.options = {"level": "3", "slices": "4", "slicecrc": "1"}
            self.video.codec_context.thread_count = 2
        else:
            # 4:2:0 takes even sizes only.
            if columns & 1 or rows & 1:
                self.warn(f"H.264 in 4:2:0 takes even sizes: {columns}x{rows} cropped to "
                          f"{columns & ~1}x{rows & ~1} (the last column or row left out; ffv1 keeps all)")
            columns, rows = columns & ~1, rows & ~1
            self.video.pix_fmt = "yuv420p"
            self.video.options = {"crf": "12", "preset": "veryfast"}
        self.size = (columns, rows)
        self.video.width, self.video.height = self.size
        self.video.codec_context.time_base = self.time_base()
        if first_audio is not None:
            samples, sample_rate, _ = first_audio
            self.open_audio(samples.shape[0], sample_rate, matroska)
        self.container.start_encoding()
        self.origin_s = frame_time_s(info)
        self.origin_timecode = info.timecode if info.timecode != _surface.UNDEFINED_TIME else None

    def open_audio(self, channels, sample_rate, matroska):
        layout = {1: "mono", 2: "stereo"}.get(channels, f"{channels}c")
        if matroska:
            self.audio = self.container.add_stream("pcm_f32le", rate=sample_rate, layout=layout)
        elif channels <= 8:
            self.audio = self.container.add_stream("aac", rate=sample_rate, layout=layout)
            self.audio.bit_rate = 320_000
        else:
            self.warn(f"{channels} audio channels do not fit AAC in MP4; recording no audio (use .mkv)")

    def time_base(self):
        # At a constant rate a frame's pts is its number.
        return 1 / self.rate if self.constant_rate else VIDEO_TIME_BASE

    def write_video(self, frame, info):
        """Encodes one frame; returns its time in seconds from the first."""
        if frame.shape[2] != self.channels:
            frame = np.concatenate([frame, np.full(frame.shape[:2] + (1,), 255, np.uint8)], axis=2) \
                if self.channels == 4 else frame[..., :3]
        media_s = frame_time_s(info) - self.origin_s
        if self.constant_rate:
            slot = round(media_s * self.rate)
            if slot <= self.last_pts:
                self.left_out += 1  # a second frame in one period
                return media_s
            # Periods the source left empty show the frame before.
            while self.previous is not None and self.last_pts + 1 < slot:
                self.encode(self.previous, self.last_pts + 1)
                self.repeated += 1
            self.encode(frame, slot)
            return media_s
        self.encode(frame, max(round(media_s / VIDEO_TIME_BASE), self.last_pts + 1))
        return media_s

    def encode(self, frame, pts):
        self.last_pts = pts
        if (frame.shape[1], frame.shape[0]) != self.size:
            if self.codec == "h264" and (frame.shape[1] & ~1, frame.shape[0] & ~1) == self.size:
                frame = frame[:self.size[1], :self.size[0]]
            else:
                self.warn(f"the source changed to {frame.shape[1]}x{frame.shape[0]}; "
                          f"scaled to the file's {self.size[0]}x{self.size[1]}")
        layout = "bgra" if self.channels == 4 else "bgr24"
        picture = av.VideoFrame.from_ndarray(np.ascontiguousarray(frame), format=layout)
        if (picture.width, picture.height) != self.size:
            picture = picture.reformat(width=self.size[0], height=self.size[1])
        picture.pts = pts
        picture.time_base = self.time_base()
        self.mux(self.video.encode(picture))
        self.frames += 1
        if self.constant_rate:
            self.previous = frame

    def write_audio(self, samples, sample_rate, timecode):
        if self.audio is None:
            return
        if (samples.shape[0], sample_rate) != (self.audio.channels, self.audio.rate):
            self.warn(f"the source's audio changed to {samples.shape[0]} channels at {sample_rate} Hz; "
                      "left out")
            return
        if self.audio_next is None:
            # The first block starts where its timecode lies from the first frame's.
            start = 0
            if self.origin_timecode is not None and timecode != _surface.UNDEFINED_TIME:
                start = round((timecode - self.origin_timecode) * sample_rate / 10_000_000)
            if start < 0:
                samples = samples[:, -start:]
                start = 0
            if samples.shape[1] == 0:
                return
            self.audio_next = start
        packed = self.audio.format.name == "flt"
        block = av.AudioFrame.from_ndarray(
            np.ascontiguousarray(samples.T).reshape(1, -1) if packed else np.ascontiguousarray(samples),
            format=self.audio.format.name, layout=self.audio.layout.name)
        block.sample_rate = sample_rate
        block.pts = self.audio_next
        block.time_base = Fraction(1, sample_rate)
        self.audio_next += samples.shape[1]
        self.mux(self.audio.encode(block))

    def mux(self, packets):
        for packet in packets:
            self.container.mux(packet)

    def media_seconds(self):
        return float(max(self.last_pts, 0) * self.time_base()) if self.rate else 0.0

    def size_written(self):
        if self.output is not None:
            return self.output.written
        try:
            return os.stat(self.path).st_size
        except OSError:
            return 0

    def close(self):
        if self.container is None:
            return
        self.mux(self.video.encode(None))
        if self.audio is not None:
            self.mux(self.audio.encode(None))
        self.container.close()
        if self.output is not None:
            self.output.flush()


def frame_time_s(info):
    """A frame's time on the source's clock, in seconds; the time of delivery
    when the library gives none."""
    t = info.time_100ns()
    return info.delivered_at if t is None else t / 10_000_000


class Writer(threading.Thread):
    """Takes what the receive thread queued and writes the Recording until
    stopped, a limit is reached or writing fails."""

    def __init__(self, recording, want_audio, max_frames, max_seconds):
        super().__init__(name="kestrelvid-record writer", daemon=True)
        self.recording = recording
        self.want_audio = want_audio
        self.max_frames = max_frames
        self.max_seconds = max_seconds
        self.condition = threading.Condition()
        self.items = collections.deque()
        self.queued_bytes = 0
        self.dropped = 0
        self.stopping = False
        self.finished = threading.Event()  # a limit was reached, writing failed or all is written
        self.error = None

    # Receive thread.
    def put(self, item, size):
        with self.condition:
            if self.finished.is_set() or self.stopping:
                return
            if self.queued_bytes + size > QUEUE_BYTES:
                if item[0] == "video":
                    self.dropped += 1
                return
            self.items.append((item, size))
            self.queued_bytes += size
            self.condition.notify()

    def stop(self):
        with self.condition:
            self.stopping = True
            self.condition.notify()

    def take(self):
        """The next item, or None once stopped and empty."""
        with self.condition:
            while not self.items and not self.stopping:
                self.condition.wait()
            if not self.items:
                return None
            item, size = self.items.popleft()
            self.queued_bytes -= size
            return item

    def run(self):
        try:
            self.write_all()
            self.recording.close()
        except Exception as error:  # reported by the main thread
            self.error = error
            try:
                self.recording.close()
            except Exception:
                pass
        finally:
            self.finished.set()

    def write_all(self):
        waiting = []  # what came before the file could be opened
        while True:
            item = self.take()
            if item is None:
                break
            if self.recording.container is None:
                waiting.append(item)
                if not self.ready(waiting):
                    continue
                items, waiting = waiting, []
                self.open(items)
            else:
                items = [item]
            for entry in items:
                if self.write(entry):
                    return
        if any(entry[0] == "video" for entry in waiting):
            self.open(waiting)
            for entry in waiting:
                if self.write(entry):
                    return

    def ready(self, waiting):
        """Whether the streams are known: a first frame, and a first block of
        audio or enough time without one."""
        video = [entry for entry in waiting if entry[0] == "video"]
        if not video:
            return False
        if not self.want_audio or any(entry[0] == "audio" for entry in waiting):
            return True
        return video[-1][2].delivered_at - video[0][2].delivered_at >= AUDIO_WAIT_S

    def open(self, waiting):
        first_video = next(entry[1:] for entry in waiting if entry[0] == "video")
        first_audio = next((entry[1:] for entry in waiting if entry[0] == "audio"), None)
        self.recording.open(first_video, first_audio if self.want_audio else None)

    def write(self, item):
        """Writes one item; True once a limit is reached."""
        if item[0] == "audio":
            self.recording.write_audio(*item[1:])
            return False
        frame, info = item[1:]
        if self.max_seconds is not None and frame_time_s(info) - self.recording.origin_s >= self.max_seconds:
            return True
        self.recording.write_video(frame, info)
        return self.max_frames is not None and self.recording.frames >= self.max_frames


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="kestrelvid-record",
        description="Record one source to a video file until Ctrl-C or a limit: Matroska (.mkv) "
                    "with lossless FFV1 video and float audio, or MP4 with H.264 and AAC; or, with '-' "
                    "as the output, Matroska or NUT on standard output (e.g. into ffmpeg -i -).",
        epilog=EXIT_EPILOG)
    parser.add_argument("source", help="the source: its listed name, the sender's name or a unique part")
    parser.add_argument("output", help="the file to write, e.g. take.mkv, or - for standard output")
    parser.add_argument("--codec", choices=sorted(CODECS),
                        help="ffv1 (lossless; default for .mkv and -) or h264 (visually lossless; "
                             "default for .mp4)")
    parser.add_argument("--format", choices=sorted(STREAM_FORMATS), dest="stream_format",
                        help="the container on standard output: mkv (Matroska, the default) or nut")
    parser.add_argument("--constant-rate", action="store_true",
                        help="one frame every period of the source's rate: a frame repeated where the "
                             "source sent none, a second one in a period left out (both counted)")
    parser.add_argument("--seconds", type=seconds, help="stop after this much of the source's time")
    parser.add_argument("--frames", type=positive_int, help="stop after this many frames")
    parser.add_argument("--no-audio", action="store_true", help="leave the source's audio out")
    parser.add_argument("--timeout", type=seconds, default=10.0,
                        help="seconds to wait for the source and its first frame (default %(default)g)")
    parser.add_argument("-y", "--overwrite", action="store_true", help="replace an existing output file")
    add_tally_option(parser)
    args = parser.parse_args(argv)
    if args.output == "-":
        args.stream_format = STREAM_FORMATS[args.stream_format or "mkv"]
        args.codec = args.codec or "ffv1"
        if sys.stdout.isatty():
            parser.error("standard output is a terminal; pipe it (e.g. | ffmpeg -i - out.mp4) or name a file")
        return args
    if args.stream_format is not None:
        parser.error("--format is for standard output (-); a file's suffix chooses its container")
    args.output = pathlib.Path(args.output)
    suffix = args.output.suffix.lower()
    if suffix not in (".mkv", ".mp4", ".mov"):
        parser.error(f"the output must end in .mkv, .mp4 or .mov, not {args.output.name!r}")
    if args.codec is None:
        args.codec = "ffv1" if suffix == ".mkv" else "h264"
    if args.codec == "ffv1" and suffix != ".mkv":
        parser.error("ffv1 needs a .mkv file")
    problem = unwritable(args.output)
    if problem:
        refuse("kestrelvid-record", f"cannot write {args.output}: {problem}")
    if args.output.exists() and not args.overwrite:
        parser.error(f"{args.output} exists (-y replaces it)")
    return args


def unwritable(path):
    """Why the file cannot be written, or None: found out by opening it (and
    removing it again when it was not there), before any connection."""
    existed = path.exists()
    try:
        with open(path, "ab"):
            pass
    except OSError as error:
        return error.strerror or str(error)
    if not existed:
        path.unlink()
    return None


def output_text(args):
    return "standard output" if args.stream_format else str(args.output)


def main(argv=None):
    args = parse_args(argv)
    try:
        receiver = _surface.open_receiver()
    except _surface.Unusable:
        return 1
    _surface.set_tally(receiver, *TALLY_CHOICES[args.tally])
    writer = None
    try:
        name, candidates = _find.wait_for_source(receiver, args.source, args.timeout)
        if name is None:
            if candidates:
                print(f"kestrelvid-record: '{printable(args.source)}' could be any of:", file=sys.stderr)
                print("\n".join(f"  {printable(n)}" for n in candidates), file=sys.stderr)
            else:
                print(f"kestrelvid-record: no source '{printable(args.source)}' within {args.timeout:g} s",
                      file=sys.stderr)
            return 1
        if args.overwrite and not args.stream_format and args.output.exists():
            args.output.unlink()
        recording = Recording(args.output, args.codec, args.stream_format, args.constant_rate)
        writer = Writer(recording, not args.no_audio, args.frames, args.seconds)
        writer.start()

        def on_frame(frame):
            writer.put(("video", frame.copy(), _surface.frame_info(receiver)), frame.nbytes)

        def on_audio(samples, sample_rate, timecode):
            writer.put(("audio", samples.copy(), sample_rate, timecode), samples.nbytes)

        receiver.addHandler("kestrelvid-record", on_frame)
        if not args.no_audio:
            _surface.add_audio_handler(receiver, "kestrelvid-record", on_audio)
        if not receiver.setSource(name):
            print(f"kestrelvid-record: cannot connect to '{printable(name)}'", file=sys.stderr)
            return 1
        print(f"kestrelvid-record: recording '{printable(name)}' to {output_text(args)} "
              f"({CODECS[args.codec][1]}{', constant rate' if args.constant_rate else ''}; Ctrl-C stops)",
              file=sys.stderr, flush=True)
        return record(receiver, writer, args)
    except KeyboardInterrupt:
        if writer is None:
            return INTERRUPTED_EXIT
        return finish(receiver, writer, args, interrupted=True)
    finally:
        _surface.close(receiver)


def record(receiver, writer, args):
    progress = ProgressLine()
    deadline = time.monotonic() + args.timeout
    try:
        while not writer.finished.wait(0.2):
            if writer.recording.frames == 0 and time.monotonic() > deadline:
                print(f"kestrelvid-record: no frame within {args.timeout:g} s", file=sys.stderr)
                break
            if progress.due():
                progress.update(status(writer, _surface.stats(receiver).dropped))
    except KeyboardInterrupt:
        return finish(receiver, writer, args, progress, interrupted=True)
    return finish(receiver, writer, args, progress)


def finish(receiver, writer, args, progress=None, interrupted=False):
    """Stops taking frames and lets the writer end the file. A second Ctrl-C
    meanwhile would leave the file without its index, so it is ignored."""
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        dropped = _surface.stats(receiver).dropped
        _surface.close(receiver)
        writer.stop()
        writer.join()
    finally:
        signal.signal(signal.SIGINT, previous)
    (progress or ProgressLine()).finish(status(writer, dropped, "recorded"))
    if writer.error is not None:
        print(f"kestrelvid-record: writing {output_text(args)} failed: {writer.error}", file=sys.stderr)
        return 1
    if writer.recording.frames == 0:
        print("kestrelvid-record: no frame recorded", file=sys.stderr)
        return 1
    return INTERRUPTED_EXIT if interrupted else 0


def status(writer, receiver_dropped, verb="recording"):
    """frames, the source's time they span, the bytes written and the frames
    lost in the library, the receiver or the writer's queue (and at a
    constant rate, the frames repeated and left out)."""
    recording = writer.recording
    text = (f"{verb}: {recording.frames} frames, {duration_text(recording.media_seconds())}, "
            f"{size_text(recording.size_written())}, dropped {writer.dropped + receiver_dropped}")
    if recording.constant_rate:
        text += f", repeated {recording.repeated}, left out {recording.left_out}"
    return text


if __name__ == "__main__":
    sys.exit(main())
