"""Discovery through the project's library across processes: a child
interpreter publishes NDISenders on command, this one lists them. Each test
has a registry folder of its own, so no other source on the host shows."""

import os
import select
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import kestrelvid

PUBLISHER = textwrap.dedent("""
    import signal, sys
    import kestrelvid
    signal.alarm(120)  # never outlives a stuck test
    senders = {}
    for line in sys.stdin:
        command, _, argument = line.strip().partition(" ")
        name = bytes.fromhex(argument)
        if command == "add":
            senders[name] = kestrelvid.NDISender(name)
        elif command == "remove":
            del senders[name]
        elif command == "groups":
            name, _, groups = name.partition(b"/")
            senders[name].setGroups(groups)
        elif command == "rename":
            old, new = name.split(b"/")
            senders[new] = senders.pop(old)
            senders[new].setName(new)
        print("ok", flush=True)
""")

HOST = socket.gethostname()


def listed(name):
    """How the library lists a source published under name."""
    return f"{HOST} ({name})"


class Publisher:
    def __init__(self, registry):
        env = dict(os.environ, KESTREL_NDI_REGISTRY=str(registry))
        self.process = subprocess.Popen([sys.executable, "-c", PUBLISHER], env=env, text=True,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def _command(self, command, name):
        raw = name.encode() if isinstance(name, str) else name
        self.process.stdin.write(f"{command} {raw.hex()}\n")
        self.process.stdin.flush()
        ready, _, _ = select.select([self.process.stdout], [], [], 30)
        assert ready and self.process.stdout.readline() == "ok\n", f"publisher did not {command} {name!r}"

    def add(self, name):
        self._command("add", name)

    def remove(self, name):
        self._command("remove", name)

    def rename(self, old, new):
        self._command("rename", f"{old}/{new}")

    def set_groups(self, name, groups):
        self._command("groups", f"{name}/{groups}")

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=30)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait(timeout=30)
            self.process.stdout.close()


@pytest.fixture
def registry(tmp_path, monkeypatch):
    folder = tmp_path / "registry"
    monkeypatch.setenv("KESTREL_NDI_REGISTRY", str(folder))
    return folder


@pytest.fixture
def publisher(registry):
    publisher = Publisher(registry)
    yield publisher
    publisher.close()


def wait_for_list(receiver, expected, timeout=20.0):
    deadline = time.monotonic() + timeout
    names = None
    while time.monotonic() < deadline:
        names = receiver.getSourceList()
        if names == expected:
            return names
    raise AssertionError(f"listed {names!r}, expected {expected!r}")


def test_names_in_order_through_shrinking_and_growing_lists(publisher):
    receiver = kestrelvid.NDIReceiver()
    publisher.add("first")
    wait_for_list(receiver, [listed("first")])
    publisher.add("second \u00e9")
    names = wait_for_list(receiver, [listed("first"), listed("second \u00e9")])
    assert all(type(name) is str for name in names)
    publisher.remove("first")
    wait_for_list(receiver, [listed("second \u00e9")])
    publisher.add("third")
    wait_for_list(receiver, [listed("second \u00e9"), listed("third")])
    # The refreshed list is the one setSource picks from.
    assert receiver.setSource(listed("third")) is True


def test_set_name_replaces_the_listed_source(publisher):
    receiver = kestrelvid.NDIReceiver()
    publisher.add("before")
    publisher.add("other")
    wait_for_list(receiver, [listed("before"), listed("other")])
    publisher.rename("before", "after")
    # The source goes and comes back under its new name, so it lists last.
    wait_for_list(receiver, [listed("other"), listed("after")])


def test_groups_of_senders_and_receivers_decide_who_lists_whom(publisher):
    receiver = kestrelvid.NDIReceiver()
    publisher.add("open")
    publisher.add("studio")
    publisher.set_groups("studio", "Studio,Stage")
    # The re-created source leaves the public group.
    wait_for_list(receiver, [listed("open")])
    receiver.setGroups("stage")
    wait_for_list(receiver, [listed("studio")])
    receiver.setGroups(b"public, stage")
    names = wait_for_list(receiver, [listed("open"), listed("studio")])
    assert receiver.setSource(names[1]) is True
    publisher.set_groups("studio", "")  # back to public only
    receiver.setGroups("stage")
    deadline = time.monotonic() + 20
    while receiver.findSources() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert receiver.findSources() == []


def test_two_receivers_see_the_same_list(publisher):
    first, second = kestrelvid.NDIReceiver(), kestrelvid.NDIReceiver()
    publisher.add("shared")
    wait_for_list(first, [listed("shared")])
    wait_for_list(second, [listed("shared")])


def test_invalid_utf8_name_raises_unicode_decode_error(publisher):
    receiver = kestrelvid.NDIReceiver()
    publisher.add(b"bad \xff\xfe name")
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            receiver.getSourceList()
        except UnicodeDecodeError:
            break
    else:
        pytest.fail("the undecodable name never raised")
    publisher.remove(b"bad \xff\xfe name")
    publisher.add("good")
    wait_for_list(receiver, [listed("good")])


def test_list_waits_until_a_source_appears(publisher):
    receiver = kestrelvid.NDIReceiver()
    result = {}

    def listen():
        result["names"] = receiver.getSourceList()

    thread = threading.Thread(target=listen, daemon=True)
    thread.start()
    # The wait gives the interpreter lock up, so this thread goes on meanwhile.
    publisher.add("late")
    thread.join(timeout=30)
    assert not thread.is_alive()
    assert result["names"] == [listed("late")]


def test_library_that_cannot_start_says_why_once(run_python, tmp_path):
    missing = tmp_path / "no-such-folder" / "registry"
    child = run_python("""
        import numpy, kestrelvid
        for _ in range(3):
            kestrelvid.NDISender("unheard").send(numpy.zeros((8, 8, 3), numpy.uint8))
        receiver = kestrelvid.NDIReceiver()
        print(receiver.getSourceList(), receiver.getSourceList())
    """, env={"KESTREL_NDI_REGISTRY": str(missing)})
    assert child.stdout == "[] []\n"
    lines = child.stderr.splitlines()
    assert len(lines) == 1, child.stderr
    assert lines[0].startswith("kestrel-ndi: cannot create a sender: ")
    assert str(missing) in lines[0] and "No such file or directory" in lines[0]
