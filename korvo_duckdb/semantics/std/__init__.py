# The standard library under this layout's module path: every submodule of
# korvo_duckdb.std is importable here as the very same module object.
# ruff: noqa: E402, F401, F403, I001

import importlib as _importlib
import pkgutil as _pkgutil
import sys as _sys

from korvo_duckdb import std as _std
from korvo_duckdb.std import *

_std_all = _std.__all__

for _info in _pkgutil.iter_modules(_std.__path__):
    _mod = _importlib.import_module(f"{_std.__name__}.{_info.name}")
    _sys.modules[f"{__name__}.{_info.name}"] = _mod
    # The star import's names (list_module, ...) keep their objects; the bare
    # submodule names (list, json, ...) are added beside them.
    globals().setdefault(_info.name, _mod)

# `list` is the std submodule here, shadowed by the loop above.
__all__ = [*_std_all]
