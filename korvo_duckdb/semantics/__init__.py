# The same public surface as the package itself under a second module path,
# plus the schema inspection module that only this layout offers. Every name
# is the very object the package publishes, so both layouts mix freely.
# ruff: noqa: E402, F401, F403, I001

import korvo_duckdb as _core
from korvo_duckdb import *

_core_all = _core.__all__
del _core

from korvo_duckdb.semantics import inspect
from korvo_duckdb.semantics import reasoners
from korvo_duckdb.semantics import std

__all__ = [*_core_all, "inspect", "reasoners", "std"]
