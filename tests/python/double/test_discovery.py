"""getSourceList against scripted source lists: names, order, duplicates,
changing lists, the wait for a first source and its interruption."""

import pytest

import kestrelvid

LISTS = [
    ("one", [[b"A"]], ["A"]),
    ("library-order", [[b"zeta", b"alpha", b"mid"]], ["zeta", "alpha", "mid"]),
    ("duplicates", [[b"same", b"same", b"other"]], ["same", "same", "other"]),
    ("utf-8", [["caf\u00e9 \u4e2d".encode()]], ["caf\u00e9 \u4e2d"]),
    ("empty-name", [[b""]], [""]),
    ("waits-through-empty-lists", [[], [], [b"late"]], ["late"]),
]


@pytest.mark.parametrize("answers, names", [c[1:] for c in LISTS], ids=[c[0] for c in LISTS])
def test_names_as_listed(double, answers, names):
    for answer in answers:
        double.queue_sources(answer)
    receiver = kestrelvid.NDIReceiver()
    result = receiver.getSourceList()
    assert result == names and all(type(name) is str for name in result)
    assert double.count("find_get_current_sources") == len(answers)
    finder = double.calls("find_create_v2")[0].instance
    waits = double.calls("find_wait_for_sources")
    assert waits and all(w.instance == finder and w.timeout_ms == 1000 for w in waits)


def test_lists_shrink_and_grow(double):
    receiver = kestrelvid.NDIReceiver()
    for answer, names in [([b"A", b"B", b"C"], ["A", "B", "C"]),
                          ([b"C"], ["C"]),
                          ([b"C", b"D", b"E", b"F"], ["C", "D", "E", "F"])]:
        double.queue_sources(answer)
        assert receiver.getSourceList() == names
    # The cached list follows the last refresh: a name gone is no longer found.
    assert receiver.setSource("A") is False
    assert receiver.setSource("E") is True


def test_undecodable_name_raises_and_the_next_list_decodes(double):
    receiver = kestrelvid.NDIReceiver()
    double.queue_sources([b"fine", b"\xff\xfe broken"])
    with pytest.raises(UnicodeDecodeError):
        receiver.getSourceList()
    double.queue_sources([b"fine"])
    assert receiver.getSourceList() == ["fine"]


def test_ctrl_c_interrupts_a_waiting_list(run_python):
    # SIGINT comes from another thread of the child once the wait has made a
    # few passes; that thread runs only because the wait gives the lock up.
    result = run_python("""
        import os, signal, threading
        import kestrelvid, ndidouble
        # A background job of a shell starts with SIGINT ignored.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        double = ndidouble.Double()
        double.reset()
        double.set_wait_for_sources(False, 1000)
        receiver = kestrelvid.NDIReceiver()

        def interrupt():
            passes = double.wait_for_calls("find_get_current_sources", 2, timeout=20)
            print("passes before the signal:", passes >= 2, flush=True)
            os.kill(os.getpid(), signal.SIGINT)

        threading.Thread(target=interrupt).start()
        try:
            receiver.getSourceList()
        except KeyboardInterrupt:
            print("interrupted")
        double.queue_sources([b"after"])
        print(receiver.getSourceList())
    """, timeout=60)
    assert result.stdout == "passes before the signal: True\ninterrupted\n['after']\n"
