"""Finding the drev engine extension and loading it into a DuckDB connection.

The engine ships beside the package modules as ``drev.duckdb_extension``; in a
source checkout it is also found in the repository's build directory.
"""

from __future__ import annotations

import os

EXTENSION_NAME = "drev"
EXTENSION_FILE_NAME = "drev.duckdb_extension"

# Build outputs, relative to a repository root.
BUILD_PATHS = (
    "build/release/extension/drev/drev.duckdb_extension",
    "build/debug/extension/drev/drev.duckdb_extension",
)


def _package_dir() -> str:
    return os.path.abspath(os.path.dirname(__file__))


def _repository_root() -> str:
    return os.path.dirname(_package_dir())


def find_drev_extension() -> str | None:
    """Return the absolute path of the engine file this package loads, or None.

    The package's own file comes first, then the repository's build outputs; a
    file in the current working directory is never picked up on its own.

    >>> find_drev_extension()  # doctest: +SKIP
    '/.../korvo_duckdb/drev.duckdb_extension'
    """
    candidates = [os.path.join(_package_dir(), EXTENSION_FILE_NAME)]
    candidates += [os.path.join(_repository_root(), rel) for rel in BUILD_PATHS]
    for path in candidates:
        if os.path.isfile(path):
            return os.path.normpath(path)
    return None


def load_sql(path: str) -> str:
    """The LOAD statement for an extension file, the path as an SQL string literal."""
    return "LOAD '" + path.replace("'", "''") + "';"
