"""kestrelvid-testsource: publish a test pattern as a source, through
kestrelvid.NDISender."""

import argparse
import sys
import threading
import time
from fractions import Fraction

from . import _surface, pattern
from ._text import (EXIT_EPILOG, INTERRUPTED_EXIT, ProgressLine, frame_rate, positive_int, printable, refuse,
                    seconds)

DEFAULT_RATE = Fraction(30000, 1001)
AUDIO_RATE = 48000
AUDIO_CHANNELS = 2
# The largest picture the library takes: 16384 on a side, its bytes (4 a
# pixel) within a signed 32-bit size.
MAX_SIDE = 16384
MAX_FRAME_BYTES = (1 << 31) - 1
FORMATS = ["UYVY", "BGRX", "BGRA", "RGBX", "RGBA"]


def colour(text):
    """argparse type: RRGGBB in hexadecimal -> (blue, green, red)."""
    text = text[1:] if text.startswith("#") else text
    if len(text) != 6:
        raise argparse.ArgumentTypeError(f"not a colour RRGGBB: {text!r}")
    try:
        red, green, blue = bytes.fromhex(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a colour RRGGBB: {text!r}") from None
    return blue, green, red


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="kestrelvid-testsource",
        description="Publish a source with a test pattern, until Ctrl-C or a time or frame limit.",
        epilog=EXIT_EPILOG)
    parser.add_argument("--name", default="kestrelvid test pattern",
                        help="the sender's name, listed as 'HOST (NAME)' (default: %(default)s)")
    parser.add_argument("--pattern", choices=("bars", "ramp", "solid"), default="bars",
                        help="bars: moving colour bars; ramp: every byte a known function of its "
                             "place and the frame number (with --audio, a sawtooth of known samples); "
                             "solid: one colour (default: %(default)s)")
    parser.add_argument("--color", type=colour, default=colour("808080"), metavar="RRGGBB",
                        help="the colour of --pattern solid (default: 808080)")
    parser.add_argument("--width", type=positive_int, default=1280, help="default: %(default)s")
    parser.add_argument("--height", type=positive_int, default=720, help="default: %(default)s")
    parser.add_argument("--alpha", action="store_true", help="send 4 channels (blue, green, red, alpha)")
    parser.add_argument("--format", type=str.upper, choices=FORMATS, dest="fourcc",
                        help="send frames of this FourCC as they are (UYVY: 4:2:2 by BT.601, an even width; "
                             "BGRA and RGBA carry alpha); without it, 3 channels (4 with --alpha) go "
                             "through send, which sends BGRX (BGRA)")
    parser.add_argument("--rate", type=frame_rate, default=DEFAULT_RATE, metavar="N/D",
                        help="frame rate, e.g. 30000/1001, 25 or 60 (default: 30000/1001)")
    parser.add_argument("--unclocked", action="store_true",
                        help="send as fast as frames are taken instead of at the frame rate")
    parser.add_argument("--audio", action="store_true",
                        help=f"also send audio, {AUDIO_CHANNELS} channels at {AUDIO_RATE} Hz: a 1 kHz sine")
    parser.add_argument("--audio-speed", type=audio_speed, default=1.0, metavar="FACTOR",
                        help=f"with --audio, send FACTOR x {AUDIO_RATE} samples a second while labelling "
                             f"them {AUDIO_RATE} Hz: a source whose audio clock drifts, e.g. 1.001 "
                             "(0.1%% fast); paces itself, unclocked (default: 1)")
    parser.add_argument("--seconds", type=seconds, help="stop after this many seconds")
    parser.add_argument("--frames", type=positive_int, help="stop after this many frames")
    args = parser.parse_args(argv)
    if not args.name:
        parser.error("--name must not be empty: receivers list the source as 'HOST (NAME)'")
    if args.fourcc is not None:
        if args.alpha and not args.fourcc.endswith("A"):
            parser.error(f"--alpha needs a format with alpha (BGRA, RGBA), not {args.fourcc}")
        args.alpha = args.fourcc.endswith("A")
        if args.fourcc == "UYVY" and args.width % 2:
            parser.error("UYVY needs an even --width (two pixels share their chroma)")
    if max(args.width, args.height) > MAX_SIDE or args.width * args.height * 4 > MAX_FRAME_BYTES:
        refuse("kestrelvid-testsource", f"{args.width}x{args.height} is too large: at most {MAX_SIDE} on a side "
                                        f"and {MAX_FRAME_BYTES} bytes a frame at 4 bytes a pixel")
    return args


def audio_speed(text):
    """argparse type: a factor between 0.9 and 1.1."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0.9 <= value <= 1.1:
        raise argparse.ArgumentTypeError(f"audio speed must be between 0.9 and 1.1: {text!r}")
    return value


def make_pattern(args):
    channels = 4 if args.alpha else 3
    if args.fourcc is not None and args.pattern == "ramp":
        # Every byte of the frame as sent is the known function of its place.
        return pattern.ramp(args.height, args.width, 2 if args.fourcc == "UYVY" else 4)
    if args.pattern == "solid":
        make = pattern.solid(args.height, args.width, channels, args.color)
    else:
        make = getattr(pattern, args.pattern)(args.height, args.width, channels)
    if args.fourcc is None:
        return make
    return pattern.packed(make, args.fourcc, args.height, args.width)


def audio_samples_before(frame_index, rate, speed=1.0):
    """Samples of audio that belong to the frames before frame_index."""
    if speed != 1.0:
        return int(frame_index * AUDIO_RATE * speed * rate.denominator / rate.numerator)
    return frame_index * AUDIO_RATE * rate.denominator // rate.numerator


class AudioFeed(threading.Thread):
    """The audio beside the video of a clocked sender, on a thread of its own,
    so that a slow picture never holds the sound back. Block n holds the
    samples of frame n."""

    def __init__(self, sender, audio, rate):
        super().__init__(name="kestrelvid-testsource audio", daemon=True)
        self.sender, self.audio, self.rate = sender, audio, rate
        self.stopping = threading.Event()

    def run(self):
        block = 0
        while not self.stopping.is_set():
            send_audio_block(self.sender, self.audio, self.rate, block)
            block += 1

    def stop(self):
        self.stopping.set()
        self.join()


def send_audio_block(sender, audio, rate, frame_index, speed=1.0):
    first = audio_samples_before(frame_index, rate, speed)
    count = audio_samples_before(frame_index + 1, rate, speed) - first
    _surface.send_audio(sender, audio(first, count, AUDIO_CHANNELS, AUDIO_RATE), AUDIO_RATE)


def main(argv=None):
    args = parse_args(argv)
    try:
        make = make_pattern(args)
        make(0)
    except MemoryError:
        print(f"kestrelvid-testsource: not enough memory for {args.width}x{args.height} frames", file=sys.stderr)
        return 1
    audio = pattern.audio_ramp if args.pattern == "ramp" else pattern.sine
    try:
        sender = _surface.open_sender(args.name)
    except _surface.Unusable:
        return 1
    progress = ProgressLine()
    sent = 0
    feed = None
    start = time.monotonic()
    interrupted = False
    try:
        _surface.set_frame_rate(sender, args.rate)
        # A drifting audio clock cannot be paced by the sender's audio clock,
        # which would hold it to the labelled rate: the loop paces itself.
        self_paced = args.audio and args.audio_speed != 1.0 and not args.unclocked
        if args.unclocked or self_paced:
            _surface.set_clocked(sender, False)
        elif args.audio:
            feed = AudioFeed(sender, audio, args.rate)
            feed.start()
        shown_format = f" {args.fourcc}" if args.fourcc else ""
        print(f"kestrelvid-testsource: publishing '{printable(args.name)}', {args.width}x{args.height}{shown_format} "
              f"at {float(args.rate):.3f} frames/s (Ctrl-C stops)", file=sys.stderr, flush=True)
        deadline = None if args.seconds is None else start + args.seconds
        while (args.frames is None or sent < args.frames) and (deadline is None or time.monotonic() < deadline):
            if self_paced:
                time.sleep(max(0.0, start + sent / float(args.rate) - time.monotonic()))
            if args.fourcc is None:
                sender.send(make(sent))
            else:
                _surface.send_as(sender, make(sent), args.fourcc)
            if args.audio and feed is None:
                send_audio_block(sender, audio, args.rate, sent, args.audio_speed)
            sent += 1
            if progress.due():
                progress.update(status(sent, time.monotonic() - start, sender))
    except KeyboardInterrupt:
        interrupted = True
    finally:
        if feed is not None:
            feed.stop()
        _surface.close(sender)
    progress.finish(status(sent, time.monotonic() - start, None))
    return INTERRUPTED_EXIT if interrupted else 0


def status(sent, elapsed, sender):
    text = f"sent {sent} frames in {elapsed:.1f} s"
    if sender is not None:
        text += f", {_surface.connection_count(sender)} receivers"
    return text


if __name__ == "__main__":
    sys.exit(main())
