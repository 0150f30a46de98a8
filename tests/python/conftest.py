"""Fixtures shared by every Python test: the build folder and child interpreters."""

import os
import pathlib
import signal
import subprocess
import sys
import textwrap

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
TESTS_PYTHON = pathlib.Path(__file__).resolve().parent

# A shell's background job starts with SIGINT ignored, and child processes
# inherit that. With a handler here they start with the default disposition,
# as from a terminal, so tests can interrupt them.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def build_dir():
    """The CMake build folder of the C++ tests and the double."""
    return pathlib.Path(os.environ.get("KESTREL_BUILD_DIR", REPO / "build"))


def run_python(code, *, env=None, timeout=60, check=True, input=None):
    """Runs code in a new interpreter that can import ndidouble; returns the
    finished process (text output). Extra env entries are added to this
    process's environment; a value of None removes the variable."""
    child_env = dict(os.environ)
    child_env["PYTHONPATH"] = os.pathsep.join(
        [str(TESTS_PYTHON)] + [p for p in [child_env.get("PYTHONPATH")] if p])
    for key, value in (env or {}).items():
        if value is None:
            child_env.pop(key, None)
        else:
            child_env[key] = value
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=child_env,
                            capture_output=True, text=True, timeout=timeout, input=input)
    if check and result.returncode != 0:
        raise AssertionError(f"child exited with {result.returncode}\n--- stdout\n{result.stdout}"
                             f"\n--- stderr\n{result.stderr}")
    return result


@pytest.fixture(name="run_python")
def run_python_fixture():
    return run_python


@pytest.fixture(name="build_dir")
def build_dir_fixture():
    return build_dir()
