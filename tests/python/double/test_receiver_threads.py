"""NDIReceiver's threads against the test double: destruction while handlers
run and on the receive thread itself, Python threads working on a receiver
that receives, the interruptible wait for sources, thread start failure.

These are also the tests run under ThreadSanitizer (tests/tsan.supp)."""

import gc
import os
import pathlib
import resource
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import kestrelvid
from ndidouble import BGRA, BGRX, UYVY
from waiting import wait_for

HERE = pathlib.Path(__file__).resolve().parent

WAIT_S = 10.0
CHILD_TIMEOUT_S = 60.0


@pytest.fixture
def lib(double):
    yield double
    assert double.outstanding_frames() == 0


def receiving(lib, name="S"):
    receiver = kestrelvid.NDIReceiver()
    lib.queue_sources([name])
    receiver.getSourceList()
    return receiver


def run_child(code, timeout=CHILD_TIMEOUT_S, **popen):
    """Runs `code` in a fresh interpreter with this one's module and library path."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(HERE.parent)] + sys.path)
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **popen)


# --- destruction -------------------------------------------------------------------

def test_destruction_while_a_handler_runs_waits_for_it_without_deadlock(lib):
    receiver = receiving(lib)
    entered, proceed, finished = threading.Event(), threading.Event(), threading.Event()

    def slow(frame):
        entered.set()
        proceed.wait(WAIT_S)
        # Needs the interpreter lock, which the destructor must have given up.
        frame.sum()
        finished.set()

    receiver.addHandler("slow", slow)
    assert receiver.setSource("S")
    lib.queue_video(4, 4, BGRA, bytes(64))
    assert entered.wait(WAIT_S)
    threading.Timer(0.05, proceed.set).start()
    del receiver  # joins the receive thread while the handler still runs
    assert finished.is_set(), "destruction returned only after the step had ended"
    assert lib.count("recv_destroy") == 1 and lib.initialisations() == 0


class Holder:
    """A receiver in a reference cycle, so that only the collector frees it."""

    def __init__(self):
        self.receiver = kestrelvid.NDIReceiver()
        self.cycle = self


@pytest.mark.parametrize("drop", ["last-reference", "collector"])
def test_destruction_on_the_receive_thread_lets_the_thread_end_by_itself(lib, drop):
    holder = Holder()
    lib.queue_sources(["S"])
    holder.receiver.getSourceList()
    dropped_on, later = [], []

    def dropper(frame):
        nonlocal holder
        if holder is None:
            return
        dropped_on.append(threading.get_ident())
        was_enabled = gc.isenabled()
        gc.disable()
        holder = None
        if drop == "collector":
            gc.collect()
        if was_enabled:
            gc.enable()

    holder.receiver.addHandler("a-drop", dropper)
    holder.receiver.addHandler("b-later", lambda frame: later.append(frame.shape))
    if drop == "last-reference":
        holder.cycle = None
    assert holder.receiver.setSource("S")
    lib.queue_video(2, 2, BGRA, bytes(16))
    assert lib.wait_for_calls("recv_destroy", 1, WAIT_S) == 1, "the thread ended and released its connection"
    wait_for(lambda: lib.initialisations() == 0, "the library shut down")
    assert dropped_on and dropped_on[0] != threading.get_ident()
    # The connection goes while the destruction runs inside the first handler,
    # so the rest of the walk may still be on its way.
    wait_for(lambda: later, "the walk in progress went on")
    assert later == [(2, 2, 4)], "the walk in progress finished soundly"
    captures = lib.count("recv_capture_v2")
    time.sleep(0.1)
    assert lib.count("recv_capture_v2") == captures, "no capture after the end"


def address_space_bytes():
    with open("/proc/self/status") as status:
        return 1024 * next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))


@pytest.mark.skipif("san.so" in os.environ.get("LD_PRELOAD", ""),
                    reason="a sanitizer's own mappings swamp the footprint")
def test_receivers_destroyed_on_their_own_thread_leave_no_thread_behind(lib):
    """A receive thread that ended by itself is joined later, so its stack
    goes back; each one left unjoined keeps a whole stack mapped."""

    def receive_one_frame(drop_on_receive_thread):
        box = [receiving(lib)]
        handled = threading.Event()

        def handler(frame):
            if drop_on_receive_thread:
                box.clear()
            handled.set()

        box[0].addHandler("h", handler)
        destroyed = lib.count("recv_destroy")
        assert box[0].setSource("S")
        lib.queue_video(2, 2, BGRA, bytes(16))
        assert handled.wait(WAIT_S)
        box.clear()
        assert lib.wait_for_calls("recv_destroy", destroyed + 1, WAIT_S) == destroyed + 1

    cycles = 16
    soft_limit = resource.getrlimit(resource.RLIMIT_STACK)[0]
    stack_bytes = soft_limit if 0 < soft_limit < 2**40 else 8 << 20
    growth = {}
    for drop_on_receive_thread in (False, True):
        receive_one_frame(drop_on_receive_thread)  # warms the stack cache up
        before = address_space_bytes()
        for _ in range(cycles):
            receive_one_frame(drop_on_receive_thread)
        kestrelvid.NDIReceiver()  # any later receiver joins the ended threads
        growth[drop_on_receive_thread] = address_space_bytes() - before
    assert growth[True] < growth[False] + 3 * stack_bytes, (
        f"{growth[True] >> 20} MiB more address space after {cycles} receivers destroyed on their "
        f"own thread, against {growth[False] >> 20} MiB when destroyed here")


def test_interpreter_exit_while_receiving(lib):
    child = run_child("""
        import time, kestrelvid
        from ndidouble import Double, BGRX
        d = Double()
        d.queue_sources(["S"])
        r = kestrelvid.NDIReceiver()
        r.getSourceList()
        r.addHandler("h", lambda frame: time.sleep(0.002))
        assert r.setSource("S")
        for _ in range(50):
            d.queue_video(64, 32, BGRX, bytes(64 * 32 * 4))
        d.wait_for_calls("recv_free_video_v2", 10, 5000)
        print("exiting", flush=True)
    """)
    out, err = child.communicate(timeout=CHILD_TIMEOUT_S)
    assert (child.returncode, out) == (0, "exiting\n"), err


@pytest.mark.skipif("libubsan" in os.environ.get("LD_PRELOAD", ""),
                    reason="UBSan flags pybind11's catch of the forced unwind that ends the thread")
def test_interpreter_exit_while_a_daemon_thread_waits_for_sources(lib):
    # The slow finaliser keeps the interpreter finalising while a pass of the
    # wait ends; the interpreter then ends the daemon thread as it takes the
    # interpreter lock back.
    child = run_child("""
        import threading, time, kestrelvid
        from ndidouble import Double
        d = Double()
        d.set_wait_for_sources(False, 50)
        r = kestrelvid.NDIReceiver()
        threading.Thread(target=r.getSourceList, daemon=True).start()
        d.wait_for_calls("find_wait_for_sources", 2, 5000)

        class SlowFinaliser:
            def __del__(self):
                time.sleep(0.3)

        slow = SlowFinaliser()
        print("exiting", flush=True)
    """)
    out, err = child.communicate(timeout=CHILD_TIMEOUT_S)
    assert (child.returncode, out) == (0, "exiting\n"), err


# --- Python threads while frames arrive -----------------------------------------------

def test_python_threads_work_on_a_receiving_receiver(lib):
    receiver = receiving(lib)
    counters = []
    frames = 300

    def record(frame):
        # Runs on the receive thread, which writes pixels only between steps.
        counters.append(int(frame.reshape(-1)[:4].view("<u4")[0]))

    def reenter(frame):
        # A handler changing the table and reading the front array.
        receiver.addHandler("z-temporary", lambda f: None)
        receiver.removeHandler("z-temporary")
        assert receiver.getCurrentFrame() is frame

    receiver.addHandler("record", record)
    receiver.addHandler("reenter", reenter)
    assert receiver.setSource("S")
    stop = threading.Event()
    failures = []

    def poll():
        try:
            while not stop.is_set():
                frame = receiver.getCurrentFrame()
                assert frame.dtype == np.uint8 and frame.ndim == 3
        except Exception as error:  # reported below, on the test's thread
            failures.append(error)

    def churn(index):
        try:
            calls = []
            for round_ in range(2000):
                if stop.is_set():
                    break
                name = f"t{index}-{round_ % 3}"
                receiver.addHandler(name, lambda frame: calls.append(1))
                receiver.removeHandler(name)
        except Exception as error:
            failures.append(error)

    workers = [threading.Thread(target=poll) for _ in range(4)]
    workers += [threading.Thread(target=churn, args=(i,)) for i in range(4)]
    for worker in workers:
        worker.start()
    sizes = [(64, 36, BGRA), (32, 18, BGRX), (48, 20, UYVY), (16, 9, BGRA)]
    for counter in range(frames):
        width, height, fourcc = sizes[counter % len(sizes)]
        packed = width * (2 if fourcc == UYVY else 4)
        data = bytearray(packed * height)
        data[:4] = counter.to_bytes(4, "little")
        if fourcc == UYVY:
            data = bytearray(np.full(packed * height, 128, dtype=np.uint8))
        lib.queue_video(width, height, fourcc, bytes(data))
        if counter % 50 == 0:
            wait_for(lambda: lib.queued_captures() < 20, "the queue drained")
    wait_for(lambda: len(counters) == frames, f"{frames} frames handled", timeout=60)
    stop.set()
    for worker in workers:
        worker.join(WAIT_S)
    assert not any(worker.is_alive() for worker in workers)
    assert failures == []
    recorded = [c for i, c in enumerate(counters) if sizes[i % len(sizes)][2] != UYVY]
    assert recorded == [i for i in range(frames) if sizes[i % len(sizes)][2] != UYVY]
    del receiver


def test_waiting_for_sources_lets_other_threads_run(lib):
    lib.set_wait_for_sources(False, 200)
    receiver = kestrelvid.NDIReceiver()
    result = []
    waiter = threading.Thread(target=lambda: result.append(receiver.getSourceList()))
    waiter.start()
    assert lib.wait_for_calls("find_wait_for_sources", 2, int(WAIT_S * 1000)) >= 2
    assert waiter.is_alive(), "no source visible: still waiting"
    spins = sum(1 for _ in range(10000))  # this thread runs meanwhile
    lib.queue_sources(["late"])
    waiter.join(WAIT_S)
    assert result == [["late"]] and spins == 10000
    del receiver


def test_ctrl_c_interrupts_a_waiting_source_list(lib):
    child = run_child("""
        import threading, time, kestrelvid
        from ndidouble import Double
        d = Double()
        d.set_wait_for_sources(False, 1000)
        r = kestrelvid.NDIReceiver()
        def announce():
            d.wait_for_calls("find_wait_for_sources", 2, 20000)
            print("waiting", flush=True)
        threading.Thread(target=announce, daemon=True).start()
        try:
            r.getSourceList()
            print("returned", flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """)
    try:
        assert child.stdout.readline() == "waiting\n"
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=5)
    finally:
        child.kill()
        child.wait()
    assert (child.returncode, out) == (0, "interrupted\n"), err


def test_thread_that_cannot_start_raises_runtime_error(lib):
    # Address space for a thread's stack is refused; the connection made
    # just before stays, and destruction waits for no thread.
    child = run_child("""
        import resource, kestrelvid
        from ndidouble import Double
        d = Double()
        d.queue_sources(["S"])
        r = kestrelvid.NDIReceiver()
        r.getSourceList()
        with open("/proc/self/statm") as statm:
            pages = int(statm.read().split()[0])
        size = pages * resource.getpagesize() + (2 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (size, resource.RLIM_INFINITY))
        try:
            r.setSource("S")
            print("started")
        except RuntimeError as error:
            print(str(error))
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        del r
        print(d.count("recv_create_v3"), d.count("recv_destroy"), d.count("recv_capture_v2"))
    """)
    out, err = child.communicate(timeout=CHILD_TIMEOUT_S)
    assert child.returncode == 0, err
    message, counts = out.splitlines()
    assert message.startswith("thread constructor failed: ")
    assert counts == "1 1 0"
