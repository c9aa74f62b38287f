"""The isolated executor's child process: how it starts, what it is given, and how
its one answer comes back.

The child is a fresh interpreter in isolated mode (no user site directory, no
PYTHON* variables), started with an environment of its own that holds only
what a run needs (`CHILD_ENVIRONMENT_NAMES`): nothing the caller keeps in its
environment, keys and passwords included, reaches it. Its call (a module-level
function and its arguments, functions travelling by module and name) comes in
on its standard input; its answer goes out on a pipe of its own, as one
length-prefixed pickle.

The child runs generated code, so its answer is data from an untrusted peer: the
parent unpickles it with `decode_answer`, which builds only plain values, the
standard library's dates, times and numbers, and pandas and NumPy containers of
them, and refuses any other class before anything of it is made.
"""

from __future__ import annotations

import io
import multiprocessing.spawn
import os
import pickle
import re
import selectors
import struct
import subprocess
import sys
import time
from collections.abc import Callable
from typing import Any

__all__ = [
    "ANSWER_PIPE",
    "CHILD_ENVIRONMENT_NAMES",
    "ChildCall",
    "UntrustedAnswerError",
    "answer_pipe_bytes",
    "child_environment",
    "database_writer",
    "decode_answer",
    "is_lock_conflict",
    "split_answer",
    "start_child",
]

# Settings a run reads from the environment: where programs and libraries are,
# the locale and time zone, the temporary directory, the numeric libraries'
# processor and thread settings, and the engine's own plan-cache budget.
CHILD_ENVIRONMENT_NAMES = (
    "PATH",
    "HOME",
    "LANG",
    "LANGUAGE",
    "LC_ALL",
    "LC_COLLATE",
    "LC_CTYPE",
    "LC_MESSAGES",
    "LC_MONETARY",
    "LC_NUMERIC",
    "LC_TIME",
    "TZ",
    "TMPDIR",
    "LD_LIBRARY_PATH",
    "OPENBLAS_CORETYPE",
    "OPENBLAS_L2_SIZE",
    "OPENBLAS_NUM_THREADS",
    "OMP_NUM_THREADS",
    "MKL_NUM_THREADS",
    "DREV_PLAN_CACHE_BYTES",
)

# What the child runs first: read the call, put the caller's module path in
# place, hand over to `run_child`. A fixed text; the call travels as data.
_BOOTSTRAP = (
    "import pickle, sys\n"
    "request = pickle.load(sys.stdin.buffer)\n"
    "sys.path[:] = request['sys_path']\n"
    "from korvo_duckdb.nlq.isolated_process import run_child\n"
    "run_child(request)\n"
)
_LENGTH = struct.Struct(">Q")
# Once an answer has begun, each further piece must come within this many seconds.
_ANSWER_IDLE_SECONDS = 60.0


class _AnswerPipeSlot:
    """Stands in a child's arguments for the pipe it answers on."""


ANSWER_PIPE = _AnswerPipeSlot()


class UntrustedAnswerError(Exception):
    """The child's answer holds something the parent does not build from untrusted data."""


class _AnswerPipe:
    """The child's end: one `send` of one object, then `close`."""

    def __init__(self, fd: int) -> None:
        self._fd = fd

    def send(self, value: Any) -> None:
        data = pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL)
        with os.fdopen(os.dup(self._fd), "wb") as out:
            out.write(_LENGTH.pack(len(data)))
            out.write(data)

    def close(self) -> None:
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1


def child_environment() -> dict[str, str]:
    """The environment a child starts with: the listed settings the caller has."""
    return {name: os.environ[name] for name in CHILD_ENVIRONMENT_NAMES if name in os.environ}


def _preparation_data() -> dict:
    """What the child needs to find the caller's modules (its module path, working
    directory and main module), without the caller's process key."""
    data = multiprocessing.spawn.get_preparation_data("korvo-isolated-run")
    for private in ("authkey", "start_method"):
        data.pop(private, None)
    return data


class ChildCall:
    """One child process running one call, and the parent's end of its answer pipe."""

    def __init__(self, process: subprocess.Popen, answer_fd: int) -> None:
        self.process = process
        self._answer_fd = answer_fd

    def read_answer(self, timeout_seconds: float | None, max_bytes: int) -> bytes | None:
        """The child's answer as it sent it; None when none began within the limit.
        An answer cut short (the child ended half-way) comes back as what arrived; one
        that says it is longer than `max_bytes` is refused before it is read."""
        chunks: list[bytes] = []
        received = 0
        deadline = None if timeout_seconds is None else time.monotonic() + timeout_seconds
        with selectors.DefaultSelector() as selector:
            selector.register(self._answer_fd, selectors.EVENT_READ)
            while True:
                if not chunks and deadline is not None:
                    wait: float | None = max(0.0, deadline - time.monotonic())
                else:
                    wait = None if not chunks else _ANSWER_IDLE_SECONDS
                if not selector.select(wait):
                    return None if not chunks else b"".join(chunks)
                data = os.read(self._answer_fd, 1 << 20)
                if not data:
                    return b"".join(chunks)
                chunks.append(data)
                received += len(data)
                if received >= _LENGTH.size:
                    head = chunks[0] if len(chunks[0]) >= _LENGTH.size else b"".join(chunks)
                    (length,) = _LENGTH.unpack_from(head)
                    if length > max_bytes:
                        raise UntrustedAnswerError(
                            f"the isolated run's answer is {length} bytes, past the answer "
                            f"limit of {max_bytes} bytes; aggregate, filter or limit the query"
                        )

    def close(self) -> None:
        if self._answer_fd >= 0:
            os.close(self._answer_fd)
            self._answer_fd = -1


def _error_stream() -> Any:
    try:
        return sys.stderr.fileno()
    except (AttributeError, OSError, ValueError):
        return subprocess.DEVNULL


def start_child(function: Callable[..., None], args: tuple) -> ChildCall:
    """Start a child that calls `function(*args)`, with `ANSWER_PIPE` among the
    arguments replaced by the child's answer pipe."""
    request_call = pickle.dumps((function, args), protocol=pickle.HIGHEST_PROTOCOL)
    read_end, write_end = os.pipe()
    try:
        process = subprocess.Popen(  # noqa: S603 - our own interpreter and fixed bootstrap
            [sys.executable, "-I", "-c", _BOOTSTRAP],
            stdin=subprocess.PIPE,
            # What the library reports goes to the error stream.
            stdout=_error_stream(),
            env=child_environment(),
            pass_fds=(write_end,),
            close_fds=True,
        )
    except BaseException:
        os.close(read_end)
        raise
    finally:
        os.close(write_end)
    request = {
        "sys_path": list(sys.path),
        "preparation": _preparation_data(),
        "call": request_call,
        "answer_fd": write_end,
    }
    try:
        pickle.dump(request, process.stdin, protocol=pickle.HIGHEST_PROTOCOL)
        process.stdin.close()
    except (BrokenPipeError, OSError):
        pass  # a child that died at once: its missing answer says so
    return ChildCall(process, read_end)


def run_child(request: dict) -> None:
    """The child's side: set up like the caller, then make the call. A call that
    cannot be loaded (its module fails to import, say) is answered with that error."""
    pipe = _AnswerPipe(int(request["answer_fd"]))
    try:
        multiprocessing.spawn.prepare(request["preparation"])
        function, args = pickle.loads(request["call"])  # noqa: S301 - from the parent
    except Exception as err:  # noqa: BLE001 - the parent reads it as the run's failure
        pipe.send(
            ("error", f"the isolated child could not load its call: {type(err).__name__}: {err}")
        )
        pipe.close()
        return
    function(*(pipe if isinstance(arg, _AnswerPipeSlot) else arg for arg in args))


def answer_pipe_bytes(limits: Any) -> int:
    """How long an answer the parent reads at most: the answer limit's bytes, with room
    for the pickle's own framing (its text is UTF-8, up to four bytes a character)."""
    return 4 * int(limits.bytes) + (1 << 20)


# DuckDB's words when another connection holds the file's lock.
_LOCK_CONFLICT = re.compile(r"Could not set lock on file|Conflicting lock is held")


def is_lock_conflict(text: str) -> bool:
    """Whether a failure's text is DuckDB refusing a file that another holds."""
    return _LOCK_CONFLICT.search(text) is not None


def database_writer(path: str) -> int | None:
    """The process holding `path` open for writing (this one included), where the host
    lists its file locks (Linux); else None. Read from the host's list, never by
    opening the file here: closing any descriptor of a file drops every lock this
    process holds on it, DuckDB's own among them."""
    try:
        status = os.stat(path)
        with open("/proc/locks") as listing:
            lines = listing.read().splitlines()
    except OSError:
        return None
    device = f"{os.major(status.st_dev):02x}:{os.minor(status.st_dev):02x}:{status.st_ino}"
    for line in lines:
        fields = line.split()
        # "1: POSIX  ADVISORY  WRITE 4242 fe:00:2146544 0 EOF"
        if len(fields) >= 6 and fields[3] == "WRITE" and fields[5] == device:
            try:
                return int(fields[4])
            except ValueError:
                return None
    return None


def split_answer(data: bytes | None) -> bytes | None:
    """The pickle of a whole answer, or None when the data is not one."""
    if data is None or len(data) < _LENGTH.size:
        return None
    (length,) = _LENGTH.unpack_from(data)
    if len(data) != _LENGTH.size + length:
        return None
    return data[_LENGTH.size :]


# The classes and functions an answer may be built from: each does no more than
# make a value from the values given to it.
_ANSWER_GLOBALS = frozenset(
    {
        ("builtins", name)
        for name in (
            "bool",
            "bytearray",
            "bytes",
            "complex",
            "dict",
            "float",
            "frozenset",
            "int",
            "list",
            "range",
            "set",
            "slice",
            "str",
            "tuple",
        )
    }
    | {("datetime", name) for name in ("date", "datetime", "time", "timedelta", "timezone")}
    | {("decimal", "Decimal"), ("uuid", "UUID"), ("collections", "OrderedDict")}
    | {("zoneinfo", "ZoneInfo")}
    | {("pyarrow.lib", name) for name in ("_restore_array", "py_buffer", "type_for_alias")}
    | {
        (module, name)
        for module in ("numpy.core.multiarray", "numpy._core.multiarray")
        for name in ("_reconstruct", "scalar")
    }
    | {(module, "_frombuffer") for module in ("numpy.core.numeric", "numpy._core.numeric")}
    | {("numpy", "dtype"), ("numpy", "ndarray")}
    | {
        ("pandas", name)
        for name in (
            "BooleanDtype",
            "Categorical",
            "CategoricalDtype",
            "DataFrame",
            "DatetimeTZDtype",
            "Float32Dtype",
            "Float64Dtype",
            "Index",
            "Int8Dtype",
            "Int16Dtype",
            "Int32Dtype",
            "Int64Dtype",
            "MultiIndex",
            "NA",
            "RangeIndex",
            "Series",
            "StringDtype",
            "UInt8Dtype",
            "UInt16Dtype",
            "UInt32Dtype",
            "UInt64Dtype",
        )
    }
    | {
        ("pandas.arrays", name)
        for name in (
            "ArrowExtensionArray",
            "ArrowStringArray",
            "BooleanArray",
            "DatetimeArray",
            "FloatingArray",
            "IntegerArray",
            "StringArray",
            "TimedeltaArray",
        )
    }
    | {
        ("pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked"),
        ("pandas._libs.internals", "_unpickle_block"),
        ("pandas._libs.tslibs.nattype", "_nat_unpickle"),
        ("pandas._libs.tslibs.timedeltas", "_timedelta_unpickle"),
        ("pandas._libs.tslibs.timestamps", "_unpickle_timestamp"),
        ("pandas.core.indexes.base", "_new_Index"),
        ("pandas.core.internals.managers", "BlockManager"),
        ("pandas.core.internals.managers", "SingleBlockManager"),
    }
)


def _answer_attributes() -> frozenset:
    """The members an answer may name through `getattr` (a time zone's pickle names
    its class's own maker so)."""
    import zoneinfo

    return frozenset({(zoneinfo.ZoneInfo, "_unpickle")})


def _answer_getattr(owner: Any, name: str) -> Any:
    if (owner, name) not in _answer_attributes():
        raise UntrustedAnswerError(
            f"the isolated run answered with a reference to the member {name!r} of "
            f"{owner!r}, which is not taken back from the child"
        )
    return getattr(owner, name)


class _AnswerUnpickler(pickle.Unpickler):
    def find_class(self, module: str, name: str) -> Any:
        if (module, name) == ("builtins", "getattr"):
            return _answer_getattr
        if (module, name) not in _ANSWER_GLOBALS:
            raise UntrustedAnswerError(
                f"the isolated run answered with a value of type {module}.{name}, which is "
                "not taken back from the child; answer with rows (to_dict()), a frame "
                "(to_df()) or plain values"
            )
        return super().find_class(module, name)


def decode_answer(data: bytes) -> Any:
    """The child's answer, built only from `_ANSWER_GLOBALS`."""
    return _AnswerUnpickler(io.BytesIO(data)).load()
