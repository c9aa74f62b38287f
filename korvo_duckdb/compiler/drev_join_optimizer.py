"""The process-wide switch of the engine's join optimiser.

A model applies it to its connection once, when it loads the engine
(``SET enable_drev_join``); a change reaches only the loads that come after it.

>>> from korvo_duckdb.compiler import drev_join_optimizer
>>> drev_join_optimizer.enable_drev_join(False)  # doctest: +SKIP
"""

from __future__ import annotations

_is_drev_join_enabled = True


def enable_drev_join(val: bool = True) -> None:
    """Set the switch; connections that already loaded the engine keep their setting."""
    global _is_drev_join_enabled
    _is_drev_join_enabled = val


def is_drev_join_enabled() -> bool:
    """The current value of the switch (true until `enable_drev_join` says otherwise)."""
    return _is_drev_join_enabled
