"""NDIReceiver construction and destruction in each state the library can
leave it in: library down, no finder, ready."""

import numpy as np
import pytest

import kestrelvid

STATES = [
    # id, initialise succeeds, finder created, frame shape
    ("library-down", False, True, (0,)),
    ("no-finder", True, False, (0,)),
    ("ready", True, True, (780, 960, 4)),
]


@pytest.mark.parametrize("initialise, finder, shape", [s[1:] for s in STATES], ids=[s[0] for s in STATES])
def test_construction_states(double, initialise, finder, shape):
    double.set_initialize(initialise)
    double.set_find_create(finder)
    receiver = kestrelvid.NDIReceiver()
    frame = receiver.getCurrentFrame()
    assert frame.shape == shape and frame.dtype == np.uint8
    assert frame.flags.c_contiguous and frame.flags.owndata and frame.flags.writeable
    assert receiver.getCurrentFrame() is frame
    assert not frame.any()
    assert receiver.setSource("anything") is False
    if shape == (0,):
        # Nothing to wait on: the list is empty at once and asks no finder.
        assert receiver.getSourceList() == []
        assert double.count("find_wait_for_sources") == double.count("find_get_current_sources") == 0
    assert double.count("initialize") == 1
    assert double.count("find_create_v2") == (1 if initialise else 0)
    assert double.count("recv_create_v3") == 0


def test_ready_receiver_asks_for_local_sources_and_destroys_its_finder(double):
    receiver = kestrelvid.NDIReceiver()
    (created,) = double.calls("find_create_v2")
    assert (created.show_local_sources, created.groups, created.extra_ips) == (True, None, None)
    del receiver
    (destroyed,) = double.calls("find_destroy")
    assert destroyed.instance == created.instance
    assert double.count("recv_destroy") == 0


@pytest.mark.parametrize("initialise, finder", [s[1:3] for s in STATES], ids=[s[0] for s in STATES])
def test_library_is_shut_down_with_its_last_user(double, initialise, finder):
    double.set_initialize(initialise)
    double.set_find_create(finder)
    before = double.initialisations()
    receiver = kestrelvid.NDIReceiver()
    double.set_initialize(True)
    sender = kestrelvid.NDISender("beside a receiver")
    del sender
    # The receiver still uses the library when it has one.
    assert double.count("destroy") == (0 if initialise else 1)
    del receiver
    assert double.initialisations() == before


def test_second_init_leaves_the_receiver_as_it_was(double):
    receiver = kestrelvid.NDIReceiver()
    frame = receiver.getCurrentFrame()
    assert receiver.__init__() is None
    assert receiver.getCurrentFrame() is frame
    assert double.count("initialize") == double.count("find_create_v2") == 1


def test_instances_take_no_new_attributes_but_subclasses_do(double):
    with pytest.raises(AttributeError):
        kestrelvid.NDIReceiver().extra = 1

    class Mine(kestrelvid.NDIReceiver):
        pass

    mine = Mine()
    mine.extra = 1
    assert mine.getCurrentFrame().shape == (780, 960, 4)


def test_construction_without_numpy_fails_before_the_library_is_touched(run_python):
    # In a child, where NumPy is not loaded yet and its import can be refused.
    result = run_python("""
        import sys
        sys.modules["numpy"] = None
        import kestrelvid, ndidouble
        double = ndidouble.Double()
        double.reset()
        try:
            kestrelvid.NDIReceiver()
            print("constructed")
        except ImportError:
            print("ImportError")
        print(double.count("initialize"), double.initialisations())
    """)
    assert result.stdout.splitlines() == ["ImportError", "0 0"]
