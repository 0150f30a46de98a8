"""Argument conversion at the boundary, observed through the double: what
converts, what raises the argument-mismatch TypeError, and its text."""

import numpy as np
import pytest

import kestrelvid

SET_SOURCE = "    1. (self: kestrelvid.NDIReceiver, arg0: str) -> bool\n"
ADD_HANDLER = ("    1. (self: kestrelvid.NDIReceiver, arg0: str, "
               "arg1: Callable[[numpy.ndarray[numpy.uint8]], None]) -> None\n")
REMOVE_HANDLER = "    1. (self: kestrelvid.NDIReceiver, arg0: str) -> None\n"
GET_SOURCE_LIST = "    1. (self: kestrelvid.NDIReceiver) -> List[str]\n"
SEND = "    1. (self: kestrelvid.NDISender, arg0: numpy.ndarray[numpy.uint8]) -> None\n"

MISMATCHES = [
    ("setSource-bytearray", "setSource", lambda r: r.setSource(bytearray(b"abc")), SET_SOURCE, ", bytearray(b'abc')"),
    ("setSource-none", "setSource", lambda r: r.setSource(None), SET_SOURCE, ", None"),
    ("setSource-surrogate", "setSource", lambda r: r.setSource("\udc80"), SET_SOURCE, ", '\\udc80'"),
    ("setSource-number", "setSource", lambda r: r.setSource(1), SET_SOURCE, ", 1"),
    ("setSource-keyword", "setSource", lambda r: r.setSource(arg0="A"), SET_SOURCE, "; kwargs: arg0='A'"),
    ("addHandler-not-callable", "addHandler", lambda r: r.addHandler("h", 5), ADD_HANDLER, ", 'h', 5"),
    ("addHandler-missing", "addHandler", lambda r: r.addHandler("h"), ADD_HANDLER, ", 'h'"),
    ("removeHandler-bytearray", "removeHandler", lambda r: r.removeHandler(bytearray(b"h")), REMOVE_HANDLER,
     ", bytearray(b'h')"),
    ("getSourceList-extra", "getSourceList", lambda r: r.getSourceList(1), GET_SOURCE_LIST, ", 1"),
]


@pytest.mark.parametrize("method, call, supported, shown", [m[1:] for m in MISMATCHES], ids=[m[0] for m in MISMATCHES])
def test_receiver_argument_mismatch(double, method, call, supported, shown):
    receiver = kestrelvid.NDIReceiver()
    with pytest.raises(TypeError) as error:
        call(receiver)
    text = str(error.value)
    head = f"{method}(): incompatible function arguments. The following argument types are supported:\n"
    assert text.startswith(head + supported + "\nInvoked with: <kestrelvid.NDIReceiver object at 0x")
    assert text.endswith(">" + shown)
    assert double.count("recv_create_v3") == 0


def test_send_mismatch_shows_the_signature(double):
    sender = kestrelvid.NDISender("s")
    with pytest.raises(TypeError) as error:
        sender.send(None)
    assert str(error.value).startswith(
        "send(): incompatible function arguments. The following argument types are supported:\n" + SEND)


ACCEPTED_TEXTS = [
    ("str", "A", True),
    ("bytes", b"A", True),
    ("str-subclass", type("Name", (str,), {})("A"), True),
    ("bytes-subclass", type("Raw", (bytes,), {})(b"A"), True),
    ("nul-kept", "A\x00", False),
]


@pytest.mark.parametrize("name, found", [t[1:] for t in ACCEPTED_TEXTS], ids=[t[0] for t in ACCEPTED_TEXTS])
def test_text_arguments_that_convert(double, name, found):
    double.queue_sources([b"A"])
    receiver = kestrelvid.NDIReceiver()
    receiver.getSourceList()
    receiver.addHandler(name, None)
    receiver.removeHandler(name)
    assert receiver.setSource(name) is found


ARRAYS = [
    ("nested-lists", [[[1, 2, 3], [4, 5, 6]]], (1, 2, 3)),
    ("tuple", (((9, 8, 7, 6),),), (1, 1, 4)),
    ("bools", np.ones((2, 2, 3), bool), (2, 2, 3)),
    ("int16-wraps", np.full((1, 2, 4), 300, np.int16), (1, 2, 4)),
]


@pytest.mark.parametrize("value, shape", [a[1:] for a in ARRAYS], ids=[a[0] for a in ARRAYS])
def test_other_values_become_new_uint8_arrays(double, value, shape):
    kestrelvid.NDISender("cast").send(value)
    (frame,) = double.sent_frames()
    array = np.asarray(value).astype(np.uint8)
    assert array.shape == shape
    if shape[2] == 3:
        array = np.concatenate([array, np.full(shape[:2] + (1,), 255, np.uint8)], axis=2)
    assert frame.data == array.tobytes()


def test_callables_convert_without_inspection(double):
    receiver = kestrelvid.NDIReceiver()

    class Callable:
        def __call__(self):
            pass

    for handler in (print, Callable(), lambda: None, lambda a, b, c: None, np.asarray):
        receiver.addHandler("h", handler)
        receiver.removeHandler("h")


# The nine methods called unbound with arguments that would convert, so that
# only `self` is wrong.
METHODS = [
    ("NDISender", "__init__", ("n",)),
    ("NDISender", "send", (np.zeros((2, 2, 3), np.uint8),)),
    ("NDISender", "setName", ("n",)),
    ("NDIReceiver", "__init__", ()),
    ("NDIReceiver", "getSourceList", ()),
    ("NDIReceiver", "setSource", ("S",)),
    ("NDIReceiver", "getCurrentFrame", ()),
    ("NDIReceiver", "addHandler", ("h", print)),
    ("NDIReceiver", "removeHandler", ("h",)),
]

OTHER = {"NDISender": "NDIReceiver", "NDIReceiver": "NDISender"}


def construct(cls):
    return kestrelvid.NDISender("other") if cls == "NDISender" else kestrelvid.NDIReceiver()


WRONG_SELVES = [
    ("none", lambda cls: None),
    ("number", lambda cls: 5),
    ("plain-object", lambda cls: object()),
    ("other-class", lambda cls: construct(OTHER[cls])),
    ("the-class-itself", lambda cls: getattr(kestrelvid, cls)),
    # Made by __new__ alone: no native object behind it (its __init__ is the
    # one call that may take it).
    ("never-initialised", lambda cls: getattr(kestrelvid, cls).__new__(getattr(kestrelvid, cls))),
]


# Every method with every wrong self, but for __init__ on an instance that
# has no native object yet: taking one is what __init__ is for.
WRONG_SELF_CASES = [
    pytest.param(cls, method, args, make_self, id=f"{cls}.{method}-{name}")
    for cls, method, args in METHODS for name, make_self in WRONG_SELVES
    if not (method == "__init__" and name == "never-initialised")
]


@pytest.mark.parametrize("cls, method, args, make_self", WRONG_SELF_CASES)
def test_unbound_methods_refuse_a_wrong_self(double, cls, method, args, make_self):
    wrong = make_self(cls)
    before = len(double.calls())
    with pytest.raises(TypeError):
        getattr(kestrelvid, cls).__dict__[method](wrong, *args)
    assert len(double.calls()) == before, "nothing reached the library"
