"""Python binding of NDI"""

from types import TracebackType
from typing import Awaitable, Callable, List, Literal, Optional, Tuple, Type, TypedDict, TypeVar, Union

import numpy
import numpy.typing

_FrameArray = numpy.typing.NDArray[numpy.uint8]
_AudioArray = numpy.typing.NDArray[numpy.float32]
_Text = Union[str, bytes]
_Sender = TypeVar("_Sender", bound="NDISender")
_Receiver = TypeVar("_Receiver", bound="NDIReceiver")
_ChannelOrder = Literal["BGR", "RGB"]
_Bandwidth = Literal["highest", "lowest", "audio", "metadata"]
_SentFourCC = Literal["BGRX", "BGRA", "RGBX", "RGBA", "UYVY", "UYVA", "NV12", "I420", "YV12", "P216", "PA16"]
_Planes = Union[numpy.typing.NDArray[numpy.uint8], numpy.typing.NDArray[numpy.uint16]]

class _ColorInfo(TypedDict):
    transfer: str
    primaries: str
    matrix: str

class _FrameInfo(TypedDict):
    fourCC: str
    sentFourCC: Optional[str]
    width: int
    height: int
    lineStride: int
    frameRateN: int
    frameRateD: int
    timecode: int
    timestamp: int
    sequence: int
    deliveredAt: float
    colorInfo: Optional[_ColorInfo]

class _ReceiverStats(TypedDict):
    connected: bool
    source: Optional[str]
    framesDelivered: int
    framesDroppedByLibrary: int
    framesSkipped: int
    bytesReceived: int
    frameRate: float
    latencyMs: Optional[float]
    queuedVideo: int
    queuedAudio: int
    queuedMetadata: int
    codedQuality: Optional[int]
    linkBitRate: Optional[float]
    framesDroppedBySender: Optional[int]
    framesUncodedBySender: Optional[int]
    receiversTurnedAwayBySender: Optional[int]
    unreachable: bool
    onProgram: Optional[bool]
    onPreview: Optional[bool]

class NDISender:
    """An NDI source of this process, fed with NumPy images, audio and metadata."""

    def __init__(self, arg0: _Text, /) -> None:
        """Publish a source of this name (bytes are taken as UTF-8)."""
    def send(self, arg0: numpy.typing.ArrayLike, /) -> None:
        """Send one video frame: a uint8 array of shape (rows, columns, 3) for BGR or
        (rows, columns, 4) for BGRA, other arrays cast to uint8. While clocked (the
        default) it waits for the frame's turn at the frame rate."""
    def setName(self, arg0: _Text, /) -> None:
        """Publish the source under a new name from now on."""
    def close(self) -> None:
        """Withdraw the source and release its buffers; afterwards send, sendAudio,
        sendMetadata and setName do nothing. Idempotent; may be called from a metadata
        handler. Leaving a `with` block calls it."""
    def __enter__(self: _Sender) -> _Sender:
        """Return the sender itself, to be closed when the `with` block ends."""
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc_value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        """Close the sender; an exception of the block goes on."""
    def isUsable(self) -> bool:
        """Whether the source is published: False when the library or the sender could not be
        made (one 'kestrel-ndi:' line on standard error said why), and once closed."""
    def setFrameRate(self, numerator: int, denominator: int) -> None:
        """The frame rate numerator/denominator stamped on the frames and, while clocked,
        the pace of send (default 30000/1001). ValueError unless both are positive."""
    def setClocked(self, on: bool) -> None:
        """Whether send (and sendAudio) wait for the frame's turn at the frame rate
        (default True). Off suits a caller that paces itself."""
    def setGroups(self, groups: _Text) -> None:
        """The groups the source is published in, comma-separated ("" is "public", the
        default); only receivers in one of them list it. A change re-creates the source."""
    def getConnectionCount(self, timeout: float = 0.0) -> int:
        """The number of receivers connected now. With a timeout > 0, wait up to that many
        seconds for the number to change (other threads run meanwhile; Ctrl-C interrupts)."""
    def getTally(self, timeout: float = 0.0) -> Tuple[bool, bool]:
        """(program, preview): whether any receiver has this source on program, on preview.
        With a timeout > 0, wait up to that many seconds for a change no earlier call saw."""
    def sendAudio(
        self,
        samples: Union[_AudioArray, numpy.typing.NDArray[numpy.int16], numpy.typing.NDArray[numpy.int32]],
        sampleRate: int,
    ) -> None:
        """Send a float32 array of shape (channels, samples), or an int16 or int32 array of
        shape (samples, channels) (interleaved; full scale is float 1.0), as one audio frame
        at sampleRate Hz. TypeError for another dtype, ValueError for another shape or a
        sampleRate that is not positive."""
    def sendMetadata(self, text: _Text) -> None:
        """Send a metadata text (XML, by NDI's custom) to every connected receiver."""
    def addMetadataHandler(self, name: _Text, handler: Optional[Callable[[str], None]]) -> None:
        """Call handler(text) for each metadata text a receiver sends, on a thread of the
        sender's. Every receiver of this package sends <ndi_hwaccel enabled="true"/> once
        when it connects, as NDI receivers do; a handler sees that line too."""
    def removeMetadataHandler(self, name: _Text) -> None:
        """Remove the metadata handler of that name, if there is one."""
    def sendAs(self, frame: numpy.typing.ArrayLike, fourCC: _SentFourCC) -> None:
        """Send the array's bytes as they are as one frame of that FourCC: 'BGRX', 'BGRA',
        'RGBX' or 'RGBA' from a (rows, columns, 4) uint8 array, 'UYVY' (U Y V Y for each two
        pixels) from a (rows, columns, 2) one with an even number of columns; each row's
        pixels packed. The planar ones from one C-contiguous array of their planes as they
        lie, an even number of columns:
          'NV12', 'I420', 'YV12' (4:2:0, even rows): (rows * 3 // 2, columns) uint8
          'UYVA' (UYVY rows, each two array rows, then alpha): (3 * rows, columns) uint8
          'P216' (16-bit Y rows, then interleaved Cb Cr rows): (2 * rows, columns) uint16
          'PA16' (P216, then 16-bit alpha rows): (3 * rows, columns) uint16
        Paced as send. TypeError for another dtype of a planar FourCC, ValueError for another
        FourCC, shape or layout."""
    def setColorInfo(
        self, transfer: Optional[str] = None, primaries: Optional[str] = None, matrix: Optional[str] = None
    ) -> None:
        """Colour information every video frame carries from the next send on, as the
        metadata element <kestrel_color transfer=... primaries=... matrix=.../> (e.g. 'pq',
        'bt2020', 'bt2020nc'); getFrameInfo() of a receiver gives it back as colorInfo. No
        arguments: none. ValueError for other characters than letters, digits, '.', '_' and
        '-', or for one or two of the three."""
    # The studio operations.
    def setFailover(self, name: _Text) -> None:
        """The source (by the name a finder lists) that this sender's receivers move to while
        it is gone; they come back within a second of its return. An empty name: none."""

class NDIReceiver:
    """Finds NDI sources, connects to one and receives its video, audio and metadata
    on a thread of its own."""

    def __init__(self) -> None:
        """Start looking for sources on the network (and on this host)."""
    def getSourceList(self) -> List[str]:
        """Wait until at least one source is visible (Ctrl-C interrupts), then return the
        names of every visible source. Use findSources(timeout) to wait a bounded time."""
    def setSource(self, arg0: _Text, /) -> bool:
        """Connect to the source of that name from the last list and receive from it;
        False when no listed source has that name. A connection it replaces ends."""
    def getCurrentFrame(self) -> _FrameArray:
        """The newest video frame, without copying and without waiting: the receiver's own
        array, rewritten in place two frames later. Use read() for an array of your own."""
    def addHandler(self, arg0: _Text, arg1: Optional[Callable[[_FrameArray], None]], /) -> None:
        """Call the handler with each video frame, on the receive thread, handlers in the
        byte order of their names. A name already in use keeps its first handler (the
        new one is never called): removeHandler first to replace it. The array is the
        receiver's own (as getCurrentFrame): copy it to keep it."""
    def removeHandler(self, arg0: _Text, /) -> None:
        """Remove the frame handler of that name, if there is one."""
    def close(self) -> None:
        """Stop receiving: end the receive thread, the connection and the finder, and drop
        every handler. Idempotent; may be called from a handler. Leaving a `with` block
        calls it."""
    def __enter__(self: _Receiver) -> _Receiver:
        """Return the receiver itself, to be closed when the `with` block ends."""
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc_value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        """Close the receiver; an exception of the block goes on."""
    def isUsable(self) -> bool:
        """Whether the receiver can find sources: False when the library or its finder could not
        be made (one 'kestrel-ndi:' line on standard error said why), and once closed."""
    def setGroups(self, groups: _Text) -> None:
        """List from now on the sources of these groups, comma-separated ("" is "public",
        the default), with a new finder; a connection already made stays."""
    def findSources(self, timeout: float = 0.0) -> List[str]:
        """The names of the sources visible now. With a timeout > 0, wait up to that many
        seconds until at least one is visible; [] when none came."""
    def getFrameInfo(self) -> Optional[_FrameInfo]:
        """Facts of the frame that getCurrentFrame returns now (in a handler: the frame
        being handled); None before the first frame."""
    def getStats(self) -> _ReceiverStats:
        """The receiver's counts: frames delivered, dropped and skipped, bytes received,
        and over the last second the frame rate and the mean latency; unreachable: the
        source is listed but no path to it has connected for 2 s; onProgram and onPreview:
        the source's tally as its sender last told it (from all its receivers), None until
        it tells one."""
    def read(self, timeout: Optional[float] = None, out: Optional[_FrameArray] = None) -> Optional[_FrameArray]:
        """Wait for a video frame newer than the last one read() returned and return it as
        an array the caller owns: a new one, or `out` (a writeable C-contiguous uint8 array
        of the frame's shape) filled with it. A frame that arrived since the last read()
        comes back at once. None when none comes within timeout seconds (None: no limit) or
        once closed. Other threads and the handlers run meanwhile; Ctrl-C interrupts."""
    def readAsync(
        self, timeout: Optional[float] = None, out: Optional[_FrameArray] = None
    ) -> Awaitable[Optional[_FrameArray]]:
        """read() for asyncio: an awaitable of the running loop that never blocks it."""
    def setNativeFormat(self, on: bool) -> None:
        """Whether frames of UYVY and of the planar FourCCs arrive as the sender sent them
        instead of converted to BGR(A); getFrameInfo() says which FourCC. Their arrays are
        (plane rows, row samples, bytes a sample) uint8; readPlanes() gives them as sendAs
        takes them. 4-byte frames arrive as before. The connection is made again."""
    def readPlanes(self, timeout: Optional[float] = None) -> Optional[_Planes]:
        """read() for a receiver in native format: a planar frame as one 2-D array of its
        planes, the shape sendAs takes (uint16 for P216 and PA16; UYVY as (rows, 2 * columns)
        uint8); other frames as read() gives them."""
    def readAudio(self, timeout: Optional[float] = None) -> Optional[Tuple[_AudioArray, int, int]]:
        """The next audio frame, in order, of those that arrived since the first readAudio
        call, as (samples float32 (channels, samples), sampleRate, timecode); None when none
        comes within timeout seconds (None: no limit) or once closed. A caller 200 frames
        behind loses the oldest."""
    def setBandwidth(self, bandwidth: _Bandwidth) -> None:
        """'highest' (full-size video, the default), 'lowest' (a preview about 640 pixels
        wide), 'audio' (audio and metadata only) or 'metadata'. Kept for later setSource
        calls; while connected it connects again to the same source."""
    def addAudioHandler(
        self, name: _Text, handler: Optional[Callable[[_AudioArray, int, int], None]]
    ) -> None:
        """Call handler(samples, sampleRate, timecode) for each audio frame, on the receive
        thread; samples is a new float32 array of shape (channels, samples). Names, order
        and failures as for addHandler."""
    def removeAudioHandler(self, name: _Text) -> None:
        """Remove the audio handler of that name, if there is one."""
    def addMetadataHandler(self, name: _Text, handler: Optional[Callable[[str], None]]) -> None:
        """Call handler(text) for each metadata text the source sends, on the receive thread
        (the library's own notes of tally, format and link figures go to getStats and
        getFrameInfo instead). Names, order and failures as for addHandler."""
    def removeMetadataHandler(self, name: _Text) -> None:
        """Remove the metadata handler of that name, if there is one."""
    def sendMetadata(self, text: _Text) -> bool:
        """Send a metadata text to the connected source; False when there is no connection
        or the library refused it."""
    def setTally(self, program: bool, preview: bool) -> None:
        """Tell the source whether it is on program and on preview. Until called, both are
        on; the choice is kept across reconnections and for later setSource calls."""
    def setChannelOrder(self, order: _ChannelOrder) -> None:
        """'BGR' or 'RGB': the order of the colour channels from the next frame on (alpha
        stays last). Until called, frames keep the order they arrive in."""
    # The frame-synced form, for a caller on its own clock.
    def captureSynced(self) -> Optional[_FrameArray]:
        """A new array (rows, columns, 4) of the frame nearest now, or None before the
        first; never waits. Repeats or skips evenly when the source's rate differs."""
    def captureSyncedAudio(self, sampleRate: int, channels: int, samples: int) -> _AudioArray:
        """A new float32 array (channels, samples) of the source's audio at sampleRate Hz,
        resampled and held near a small queue depth; never waits. Silence before the first
        audio and after a loss."""
