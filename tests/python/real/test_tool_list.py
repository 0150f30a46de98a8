"""kestrelvid-list as a user runs it: bounded waits with and without sources,
names shown with their control characters escaped, and --watch printing
sources as they come and go. Each test has a registry folder of its own."""

import time

import pytest

from kestrelvid_tools._text import printable
from toolprocs import ToolProcess, listed, run_tool

# Process start and imports come on top of the tool's own wait.
START_SLACK_S = 4.0

ODD_NAME = "cam \x1b[2J\x07 one"
ODD_NAME_SHOWN = "cam \\x1b[2J\\x07 one"


@pytest.fixture
def registry(tmp_path):
    return tmp_path / "registry"


def start_testsource(registry, name):
    return ToolProcess("kestrelvid-testsource", "--name", name, "--width", 64, "--height", 48,
                       "--seconds", 60, registry=registry)


@pytest.mark.timeout(60)
def test_timeout_without_sources(registry):
    start = time.monotonic()
    result = run_tool("kestrelvid-list", "--timeout", 1.5, registry=registry)
    elapsed = time.monotonic() - start
    assert result.returncode == 1
    assert result.stdout == ""
    assert "no source visible within 1.5 s" in result.stderr
    assert 1.5 <= elapsed < 1.5 + START_SLACK_S


@pytest.mark.timeout(60)
def test_sources_listed_at_once_with_names_escaped(registry):
    with start_testsource(registry, ODD_NAME) as source, start_testsource(registry, "plain") as other:
        source.wait_for_line(lambda line: "publishing" in line, 30, stream="stderr")
        other.wait_for_line(lambda line: "publishing" in line, 30, stream="stderr")
        start = time.monotonic()
        result = run_tool("kestrelvid-list", "--timeout", 20, registry=registry)
        elapsed = time.monotonic() - start
        assert result.returncode == 0, result.stderr
        assert sorted(result.stdout.splitlines()) == sorted([listed(ODD_NAME_SHOWN), listed("plain")])
        assert elapsed < START_SLACK_S
        assert source.stop() == 130 and other.stop() == 130


@pytest.mark.timeout(90)
def test_watch_prints_sources_as_they_come_and_go(registry):
    with ToolProcess("kestrelvid-list", "--watch", "--timeout", 60, registry=registry) as watch:
        with start_testsource(registry, ODD_NAME) as source, start_testsource(registry, "other") as other:
            for name in (ODD_NAME_SHOWN, "other"):
                watch.wait_for_line(lambda line: line.endswith(" + " + listed(name)), 20)
            assert source.stop() == 130
            watch.wait_for_line(lambda line: line.endswith(" - " + listed(ODD_NAME_SHOWN)), 20)
            # The last source going leaves an empty list.
            assert other.stop() == 130
            watch.wait_for_line(lambda line: line.endswith(" - " + listed("other")), 20)
        assert watch.stop() == 130


@pytest.mark.timeout(60)
def test_watch_ends_after_its_timeout(registry):
    start = time.monotonic()
    result = run_tool("kestrelvid-list", "--watch", "--timeout", 1, registry=registry)
    assert result.returncode == 0 and result.stdout == ""
    assert time.monotonic() - start < 1 + START_SLACK_S


@pytest.mark.parametrize("name, shown", [
    ("plain é 名前", "plain é 名前"),
    ("escape \x1b[31m red", "escape \\x1b[31m red"),
    ("nul \x00 del \x7f c1 \x85 \x9b", "nul \\x00 del \\x7f c1 \\x85 \\x9b"),
    ("line\nbreak\r\ttab", "line\\x0abreak\\x0d\\x09tab"),
    ("bidi \u202egnp.exe \u2066x\u2069", "bidi \\u202egnp.exe \\u2066x\\u2069"),
    ("separator \u2028 \u2029", "separator \\u2028 \\u2029"),
    ("back\\x1b slash", "back\\\\x1b slash"),
    ("joined emoji \U0001F469\u200d\U0001F4BB \u2764\ufe0f", "joined emoji \U0001F469\u200d\U0001F4BB \u2764\ufe0f"),
    # Look-alikes of "cam": each shows as "cam" unescaped.
    ("c\u200bam c\u2060am \ufeffcam ca\u200dm c\u00adam", "c\\u200bam c\\u2060am \\ufeffcam ca\\u200dm c\\xadam"),
    ("cam\u00a0one cam\u3000one cam\u3164 c\u034fam", "cam\\xa0one cam\\u3000one cam\\u3164 c\\u034fam"),
    ("tag \U000e0041 private \ue000", "tag \\U000e0041 private \\ue000"),
], ids=["printable", "escape", "c0-del-c1", "line-breaks", "bidi", "separators", "backslash", "zwj",
        "zero-width", "blank-lookalikes", "tags-private"])
def test_names_shown_with_control_characters_escaped(name, shown):
    assert printable(name) == shown


@pytest.mark.timeout(60)
def test_long_shows_each_sources_size_wire_format_and_rate(registry):
    with ToolProcess("kestrelvid-testsource", "--name", "packed", "--format", "uyvy", "--width", 96, "--height", 54,
                     "--rate", 25, "--seconds", 60, registry=registry) as packed, \
            start_testsource(registry, "plain") as plain:
        for source in (packed, plain):
            source.wait_for_line(lambda line: "publishing" in line, 30, stream="stderr")
        result = run_tool("kestrelvid-list", "--long", "--timeout", 20, registry=registry)
        assert result.returncode == 0, result.stderr
        assert sorted(result.stdout.splitlines()) == sorted([
            f"{listed('packed')}\t96x54 UYVY (delivered as BGRX) 25.00 frames/s",
            f"{listed('plain')}\t64x48 BGRX 29.97 frames/s"])
