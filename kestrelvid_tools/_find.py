"""Finding one source by what a user types: the listed name, the sender's
own name (the part in parentheses) or a piece of either."""

import threading
import time

from . import _surface


def sender_name(listed):
    """'host (camera 1)' -> 'camera 1'; a name without the form as it is."""
    if listed.endswith(")") and " (" in listed:
        return listed[listed.index(" (") + 2:-1]
    return listed


def match(names, wanted):
    """(the one name `wanted` picks, the names it could mean). Exact listed
    names win, then exact sender names, then pieces of listed names."""
    for rule in (lambda n: n == wanted, lambda n: sender_name(n) == wanted, lambda n: wanted in n):
        candidates = [n for n in names if rule(n)]
        if len(candidates) == 1:
            return candidates[0], candidates
        if candidates:
            return None, candidates
    return None, []


def wait_for_source(receiver, wanted, timeout, stop=None, exact=False):
    """Waits up to timeout seconds (or until the event `stop` is set) until
    `wanted` picks exactly one of the receiver's visible names (with exact:
    until it is one of them). Returns (name or None, the names it could mean
    at the end)."""
    stop = stop or threading.Event()
    deadline = time.monotonic() + timeout
    candidates = []
    while not stop.is_set():
        left = deadline - time.monotonic()
        names = _surface.find_sources(receiver, max(0.0, min(left, 0.5)))
        if exact:
            name, candidates = (wanted, [wanted]) if wanted in names else (None, [])
        else:
            name, candidates = match(names, wanted)
        if name is not None or len(candidates) > 1:
            return name, candidates
        if left <= 0 or stop.wait(min(0.1, max(left, 0))):
            break
    return None, candidates
