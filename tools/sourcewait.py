"""Finding one sender's source by its name, with the whole search bounded.

getSourceList waits until some source is visible, however long that takes;
an alarm signal bounds the search (the receiver handles pending signals
between its passes). Main thread only, as signal handlers are.
"""

import signal
import time


class _Expired(Exception):
    pass


def find_source(receiver, sender_name, timeout_s, alive=lambda: True):
    """The listed name of the source that `sender_name` publishes, or None when
    none is listed within timeout_s or alive() turns false first."""
    def on_alarm(signum, frame):
        raise _Expired()

    previous = signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, timeout_s)
    try:
        while alive():
            for name in receiver.getSourceList():
                if name.endswith(f"({sender_name})"):
                    return name
            time.sleep(0.05)
    except _Expired:
        pass
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    return None
