"""The installed tools run as a user runs them: each in a process of its own,
in the calling test's registry folder, stopped by the test."""

import os
import pathlib
import signal
import socket
import subprocess
import sys
import threading
import time

HOST = socket.gethostname()
BIN = pathlib.Path(sys.executable).parent


def listed(name):
    """How the library lists a source published under name."""
    return f"{HOST} ({name})"


def tool(name):
    path = BIN / name
    if not path.exists():
        raise AssertionError(f"{name} is not installed beside {sys.executable} (pip install .)")
    return str(path)


def tool_env(registry):
    return dict(os.environ, KESTREL_NDI_REGISTRY=str(registry))


def run_tool(name, *args, registry, timeout=60):
    """Runs a tool to its end; the finished process, text output."""
    return subprocess.run([tool(name), *map(str, args)], env=tool_env(registry), capture_output=True,
                          text=True, timeout=timeout, stdin=subprocess.DEVNULL)


class ToolProcess:
    """A tool running in the background; its output lines are collected as
    they come, and stop() ends it as Ctrl-C would."""

    def __init__(self, name, *args, registry):
        self.process = subprocess.Popen([tool(name), *map(str, args)], env=tool_env(registry), text=True,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.condition = threading.Condition()
        self.lines = {"stdout": [], "stderr": []}
        self.readers = [threading.Thread(target=self._read, args=(stream, key), daemon=True)
                        for key, stream in (("stdout", self.process.stdout), ("stderr", self.process.stderr))]
        for reader in self.readers:
            reader.start()

    def _read(self, stream, key):
        for line in stream:
            with self.condition:
                self.lines[key].append(line.rstrip("\n"))
                self.condition.notify_all()
        stream.close()

    def wait_for_line(self, predicate, timeout, stream="stdout"):
        """The first line of `stream` that satisfies predicate, waiting up to
        timeout seconds for it."""
        deadline = time.monotonic() + timeout
        with self.condition:
            lines, seen = self.lines[stream], 0
            while True:
                for line in lines[seen:]:
                    if predicate(line):
                        return line
                seen = len(lines)
                left = deadline - time.monotonic()
                if left <= 0 or not any(reader.is_alive() for reader in self.readers):
                    raise AssertionError(f"no such line within {timeout} s; {self.output()}")
                self.condition.wait(min(left, 0.5))

    def output(self):
        with self.condition:
            return "\n--- stdout\n" + "\n".join(self.lines["stdout"]) + \
                   "\n--- stderr\n" + "\n".join(self.lines["stderr"])

    def stop(self, sig=signal.SIGINT, timeout=30):
        """Sends sig, waits for the end; the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=30)
            raise AssertionError(f"did not stop within {timeout} s after {sig!r}; {self.output()}")
        finally:
            for reader in self.readers:
                reader.join(timeout=10)
        return self.process.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=30)
        for reader in self.readers:
            reader.join(timeout=10)
