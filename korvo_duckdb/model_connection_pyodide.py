"""Loading the drev engine inside the browser interpreter.

There DuckDB is a WebAssembly module and the engine ships as the WebAssembly
build ``drev.duckdb_extension.wasm``. Three things stand between that file and
``LOAD``:

- The interpreter's package loader opens native modules with local symbol
  visibility, so DuckDB's exports never reach the table Emscripten's linker
  consults when DuckDB later opens the engine. Asking the loader again for the
  library under its exact key, with the global option, promotes it in place.
- DuckDB loads by path only files ending in ".duckdb_extension", while
  Emscripten needs the ".wasm" ending; so the build is copied into DuckDB's own
  extension directory without ".wasm" and loaded by bare name.
- The build is found on the module search path, where whatever made the package
  importable has put it, and not beside this module's reported file.

The bridge modules are imported only when the promotion runs, so this module
imports anywhere.
"""

from __future__ import annotations

import os
import sys
import tempfile
from typing import Any

from korvo_duckdb.connection_statements import EXTENSION_NAME, one_line, run_drained
from korvo_duckdb.library_log import log, warn

# DuckDB's extension directory for the WebAssembly build the package targets.
_DUCKDB_VERSION = "v1.5.4"
_PLATFORM_TAG = "wasm_eh_pyodide"

WASM_FILE_NAME = "drev.duckdb_extension.wasm"
INSTALLED_FILE_NAME = "drev.duckdb_extension"
PACKAGE_DIR_NAME = "korvo_duckdb"
WASM_BUILD_PATH = "build/wasm_eh_pyodide/extension/drev/drev.duckdb_extension.wasm"

# Part of the key under which Emscripten's loader lists DuckDB's own module.
_DUCKDB_MODULE_MARKER = "_duckdb."
_NO_DUCKDB_MODULE = (
    "could not find _duckdb's own module in Pyodide's LDSO.loadedLibsByName -- "
    "was `import duckdb` done before constructing this Model?"
)


def load_drev_extension_pyodide(model: Any) -> bool:
    """Load the engine's WebAssembly build into ``model.con``; True when loaded.

    A missing build or a failing ``LOAD`` warns with one line and gives False; errors
    of the promotion and of the file system propagate.

    >>> load_drev_extension_pyodide(model)  # doctest: +SKIP
    LOADED DREV FROM: /home/pyodide/.duckdb/extensions/v1.5.4/wasm_eh_pyodide/drev.duckdb_extension
    True
    """
    _promote_duckdb_module_to_global()

    source_path = _find_bundled_extension_wasm()
    if source_path is None:
        warn(f"Error loading drev: could not find {WASM_FILE_NAME} on sys.path")
        return False

    extensions_dir = os.path.join(
        os.path.expanduser("~"), ".duckdb", "extensions", _DUCKDB_VERSION, _PLATFORM_TAG
    )
    os.makedirs(extensions_dir, exist_ok=True)
    dest_path = os.path.join(extensions_dir, INSTALLED_FILE_NAME)
    if not os.path.exists(dest_path):
        _copy_whole(source_path, dest_path)

    try:
        run_drained(model, f"LOAD {EXTENSION_NAME};")
    except Exception as err:
        warn(f"Error loading drev: {one_line(err)}")
        return False
    log.info("LOADED DREV FROM: %s", dest_path)
    return True


def _promote_duckdb_module_to_global() -> None:
    """Make DuckDB's own module's symbols globally visible to Emscripten's linker.

    Raises RuntimeError when DuckDB's module is not among the loaded libraries.
    """
    import js
    import pyodide_js
    from pyodide.ffi import to_js

    emscripten = pyodide_js._module
    libraries = emscripten.LDSO.loadedLibsByName
    key = next((name for name in libraries.object_keys() if _DUCKDB_MODULE_MARKER in name), None)
    if key is None:
        raise RuntimeError(_NO_DUCKDB_MODULE)
    # Keys are file paths, not identifiers; the bridge reads any property by name.
    if getattr(libraries, key).global_:
        return
    options = to_js({"global": True, "nodelete": True}, dict_converter=js.Object.fromEntries)
    emscripten.loadDynamicLibrary(key, options)


def _find_bundled_extension_wasm() -> str | None:
    """The absolute path of the engine's WebAssembly build, or None.

    Each search-path entry is tried directly and in its package directory, in
    the path's order; the build output under the working directory comes last.
    """
    candidates = []
    for entry in sys.path:
        if not entry:
            continue
        candidates.append(os.path.join(entry, WASM_FILE_NAME))
        candidates.append(os.path.join(entry, PACKAGE_DIR_NAME, WASM_FILE_NAME))
    candidates.append(WASM_BUILD_PATH)
    for candidate in candidates:
        path = os.path.abspath(candidate)
        if os.path.exists(path):
            return path
    return None


def _copy_whole(source_path: str, dest_path: str) -> None:
    # A copy present at the destination is never copied again, so a half-written
    # one would be loaded, and fail, on every later attempt: the bytes go to a
    # temporary file beside it that takes the final name only once complete.
    with open(source_path, "rb") as source:
        data = source.read()
    directory = os.path.dirname(dest_path)
    fd, temporary = tempfile.mkstemp(prefix=".drev-", dir=directory)
    try:
        with os.fdopen(fd, "wb") as dest:
            dest.write(data)
        os.replace(temporary, dest_path)
    except BaseException:
        os.unlink(temporary)
        raise
