"""A sender in one process, received byte for byte in another: by the plain C
receiver of the library's tests and by an NDIReceiver. Both sides share a
registry folder of their own."""

import os
import subprocess
import sys
import textwrap

import pytest

import senderprocs

# The shared test pattern (the tools' ramp, the bytes of
# tests/support/TestPattern.h that the C receiver checks) in the 4-byte
# layout; the sender adds the fourth byte (255) of 3-channel pixels itself.
PATTERN = textwrap.dedent("""
    import numpy as np
    from kestrelvid_tools import pattern as patterns

    def pattern(frame, rows, columns, channels):
        return patterns.ramp(rows, columns, 4)(frame).copy()[:, :, :channels]
""")

SENDER = PATTERN + textwrap.dedent("""
    import select, sys, time
    import kestrelvid
    name, channels, rows, columns, layout = sys.argv[1], *map(int, sys.argv[2:5]), sys.argv[5]
    sender = kestrelvid.NDISender(name)
    print("publishing", flush=True)
    frames = [pattern(f, rows, columns, channels) for f in range(8)]
    if layout == "strided":
        # Equal values through a negative channel stride and a row step.
        frames = [np.ascontiguousarray(np.repeat(a[:, :, ::-1], 2, axis=0))[::2, :, ::-1] for a in frames]
    deadline = time.monotonic() + 30
    for count in range(3000):
        if time.monotonic() > deadline or select.select([sys.stdin], [], [], 0.01)[0]:
            break
        sender.send(frames[count % 8])
""")

RECEIVER = PATTERN + textwrap.dedent("""
    import socket, sys, time
    import kestrelvid
    name, channels, rows, columns, wanted = sys.argv[1], *map(int, sys.argv[2:6])
    listed = f"{socket.gethostname()} ({name})"
    receiver = kestrelvid.NDIReceiver()
    deadline = time.monotonic() + 30
    while listed not in receiver.getSourceList():
        assert time.monotonic() < deadline, "source never listed"
    frames = []
    receiver.addHandler("copy", lambda array: frames.append(array.copy()))
    assert receiver.setSource(listed)
    while len(frames) < wanted:
        assert time.monotonic() < deadline, f"only {len(frames)} frames arrived"
        time.sleep(0.01)
    receiver.removeHandler("copy")
    for array in frames[:wanted]:
        index = int(array[0, 0, 0])
        assert np.array_equal(array, pattern(index, rows, columns, channels)), f"frame {index} differs"
    print("matched", wanted)
""")


def c_receiver(build_dir):
    program = build_dir / "tests" / "c" / "kestrel-c-receive"
    if not program.exists():
        pytest.skip(f"{program} is not built (configure with -DKESTREL_TESTS=ON)")
    return program


CASES = [
    ("bgrx", 3, 48, 64, "contiguous"),
    ("bgra", 4, 48, 64, "contiguous"),
    ("bgrx-strided", 3, 17, 33, "strided"),
    ("bgra-strided", 4, 17, 33, "strided"),
    ("bgra-1080p", 4, 1080, 1920, "contiguous"),
]


@pytest.fixture
def registry_env(tmp_path):
    return dict(os.environ, KESTREL_NDI_REGISTRY=str(tmp_path / "registry"))


def start_sender(env, name, channels, rows, columns, layout):
    return senderprocs.start_sender(SENDER, name, channels, rows, columns, layout, env=env, stdin=True)


def stop_sender(sender):
    sender.stdin.write("stop\n")
    sender.stdin.close()
    try:
        assert sender.wait(timeout=60) == 0
    finally:
        if sender.poll() is None:
            sender.kill()
            sender.wait(timeout=30)
        sender.stdout.close()


@pytest.mark.parametrize("channels, rows, columns, layout", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_c_receiver_gets_every_byte(registry_env, build_dir, channels, rows, columns, layout):
    program = c_receiver(build_dir)
    sender = start_sender(registry_env, "to-c", channels, rows, columns, layout)
    try:
        received = subprocess.run(
            [str(program), "--name", "to-c", "--fourcc", "BGRA" if channels == 4 else "BGRX", "--frames", "20",
             "--width", str(columns), "--height", str(rows), "--timeout", "30"],
            env=registry_env, capture_output=True, text=True, timeout=90)
    finally:
        stop_sender(sender)
    assert received.returncode == 0, received.stdout + received.stderr


@pytest.mark.parametrize("channels, rows, columns, layout", [c[1:] for c in CASES[:3]], ids=[c[0] for c in CASES[:3]])
def test_python_receiver_gets_every_byte(registry_env, channels, rows, columns, layout):
    sender = start_sender(registry_env, "to-python", channels, rows, columns, layout)
    try:
        received = subprocess.run(
            [sys.executable, "-c", RECEIVER, "to-python", str(channels), str(rows), str(columns), "10"],
            env=registry_env, capture_output=True, text=True, timeout=90)
    finally:
        stop_sender(sender)
    assert received.returncode == 0, received.stdout + received.stderr
    assert received.stdout == "matched 10\n"


def test_other_threads_run_while_send_paces(run_python, tmp_path):
    # The library holds each send to 30000/1001 frames a second; a ticker
    # waking every millisecond counts how often it ran while a send was in
    # progress. Kept from running, it would get in about once a send.
    result = run_python("""
        import threading, time
        import numpy as np
        import kestrelvid
        sender = kestrelvid.NDISender("paced")
        frame = np.zeros((72, 128, 3), np.uint8)
        sending, ticks, stop = False, 0, threading.Event()

        def tick():
            global ticks
            while not stop.is_set():
                ticks += sending
                time.sleep(0.001)

        ticker = threading.Thread(target=tick)
        ticker.start()
        started = time.monotonic()
        for _ in range(15):
            sending = True
            sender.send(frame)
            sending = False
        elapsed = time.monotonic() - started
        stop.set()
        ticker.join(10)
        print(ticks, round(elapsed, 2))
    """, env={"KESTREL_NDI_REGISTRY": str(tmp_path / "registry")})
    ticks, elapsed = result.stdout.split()
    assert float(elapsed) > 0.3, "the sends were paced"
    assert int(ticks) >= 60, f"{ticks} ticks during 15 paced sends ({elapsed} s)"


def test_ctrl_c_interrupts_a_send_waiting_for_its_turn(run_python):
    # A frame every 6 s: the first send waits a whole period for the next one's turn.
    result = run_python("""
        import os, signal, threading, time
        import numpy as np
        import kestrelvid
        sender = kestrelvid.NDISender("slow")
        sender.setFrameRate(1, 6)
        threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        start = time.monotonic()
        try:
            sender.send(np.zeros((8, 8, 3), np.uint8))
            print("not interrupted")
        except KeyboardInterrupt:
            print("interrupted", time.monotonic() - start < 3.0)
        sender.close()  # waits for the library's call to come back
    """)
    assert result.stdout == "interrupted True\n"


def test_a_name_is_published_up_to_its_nul_and_every_refusal_is_said(run_python, tmp_path):
    result = run_python("""
        import socket, time
        import numpy as np
        import kestrelvid
        host = socket.gethostname()
        def listed(receiver, wanted):
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                names = receiver.findSources(1.0)
                if f"{host} ({wanted})" in names:
                    return names
            return names
        with kestrelvid.NDISender("left\\0right") as sender, kestrelvid.NDIReceiver() as receiver:
            print(sorted(listed(receiver, "left")) == [f"{host} (left)"])
            sender.setName("again\\0x")
            deadline = time.monotonic() + 20
            while listed(receiver, "again") != [f"{host} (again)"] and time.monotonic() < deadline:
                pass
            print(receiver.findSources() == [f"{host} (again)"])
            for _ in range(3):
                sender.send(np.zeros((4, 5, 2), np.uint8))
    """, env={"KESTREL_NDI_REGISTRY": str(tmp_path / "registry")})
    assert result.stdout == "True\nTrue\n"
    assert result.stderr == "NDISender:: source shape[2] must be 3 or 4.\n" * 3
