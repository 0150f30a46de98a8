"""A sender in a process of its own for the suites of tests/python/real: a
Python program given as text, which prints "publishing" once its NDISender
exists."""

import contextlib
import subprocess
import sys

WAIT_S = 20.0


def start_sender(code, *args, env=None, stdin=False):
    """Runs `code` with `args` (python -c) and returns the child once it
    has said "publishing"; its standard output is a text pipe, its input
    one too with stdin=True."""
    child = subprocess.Popen([sys.executable, "-c", code, *map(str, args)], env=env, text=True,
                             stdin=subprocess.PIPE if stdin else None, stdout=subprocess.PIPE)
    try:
        assert child.stdout.readline() == "publishing\n"
    except BaseException:
        child.kill()
        child.wait(timeout=WAIT_S)
        raise
    return child


@contextlib.contextmanager
def sender_process(code, *args, env=None):
    """start_sender for a with block; the child is killed at its end."""
    child = start_sender(code, *args, env=env)
    try:
        yield child
    finally:
        child.kill()
        child.wait(timeout=WAIT_S)
        child.stdout.close()
