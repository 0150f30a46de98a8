"""The README's tool lines run as written, in a registry folder of their
own, and each installed program is one of the package's console scripts."""

import re
import shlex
import socket
import subprocess
import sys
import tomllib
import urllib.request

import av
import pytest

import kestrelvid
from conftest import REPO
from toolprocs import ToolProcess, listed, run_tool, tool, tool_env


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
        # The exit statuses the README names, each in the help.
        statuses = " ".join(result.stdout.split())
        assert all(re.search(rf"\b{status} (\(|when|on|for)", statuses) for status in (0, 1, 2, 130)), statuses
    # The extension still holds only its two classes; the tools are a package beside it.
    assert [n for n in vars(kestrelvid) if not n.startswith("__")] == ["NDISender", "NDIReceiver"]


@pytest.mark.parametrize("name, arguments", [
    ("kestrelvid-testsource", ["--seconds", 5]),
    ("kestrelvid-list", []),
    ("kestrelvid-record", ["anyone", "take.mkv"]),
    ("kestrelvid-monitor", ["--port", 0]),
])
def test_a_library_that_cannot_start_ends_each_tool_with_one_line(tmp_path, name, arguments):
    blocker = tmp_path / "a file"
    blocker.write_text("")
    result = subprocess.run([tool(name), *map(str, arguments)], cwd=tmp_path, capture_output=True, text=True,
                            timeout=60, stdin=subprocess.DEVNULL, env=tool_env(blocker / "registry"))
    assert result.returncode == 1 and result.stdout == "", result
    assert len(result.stderr.splitlines()) == 1, result.stderr
    line = result.stderr.strip()
    assert line.startswith("kestrel-ndi: cannot create a ") and "Not a directory" in line, line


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
