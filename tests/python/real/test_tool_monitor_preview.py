"""kestrelvid-monitor open on four 1080p30 sources, no page open: each card
is received as the source's preview (the lowest bandwidth), a small share of
the full stream's bytes, and no source is told it is on program or preview."""

import json
import re
import textwrap
import time
import urllib.request

import pytest

from toolprocs import ToolProcess, listed

WIDTH, HEIGHT = 1920, 1080
FULL_BYTES_PER_FRAME = WIDTH * HEIGHT * 4  # as the full stream arrives: BGRX

# One of the four sources says what its receivers ask for.
TALLY_PROBE = textwrap.dedent("""
    import sys, time
    import numpy as np
    import kestrelvid
    sender = kestrelvid.NDISender(sys.argv[1])
    frame = np.full((1080, 1920, 3), 90, np.uint8)
    print("publishing", flush=True)
    deadline = time.monotonic() + 100
    while time.monotonic() < deadline:
        sender.send(frame)
        print("receivers", sender.getConnectionCount(), "tally", *sender.getTally(), flush=True)
""")


def sources_state(url):
    with urllib.request.urlopen(url + "api/sources", timeout=10) as response:
        return {s["name"]: s for s in json.load(response)["sources"]}


@pytest.mark.timeout(150)
def test_four_full_hd_sources_come_as_previews_and_light_no_tally(tmp_path):
    registry = tmp_path / "registry"
    names = [f"camera {n}" for n in range(1, 4)]
    sources = [ToolProcess("kestrelvid-testsource", "--name", name, "--pattern", "solid", "--width", WIDTH,
                           "--height", HEIGHT, "--seconds", 100, registry=registry) for name in names]
    probe = ToolProcess("python", "-c", TALLY_PROBE, "probe", registry=registry)
    monitor = ToolProcess("kestrelvid-monitor", "--port", 0, registry=registry)
    try:
        line = monitor.wait_for_line(lambda line: line.startswith("kestrelvid-monitor: http://"), 30)
        url = re.match(r"kestrelvid-monitor: (http://127\.0\.0\.1:\d+/)", line).group(1)
        shown = [listed(n) for n in names + ["probe"]]
        deadline = time.monotonic() + 60
        while True:
            state = sources_state(url)
            if all(name in state and (state[name]["fps"] or 0) > 10 for name in shown):
                break
            assert time.monotonic() < deadline, state
            time.sleep(0.5)
        before, start = sources_state(url), time.monotonic()
        time.sleep(3.0)
        after, elapsed = sources_state(url), time.monotonic() - start
        for name in shown:
            card = after[name]
            assert card["bandwidth"] == "lowest" and (card["width"], card["height"]) == (640, 360), card
            frames = (card["delivered"] - before[name]["delivered"])
            share = (card["bytesReceived"] - before[name]["bytesReceived"]) / (frames * FULL_BYTES_PER_FRAME)
            print(f"{name}: {frames / elapsed:.1f} frames/s, {share:.3f} of the full stream's bytes")
            # 640x360 of 1920x1080: a ninth of the pixels, as the library makes its preview.
            assert share < 0.12
        tally = probe.wait_for_line(lambda line: re.match(r"receivers [1-9]", line), 30)
        assert tally.endswith("tally False False"), tally
        assert monitor.stop() == 130, monitor.output()
    finally:
        for process in (monitor, probe, *sources):
            process.__exit__(None, None, None)
