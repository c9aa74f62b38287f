"""The library's logger, and the output of the libraries it drives routed into it.

The library writes to standard output only the lines its reports are made
of; what the tools it calls say along the way (an exporter's notes on opset
versions, a quantiser's advice, deprecation notices from inside them) is not
the user's business unless they ask for it. `third_party_output_logged` sends
that output, for the length of one call, to the "korvo_duckdb" logger at
DEBUG, where ``logging.getLogger("korvo_duckdb").setLevel(logging.DEBUG)``
with a handler shows it again.

>>> with third_party_output_logged("onnxscript"):
...     logging.getLogger("onnxscript.version_converter").warning("converted")
"""

from __future__ import annotations

import contextlib
import logging
import threading
import warnings
from collections.abc import Iterator

__all__ = ["LibraryWarning", "log", "third_party_output_logged", "warn"]

log = logging.getLogger("korvo_duckdb")
log.addHandler(logging.NullHandler())

# Logger handlers and warning filters are process-wide: two routed blocks on
# two threads would each restore what the other had installed.
_ROUTING = threading.RLock()

# Warnings the library issues itself begin with this, and still reach the caller.
_OWN_WARNING_PREFIX = "drev"


class LibraryWarning(UserWarning):
    """What the library tells its caller without stopping: work it skipped or
    substituted, and failures it recovered from. ``warnings.simplefilter("error",
    LibraryWarning)`` turns each into an exception at the call that met it."""


def warn(message: str, stacklevel: int = 3) -> None:
    """Tell the caller `message` through the warning mechanism, never by printing.

    `stacklevel` 3 points the warning at the caller of the function that warns.
    """
    warnings.warn(message, LibraryWarning, stacklevel=stacklevel)


class _ToLibraryLog(logging.Handler):
    """Passes another library's record on to the library's logger at DEBUG."""

    def emit(self, record: logging.LogRecord) -> None:
        if record.name == log.name or record.name.startswith(log.name + "."):
            return  # the library's own record, on its way to the root's handlers
        try:
            message = record.getMessage()
        except Exception:  # noqa: BLE001 - a malformed record is still worth a line
            message = str(record.msg)
        log.debug("%s: %s", record.name, message)


@contextlib.contextmanager
def third_party_output_logged(*logger_names: str) -> Iterator[None]:
    """Route the named libraries' log records, and warnings, to the library's logger.

    The loggers are restored on leaving, whatever happens. The root logger
    gets a routing handler only while it has none, so a library's
    module-level ``logging.warning(...)`` neither prints nor configures the
    root logger behind the user's back; a root the user configured is left
    alone. Warnings the library issues itself are issued again unchanged.
    One routed block runs at a time.
    """
    with _ROUTING:
        yield from _routed(logger_names)


def _routed(logger_names: tuple[str, ...]) -> Iterator[None]:
    handler = _ToLibraryLog()
    saved = []
    for name in logger_names:
        logger = logging.getLogger(name)
        saved.append((logger, logger.handlers[:], logger.propagate))
        logger.handlers = [handler]
        logger.propagate = False
    root = logging.getLogger()
    root_routed = not root.handlers
    if root_routed:
        root.addHandler(handler)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            yield
    finally:
        if root_routed:
            root.removeHandler(handler)
        for logger, handlers, propagate in saved:
            logger.handlers = handlers
            logger.propagate = propagate
    for item in caught:
        if str(item.message).startswith(_OWN_WARNING_PREFIX) or issubclass(
            item.category, LibraryWarning
        ):
            warnings.warn_explicit(item.message, item.category, item.filename, item.lineno)
        else:
            log.debug("%s: %s", item.category.__name__, item.message)
