"""Keeping the engine's catalog in step with each model.

So far it holds the process-wide sync epoch: a counter that moves forward every
time any code clears the engine's catalog. A model records the epoch its last
full re-registration established; once the counter has moved past it, the
model registers its whole catalog again. The epoch is process-wide because every
model over one database shares one engine catalog, and only increases.

It also registers single library-made concepts (union concepts) directly,
outside the full re-registration: `register_cte_concept`.
"""

from __future__ import annotations

import threading
from typing import Any


class _EpochCell:
    """A shared cell holding the current epoch; readers import the cell itself."""

    __slots__ = ("value",)

    def __init__(self) -> None:
        self.value = 0


_SYNC_EPOCH = _EpochCell()
_SYNC_EPOCH_LOCK = threading.Lock()


def _bump_sync_epoch() -> int:
    """Advance the epoch by one and return the value this call set.

    The value is read under the lock: a re-registration must record its own
    epoch, never one that a concurrent clear produced after it.
    """
    with _SYNC_EPOCH_LOCK:
        _SYNC_EPOCH.value += 1
        return _SYNC_EPOCH.value


def invalidate_sync_epoch() -> None:
    """Make every model re-register its whole catalog before its next query.

    Called by any code that clears or changes the engine's catalog outside a
    model's own re-registration, such as loading the engine into a connection.
    """
    _bump_sync_epoch()


def register_cte_concept(model: Any, concept: Any, properties: dict) -> None:
    """Register one library-made concept straight in the engine's catalog.

    The concept is keyed by "id", has no parents and is marked synthetic; its
    properties follow in mapping order. No table statement runs and the dirty
    flag is left alone. The first refusal ends the sequence quietly: the next
    full re-registration, which a dirty schema triggers, registers it again.
    """
    con = model.con
    try:
        con.execute(
            "SELECT drev_register_concept(?, ?, ?, ?);",
            [concept._concept_name, concept.table_name, "id", ""],
        ).fetchall()
        con.execute("SELECT drev_mark_concept_synthetic(?);", [concept._concept_name]).fetchall()
        for name, prop in properties.items():
            con.execute(
                "SELECT drev_register_property(?, ?, ?);",
                [concept._concept_name, name, prop.column_name],
            ).fetchall()
    except Exception:  # noqa: BLE001, S110 - the full re-registration retries it
        pass
