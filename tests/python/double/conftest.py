"""Tests against the library's test double.

They run in a session started with LD_LIBRARY_PATH naming the double's
folder ($KESTREL_BUILD_DIR/tests/double), so that importing kestrelvid loads
the double in place of libndi.so.4. Without it this folder is skipped, or
fails at once when KESTREL_REQUIRE_DOUBLE=1.
"""

import gc
import os

import pytest

import ndidouble

try:
    import kestrelvid  # noqa: F401  (loads libndi.so.4)

    _DOUBLE = ndidouble.Double()
    _MISSING = None
except (ImportError, OSError, ndidouble.NotTheDouble) as error:
    _DOUBLE = None
    _MISSING = (f"the test double is not the loaded libndi.so.4 ({error}); run with "
                f"LD_LIBRARY_PATH=$KESTREL_BUILD_DIR/tests/double")
    if os.environ.get("KESTREL_REQUIRE_DOUBLE") == "1":
        raise RuntimeError(_MISSING) from error


@pytest.fixture(autouse=True)
def _require_double():
    if _MISSING:
        pytest.skip(_MISSING)


@pytest.fixture
def double():
    """The double, reset to its defaults; after the test, no operation was
    handed a dead or null handle or called on a library that was down, no
    sent frame's buffer changed while the library could still read it, and
    no send overlapped another operation on its send instance."""
    gc.collect()
    _DOUBLE.reset()
    yield _DOUBLE
    gc.collect()
    misused = _DOUBLE.misused()
    assert not misused, f"operations misused: {misused}"
    overwritten = [call for call in _DOUBLE.calls() if getattr(call, "previous_changed", False)]
    assert not overwritten, f"a frame's buffer changed while the library could read it: {overwritten}"
    overlapped = _DOUBLE.overlapped()
    assert not overlapped, f"operations on one send instance overlapped: {overlapped}"


@pytest.fixture
def receiving(double):
    """A receiver connected to source "S" of the double, closed afterwards."""
    double.queue_sources(["S"])
    receiver = kestrelvid.NDIReceiver()
    assert receiver.getSourceList() == ["S"]
    assert receiver.setSource("S")
    yield receiver
    receiver.close()
