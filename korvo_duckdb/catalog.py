"""User code's handle on the engine's semantic catalog.

The engine keeps one semantic catalog per database, shared by every model and
connection over that database; the library fills it itself, so this handle
only clears it and reads back its constraints::

    >>> catalog = Catalog(model)  # doctest: +SKIP
    >>> catalog.get_constraints()  # doctest: +SKIP
    {'positive_amount': 'SELECT ... WHERE NOT (amount > 0)'}

Neither operation raises for an ordinary failure, but neither passes one off
as success either: each warns, with the "drev: " prefix, what failed.
"""

from __future__ import annotations

import json
import warnings
from typing import Any

from korvo_duckdb.compiler.catalog_sync import catalog_locks, invalidate_sync_epoch


class Catalog:
    """The engine's semantic catalog, reached through `model`'s connection."""

    def __init__(self, model: Any) -> None:
        # The connection is looked up at every call, so a model that changes
        # its connection is followed.
        self.model = model

    def clear(self) -> None:
        """Empty the engine's catalog of the model's database; its models then re-register.

        The two steps fail separately: a failed clear still makes the models
        re-register, and a failed re-registration mark keeps a clear that
        worked. Each failure is a warning, never an exception. Both run under
        the database's catalog locks, so no query over it is cut in half.
        """
        with catalog_locks(self.model):
            try:
                self.model.con.execute("SELECT drev_clear_catalog();").fetchall()
            except Exception as exc:  # noqa: BLE001 - a failed clear warns, never raises
                warnings.warn(
                    f"drev: Catalog.clear() could not clear the engine's catalog ({exc!r}); "
                    "models will still re-register their catalogs before their next query.",
                    RuntimeWarning,
                    stacklevel=2,
                )
            # Also when the clear failed: a model on a plain DuckDB connection is
            # told about the clear only here.
            try:
                invalidate_sync_epoch(self.model)
            except Exception as exc:  # noqa: BLE001 - kept apart from the clear, which may have worked
                warnings.warn(
                    f"drev: Catalog.clear() could not mark the models' catalogs stale ({exc!r}); "
                    "a model may keep relying on registrations the engine no longer has.",
                    RuntimeWarning,
                    stacklevel=2,
                )

    def get_constraints(self) -> dict[str, str]:
        """The constraints registered in the engine: name to SQL condition text.

        An empty mapping when they cannot be read, with a warning saying why, so
        a failed read is never mistaken for an empty catalog.
        """
        try:
            rows = self.model.con.execute("SELECT drev_get_constraints();").fetchall()
            constraints = json.loads(rows[0][0])
            if not isinstance(constraints, dict):
                raise TypeError(f"expected a JSON object, got {type(constraints).__name__}")
        except Exception as exc:  # noqa: BLE001 - an unreadable catalog reads as empty, with a warning
            warnings.warn(
                f"drev: Catalog.get_constraints() could not read the engine's constraints "
                f"({exc!r}); returning an empty mapping.",
                RuntimeWarning,
                stacklevel=2,
            )
            return {}
        return constraints
