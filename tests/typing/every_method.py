"""Type-checked, never run: every method of both classes called as the stubs
allow. mypy must accept it (scripts/test.sh)."""

from typing import List, Optional, Tuple

import numpy as np
import numpy.typing

import kestrelvid


def on_frame(frame: numpy.typing.NDArray[np.uint8]) -> None:
    print(frame.shape)


def on_audio(samples: numpy.typing.NDArray[np.float32], sample_rate: int, timecode: int) -> None:
    print(samples.shape[0], sample_rate, timecode)


def on_metadata(text: str) -> None:
    print(text.upper())


def sending() -> None:
    with kestrelvid.NDISender("camera") as sender:
        sender.setName(b"camera 2")
        usable: bool = sender.isUsable()
        sender.setFrameRate(60, 1)
        sender.setFrameRate(numerator=30000, denominator=1001)
        sender.setClocked(on=False)
        sender.setGroups("studio,public")
        sender.setGroups(groups=b"")
        sender.send(np.zeros((720, 1280, 3), np.uint8))
        sender.sendAudio(np.zeros((2, 1600), np.float32), 48000)
        sender.sendAudio(samples=np.zeros((16, 800), np.float32), sampleRate=48000)
        sender.sendMetadata("<hello/>")
        sender.sendAs(np.zeros((720, 1280, 2), np.uint8), "UYVY")
        sender.sendAs(np.zeros((2160, 1920), np.uint16), "P216")
        sender.sendAs(frame=np.zeros((1620, 1920), np.uint8), fourCC="NV12")
        sender.sendAudio(np.zeros((800, 2), np.int16), 48000)
        sender.sendAudio(samples=np.zeros((800, 2), np.int32), sampleRate=48000)
        sender.setColorInfo("pq", "bt2020", "bt2020nc")
        sender.setColorInfo(transfer="hlg", primaries="bt2020", matrix="bt2020nc")
        sender.setColorInfo()
        connections: int = sender.getConnectionCount() + sender.getConnectionCount(timeout=1.5)
        program, preview = sender.getTally(timeout=0.5)
        tally: Tuple[bool, bool] = sender.getTally()
        sender.addMetadataHandler("log", on_metadata)
        sender.addMetadataHandler(name="none", handler=None)
        sender.removeMetadataHandler("log")
        sender.setFailover("HOST (backup)")
        sender.setFailover(name=b"")
        print(connections, program and preview, tally)
    sender.close()


def receiving() -> None:
    receiver = kestrelvid.NDIReceiver()
    found: bool = receiver.isUsable()
    receiver.setGroups("studio")
    receiver.setGroups(groups=b"public")
    names: List[str] = receiver.findSources(timeout=2.0) or receiver.getSourceList()
    if receiver.setSource(names[0]):
        receiver.setChannelOrder("RGB")
        receiver.setBandwidth("lowest")
        receiver.setNativeFormat(on=True)
        planes = receiver.readPlanes(timeout=1.0)
        if planes is not None:
            print(planes.shape, planes.dtype)
        owned = receiver.read(timeout=1.0)
        into = receiver.read(out=np.zeros((1080, 1920, 3), np.uint8))
        heard = receiver.readAudio(timeout=0.5)
        if heard is not None:
            samples, rate, timecode = heard
            print(samples.shape, rate + timecode)
        if owned is not None and into is not None:
            print(owned.shape, into.shape)
        receiver.setTally(program=True, preview=False)
        receiver.addHandler("frames", on_frame)
        receiver.addAudioHandler("audio", on_audio)
        receiver.addMetadataHandler(name="metadata", handler=on_metadata)
        sent: bool = receiver.sendMetadata(text="<ptz pan='1'/>")
        frame = receiver.getCurrentFrame()
        info = receiver.getFrameInfo()
        if info is not None:
            pixels: int = info["width"] * info["height"]
            late: float = info["deliveredAt"] + 1.0
            print(info["fourCC"].lower(), pixels, late, info["sequence"] + 1)
            color = info["colorInfo"]
            if color is not None:
                print(color["transfer"], color["primaries"], color["matrix"])
        stats = receiver.getStats()
        latency: Optional[float] = stats["latencyMs"]
        print(frame.shape, sent, stats["framesDelivered"] + stats["framesSkipped"], stats["connected"], latency)
        synced: Optional[numpy.typing.NDArray[np.uint8]] = receiver.captureSynced()
        sound: numpy.typing.NDArray[np.float32] = receiver.captureSyncedAudio(48000, 2, 800)
        sound = receiver.captureSyncedAudio(sampleRate=44100, channels=1, samples=735)
        waiting: int = stats["queuedVideo"] + stats["queuedAudio"] + stats["queuedMetadata"]
        unreachable: bool = stats["unreachable"]
        print(synced is None, sound.shape, waiting, unreachable)
        receiver.removeHandler("frames")
        receiver.removeAudioHandler("audio")
        receiver.removeMetadataHandler("metadata")
    with receiver:
        receiver.findSources()
    receiver.close()


async def reading_async(receiver: kestrelvid.NDIReceiver) -> Optional[int]:
    frame = await receiver.readAsync(timeout=1.0)
    return None if frame is None else frame.shape[0]
