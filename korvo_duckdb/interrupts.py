"""Interrupts that stop the work.

DuckDB reports a statement stopped by Ctrl-C (or by `interrupt()`) as an
ordinary error, "Query interrupted", which every `except Exception` on the
library's roads would take for a failure to work around: a query was run again,
a rule's settle reported and moved on. Where the library runs a statement or
reads its rows it turns that error back into the `KeyboardInterrupt` it was,
which those handlers let through to the caller.

Ctrl-C also has to reach a statement while it runs. DuckDB's Python client
looks for a signal only between the steps of a statement, which for a parallel
statement is when it ends, while `interrupt()` from another thread stops it
within a second. So the engine counts each Ctrl-C in a SIGINT handler it puts
in front of Python's own (handing the signal on, so Python still raises
`KeyboardInterrupt`) and then writes a byte to a pipe; a thread here, blocked
on the pipe's other end, interrupts each call the library is making on a
connection (a statement or a fetch on a model's connection, its cursors or its
upkeep cursor) that began before the request. The engine's watcher interrupts
the engine's own connections the same way. A call begun after the request (the
caller's next statement, once the KeyboardInterrupt reached it) runs on.

Python's `signal.signal` puts Python's handler back in front of the engine's
(a notebook kernel does so before each cell it runs): while Python's handler is
the one that raises `KeyboardInterrupt`, each statement the library starts puts
the engine's back in front of it. A host with a handler of its own keeps it:
Ctrl-C then reaches that handler alone, when Python gets to run it (for a
parallel statement, when it ends). The two ways to combine them: the host asks
for a stop with `request_interrupt()` (the engine's `drev_request_interrupt()`),
from any thread, and the engine's work and the library's statements stop as for
a Ctrl-C; or it calls `watch_interrupt_signal()` once its handler is in place,
and each Ctrl-C stops the work at once and then reaches the host's handler.

>>> signal.signal(signal.SIGINT, on_ctrl_c)  # doctest: +SKIP
>>> watch_interrupt_signal()  # doctest: +SKIP
True
"""

from __future__ import annotations

import _signal  # type: ignore[import-not-found]  # CPython's C module under `signal`
import contextlib
import ctypes
import os
import signal
import threading
import weakref
from typing import Any, NamedTuple

import duckdb

__all__ = [
    "CommittedInterrupt",
    "install_engine",
    "interrupt_requests",
    "interruptible",
    "is_interrupt",
    "raise_if_interrupt",
    "request_interrupt",
    "watch_interrupt_signal",
    "watched",
]


# The signal's number, looked up once.
_SIGINT = int(signal.SIGINT)

# DuckDB's connection, which has `interrupt`: no look-up for it at each call.
_CONNECTION = duckdb.DuckDBPyConnection

# What the engine's statements fail with when a request stopped their work.
_ENGINE_INTERRUPTED = "drev: interrupted"

# Looked up once: every statement and fetch asks which SIGINT handler Python
# holds (the C module's look-up: `signal.getsignal` first tries the handler as
# an enum member, which costs more than a short statement's own run).
_get_signal = _signal.getsignal
_PYTHONS_HANDLER = signal.default_int_handler
_weak = weakref.ref

# The request count of an ended call's entry: above every count, so no request
# interrupts it.
_ENDED = 1 << 64

# Entries kept before the ended ones and those of connections gone are let go.
_KEPT_ENTRIES = 32


def is_interrupt(error: BaseException) -> bool:
    """Whether `error` is DuckDB's report of a statement it stopped on request, or
    the engine's (its loops stopped by a request).

    >>> is_interrupt(RuntimeError("Query interrupted"))
    True
    >>> is_interrupt(duckdb.InvalidInputException("Invalid Input Error: drev: interrupted"))
    True
    >>> is_interrupt(RuntimeError("Binder Error: no such column"))
    False
    """
    if isinstance(error, duckdb.InterruptException):
        return True
    if isinstance(error, duckdb.Error) and _ENGINE_INTERRUPTED in str(error):
        return True
    return isinstance(error, RuntimeError) and str(error).startswith("Query interrupted")


class CommittedInterrupt(KeyboardInterrupt):
    """A Ctrl-C that came as the transaction it stopped committed: DuckDB does not
    stop a COMMIT, and Python raises the signal's `KeyboardInterrupt` once the
    statement has returned. What the transaction wrote stands in full; the
    interrupt still reaches the caller, who is told so."""


def raise_if_interrupt(error: BaseException) -> None:
    """Raise `KeyboardInterrupt` in place of `error` when it reports an interrupt."""
    if is_interrupt(error):
        raise KeyboardInterrupt(str(error)) from error


class _EngineCalls(NamedTuple):
    """The engine's interrupt calls, looked up once: a look-up later, inside a
    question's sandbox, would be a foreign-code event its audit refuses."""

    requests: Any
    watch_signal: Any
    set_notice: Any
    request: Any
    # the handler put in front again (when asked) and the count, in one call;
    # None for an engine without it, whose two calls are made instead
    watch_start: Any


class _Watch:
    """The calls Ctrl-C interrupts, and the thread that interrupts them."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        # Per connection, the call begun on it last: the connection (held
        # weakly) and the engine's request count when the call began, or
        # `_ENDED` once it has ended. Ended in place, without the lock (a plain
        # read ends its watch at the fetch, right after DuckDB returns, where
        # every step costs most); replaced by the connection's next call.
        self.running: dict[int, list[Any]] = {}
        self.engine: _EngineCalls | None = None
        self.reader: threading.Thread | None = None
        self.pipe: tuple[int, int] | None = None

    def start_reader(self) -> None:
        """Open the pipe, hand its write end to the engine and start the reader (under `lock`)."""
        read_end, write_end = os.pipe()
        os.set_blocking(write_end, False)
        self.pipe = (read_end, write_end)
        self.engine.set_notice(write_end)
        self.reader = threading.Thread(
            target=self.read_notices, args=(read_end,), name="korvo-interrupts", daemon=True
        )
        self.reader.start()

    def read_notices(self, read_end: int) -> None:
        while True:
            try:
                notices = os.read(read_end, 512)
            except OSError:
                return  # the pipe was closed: a forked child starts its own
            if not notices:
                return
            self.interrupt_running()

    def interrupt_running(self) -> None:
        """Interrupt each call that began before the latest request: one begun
        since (the caller's next statement, once Ctrl-C reached it) runs on."""
        now = int(self.engine.requests())
        # Under the lock that each call takes to begin and to end: a call that
        # ended since the look and the caller's next one begun on the same
        # connection would otherwise take the interrupt meant for the first.
        # An entry ended since the look interrupts a connection on which nothing
        # of the library's runs until the lock is let go: DuckDB clears the
        # request as its next statement begins.
        with self.lock:
            for held, start in list(self.running.values()):
                con = held() if start < now else None
                if con is not None:
                    with contextlib.suppress(duckdb.Error):  # closed since: nothing runs on it
                        con.interrupt()

    def under_way(self, con: Any = None) -> bool:
        """Whether a watched call runs on `con`, or on any connection when None."""
        with self.lock:
            if con is not None:
                entry = self.running.get(id(con))
                return entry is not None and entry[1] is not _ENDED
            return any(entry[1] is not _ENDED for entry in self.running.values())

    def let_go_of_idle(self, keeping: int) -> None:
        """Drop the entries of connections gone or idle but `keeping`'s (under
        `lock`): they interrupt nothing."""
        running = self.running
        for key, kept in list(running.items()):
            if key != keeping and (kept[1] is _ENDED or kept[0]() is None):
                del running[key]

    def forget_after_fork(self) -> None:
        """In a forked child: the pipe and the reader are the parent's."""
        self.lock = threading.Lock()
        self.running = {}
        self.reader = None
        if self.pipe is not None:
            for end in self.pipe:
                with contextlib.suppress(OSError):
                    os.close(end)
            self.pipe = None
        if self.engine is not None:
            self.engine.set_notice(-1)


_watch = _Watch()
if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_watch.forget_after_fork)


class _InterruptibleCall:
    """Around one DuckDB call on `con` (a statement, a fetch): Ctrl-C interrupts
    it while it runs, and an interrupt leaves it as a `KeyboardInterrupt`,
    whether DuckDB reported it or Python's own SIGINT handler, left pending,
    raises it as the call ends (unless `translates` is false: `watched`).

    A class, not a generator, and made by `interruptible(con)` directly, since
    every statement and fetch through a model's connection passes it. Once
    ended it may be entered again, for the connection's next call: the entry it
    made is armed again while it is still the connection's last.

    >>> raw = model.con._con  # doctest: +SKIP
    >>> with interruptible(raw):  # doctest: +SKIP
    ...     rows = raw.execute("SELECT 42").fetchall()
    """

    __slots__ = ("con", "entry", "key", "outer", "translates", "watched")

    def __init__(self, con: Any, translates: bool = True) -> None:
        self.con = con
        self.key = id(con)
        self.entry: list[Any] | None = None
        self.outer: list[Any] | None = None
        self.translates = translates
        self.watched = False

    def __enter__(self) -> None:
        watch = _watch
        engine = watch.engine
        con = self.con
        if engine is None or (
            con.__class__ is not _CONNECTION and not callable(getattr(con, "interrupt", None))
        ):
            return
        # `_keep_signal_watched`, in one engine call: every statement and fetch
        # pass here, and each call into the engine costs more than its work
        if watch.reader is None or engine.watch_start is None:
            _keep_signal_watched()
            start = engine.requests()
        else:
            start = engine.watch_start(_get_signal(_SIGINT) is _PYTHONS_HANDLER)
        entry = self.entry
        key = self.key
        running = watch.running
        # Under the lock the reader interrupts under: a call begun once it let
        # go begins after the interrupts it made, which DuckDB clears.
        with watch.lock:
            outer = running.get(key)
            if outer is entry and entry is not None:
                # this watch's own entry, the connection's last: armed again
                entry[1] = start
                outer = None
            else:
                entry = self.entry = [_weak(con), start]
                running[key] = entry
                if len(running) > _KEPT_ENTRIES:
                    watch.let_go_of_idle(key)
        self.outer = None if outer is None or outer[1] is _ENDED else outer
        self.watched = True

    def __exit__(self, kind: Any, error: BaseException | None, traceback: Any) -> bool:
        # Being a Python call, this is also where a Ctrl-C that DuckDB left
        # pending (the call stopped by `interrupt()` before DuckDB looked for the
        # signal) raises its KeyboardInterrupt: at the call, before any handler
        # of the caller's runs. The entry then stays until the next call on the
        # connection replaces it; meanwhile it interrupts nothing that runs.
        # A watch may span a statement and the fetch of its result (the proxy's
        # plain reads), ended once, at the fetch or the connection's next
        # statement: a call begun on the connection since keeps its own entry.
        if self.watched:
            self.watched = False
            outer = self.outer
            if outer is not None:
                watch = _watch
                with watch.lock:
                    if watch.running.get(self.key) is self.entry:
                        watch.running[self.key] = outer
            # Ended in place: the reader passes it by, the next call replaces it.
            self.entry[1] = _ENDED
        if error is not None and self.translates and isinstance(error, Exception):
            if is_interrupt(error):
                raise KeyboardInterrupt(str(error)) from error
        return False


def watched(con: Any) -> _InterruptibleCall:
    """Around one DuckDB call on `con` whose caller handles DuckDB's interrupt
    error itself (taking back what the call did first): Ctrl-C interrupts it
    while it runs, and the error is left as DuckDB raised it, unless Python's own
    handler, left pending, raises its KeyboardInterrupt as the call ends."""
    return _InterruptibleCall(con, translates=False)


# `interruptible(con)`: the watch of one call, the class itself (a call of a
# function making it would be one more step around every statement).
interruptible = _InterruptibleCall


def install_engine(engine: ctypes.CDLL) -> None:
    """Take the engine's interrupt calls from its loaded library, once per process.

    An engine without them (an older build) leaves Ctrl-C to DuckDB alone.
    """
    try:
        watch_start = _holding_the_interpreter(
            engine.drev_interrupt_watch_start, ctypes.c_uint64, ctypes.c_int
        )
    except AttributeError:
        watch_start = None
    try:
        calls = _EngineCalls(
            _holding_the_interpreter(engine.drev_interrupt_requests, ctypes.c_uint64),
            _holding_the_interpreter(engine.drev_watch_interrupt_signal, ctypes.c_int),
            engine.drev_set_interrupt_notice,
            engine.drev_request_interrupt,
            watch_start,
        )
    except AttributeError:
        return
    calls.set_notice.argtypes = [ctypes.c_int]
    calls.set_notice.restype = None
    calls.request.restype = None
    with _watch.lock:
        if _watch.engine is None:
            _watch.engine = calls
        if _watch.reader is None:
            _watch.start_reader()


def _holding_the_interpreter(function: Any, restype: Any, *argtypes: Any) -> Any:
    """`function` of the engine, called without letting go of Python's lock: the
    call made around every statement and fetch returns at once (a counter's read,
    a look at the SIGINT handler), and handing the lock over and back for each
    costs more than it does."""
    return ctypes.PYFUNCTYPE(restype, *argtypes)(ctypes.cast(function, ctypes.c_void_p).value)


def _keep_signal_watched() -> None:
    """Before a call: the reader running (a forked child starts its own), and the
    engine's SIGINT handler in front again while Python's own handler is the one
    that raises `KeyboardInterrupt` (Python's `signal.signal` put it back in front)."""
    engine = _watch.engine
    if engine is None:
        return
    if _watch.reader is None:
        with _watch.lock:
            if _watch.reader is None:
                _watch.start_reader()
    # The C module's look-up: `signal.getsignal` first tries the handler as an
    # enum member, which for a function costs more than a short statement's
    # own run through DuckDB's client (every statement and fetch pass here).
    if _signal.getsignal(_SIGINT) is signal.default_int_handler:
        engine.watch_signal()


def interrupt_requests() -> int:
    """How many interrupt requests (Ctrl-C, `request_interrupt()`) the engine has
    counted in this process; 0 before the engine is loaded. A statement stopped
    while the count stayed the same was stopped by someone's `interrupt()` (a
    time limit of the caller's), not by the user."""
    engine = _watch.engine
    return int(engine.requests()) if engine is not None else 0


def watch_interrupt_signal() -> bool:
    """Put the engine's SIGINT handler in front of the current one (a host's own,
    installed after the engine was loaded), handing each signal on to it: Ctrl-C
    then stops the engine's work and the library's statements at once, and the
    host's handler still runs as it would have. False when SIGINT is ignored
    (it stays so) or the engine is not loaded yet."""
    engine = _watch.engine
    return engine is not None and bool(engine.watch_signal())


def request_interrupt() -> None:
    """Ask for a stop, as a Ctrl-C does, from any thread: for a host whose own
    SIGINT handler stands in front of the engine's, or that has no signal.

    The engine's long loops and statements and the statements of every watched
    connection stop; work begun afterwards runs as usual. Before the engine is
    loaded there is nothing of it to stop.
    """
    engine = _watch.engine
    if engine is not None:
        engine.request()
