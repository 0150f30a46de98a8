"""The tools' one door to the receiver's and sender's methods beyond the nine
first ones (closing, waiting for sources, frame facts, statistics, audio,
frame rate): a change of a name or a key is one edit here. The results come
back as small records, so the tools never index the dictionaries themselves.

Every function takes the interpreter lock as the method it calls does; the
waiting ones (find_sources) give it up while they wait.
"""

from dataclasses import dataclass
from fractions import Fraction
from typing import Callable, List, Optional

import kestrelvid

# A timestamp or timecode the library did not set.
UNDEFINED_TIME = (1 << 63) - 1


class Unusable(Exception):
    """The library could not make a receiver or sender; its one
    'kestrel-ndi:' line on standard error said why."""


@dataclass(frozen=True)
class FrameInfo:
    fourcc: str  # as delivered
    sent_fourcc: Optional[str]  # as the source sent it; None when its library does not say
    width: int
    height: int
    stride_bytes: int
    rate: Optional[Fraction]  # None when the source gives no rate
    timecode: int  # 100 ns units
    timestamp: int  # 100 ns units
    sequence: int  # counts the frames this receiver delivered
    delivered_at: float  # time.monotonic()

    def time_100ns(self):
        """The frame's time on the library's clock: its timestamp, else its
        timecode; None when the library set neither."""
        for value in (self.timestamp, self.timecode):
            if value not in (0, UNDEFINED_TIME):
                return value
        return None


@dataclass(frozen=True)
class Stats:
    connected: bool
    source: Optional[str]  # the name given to setSource; None before
    delivered: int
    dropped_by_library: int
    skipped: int
    bytes_received: int
    frame_rate: float  # received frames per second, over the last second
    latency_ms: Optional[float]  # send to delivery, over the last second; None without timestamps
    on_program: Optional[bool]  # the source's tally as its sender says; None before it does
    on_preview: Optional[bool]

    @property
    def dropped(self):
        return self.dropped_by_library + self.skipped


def open_receiver():
    """Raises Unusable when the library could not make it."""
    return _usable(kestrelvid.NDIReceiver())


def open_sender(name):
    """Raises Unusable when the library could not make it."""
    return _usable(kestrelvid.NDISender(name))


def _usable(receiver_or_sender):
    if not receiver_or_sender.isUsable():
        receiver_or_sender.close()
        raise Unusable()
    return receiver_or_sender


def close(receiver_or_sender):
    """Stops receiving or sending at once; idempotent."""
    receiver_or_sender.close()


def find_sources(receiver, timeout) -> List[str]:
    """The names visible now; with timeout > 0 waits up to timeout seconds for
    at least one. Raises UnicodeDecodeError for a name that is not UTF-8."""
    return receiver.findSources(timeout=timeout)


def frame_info(receiver) -> Optional[FrameInfo]:
    """Facts of the frame getCurrentFrame returns now (in a handler: the frame
    being handled); None before the first frame."""
    info = receiver.getFrameInfo()
    if info is None:
        return None
    n, d = info["frameRateN"], info["frameRateD"]
    return FrameInfo(
        fourcc=info["fourCC"],
        sent_fourcc=info["sentFourCC"],
        width=info["width"],
        height=info["height"],
        stride_bytes=info["lineStride"],
        rate=Fraction(n, d) if n > 0 and d > 0 else None,
        timecode=info["timecode"],
        timestamp=info["timestamp"],
        sequence=info["sequence"],
        delivered_at=info["deliveredAt"],
    )


def stats(receiver) -> Stats:
    s = receiver.getStats()
    return Stats(
        connected=bool(s["connected"]),
        source=s["source"],
        delivered=s["framesDelivered"],
        dropped_by_library=s["framesDroppedByLibrary"],
        skipped=s["framesSkipped"],
        bytes_received=s["bytesReceived"],
        frame_rate=float(s["frameRate"]),
        latency_ms=None if s["latencyMs"] is None else float(s["latencyMs"]),
        on_program=s["onProgram"],
        on_preview=s["onPreview"],
    )


def add_audio_handler(receiver, name, handler: Callable):
    """handler(samples, sample_rate, timecode): samples float32, (channels, samples)."""
    receiver.addAudioHandler(name, handler)


def set_frame_rate(sender, rate: Fraction):
    sender.setFrameRate(rate.numerator, rate.denominator)


def set_clocked(sender, on):
    sender.setClocked(on)


def send_as(sender, frame, fourcc):
    """frame: the bytes of one frame of that FourCC, (rows, columns, 4), or 2 for UYVY."""
    sender.sendAs(frame, fourcc)


def send_audio(sender, samples, sample_rate):
    """samples: float32, (channels, samples)."""
    sender.sendAudio(samples, sample_rate)


def connection_count(sender) -> int:
    return sender.getConnectionCount()


def set_tally(receiver, program, preview):
    receiver.setTally(program=program, preview=preview)


def set_bandwidth(receiver, bandwidth):
    """'highest', 'lowest' (a preview about 640 pixels wide), 'audio' or 'metadata'."""
    receiver.setBandwidth(bandwidth)


def read_async(receiver, timeout):
    """read() as an awaitable of the running asyncio loop."""
    return receiver.readAsync(timeout=timeout)
