"""An installed wheel used as a user uses it: a sender process publishes one
picture, this process finds it, receives it and compares it byte for byte.
Run by scripts/build-wheels.sh with the interpreter of a fresh virtual
environment, from a folder outside the checkout, so that the kestrelvid
imported is the installed one."""

import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

import kestrelvid
# The source search of the installed commands, from the wheel itself.
from kestrelvid_tools._find import wait_for_source

WAIT_S = 20.0


def picture():
    return np.random.default_rng(7).integers(0, 256, size=(90, 160, 3), dtype=np.uint8)


def send(name):
    """The sender's process: the same picture, again and again, for a bounded time."""
    with kestrelvid.NDISender(name) as sender:
        print("publishing", flush=True)
        frame = picture()
        deadline = time.monotonic() + 2 * WAIT_S
        for _ in range(2000):
            if time.monotonic() > deadline:
                break
            sender.send(frame)
            time.sleep(0.01)


def receive(name):
    installed = pathlib.Path(kestrelvid.__file__).resolve()
    if not installed.is_relative_to(pathlib.Path(sys.prefix).resolve()):
        return f"kestrelvid was imported from {installed}, not from {sys.prefix}"
    child = subprocess.Popen([sys.executable, __file__, "send", name], stdout=subprocess.PIPE, text=True)
    try:
        if child.stdout.readline() != "publishing\n":
            return "the sender process did not start"
        with kestrelvid.NDIReceiver() as receiver:
            sender_gone = threading.Event()
            threading.Thread(target=lambda: (child.wait(), sender_gone.set()), daemon=True).start()
            listed, _ = wait_for_source(receiver, name, WAIT_S, sender_gone)
            if listed is None:
                return f"no source named {name} within {WAIT_S} s"
            if not receiver.setSource(listed):
                return f"setSource({listed!r}) refused"
            expected = picture()
            deadline = time.monotonic() + WAIT_S
            frame = None
            while time.monotonic() < deadline:
                frame = receiver.getCurrentFrame()
                if frame is not None and frame.shape == expected.shape and np.array_equal(frame, expected):
                    return None
                time.sleep(0.05)
            got = "no frame" if frame is None else f"a frame of shape {frame.shape} that differs"
            return f"{got} within {WAIT_S} s"
    finally:
        child.kill()
        child.wait()


def main():
    if sys.argv[1:2] == ["send"]:
        send(sys.argv[2])
        return 0
    # A registry of its own keeps this pair apart from anything else on the host.
    with tempfile.TemporaryDirectory() as registry:
        os.environ["KESTREL_NDI_REGISTRY"] = registry
        fault = receive(f"wheel smoke {os.getpid()}")
    if fault:
        print(f"smoke: {fault}", file=sys.stderr)
        return 1
    print(f"smoke: one frame byte-exact between two processes (kestrelvid from {sys.prefix})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
