"""The limits one run of generated code is held to while it runs: time and memory.

A run is stopped on two roads at once, because either alone misses work: the
statement the run has in the database engine is interrupted (the connections of
the run's own model), which a signal handler could not do until the statement
ended; and the Python code is stopped between two of its steps, by the alarm
signal on the main thread or by an exception raised into any other thread.

A limit stops its own run alone. It never asks for the process-wide stop a
Ctrl-C makes (`interrupts.request_interrupt`): that would stop every other
thread's statements and engine work too, each reported as a Ctrl-C nobody
pressed.

The watch knows that it was the one that stopped the run (`RunWatch.tripped`):
the executor reports that as an ordinary failure naming the limit, whatever the
stopped statement raised on its way out (an engine interrupt reaches Python as
a `KeyboardInterrupt`), and only a Ctrl-C of the user's own stays one.
"""

from __future__ import annotations

import ctypes
import os
import signal
import threading
import time
from collections.abc import Callable
from typing import Any

from korvo_duckdb.nlq.sandbox_errors import SandboxExecutionError

__all__ = ["RunStopped", "RunWatch", "resident_bytes"]

# How often the memory of the process is looked at while a run goes on.
_SAMPLE_SECONDS = 0.02

# Looked up once, here: a look-up during a run would be a foreign call of the run's.
_ASYNC_EXC_SETTER = getattr(getattr(ctypes, "pythonapi", None), "PyThreadState_SetAsyncExc", None)
_PAGE_BYTES = os.sysconf("SC_PAGE_SIZE") if hasattr(os, "sysconf") else 4096


def resident_bytes() -> int | None:
    """The memory this process holds now, where the host says (Linux); else None."""
    try:
        with open("/proc/self/statm", "rb") as statm:
            return int(statm.read().split()[1]) * _PAGE_BYTES
    except (OSError, ValueError, IndexError):
        return None


class RunStopped(BaseException):  # noqa: N818 - a stop, like KeyboardInterrupt
    """Raised into the code of a run that overran a limit; the executor reports the
    limit. Not an `Exception`: library code between the program and the engine that
    works around a failed statement (``except Exception``, then another road) must
    not take the stop for one."""


def _raise_in_thread(thread_id: int, exc_type: type | None) -> bool:
    """Schedule `exc_type` (None: clear) in another thread; whether the host took it."""
    if _ASYNC_EXC_SETTER is None:
        return False
    arg = ctypes.py_object(exc_type) if exc_type is not None else None
    return _ASYNC_EXC_SETTER(ctypes.c_ulong(thread_id), arg) == 1


def _text_of_seconds(seconds: Any) -> str:
    return f"{seconds}"


class RunWatch:
    """Bound one block by `timeout_seconds` (None: no limit) and by
    `memory_budget_bytes` more memory than the process held when it began
    (None: no budget; a host that does not report its memory has none).

    `interrupt_statement` interrupts the statement the run has in progress on its
    model's connection; it is called from the watch's own thread.
    """

    def __init__(
        self,
        timeout_seconds: float | None,
        memory_budget_bytes: int | None,
        interrupt_statement: Callable[[], None],
    ) -> None:
        self._seconds = timeout_seconds
        self._budget = memory_budget_bytes
        self._interrupt_statement = interrupt_statement
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._tripped: str | None = None
        self._raised = False
        self._done = False
        self._alarm = False
        self._previous_handler: Any = None
        self._thread_id = 0
        self._ceiling: int | None = None
        self._watcher: threading.Thread | None = None

    @property
    def tripped(self) -> str | None:
        """ "time" or "memory" when the watch stopped the run, else None."""
        return self._tripped

    def error(self) -> SandboxExecutionError:
        """The failure the run ends in when the watch stopped it."""
        if self._tripped == "memory":
            return SandboxExecutionError(
                f"generated code used more than {self._budget} bytes of memory and was stopped"
            )
        return SandboxExecutionError(
            f"generated query did not finish within {_text_of_seconds(self._seconds)}s"
        )

    def __enter__(self) -> RunWatch:
        self._thread_id = threading.get_ident()
        if self._budget is not None:
            start = resident_bytes()
            self._ceiling = None if start is None else start + self._budget
        if self._seconds is not None:
            self._arm_alarm()
            if not self._alarm and _ASYNC_EXC_SETTER is None:
                raise SandboxExecutionError(
                    f"a time limit of {self._seconds}s cannot be enforced here (no alarm signal "
                    "on this thread and no way to interrupt it); run the code with "
                    "execute_korvo_code_isolated instead"
                )
        if self._seconds is not None or self._ceiling is not None:
            # Started before the run: a run that used up its memory could start no thread.
            self._watcher = threading.Thread(target=self._watch, name="korvo-run-watch")
            self._watcher.daemon = True
            self._watcher.start()
        return self

    def _arm_alarm(self) -> None:
        """On the main thread the alarm stops Python code at the limit, exactly."""
        if not (hasattr(signal, "SIGALRM") and hasattr(signal, "setitimer")):
            return
        try:
            self._previous_handler = signal.signal(signal.SIGALRM, self._on_alarm)
        except ValueError:  # not the main thread: the watch raises into the thread instead
            return
        self._alarm = True
        # A limit of 0 leaves no time at all; the timer needs some to be armed.
        signal.setitimer(signal.ITIMER_REAL, max(float(self._seconds or 0), 0.0) or 1e-6)

    def _watch(self) -> None:
        deadline = None
        if self._seconds is not None:
            deadline = time.monotonic() + max(float(self._seconds), 0.0)
        while True:
            wait = _SAMPLE_SECONDS if self._ceiling is not None else None
            if deadline is not None:
                left = max(deadline - time.monotonic(), 0.0)
                wait = left if wait is None else min(wait, left)
            if self._stop.wait(wait):
                return
            if deadline is not None and time.monotonic() >= deadline:
                self._trip("time")
                return
            if self._ceiling is not None:
                held = resident_bytes()
                if held is not None and held > self._ceiling:
                    self._trip("memory")
                    return

    def _trip(self, reason: str) -> None:
        with self._lock:
            if self._done or self._tripped is not None:
                return
            self._tripped = reason
            # The statement first: it holds the thread where no Python step comes.
            try:
                self._interrupt_statement()
            except Exception:  # noqa: BLE001, S110 - the exception raised below still ends the run
                pass
            if self._alarm:
                # The time limit is the alarm's own; a spent budget sends it early.
                if reason == "memory":
                    signal.pthread_kill(self._thread_id, signal.SIGALRM)
            else:
                _raise_in_thread(self._thread_id, RunStopped)

    def _on_alarm(self, signum: int, frame: Any) -> None:
        if self._raised or self._done:
            return
        if self._tripped is None:
            self._tripped = "time"
        self._raised = True
        raise RunStopped(self._tripped)

    def __exit__(self, exc_type: Any, exc_val: Any, exc_tb: Any) -> None:
        with self._lock:
            self._done = True
        self._stop.set()
        if self._alarm:
            signal.setitimer(signal.ITIMER_REAL, 0)
            if self._previous_handler is not None:
                signal.signal(signal.SIGALRM, self._previous_handler)
        elif self._tripped is not None:
            # The exception may have been scheduled after the block ended: take it back.
            _raise_in_thread(self._thread_id, None)
