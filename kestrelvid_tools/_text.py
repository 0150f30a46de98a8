"""Text the tools show: source names with their control characters escaped,
the arguments they parse and the progress line they keep."""

import argparse
import sys
import time
import unicodedata
from fractions import Fraction

# Classes of characters that show as nothing, as a space, or not at all
# reliably: controls, format characters (zero-width ones, bidi controls,
# the byte order mark), line and paragraph separators, spaces other than
# the plain one, and code points unassigned, private or unpaired.
_HIDDEN_CATEGORIES = frozenset(["Cc", "Cf", "Cn", "Co", "Cs", "Zl", "Zp", "Zs"])
# Characters of other classes that show as nothing: fillers and blanks that
# count as letters or symbols, joiners and variation selectors that count as
# marks.
_INVISIBLE = frozenset([
    0x034F, 0x115F, 0x1160, 0x17B4, 0x17B5, *range(0x180B, 0x1810), 0x2800, 0x3164, 0xFFA0,
    *range(0xFE00, 0xFE10), *range(0xE0100, 0xE01F0)])


_JOINER, _EMOJI_STYLE = 0x200D, 0xFE0F


def _symbol(character):
    return character is not None and unicodedata.category(character) == "So"


def _in_emoji(code, before, after):
    """Whether a joiner or the emoji-style selector is part of an emoji
    sequence (between two symbols, or after one), where it shows as the
    sequence's one picture and hides nothing."""
    if code == _EMOJI_STYLE:
        return _symbol(before)
    return code == _JOINER and (_symbol(before) or before == chr(_EMOJI_STYLE)) and _symbol(after)


def _escape(character, before, after):
    code = ord(character)
    if character == "\\":
        return "\\\\"
    hidden = unicodedata.category(character) in _HIDDEN_CATEGORIES or code in _INVISIBLE
    if character == " " or not hidden or _in_emoji(code, before, after):
        return character
    if code < 0x100:
        return f"\\x{code:02x}"
    return f"\\u{code:04x}" if code < 0x10000 else f"\\U{code:08x}"


def printable(name):
    """name as a terminal or a page may show it: every control, format or
    otherwise invisible character (zero-width ones, bidi controls, spaces
    other than the plain one) as \\xNN, \\uNNNN or \\UNNNNNNNN, a backslash
    doubled, so two different names never look alike. Joiners inside emoji
    sequences stay."""
    return "".join(_escape(c, name[i - 1] if i > 0 else None, name[i + 1] if i + 1 < len(name) else None)
                   for i, c in enumerate(name))


def seconds(text):
    """argparse type: a non-negative number of seconds."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not value >= 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"seconds must be 0 or more: {text!r}")
    return value


def positive_int(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be 1 or more: {text!r}")
    return value


def frame_rate(text):
    """argparse type: 30000/1001, 60 or 29.97 as an exact fraction."""
    try:
        value = Fraction(text)
    except (ValueError, ZeroDivisionError):
        raise argparse.ArgumentTypeError(f"not a frame rate: {text!r} (e.g. 30000/1001 or 60)") from None
    if value <= 0 or value.numerator >= 1 << 31 or value.denominator >= 1 << 31:
        raise argparse.ArgumentTypeError(f"frame rate out of range: {text!r}")
    return value


def size_text(count):
    for unit in ("B", "kB", "MB", "GB"):
        if count < 1000 or unit == "GB":
            return f"{count:.0f} {unit}" if unit == "B" else f"{count:.1f} {unit}"
        count /= 1000
    return ""


def duration_text(total_seconds):
    minutes, rest = divmod(max(total_seconds, 0.0), 60)
    hours, minutes = divmod(int(minutes), 60)
    return f"{hours}:{minutes:02d}:{rest:04.1f}"


class ProgressLine:
    """One status line on standard error: rewritten in place on a terminal
    (at most five times a second), otherwise written as a new line at most
    every `interval` seconds."""

    def __init__(self, stream=None, interval=5.0):
        self.stream = stream or sys.stderr
        self.terminal = self.stream.isatty()
        self.interval = 0.2 if self.terminal else interval
        self.last_written = None
        self.width = 0

    def due(self):
        """Whether update() would write now."""
        return self.last_written is None or time.monotonic() - self.last_written >= self.interval

    def update(self, text):
        if not self.due():
            return
        self._write(text, end="")
        self.last_written = time.monotonic()

    def finish(self, text):
        """The last state, always written, ending the line."""
        self._write(text, end="\n")

    def _write(self, text, end):
        if self.terminal:
            self.stream.write("\r" + text.ljust(self.width) + end)
            self.width = 0 if end else len(text)
        else:
            self.stream.write(text + "\n")
        self.stream.flush()


# Ctrl-C (SIGINT) ends every tool the same way: what it was doing is finished
# cleanly (a recording closed and complete), then the exit status is 130, as
# the shell reports a process that SIGINT ended.
INTERRUPTED_EXIT = 130
EXIT_EPILOG = ("Exit status: 0 when it ended by itself; 1 on an error (among them a library, "
                    "sender or receiver that cannot be made, said in one line); 2 for wrong arguments; "
                    "130 (128 + SIGINT) when Ctrl-C stopped it, cleanly.")
USAGE_EXIT = 2


def refuse(prog, message):
    """Well-formed arguments that cannot be used: one line, without the
    usage, and the status of wrong arguments."""
    print(f"{prog}: {message}", file=sys.stderr)
    sys.exit(USAGE_EXIT)

TALLY_CHOICES = {"none": (False, False), "program": (True, False), "preview": (False, True)}


def add_tally_option(parser):
    parser.add_argument("--tally", choices=list(TALLY_CHOICES), default="none",
                        help="what this tool tells each source it watches: on program, on preview, "
                             "or neither (default: %(default)s, so it lights no tally)")
