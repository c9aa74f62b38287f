"""Per-table write epochs: a cheap answer to "has this table changed since I last looked?".

Every write a model sees moves one clock and stamps the tables it wrote
with the clock's new value; a write whose tables cannot be told (a script,
a statement naming no single target, the catch-up `model.datalog_dirty =
True`) stamps every table at once. A table's epoch is therefore the clock
value of the last write that may have changed it, and a caller that kept an
answer beside the epochs of the tables it read may keep using that answer
while those epochs stand:

    >>> epochs = WriteEpochs()
    >>> before = epochs.epoch("links")
    >>> _ = epochs.table_written("Links")
    >>> epochs.epoch("links") > before, epochs.epoch("stops") == before
    (True, True)
    >>> _ = epochs.every_table_written()
    >>> epochs.epoch("stops") > before
    True

An UPDATE that names the columns it sets stamps those columns, and the
table's epoch too; a reader of other columns of the table keeps its answer:

    >>> cost = epochs.part_epoch("routes", ["cost"])
    >>> _ = epochs.columns_written("routes", ["flow"])
    >>> epochs.part_epoch("routes", ["cost"]) == cost, epochs.part_epoch("routes", ["flow"]) > cost
    (True, True)

Who moves them:
- the connection proxy, after each write through `model.con` or one of its
  cursors (`execute`, `executemany`, `sql`, `query`, ...): the table its
  text names, or every table when the text names none it can be sure of;
- the library's own loads, which run through the same proxy;
- the rules' evaluation, for the derived tables it rewrote;
- the catch-up for writes made around the model (another connection, a raw
  DuckDB handle): `model.datalog_dirty = True` stamps every table;
- rules marked due move the clock alone (`advanced`).

The clock is the model's one count of writes: a record kept beside it
(rules set aside at their failure, a closure search's kept answers) stands
while it does not move.

Epochs are kept per model (in its compile state) and only ever grow; they
say nothing about writes the model never saw, which is what the catch-up is
for. Table names are compared unqualified and lower-case.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

__all__ = ["WriteEpochs", "table_epoch", "tables_epoch", "write_epochs_of"]


def _table_key(table: str) -> str:
    """The unqualified, unquoted, lower-case name epochs are kept under."""
    return table.rpartition(".")[2].strip('"').lower()


class WriteEpochs:
    """One model's write clock and the epoch of each table it saw written."""

    __slots__ = ("clock", "columns", "every_table", "rows", "tables")

    def __init__(self) -> None:
        # Moves by one at every write; 0 before the first.
        self.clock = 0
        # The clock at the last write of unknown target: every table's epoch is at least this.
        self.every_table = 0
        # The clock at the last write of each named table, of any of its columns.
        self.tables: dict[str, int] = {}
        # The clock at the last write of each named table's whole rows.
        self.rows: dict[str, int] = {}
        # Per table, the clock at the last write of each column that set it alone.
        self.columns: dict[str, dict[str, int]] = {}

    def table_written(self, table: str) -> int:
        """`table` was written: move the clock and stamp it; returns the new epoch."""
        self.clock += 1
        key = _table_key(table)
        self.tables[key] = self.rows[key] = self.clock
        return self.clock

    def columns_written(self, table: str, columns: Iterable[str]) -> int:
        """Only `columns` of `table`'s rows were set: move the clock and stamp them,
        and the table; returns the new epoch."""
        self.clock += 1
        key = _table_key(table)
        self.tables[key] = self.clock
        stamped = self.columns.setdefault(key, {})
        for column in columns:
            stamped[column.strip('"').lower()] = self.clock
        return self.clock

    def advanced(self) -> int:
        """Something changed that no table holds (rules marked due): the clock
        alone moves, so an answer kept beside the clock is judged again while
        every table's epoch stands; returns the new clock."""
        self.clock += 1
        return self.clock

    def every_table_written(self) -> int:
        """A write of unknown target: every table is stamped; returns the new epoch."""
        self.clock += 1
        self.every_table = self.clock
        return self.clock

    def epoch(self, table: str) -> int:
        """The clock value of the last write that may have changed `table` (0: none seen)."""
        return max(self.tables.get(_table_key(table), 0), self.every_table)

    def part_epoch(self, table: str, columns: Iterable[str]) -> int:
        """The clock value of the last write that may have changed `columns` of
        `table`: a write of its whole rows, of unknown target, or of one of them."""
        key = _table_key(table)
        stamped = self.columns.get(key, {})
        named = (stamped.get(column.lower(), 0) for column in columns)
        return max(self.rows.get(key, 0), self.every_table, *named)

    def epochs(self, tables: Iterable[str]) -> tuple[int, ...]:
        """The epochs of `tables`, in order: a stamp to keep beside an answer read from them."""
        return tuple(self.epoch(table) for table in tables)

    def latest(self, tables: Iterable[str]) -> int:
        """The newest epoch among `tables` (0 when none was written)."""
        return max(self.epochs(tables), default=0)


def write_epochs_of(model_or_con: Any) -> WriteEpochs:
    """The write epochs of a model, or of the model behind its connection or a cursor of it."""
    state = getattr(model_or_con, "compile_state", None)
    if state is None:
        fields = getattr(model_or_con, "__dict__", {})
        owner = fields.get("_parent") or model_or_con
        model = getattr(owner, "__dict__", {}).get("_model") or fields.get("_model")
        if model is None:
            raise TypeError(
                f"write_epochs_of: {type(model_or_con).__name__} is neither a model nor a "
                "model's connection"
            )
        state = model.compile_state
    epochs: WriteEpochs = state.write_epochs
    return epochs


def table_epoch(model_or_con: Any, table: str) -> int:
    """The epoch of `table` as seen by the model (or the model behind a connection).

    Equal epochs at two moments mean no write the model saw may have changed
    the table between them.
    """
    return write_epochs_of(model_or_con).epoch(table)


def tables_epoch(model_or_con: Any, tables: Iterable[str]) -> tuple[int, ...]:
    """The epochs of `tables`, in order, as one stamp."""
    return write_epochs_of(model_or_con).epochs(tables)
