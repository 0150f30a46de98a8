"""The README's three programs run as written: its receiver gets frames, their
facts, audio and metadata from its sender, and the sender the receiver's
metadata; its read loop, beside it, keeps frames of its own and then gets
the preview in asyncio; all in a registry folder of their own."""

import os
import re
import subprocess
import sys

from conftest import REPO


def readme_programs():
    text = (REPO / "README.md").read_text()
    usage = text[text.index("## Using it"):]
    usage = usage[:usage.index("\n## ", 1)]
    return re.findall(r"```python\n(.*?)```", usage, re.S)


def test_readme_receiver_gets_the_readme_senders_frames(tmp_path):
    sender_code, receiver_code, loop_code = readme_programs()
    env = dict(os.environ, KESTREL_NDI_REGISTRY=str(tmp_path))
    receiver, loop = (subprocess.Popen([sys.executable, "-c", code], env=env, text=True, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE) for code in (receiver_code, loop_code))
    try:
        sender = subprocess.run([sys.executable, "-c", sender_code], env=env, text=True,
                                capture_output=True, timeout=60)
        out, err = receiver.communicate(timeout=60)
        loop_out, loop_err = loop.communicate(timeout=60)
    finally:
        receiver.kill()
        loop.kill()
    assert sender.returncode == 0, sender.stderr
    assert receiver.returncode == 0, err
    assert loop.returncode == 0, loop_err
    assert re.search(r"^read 60 frames of \(720, 1280, 3\)$", loop_out, re.M), loop_out
    assert re.search(r"^preview \(360, 640, 3\)$", loop_out, re.M), loop_out
    # Each connection's automatic line: the receiver's, and the read loop's two (setSource, setBandwidth).
    assert sender.stdout.count('from a receiver: <ndi_hwaccel enabled="true"/>') == 3, sender.stdout
    frames = re.search(r"^(\d+) frames, last \(720, 1280, 3\) red, green, blue of the top left: \[40 40 40\]",
                       out, re.M)
    assert frames and int(frames.group(1)) > 0, out
    assert re.search(r"^BGRX 1280 x 720 at 30 / 1 frames/s, number \d+$", out, re.M), out
    assert re.search(r"^(\d+) audio frames, first \[\(2, 1600\)\]", out, re.M), out
    assert "metadata: <hello from='camera 1'/>" in out
    assert "from a receiver: <hello from='the receiver'/>" in sender.stdout
