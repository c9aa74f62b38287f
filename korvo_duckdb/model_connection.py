"""Finding the drev engine extension and loading it into a model's connection.

The engine ships beside the package modules as ``drev.duckdb_extension``; in a
source checkout it is also found in the repository's build directory. Only
those places are searched by default: a file under the current working
directory is a native library that whoever controls that directory can plant,
so it is tried only when the caller opts in, with the loader's
``search_working_directory`` argument or the environment variable
``DREV_SEARCH_WORKING_DIRECTORY`` set to "1", "true" or "yes". Last, the engine
is loaded by name from DuckDB's own extension directory.

Loaders report on standard output, one line per event, and return whether the
engine was loaded instead of raising; the model constructor decides what a
failure means. After a load, a fixed sequence of connection-level steps runs,
each guarded on its own.
"""

from __future__ import annotations

import os
from typing import Any

EXTENSION_NAME = "drev"
EXTENSION_FILE_NAME = "drev.duckdb_extension"

# Build outputs, relative to a repository root (or, on opt-in, to the
# current working directory).
BUILD_PATHS = (
    "build/release/extension/drev/drev.duckdb_extension",
    "build/debug/extension/drev/drev.duckdb_extension",
)
_WORKING_DIRECTORY_PATHS = BUILD_PATHS + tuple("./" + path for path in BUILD_PATHS)

SEARCH_WORKING_DIRECTORY_ENV = "DREV_SEARCH_WORKING_DIRECTORY"
_TRUE_TEXTS = ("1", "true", "yes")

_PROC_MAPS = "/proc/self/maps"
_ONNXRUNTIME_MARKER = "libonnxruntime.so"
_ONNXRUNTIME_PATTERNS = ("libonnxruntime.so.*", "libonnxruntime*.dylib")

# The post-load steps' warning lines, in the order the steps run.
_WARN_CLEAR = "WARNING: drev_clear_catalog() failed after loading drev: "
_WARN_EPOCH = "WARNING: invalidate_sync_epoch() failed after loading drev: "
_WARN_JOIN = "WARNING: setting enable_drev_join failed after loading drev: "
_WARN_ONNX = "WARNING: setting drev_onnxruntime_override_path failed after loading drev: "


def _package_dir() -> str:
    return os.path.abspath(os.path.dirname(__file__))


def _repository_root() -> str:
    return os.path.dirname(_package_dir())


def _sql_string(text: str) -> str:
    return "'" + text.replace("'", "''") + "'"


def load_sql(path: str) -> str:
    """The LOAD statement for an extension file, the path as an SQL string literal."""
    return "LOAD " + _sql_string(path) + ";"


def _searches_working_directory(opt_in: bool | None) -> bool:
    if opt_in is not None:
        return bool(opt_in)
    value = os.environ.get(SEARCH_WORKING_DIRECTORY_ENV, "")
    return value.strip().lower() in _TRUE_TEXTS


def _candidate_paths(search_working_directory: bool | None = None) -> list[str]:
    """The absolute paths the loader tries, in order.

    The package's own file, the repository's build outputs, then (on opt-in
    only) the build outputs under the current working directory. Each entry is
    tried on its own even when two name the same file.
    """
    candidates = [os.path.join(_package_dir(), EXTENSION_FILE_NAME)]
    candidates += [os.path.join(_repository_root(), rel) for rel in BUILD_PATHS]
    if _searches_working_directory(search_working_directory):
        candidates += list(_WORKING_DIRECTORY_PATHS)
    return [os.path.abspath(path) for path in candidates]


def find_drev_extension() -> str | None:
    """Return the absolute path of the engine file this package loads, or None.

    The package's own file comes first, then the repository's build outputs; a
    file in the current working directory is never picked up.

    >>> find_drev_extension()  # doctest: +SKIP
    '/.../korvo_duckdb/drev.duckdb_extension'
    """
    for path in _candidate_paths(search_working_directory=False):
        if os.path.isfile(path):
            return path
    return None


def _one_line(err: BaseException) -> str:
    # DuckDB's messages can span lines; each event is reported on one line.
    return " ".join(line.strip() for line in str(err).splitlines() if line.strip())


def _run(model: Any, sql: str) -> None:
    # The result is drained at once: the connection refuses new work while a
    # result is left unfinished.
    model.con.execute(sql).fetchall()


def _running_under_pyodide() -> bool:
    """True inside the browser interpreter, decided by a run-time probe."""
    try:
        import pyodide_js  # noqa: F401
    except ImportError:
        return False
    return True


def load_drev_extension(model: Any, search_working_directory: bool | None = None) -> bool:
    """Load the engine into ``model.con`` and set the connection up; True when loaded.

    `search_working_directory` (default: the ``DREV_SEARCH_WORKING_DIRECTORY``
    environment variable) also tries the build outputs under the current working
    directory, after the package's and the repository's own files.

    >>> load_drev_extension(model)  # doctest: +SKIP
    LOADED DREV FROM: /.../build/release/extension/drev/drev.duckdb_extension
    True
    """
    if _running_under_pyodide():
        from korvo_duckdb.model_connection_pyodide import load_drev_extension_pyodide

        loaded = load_drev_extension_pyodide(model)
        if loaded:
            _post_load_drev_extension(model)
        return loaded

    loaded = False
    for path in _candidate_paths(search_working_directory):
        if not os.path.exists(path):
            continue
        try:
            _run(model, load_sql(path))
        except Exception as err:
            print(f"Error loading {path}: {_one_line(err)}")
            continue
        print(f"LOADED DREV FROM: {path}")
        loaded = True
        break

    if not loaded:
        try:
            _run(model, f"LOAD {EXTENSION_NAME};")
            loaded = True
        except Exception as err:
            print(f"Error loading drev: {_one_line(err)}")

    if loaded:
        _post_load_drev_extension(model)
    return loaded


def _post_load_drev_extension(model: Any) -> None:
    """The connection-level setup after a load: four steps, each guarded on its own.

    A failing step prints its warning line and the next step still runs.
    """
    try:
        _run(model, "SELECT drev_clear_catalog();")
    except Exception as err:
        print(_WARN_CLEAR + _one_line(err))

    try:
        from korvo_duckdb.compiler.catalog_sync import invalidate_sync_epoch

        invalidate_sync_epoch()
    except Exception as err:
        print(_WARN_EPOCH + _one_line(err))

    try:
        from korvo_duckdb.compiler.drev_join_optimizer import is_drev_join_enabled

        value = "true" if is_drev_join_enabled() else "false"
        _run(model, f"SET enable_drev_join = {value};")
    except Exception as err:
        print(_WARN_JOIN + _one_line(err))

    try:
        path = _resolve_onnxruntime_lib_path()
        if path:
            _run(model, f"SET drev_onnxruntime_override_path = {_sql_string(path)};")
    except Exception as err:
        print(_WARN_ONNX + _one_line(err))


def _resolve_onnxruntime_lib_path() -> str | None:
    """The ONNX Runtime library of the installed ``onnxruntime`` package, or None.

    The engine opens this file instead of a copy of its own. A library already
    mapped into the process wins, but only one inside the package: an unrelated
    ONNX Runtime mapped by another extension must not be handed over.
    """
    try:
        import onnxruntime
    except ImportError:
        return None
    package_dir = os.path.dirname(onnxruntime.__file__)
    resolved_dir = os.path.realpath(package_dir)

    try:
        with open(_PROC_MAPS) as maps:
            for line in maps:
                if _ONNXRUNTIME_MARKER not in line:
                    continue
                fields = line.rstrip("\n").split()
                if not fields:
                    continue
                path = fields[-1]
                real = os.path.realpath(path)
                inside = real == resolved_dir or real.startswith(resolved_dir + "/")
                if os.path.isfile(real) and inside:
                    return path
    except OSError:
        pass

    import glob

    capi = os.path.join(package_dir, "capi")
    found = []
    for pattern in _ONNXRUNTIME_PATTERNS:
        found += glob.glob(os.path.join(capi, pattern))
    found.sort()
    for path in found:
        if os.path.isfile(path) and not os.path.islink(path):
            return path
    return found[0] if found else None
