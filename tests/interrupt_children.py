"""A child process signalled as a user's Ctrl-C would be, beside a busy process.

The interrupt tests run their program in a child of its own, with Python's own
SIGINT handler, so that the signal lands as it does for a user; a second process
keeps the machine busy, so that the stop is not a quiet machine's. The child
prints a mark when it has reached the point the signal is for: the order is the
child's report, never a timer.
"""

from __future__ import annotations

import json
import signal
import subprocess
import sys
import threading
import time

__all__ = ["interrupted_child"]

_BUSY = "import duckdb; duckdb.sql('SELECT sum(hash(range)) FROM range(10000000000000)').fetchall()"


def interrupted_child(child_code: str, args: list[str], mark: str) -> tuple[dict, float]:
    """Run `child_code` with `args`, send it SIGINT once it prints a line starting
    with `mark`, and give the JSON line it then prints with the seconds from the
    signal to it.

    Setting up may take minutes on a loaded machine; once signalled, the child has
    far less than its work takes uninterrupted: one that goes on is ended here,
    and fails the test.
    """
    busy = subprocess.Popen([sys.executable, "-c", _BUSY])  # noqa: S603
    try:
        child = subprocess.Popen(  # noqa: S603
            [sys.executable, "-c", child_code, *args],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        deadline = threading.Timer(900, child.kill)
        deadline.start()
        sent = None
        try:
            assert child.stdout is not None and child.stderr is not None
            for line in child.stdout:
                if line.startswith(mark):
                    deadline.cancel()
                    deadline = threading.Timer(90, child.kill)
                    deadline.start()
                    child.send_signal(signal.SIGINT)
                    sent = time.monotonic()
                if line.startswith("{"):
                    assert sent is not None, line
                    return json.loads(line), time.monotonic() - sent
            raise AssertionError(child.stderr.read()[-6000:])
        finally:
            deadline.cancel()
            child.kill()
            child.wait()
            if child.stdout is not None:
                child.stdout.close()
            if child.stderr is not None:
                child.stderr.close()
    finally:
        busy.kill()
        busy.wait()
