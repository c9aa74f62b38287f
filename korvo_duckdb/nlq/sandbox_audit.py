"""The audit hook: a last line that holds while generated code runs, whatever the rules miss.

The static rules and the run-time guard judge the program's own text and the
values it touches. This layer judges what the interpreter is about to do: every
audited operation (starting a process, opening a file, a socket, a foreign
call, an import, reading a frame) raises an audit event before it happens, and
the hook refuses the event by raising, so the operation never takes place.

Why a hook cannot be taken away by the code it watches: the interpreter keeps
audit hooks in a list of its own that no Python function reads or shortens;
adding a hook raises the event "sys.addaudithook", refused here during a run;
and generated code names no module, so it can reach neither this module's
state nor `sys`. The hook is added once per process and stays; outside a run,
and on every thread but the one running generated code, it decides nothing.

A refusal is remembered on the run as well as raised, so a program that catches
the error still ends with it (`RunRefusals`).
"""

from __future__ import annotations

import os
import sys
import sysconfig
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

from korvo_duckdb.heavy_modules import import_now
from korvo_duckdb.nlq.sandbox_errors import SandboxExecutionError

__all__ = ["GENERATED_CODE_FILE", "RunRefusals", "audited_run", "install_audit_hook"]

# The file name generated code is compiled under; frames of that file are the
# program's own.
GENERATED_CODE_FILE = "<nlq-generated>"


class SandboxRefusal(SandboxExecutionError):
    """An operation generated code is not allowed to cause, stopped before it ran."""


class SandboxFileRefusal(SandboxRefusal, PermissionError):
    """A file or directory operation stopped before it ran; a PermissionError too, so
    that library code which copes with an unreadable or unwritable file (the import
    system's bytecode cache, say) goes on as it would."""


class RunRefusals:
    """What one run was refused, in order; the first refusal is the run's error."""

    def __init__(self) -> None:
        self.reasons: list[str] = []

    def refuse(self, reason: str) -> None:
        self.reasons.append(reason)

    def first(self) -> str | None:
        return self.reasons[0] if self.reasons else None


# Operations no run needs, whoever asks for them: the event and what it does.
_REFUSED_EVENTS = {
    "os.system": "run a shell command",
    "os.fork": "fork the process",
    "os.forkpty": "fork the process",
    "pty.spawn": "start a process",
    "os.kill": "signal a process",
    "os.killpg": "signal a process",
    "signal.pthread_kill": "signal a thread",
    "os.putenv": "change the environment",
    "os.unsetenv": "change the environment",
    "sys.addaudithook": "add an audit hook",
    "sys.settrace": "trace the interpreter",
    "sys.setprofile": "trace the interpreter",
    "sys._current_frames": "read the frames of other threads",
    "sys._current_exceptions": "read the frames of other threads",
    "gc.get_objects": "walk the object graph",
    "gc.get_referrers": "walk the object graph",
    "gc.get_referents": "walk the object graph",
    "pickle.find_class": "unpickle data",
    "code.__new__": "build a code object",
    "function.__new__": "build a function",
    "resource.setrlimit": "change the process's limits",
    "resource.prlimit": "change the process's limits",
    "sqlite3.connect": "open a database",
    "webbrowser.open": "open a browser",
    "urllib.Request": "use the network",
    "http.client.connect": "use the network",
    "ftplib.connect": "use the network",
    "smtplib.connect": "use the network",
    "poplib.connect": "use the network",
    "imaplib.open": "use the network",
    "nntplib.connect": "use the network",
    "telnetlib.Telnet.open": "use the network",
}
_REFUSED_PREFIXES = {
    "os.exec": "replace the process",
    "os.posix_spawn": "start a process",
    "os.spawn": "start a process",
    "subprocess.": "start a process",
    "_posixsubprocess.": "start a process",
    "socket.": "use the network",
    "ctypes.": "call foreign code",
    "shutil.": "copy or remove files",
}
# File-system changes; refused as file refusals.
_FILE_CHANGE_EVENTS = frozenset(
    {
        "os.chdir",
        "os.chflags",
        "os.chmod",
        "os.chown",
        "os.lchflags",
        "os.lchmod",
        "os.lchown",
        "os.link",
        "os.mkdir",
        "os.remove",
        "os.rename",
        "os.rmdir",
        "os.symlink",
        "os.truncate",
        "os.utime",
        "os.setxattr",
        "os.removexattr",
    }
)
# Reads of a directory, allowed where reading files is.
_LISTING_EVENTS = frozenset({"os.listdir", "os.scandir", "glob.glob", "glob.glob/2"})
# Introspection the interpreter audits: refused when the program itself asks, not
# when library code it calls does (the warnings machinery reads frames, a named
# tuple class sets its own members).
_OWN_FRAME_EVENTS = frozenset(
    {
        "object.__getattr__",
        "object.__setattr__",
        "object.__delattr__",
        "sys._getframe",
        "sys._getframemodulename",
    }
)

# What a run may import when it was not imported before: the library, what it
# runs on, and the standard modules a query's answer or its formatting loads.
_IMPORTABLE_PACKAGES = frozenset(
    {
        "korvo_duckdb",
        "duckdb",
        "pandas",
        "numpy",
        "pyarrow",
        "dateutil",
        "pytz",
        "tzdata",
        "six",
        "encodings",
        "_strptime",
        "_datetime",
        "_decimal",
        "_pydecimal",
        "_json",
        "_csv",
        "_bisect",
        "_heapq",
        "_random",
        "_statistics",
        "_struct",
        "_zoneinfo",
        "abc",
        "array",
        "ast",
        "base64",
        "binascii",
        "bisect",
        "calendar",
        "cmath",
        "codecs",
        "collections",
        "contextlib",
        "copy",
        "copyreg",
        "csv",
        "dataclasses",
        "datetime",
        "decimal",
        "difflib",
        "enum",
        "fractions",
        "functools",
        "gettext",
        "hashlib",
        "heapq",
        "ipaddress",
        "itertools",
        "json",
        "keyword",
        "linecache",
        "locale",
        "math",
        "numbers",
        "operator",
        "pprint",
        "random",
        "re",
        "reprlib",
        "statistics",
        "string",
        "struct",
        "textwrap",
        "time",
        "token",
        "tokenize",
        "traceback",
        "types",
        "typing",
        "unicodedata",
        "uuid",
        "warnings",
        "weakref",
        "zoneinfo",
    }
)

_lock = threading.Lock()
_installed = False
# Thread id -> the refusals of the run going on in that thread.
_active_runs: dict[int, RunRefusals] = {}
_judging = threading.local()


def _readable_roots() -> tuple[str, ...]:
    """Where a run may read files: the interpreter's own libraries, the installed
    packages, this library's directory and the time-zone data."""
    roots = {sys.prefix, sys.base_prefix, sys.exec_prefix}
    paths = sysconfig.get_paths()
    roots.update(paths[key] for key in ("stdlib", "platstdlib", "purelib", "platlib"))
    roots.add(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    try:
        import zoneinfo

        roots.update(zoneinfo.TZPATH)
    except ImportError:  # an interpreter without time-zone support reads none
        pass
    return tuple(sorted(os.path.realpath(root) for root in roots if root))


_READABLE_ROOTS = _readable_roots()
# Files the import system reads from any directory on the module path.
_CODE_SUFFIXES = (".py", ".pyc", ".so", ".pyd", ".pth")


def _path_text(path: Any) -> str | None:
    try:
        return os.path.realpath(os.fsdecode(os.fspath(path)))
    except (TypeError, ValueError, OSError):
        return None


def _under(path: str, root: str) -> bool:
    return path == root or path.startswith(root.rstrip(os.sep) + os.sep)


def _readable(path: Any) -> bool:
    text = _path_text(path)
    if text is None:
        return False
    if any(_under(text, root) for root in _READABLE_ROOTS):
        return True
    if not text.endswith(_CODE_SUFFIXES):
        return False
    return any(
        entry and _under(text, os.path.realpath(entry))
        for entry in sys.path
        if isinstance(entry, str)
    )


def _opens_for_writing(mode: Any, flags: Any) -> bool:
    if isinstance(mode, str) and any(letter in mode for letter in "wax+"):
        return True
    write_flags = os.O_WRONLY | os.O_RDWR | os.O_APPEND | os.O_CREAT | os.O_TRUNC
    return isinstance(flags, int) and bool(flags & write_flags)


def _is_bytecode_cache(path: Any) -> bool:
    text = _path_text(path)
    return text is not None and os.path.basename(os.path.dirname(text)) == "__pycache__"


def _called_by_generated_code() -> bool:
    """Whether the code that raised the event, the first frame outside this module,
    is the program's own."""
    frame = sys._getframe(1)
    while frame is not None and frame.f_code.co_filename == __file__:
        frame = frame.f_back
    return frame is not None and frame.f_code.co_filename == GENERATED_CODE_FILE


def _judge(event: str, args: tuple) -> tuple[str, type[SandboxRefusal], bool] | None:
    """(what was refused, the error to raise, whether the run fails for it), or None."""
    activity = _REFUSED_EVENTS.get(event)
    if activity is None:
        activity = next(
            (what for prefix, what in _REFUSED_PREFIXES.items() if event.startswith(prefix)),
            None,
        )
    if activity is not None:
        return f"{activity} ({event})", SandboxRefusal, True
    if event == "open":
        path, mode, flags = (list(args) + [None, None, None])[:3]
        if isinstance(path, int):
            return f"open file descriptor {path} ({event})", SandboxFileRefusal, True
        if _opens_for_writing(mode, flags):
            # The import system caches bytecode where it can; refusing that is
            # no fault of the program.
            return (
                f"write the file {path!s} ({event})",
                SandboxFileRefusal,
                not (_is_bytecode_cache(path)),
            )
        if not _readable(path):
            return f"read the file {path!s} ({event})", SandboxFileRefusal, True
        return None
    if event in _LISTING_EVENTS:
        path = args[0] if args else "."
        if not _readable(path if path is not None else "."):
            return f"list the directory {path!s} ({event})", SandboxFileRefusal, True
        return None
    if event in _FILE_CHANGE_EVENTS:
        path = args[0] if args else None
        cache = event == "os.mkdir" and os.path.basename(str(path)) == "__pycache__"
        return f"change the file system at {path!s} ({event})", SandboxFileRefusal, not cache
    if event == "import":
        module = str(args[0]) if args else ""
        if module.partition(".")[0] not in _IMPORTABLE_PACKAGES:
            return f"import the module {module} ({event})", SandboxRefusal, True
        return None
    if event in _OWN_FRAME_EVENTS and _called_by_generated_code():
        detail = f" {args[1]}" if event.startswith("object.") and len(args) > 1 else ""
        return f"introspect{detail} ({event})", SandboxRefusal, True
    return None


def _audit_hook(event: str, args: tuple) -> None:
    refusals = _active_runs.get(threading.get_ident())
    if refusals is None or getattr(_judging, "busy", False):
        return
    # Judging reads frames and paths, which raise events of their own.
    _judging.busy = True
    try:
        verdict = _judge(event, args)
    finally:
        _judging.busy = False
    if verdict is None:
        return
    what, error, fails_the_run = verdict
    message = f"generated code may not {what}; the sandbox stopped it before it ran"
    if fails_the_run:
        refusals.refuse(message)
    raise error(message)


def install_audit_hook() -> None:
    """Add the hook to this process, once."""
    global _installed
    with _lock:
        if not _installed:
            sys.addaudithook(_audit_hook)
            _installed = True


@contextmanager
def audited_run(refusals: RunRefusals) -> Iterator[RunRefusals]:
    """Judge every audited operation of the calling thread, for the block's duration,
    recording what is refused in `refusals`."""
    install_audit_hook()
    import_now()
    thread = threading.get_ident()
    if thread in _active_runs:
        raise SandboxExecutionError("generated code cannot run inside another generated run")
    _active_runs[thread] = refusals
    try:
        yield refusals
    finally:
        _active_runs.pop(thread, None)
