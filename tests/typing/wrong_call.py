"""Type-checked, never run: each line marked "wrong" is a wrong use of the
stubs, and mypy must report every one of them (scripts/test.sh)."""

import numpy as np

import kestrelvid

receiver = kestrelvid.NDIReceiver()
receiver.findSources(timeout="soon")  # wrong
receiver.addAudioHandler("audio", lambda samples: None)  # wrong
receiver.setTally(True)  # wrong
receiver.setChannelOrder("rgb")  # wrong
receiver.setBandwidth("full")  # wrong
receiver.read(timeout="soon")  # wrong
info = receiver.getFrameInfo()
print(info["width"])  # wrong
sender = kestrelvid.NDISender("camera")
sender.setFrameRate(59.94)  # wrong
sender.sendAs(np.zeros((2, 2, 2), np.uint8), "NV21")  # wrong
sender.sendAudio(np.zeros((2, 10), np.float32))  # wrong
count: str = sender.getConnectionCount()  # wrong
