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

The same module loads, on request, the outside TabICL extension that the tabular
reasoner calls. Its local files are searched the same way, under the same
working-directory opt-in. Its fallback downloads native code from DuckDB's
community repository, while a model's connection accepts unsigned extensions
(the engine is unsigned); so the download is installed and first loaded on a
connection of its own that checks signatures, and only a file that passed that
check is then loaded by name on the model's connection.
"""

from __future__ import annotations

import atexit
import contextlib
import ctypes
import importlib.metadata
import importlib.util
import json
import os
import sys
import threading
import urllib.parse
from collections.abc import Sequence
from typing import Any

import duckdb

from korvo_duckdb import fivm_commit, interrupts
from korvo_duckdb.catalog_batch import instance_fields
from korvo_duckdb.compiler import catalog_sync, drev_join_optimizer
from korvo_duckdb.connection_lock import statement_lock_of
from korvo_duckdb.connection_statements import EXTENSION_NAME
from korvo_duckdb.connection_statements import one_line as _one_line
from korvo_duckdb.connection_statements import run_drained as _run
from korvo_duckdb.library_log import log, warn

EXTENSION_FILE_NAME = "drev.duckdb_extension"

# Build outputs, relative to a repository root (or, on opt-in, to the
# current working directory).
BUILD_PATHS = (
    "build/release/extension/drev/drev.duckdb_extension",
    "build/debug/extension/drev/drev.duckdb_extension",
)


def _working_directory_spellings(build_paths: Sequence[str]) -> tuple[str, ...]:
    # Both spellings are kept: each is tried on its own, like every candidate.
    return tuple(build_paths) + tuple("./" + path for path in build_paths)


_WORKING_DIRECTORY_PATHS = _working_directory_spellings(BUILD_PATHS)

SEARCH_WORKING_DIRECTORY_ENV = "DREV_SEARCH_WORKING_DIRECTORY"
_TRUE_TEXTS = ("1", "true", "yes")

TABFM_EXTENSION_NAME = "anofox_tabfm"
TABFM_EXTENSION_FILE_NAME = "anofox_tabfm.duckdb_extension"
TABFM_BUILD_PATH = "third_party/anofox_tabfm_extension/anofox_tabfm.duckdb_extension"
TABFM_BUILD_COMMAND = "`make anofox_tabfm`"
TABFM_REPOSITORY = "community"
# Where the model's connection looks for installed extensions: the checking
# connection must install into, and verify, the very file the model then loads.
_INHERITED_EXTENSION_OPTIONS = ("extension_directory", "home_directory")

_PROC_MAPS = "/proc/self/maps"
_ONNXRUNTIME_MARKER = "libonnxruntime.so"
_ONNXRUNTIME_PATTERNS = ("libonnxruntime.so.*", "libonnxruntime*.dylib")

# The post-load steps' warning lines, in the order the steps run.
_WARN_CLEAR = "WARNING: drev_clear_catalog() failed after loading drev: "
# The model field holding the epoch of the clear of the engine's catalog made
# by loading the engine for it (absent when that clear failed).
CLEARED_AT_LOAD_ATTR = "_catalog_cleared_at_load"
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


def _extension_candidates(
    file_name: str, build_paths: Sequence[str], search_working_directory: bool | None
) -> list[str]:
    """The absolute paths an extension loader tries, in order.

    The file beside the package, the repository's build outputs, then (on opt-in
    only) the build outputs under the current working directory. Each entry is
    tried on its own even when two name the same file.
    """
    candidates = [os.path.join(_package_dir(), file_name)]
    candidates += [os.path.join(_repository_root(), rel) for rel in build_paths]
    if _searches_working_directory(search_working_directory):
        candidates += list(_working_directory_spellings(build_paths))
    return [os.path.abspath(path) for path in candidates]


def _candidate_paths(search_working_directory: bool | None = None) -> list[str]:
    """The absolute paths the engine loader tries, in order."""
    return _extension_candidates(EXTENSION_FILE_NAME, BUILD_PATHS, search_working_directory)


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


def shadowing_note() -> str | None:
    """Where this package and the installed one are, when this one is a source tree that
    shadows an installed package of the same name, else None.

    Running Python from a clone that was never built in place puts the clone's
    ``korvo_duckdb/`` first on ``sys.path`` (the current directory): it is
    imported instead of the installed package, and has no engine of its own.
    """
    here = os.path.dirname(os.path.abspath(__file__))
    try:
        dist = importlib.metadata.distribution("korvo_duckdb")
    except importlib.metadata.PackageNotFoundError:
        return None
    installed = os.fspath(dist.locate_file("korvo_duckdb"))
    try:
        link = json.loads(dist.read_text("direct_url.json") or "{}")
    except ValueError:
        link = {}
    link = link if isinstance(link, dict) else {}
    url = str(link.get("url", ""))
    if (link.get("dir_info") or {}).get("editable") and url.startswith("file://"):
        # an editable install is its source tree (its site-packages folder holds the engine)
        installed = os.path.join(urllib.parse.unquote(url[len("file://") :]), "korvo_duckdb")
    if not os.path.isfile(os.path.join(installed, "__init__.py")):
        return None
    if os.path.realpath(installed) == os.path.realpath(here):
        return None
    return (
        f"this korvo_duckdb is the source tree at {here}; the installed package is at "
        f"{installed}. Python imported the tree because its parent directory comes first "
        "on sys.path (the current directory, or PYTHONPATH): run from another directory, "
        "or build the tree in place (pip install -e . there)."
    )


def _load_first_existing(model: Any, paths: Sequence[str], label: str) -> bool:
    """LOAD the first of `paths` that exists and loads; True when one did.

    A path that exists but fails warns with its error line and the search goes on.
    """
    for path in paths:
        if not os.path.exists(path):
            continue
        try:
            _run(model, load_sql(path))
        except Exception as err:
            warn(f"Error loading {path}: {_one_line(err)}")
            continue
        log.info("LOADED %s FROM: %s", label, path)
        if label == "DREV":
            _engine_loaded_from(path)
        return True
    return False


def _engine_library(path: str) -> ctypes.CDLL | None:
    """The engine's library as DuckDB loaded it from `path`, or None when it is not loaded."""
    try:
        # RTLD_NOLOAD: the copy DuckDB loaded, never a second one.
        return ctypes.CDLL(path, mode=os.RTLD_NOLOAD | os.RTLD_LAZY)
    except OSError:
        return None


def _engine_loaded_from(path: str) -> None:
    """The process-wide hooks of an engine loaded from `path`: its watcher's stop
    at exit, and Ctrl-C for the statements of the library's connections."""
    _stop_watcher_at_exit(path)
    engine = _engine_library(path)
    if engine is not None:
        interrupts.install_engine(engine)
        fivm_commit.install_engine(engine)


def _loaded_engine_path(model: Any) -> str | None:
    """Where DuckDB found the engine it loaded by name."""
    with statement_lock_of(model.con):
        rows = model.con.execute(
            "SELECT install_path FROM duckdb_extensions() "
            f"WHERE extension_name = '{EXTENSION_NAME}' AND loaded"
        ).fetchall()
    return str(rows[0][0]) if rows and rows[0][0] else None


_watcher_exit_paths: set[str] = set()
_watcher_exit_lock = threading.Lock()


def _stop_watcher_at_exit(path: str) -> None:
    """Have the engine's background watcher stop while the interpreter begins to exit.

    Interpreter exit handlers run before any C-level teardown; the engine's own
    handler may run only after DuckDB's globals are gone, with its thread inside
    a statement.
    """
    with _watcher_exit_lock:
        if path in _watcher_exit_paths:
            return
        _watcher_exit_paths.add(path)
    atexit.register(_stop_watcher, path)


def _stop_watcher(path: str) -> None:
    engine = _engine_library(path)
    try:
        if engine is not None:
            engine.drev_stop_watcher()
    except AttributeError:
        pass  # an engine without a watcher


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
    True
    """
    if _running_under_pyodide():
        # Imported only here: the browser interpreter alone needs its bridge.
        from korvo_duckdb.model_connection_pyodide import load_drev_extension_pyodide

        loaded = load_drev_extension_pyodide(model)
        if loaded:
            _post_load_drev_extension(model)
        return loaded

    loaded = _load_first_existing(model, _candidate_paths(search_working_directory), "DREV")
    if not loaded:
        try:
            _run(model, f"LOAD {EXTENSION_NAME};")
            loaded = True
        except Exception as err:
            warn(f"Error loading drev: {_one_line(err)}")
        if loaded:
            with contextlib.suppress(duckdb.Error):  # Ctrl-C is then DuckDB's alone
                path = _loaded_engine_path(model)
                if path is not None:
                    _engine_loaded_from(path)

    if loaded:
        _post_load_drev_extension(model)
    return loaded


def _post_load_drev_extension(model: Any) -> None:
    """The connection-level setup after a load: four steps, each guarded on its own.

    A failing step warns (LibraryWarning) and the next step still runs.
    """
    # Under the database's catalog locks: another model's query over the same
    # database must not lose its catalog halfway through.
    with catalog_sync.catalog_locks(model):
        cleared = True
        try:
            _run(model, "SELECT drev_clear_catalog();")
        except Exception as err:
            cleared = False
            warn(_WARN_CLEAR + _one_line(err))

        try:
            catalog_sync.invalidate_sync_epoch(model)
        except Exception as err:
            warn(_WARN_EPOCH + _one_line(err))
        else:
            if cleared:
                # a model made over this connection starts registered at this clear
                instance_fields(model)[CLEARED_AT_LOAD_ATTR] = catalog_sync.database_epoch(model)

    try:
        value = "true" if drev_join_optimizer.is_drev_join_enabled() else "false"
        _run(model, f"SET enable_drev_join = {value};")
    except Exception as err:
        warn(_WARN_JOIN + _one_line(err))

    try:
        path = _resolve_onnxruntime_lib_path()
        if path:
            _run(model, f"SET drev_onnxruntime_override_path = {_sql_string(path)};")
    except Exception as err:
        warn(_WARN_ONNX + _one_line(err))


def _resolve_onnxruntime_lib_path() -> str | None:
    """The ONNX Runtime library of the installed ``onnxruntime`` package, or None.

    The engine opens this file instead of a copy of its own. A library already
    mapped into the process wins, but only one inside the package: an unrelated
    ONNX Runtime mapped by another extension must not be handed over. The
    package is found, not imported: importing it costs a tenth of a second,
    which every `Model()` would pay whether or not it ever runs a network.
    """
    package_dir = _onnxruntime_package_dir()
    if package_dir is None:
        return None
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


def _onnxruntime_package_dir() -> str | None:
    """The directory of the ``onnxruntime`` package an import would load, or None."""
    if "onnxruntime" in sys.modules:  # imported already, or marked as not importable
        module = sys.modules["onnxruntime"]
        origin = getattr(module, "__file__", None)
        return os.path.dirname(origin) if origin else None
    try:
        spec = importlib.util.find_spec("onnxruntime")
    except (ImportError, ValueError):
        return None
    if spec is None or not spec.submodule_search_locations:
        return None
    return next(iter(spec.submodule_search_locations), None)


def load_anofox_tabfm_extension(model: Any, search_working_directory: bool | None = None) -> bool:
    """Load the TabICL extension into ``model.con``; True when its functions can be called.

    A local build is tried first (beside the package, then the repository's build
    output; the working directory only on the same opt-in as the engine loader),
    then DuckDB's community repository. A downloaded extension must pass DuckDB's
    signature check before the model's connection loads it. Failures are warnings
    (`LibraryWarning`), never raised; the place it loaded from is logged at INFO;
    remembering a success is the caller's business.

    >>> load_anofox_tabfm_extension(model)  # doctest: +SKIP
    True
    """
    candidates = _extension_candidates(
        TABFM_EXTENSION_FILE_NAME, (TABFM_BUILD_PATH,), search_working_directory
    )
    if _load_first_existing(model, candidates, TABFM_EXTENSION_NAME.upper()):
        return True
    try:
        _install_checked(model)
        _run(model, f"LOAD {TABFM_EXTENSION_NAME};")
    except Exception as err:
        warn(
            "Error loading anofox_tabfm (needed for TabICL predictive reasoning): "
            f"{_one_line(err)}. Run {TABFM_BUILD_COMMAND} to build it, or check network "
            "access to DuckDB's community extension repository."
        )
        return False
    log.info("LOADED ANOFOX_TABFM FROM: community extension repository")
    return True


def _install_checked(model: Any) -> None:
    """Install the TabICL extension and load it once where signatures are checked.

    The checking connection shares the model's extension directory, so that the
    file it verified is the one the model's connection then loads by name.
    """
    import duckdb

    checked = duckdb.connect(":memory:", config=_checked_connection_options(model))
    try:
        _install_from_repository(checked)
        checked.execute(f"LOAD {TABFM_EXTENSION_NAME};").fetchall()
    finally:
        checked.close()


def _checked_connection_options(model: Any) -> dict[str, Any]:
    # Signature checks stay at DuckDB's default; a model's connection that refuses
    # community extensions makes the checking connection refuse them too.
    options: dict[str, Any] = {}
    for name in _INHERITED_EXTENSION_OPTIONS:
        value = _current_setting(model, name)
        if value:
            options[name] = value
    if _current_setting(model, "allow_community_extensions") is False:
        options["allow_community_extensions"] = False
    return options


def _current_setting(model: Any, name: str) -> Any:
    with model.con.statement_lock():
        return model.con.execute(f"SELECT current_setting('{name}');").fetchall()[0][0]


def _install_from_repository(con: Any) -> None:
    # The only statement here that reaches the network.
    con.execute(f"INSTALL {TABFM_EXTENSION_NAME} FROM {TABFM_REPOSITORY};").fetchall()
