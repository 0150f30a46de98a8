"""The README's tool lines run as written, in a registry folder of their
own, and each installed program is one of the package's console scripts."""

import re
import shlex
import socket
import sys
import tomllib
import urllib.request

import av
import pytest

import kestrelvid
from conftest import REPO
from toolprocs import ToolProcess, listed, run_tool


def readme_tool_lines():
    text = (REPO / "README.md").read_text()
    section = text[text.index("## Tools you install"):]
    section = section[:section.index("\n## ", 1)]
    (block,) = re.findall(r"```sh\n(.*?)```", section, re.S)
    return {words[0]: words[1:] for words in (shlex.split(line, comments=True) for line in block.splitlines())}


def scripts():
    return tomllib.loads((REPO / "pyproject.toml").read_text())["project"]["scripts"]


def test_every_script_is_shown_installed_and_helps(tmp_path):
    assert sorted(readme_tool_lines()) == sorted(scripts())
    for name in scripts():
        result = run_tool(name, "--help", registry=tmp_path)
        assert result.returncode == 0 and result.stdout.startswith(f"usage: {name} "), result.stderr
    # The extension still holds only its two classes; the tools are a package beside it.
    assert [n for n in vars(kestrelvid) if not n.startswith("__")] == ["NDISender", "NDIReceiver"]


def port_free(port):
    with socket.socket() as probe:
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


@pytest.mark.timeout(120)
def test_readme_lines_run_as_written(tmp_path, monkeypatch):
    lines = readme_tool_lines()
    registry = tmp_path / "registry"
    monkeypatch.chdir(tmp_path)
    with ToolProcess("kestrelvid-testsource", *lines["kestrelvid-testsource"], registry=registry) as source:
        source.wait_for_line(lambda line: "publishing" in line, 30, stream="stderr")
        listing = run_tool("kestrelvid-list", *lines["kestrelvid-list"], registry=registry)
        assert listing.returncode == 0 and listing.stdout == listed("camera 1") + "\n", listing.stderr

        with ToolProcess("kestrelvid-record", *lines["kestrelvid-record"], registry=registry) as recorder:
            recorder.wait_for_line(lambda line: re.match(r"recording: [1-9]\d* frames", line), 30, "stderr")
            assert recorder.stop() == 130, recorder.output()
        with av.open(str(tmp_path / lines["kestrelvid-record"][-1])) as recording:
            assert recording.streams.video[0].codec_context.name == "ffv1"
            assert sum(1 for _ in recording.decode(video=0)) > 0

        address = re.search(r"http://127\.0\.0\.1:(\d+)/", (REPO / "README.md").read_text())
        if not port_free(int(address.group(1))):
            print(f"monitor line not run: port {address.group(1)} is in use", file=sys.stderr)
        else:
            with ToolProcess("kestrelvid-monitor", *lines["kestrelvid-monitor"], registry=registry) as monitor:
                monitor.wait_for_line(lambda line: address.group(0) in line, 30)
                with urllib.request.urlopen(address.group(0), timeout=10) as page:
                    assert b"<title>kestrelvid monitor</title>" in page.read()
                assert monitor.stop() == 130, monitor.output()
        assert source.stop() == 130
