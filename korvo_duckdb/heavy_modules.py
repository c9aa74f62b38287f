"""pandas and numpy, imported at their first use rather than with the package.

Importing pandas takes a few hundred milliseconds (numpy and, where it is
installed, pyarrow come with it): a script that declares a model and asks it a
question would pay that before its first statement, and one that never makes a
frame would pay it for nothing. The package's modules therefore name these
libraries through this one module,

    from korvo_duckdb.heavy_modules import pandas as pd

and the library is imported when an attribute is first read from it
(`pd.DataFrame`, `pd.isna`), by whichever call needs it. A value can be a
frame only once pandas is loaded, so a test such as "is this a DataFrame?"
asks `loaded("pandas")` first and never imports it to answer no.

    >>> from korvo_duckdb.heavy_modules import loaded
    >>> loaded("a module nobody imported") is None
    True
"""

from __future__ import annotations

import importlib
import sys
from types import ModuleType
from typing import TYPE_CHECKING, Any

__all__ = ["import_now", "loaded", "numpy", "pandas"]


class _ImportedOnFirstUse:
    """Stands for a module until an attribute is read from it, then imports it."""

    __slots__ = ("_module", "_name")

    def __init__(self, name: str) -> None:
        self._name = name
        self._module: ModuleType | None = None

    def __getattr__(self, attribute: str) -> Any:
        module = self._module
        if module is None:
            module = self._module = importlib.import_module(self._name)
        return getattr(module, attribute)

    def __repr__(self) -> str:
        state = "imported" if self._module is not None else "not imported yet"
        return f"<module {self._name!r}, {state}>"


if TYPE_CHECKING:
    import numpy
    import pandas
else:
    numpy = _ImportedOnFirstUse("numpy")
    pandas = _ImportedOnFirstUse("pandas")


def import_now() -> None:
    """Imports every module named here at once.

    For a caller about to judge each import that follows (the natural-language
    sandbox): a question's answer is a DataFrame, and the imports pandas makes
    of its own must not count as the judged code's.
    """
    for module in (pandas, numpy):
        module.__name__  # noqa: B018 - the read that imports it


def loaded(name: str) -> ModuleType | None:
    """The module `name` when something has imported it already, else None; never imports it."""
    return sys.modules.get(name)
