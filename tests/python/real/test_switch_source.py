"""Switching sources: after setSource(new) returns no frame of the old source
is delivered, and the new source's first frame comes as soon as it is sent,
whatever the old source was doing (stopped, one frame a second, 60 a second).
Both senders are other processes on this host."""

import os
import textwrap
import threading
import time

import pytest

import kestrelvid
from kestrelvid_tools._find import wait_for_source
import senderprocs

WAIT_S = 20.0

# Sends frames whose first byte is `tag` at `rate` a second; with `burst` > 0
# it sends that many at 60 a second once a receiver is connected, and then
# stays up without sending.
SENDER = textwrap.dedent("""
    import sys, time
    import numpy as np
    import kestrelvid

    name, tag, rate, burst, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
    sender = kestrelvid.NDISender(name)
    frame = np.full((90, 160, 3), tag, dtype=np.uint8)
    print("publishing", flush=True)
    deadline = time.monotonic() + seconds
    sent = 0
    while burst and sender.getConnectionCount(0.1) == 0 and time.monotonic() < deadline:
        pass
    while time.monotonic() < deadline:
        if burst and sent >= burst:
            time.sleep(0.05)
            continue
        sender.send(frame)
        sent += 1
        time.sleep(1 / 60 if burst else 1 / rate)
""")


def sender_process(name, tag, rate, burst=0, seconds=40.0):
    return senderprocs.sender_process(SENDER, name, tag, rate, burst, seconds)


def find(receiver, wanted):
    name, _ = wait_for_source(receiver, wanted, WAIT_S)
    if name is None:
        pytest.fail(f"source {wanted!r} not listed within {WAIT_S} s")
    return name


class Arrivals:
    """Tag and arrival time of every frame delivered to the handler."""

    def __init__(self):
        self.cond = threading.Condition()
        self.seen = []

    def __call__(self, frame):
        with self.cond:
            self.seen.append((int(frame[0, 0, 0]), time.monotonic()))
            self.cond.notify_all()

    def wait_for(self, tag, after):
        with self.cond:
            assert self.cond.wait_for(
                lambda: any(t == tag and at > after for t, at in self.seen), WAIT_S), f"no frame tagged {tag}"
            return min(at for t, at in self.seen if t == tag and at > after)

    def tags_after(self, moment):
        with self.cond:
            return [t for t, at in self.seen if at > moment]


OLD, NEW = 11, 22


@pytest.mark.parametrize("old_rate, old_burst, switches", [
    (0, 5, 1),     # the old source has stopped sending
    (1, 0, 1),     # one frame a second
    (60, 0, 20),   # 60 a second, back and forth
], ids=["from-stopped", "from-1fps", "from-60fps"])
def test_switch_is_immediate_and_clean(old_rate, old_burst, switches):
    stamp = f"{os.getpid()} {time.monotonic_ns()}"
    old_name, new_name = f"kestrel-switch old {stamp}", f"kestrel-switch new {stamp}"
    with sender_process(old_name, OLD, old_rate, old_burst), sender_process(new_name, NEW, 60):
        receiver = kestrelvid.NDIReceiver()
        try:
            arrivals = Arrivals()
            receiver.addHandler("arrivals", arrivals)
            old_source, new_source = find(receiver, old_name), find(receiver, new_name)
            firsts, stale = [], 0
            for i in range(switches):
                start = time.monotonic()
                assert receiver.setSource(old_source)
                arrivals.wait_for(OLD, start)
                if old_burst:
                    time.sleep(0.3)  # the burst is over: the old source is stopped
                before = time.monotonic()
                assert receiver.setSource(new_source)
                returned = time.monotonic()
                firsts.append(arrivals.wait_for(NEW, returned) - before)
                time.sleep(0.05)
                stale += arrivals.tags_after(returned).count(OLD)
            firsts.sort()
            print(f"\nswitches {switches}: first frame of the new source after "
                  f"median {1000 * firsts[len(firsts) // 2]:.1f} ms, worst {1000 * firsts[-1]:.1f} ms; "
                  f"old frames after the switch {stale}")
            assert stale == 0, f"{stale} frames of the old source after setSource returned"
            # The new source sends every 17 ms; the old wait was a whole capture (1000 ms).
            assert firsts[len(firsts) // 2] < 0.25
        finally:
            receiver.close()
