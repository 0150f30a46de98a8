"""The README's three programs run as written: its receiver gets frames, their
facts, audio and metadata from its sender, and the sender the receiver's
metadata; its read loop, beside it, keeps frames of its own and then gets
the preview in asyncio; all in a registry folder of their own. mypy, as a
user runs it, finds nothing wrong in them with the stubs installed beside
the extension."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

import kestrelvid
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
    assert re.search(r"^(\d+) audio frames, first \[\(2, 1600\)\] - \d+\.\d frames/s, \d+ dropped, "
                     r"latency (unknown|\d+\.\d ms)$", out, re.M), out
    assert "metadata: <hello from='camera 1'/>" in out
    assert "from a receiver: <hello from='the receiver'/>" in sender.stdout


def test_readme_programs_pass_mypy(tmp_path):
    stub = pathlib.Path(kestrelvid.__file__).parent / "kestrelvid-stubs" / "__init__.pyi"
    if not stub.exists():  # a build tree: the stubs are installed from the source
        stub = REPO / "module" / "kestrelvid-stubs" / "__init__.pyi"
    # These stubs before any other installed copy: MYPYPATH comes first.
    (tmp_path / "stubs" / "kestrelvid").mkdir(parents=True)
    shutil.copy(stub, tmp_path / "stubs" / "kestrelvid" / "__init__.pyi")
    programs = []
    for number, code in enumerate(readme_programs(), 1):
        programs.append(tmp_path / f"readme_{number}.py")
        programs[-1].write_text(code)
    result = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
                             *map(str, programs)], env=dict(os.environ, MYPYPATH=str(tmp_path / "stubs")),
                            capture_output=True, text=True, timeout=240)
    assert result.returncode == 0, result.stdout + result.stderr
