"""Members of package modules read at call time, without an import statement.

Modules that load before the ones they use cannot import those at load time,
so they reach their members when called. A function-level
``from korvo_duckdb.module import name`` resolves the dotted name on every
call, which costs microseconds; the functions that build every query read the
member from the loaded module instead.

    >>> late_member("korvo_duckdb.query", "Query")  # doctest: +SKIP
    <class 'korvo_duckdb.query.Query'>
"""

from __future__ import annotations

import importlib
import sys
from typing import Any

__all__ = ["late_member"]


def late_member(module_name: str, member_name: str) -> Any:
    """``module_name.member_name``, importing the module on first use."""
    module = sys.modules.get(module_name)
    if module is None:
        module = importlib.import_module(module_name)
    return getattr(module, member_name)
