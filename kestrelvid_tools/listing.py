"""kestrelvid-list: the visible sources, or with --watch the sources as they
appear and go; with --long each source's picture size, format (as sent and
as delivered) and frame rate, from a short connection to each."""

import argparse
import os
import sys
import time

from . import _find, _surface
from ._text import EXIT_EPILOG, INTERRUPTED_EXIT, printable, seconds

DEFAULT_TIMEOUT = 3.0
WATCH_PERIOD_S = 0.5
# --long: how long each source has to deliver a frame and say its format.
LONG_WAIT_S = 3.0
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
    parser.add_argument("--long", action="store_true",
                        help="after each name (and a tab) its size, format as sent (and as delivered, when "
                             "that differs) and frame rate, from up to "
                             f"{LONG_WAIT_S:g} s of connection to each")
    args = parser.parse_args(argv)
    if args.long and args.watch:
        parser.error("--long lists once; it does not go with --watch")
    return args


def list_once(receiver, timeout, long=False):
    names = _surface.find_sources(receiver, timeout)
    facts = source_facts(names) if long else {}
    for name in names:
        print(printable(name) + (f"\t{facts[name]}" if long else ""))
    if not names:
        print(f"kestrelvid-list: no source visible within {timeout:g} s", file=sys.stderr)
        return 1
    return 0


def source_facts(names):
    """name -> its facts as text, all sources connected at once, each for up
    to LONG_WAIT_S: until a frame came and its sender said its format."""
    receivers = {}
    try:
        for name in names:
            receiver = _surface.open_receiver()
            receivers[name] = receiver
            _surface.set_tally(receiver, False, False)
            # setSource takes a name of the receiver's own list.
            if _find.wait_for_source(receiver, name, LONG_WAIT_S, exact=True)[0] is not None:
                receiver.setSource(name)
        deadline = time.monotonic() + LONG_WAIT_S
        infos = {}
        while time.monotonic() < deadline and len(infos) < len(names):
            for name, receiver in receivers.items():
                info = _surface.frame_info(receiver)
                if info is not None and info.sent_fourcc is not None:
                    infos[name] = info
            time.sleep(0.05)
        for name, receiver in receivers.items():
            infos.setdefault(name, _surface.frame_info(receiver))
        return {name: facts_text(infos[name]) for name in names}
    finally:
        for receiver in receivers.values():
            _surface.close(receiver)


def facts_text(info):
    if info is None:
        return f"no frame within {LONG_WAIT_S:g} s"
    sent = info.sent_fourcc or info.fourcc
    shown = printable(sent) if sent == info.fourcc else f"{printable(sent)} (delivered as {printable(info.fourcc)})"
    rate = "rate unknown" if info.rate is None else f"{float(info.rate):.2f} frames/s"
    return f"{info.width}x{info.height} {shown} {rate}"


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
        return list_once(receiver, DEFAULT_TIMEOUT if args.timeout is None else args.timeout, args.long)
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
