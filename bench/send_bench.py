"""Time per NDISender.send of full-HD arrays against a memcpy of one frame.

Run with the module installed:  python bench/send_bench.py [--frames N]

Prints, for each array, the median and mean time of one call beside the
median time of copying the 8294400-byte frame with numpy.copyto into a
preallocated array, all measured in this run, and their ratio. The sender
publishes into a registry folder of its own, so no receiver connects.

The library clocks video (a send returns at the frame rate, 30000/1001), so
with it the figures show the clock. To see the sender's own work, run with
the test double first on the library path, which answers at once:

    LD_LIBRARY_PATH=build/tests/double python bench/send_bench.py
"""

import ctypes

import argparse
import os
import statistics
import tempfile
import time

import numpy as np


def timed(function, frames):
    function()  # the first call allocates
    times = []
    for _ in range(frames):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return statistics.median(times), statistics.fmean(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=200, help="timed calls per case (default 200)")
    arguments = parser.parse_args()

    with tempfile.TemporaryDirectory() as registry:
        os.environ["KESTREL_NDI_REGISTRY"] = registry
        import kestrelvid

        rng = np.random.default_rng(7)
        source = rng.integers(0, 256, 8294400, dtype=np.uint8)
        target = np.empty_like(source)
        reference, _ = timed(lambda: np.copyto(target, source), arguments.frames)

        cases = [
            ("1080x1920x3 contiguous", rng.integers(0, 256, (1080, 1920, 3), dtype=np.uint8)),
            ("1080x1920x4 contiguous", rng.integers(0, 256, (1080, 1920, 4), dtype=np.uint8)),
            ("1080x1920x3 reversed channels", rng.integers(0, 256, (1080, 1920, 3), dtype=np.uint8)[:, :, ::-1]),
            ("1080x1920x4 every other row", rng.integers(0, 256, (2160, 1920, 4), dtype=np.uint8)[::2]),
        ]
        library = ctypes.CDLL("libndi.so.4")
        if hasattr(library, "ndidouble_set_keep_bytes"):
            library.ndidouble_set_keep_bytes(0)
            print("library: the test double (answers at once, keeps no bytes)")
        else:
            print("library: libndi.so.4 (clocked at 30000/1001 frames a second)")
        sender = kestrelvid.NDISender("send-bench")
        print(f"memcpy of 8294400 bytes (numpy.copyto): median {reference * 1e3:.3f} ms")
        print(f"{'array':32} {'median ms':>10} {'mean ms':>10} {'x memcpy':>9}")
        for name, array in cases:
            median, mean = timed(lambda: sender.send(array), arguments.frames)
            print(f"{name:32} {median * 1e3:10.3f} {mean * 1e3:10.3f} {median / reference:9.2f}")
        del sender


if __name__ == "__main__":
    main()
