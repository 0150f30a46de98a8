"""Waiting in the Python suites: for a condition, with the wait bounded, and
the slack a wait that should end on time may take on a busy machine."""

import time

# What a busy two-core machine may add to a wait that ends on time: far
# less than a wait that ignores its timeout would take.
SLACK_S = 0.5


def wait_for(condition, what, timeout=20.0):
    """Polls condition() until it is true; fails the test naming `what` when
    timeout seconds pass first."""
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"timed out after {timeout} s waiting for {what}"
        time.sleep(0.005)


def first_value(produce, timeout):
    """Polls produce() until it returns something other than None, and
    returns that; None when timeout seconds pass first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = produce()
        if value is not None:
            return value
        time.sleep(0.01)
    return None
