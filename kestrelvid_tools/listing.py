"""kestrelvid-list: the visible sources, or with --watch the sources as they
appear and go."""

import argparse
import os
import sys
import time

from . import _surface
from ._text import EXIT_EPILOG, INTERRUPTED_EXIT, printable, seconds

DEFAULT_TIMEOUT = 3.0
WATCH_PERIOD_S = 0.5
NOT_UTF8 = "kestrelvid-list: a visible source's name is not UTF-8, so the list cannot be read"


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="kestrelvid-list",
        description="List the sources visible from this machine, one a line. Exits 1 when none is.",
        epilog=EXIT_EPILOG)
    parser.add_argument("--timeout", type=seconds,
                        help=f"seconds to wait for a first source (default {DEFAULT_TIMEOUT:g}); "
                             "with --watch, stop after this many seconds (default: at Ctrl-C)")
    parser.add_argument("--watch", action="store_true",
                        help="keep running: print '+ NAME' when a source appears, '- NAME' when it goes")
    return parser.parse_args(argv)


def list_once(receiver, timeout):
    names = _surface.find_sources(receiver, timeout)
    for name in names:
        print(printable(name))
    if not names:
        print(f"kestrelvid-list: no source visible within {timeout:g} s", file=sys.stderr)
        return 1
    return 0


def watch(receiver, duration):
    deadline = None if duration is None else time.monotonic() + duration
    shown = []
    warned = False
    while True:
        try:
            names = _surface.find_sources(receiver, 0.0)
        except UnicodeDecodeError:
            if not warned:
                print(NOT_UTF8, file=sys.stderr, flush=True)
                warned = True
            names = shown
        stamp = time.strftime("%H:%M:%S")
        lines = [f"{stamp} - {printable(n)}" for n in shown if n not in names]
        lines += [f"{stamp} + {printable(n)}" for n in names if n not in shown]
        if lines:
            print("\n".join(lines), flush=True)
        shown = names
        wait = WATCH_PERIOD_S if deadline is None else min(WATCH_PERIOD_S, deadline - time.monotonic())
        if wait <= 0:
            return 0
        time.sleep(wait)


def main(argv=None):
    args = parse_args(argv)
    try:
        receiver = _surface.open_receiver()
    except _surface.Unusable:
        return 1
    try:
        if args.watch:
            return watch(receiver, args.timeout)
        return list_once(receiver, DEFAULT_TIMEOUT if args.timeout is None else args.timeout)
    except KeyboardInterrupt:
        return INTERRUPTED_EXIT
    except BrokenPipeError:
        # The reader went (e.g. `| head`); nothing more can be shown.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except UnicodeDecodeError:
        print(NOT_UTF8, file=sys.stderr)
        return 1
    finally:
        _surface.close(receiver)


if __name__ == "__main__":
    sys.exit(main())
