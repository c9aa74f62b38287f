"""Tabular data that is not a concept: DataFrames held by a model under a name.

A `DataFrameWrapper` is what the model's `data`, `Table` and `range` return:
its columns, reached by attribute or item access, are `DataColumnReference`
expression nodes, and its name is the table or view that generated SQL reads.

>>> orders = model.data(frame)  # doctest: +SKIP
>>> model.where(orders.amount > 100)  # doctest: +SKIP
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from korvo_duckdb.expression import BaseExpression
from korvo_duckdb.sql_text import quote_identifier

__all__ = ["DataColumnReference", "DataFrameWrapper", "TableWrapper"]

_REF_NEEDS_MODEL = (
    "DataFrameWrapper.ref() requires the wrapper to know its model (create it via Model.data())"
)


class DataFrameWrapper:
    """A pandas DataFrame whose rows a model holds in the table or view `_wrapper_name`."""

    def __init__(self, df: Any, name: str = "df", model: Any = None) -> None:
        self.df = df
        self._wrapper_name = name
        self._model = model
        # Set by `model.data` when it put the frame's table off: writes it, once,
        # before any SQL text names it (a load straight from the data reads the
        # frame's own rows and needs no table).
        self._write_table: Callable[[], None] | None = None

    def source_name(self) -> str:
        """The table or view that SQL text reads this wrapper's rows under, written
        first when `model.data` had put it off."""
        write = self.__dict__.get("_write_table")
        if write is not None:
            # Cleared first: the write's own statement may settle rules that name
            # this wrapper, and those read its registered rows meanwhile.
            self._write_table = None
            try:
                write()
            except BaseException:
                self._write_table = write  # tried again by the next SQL naming it
                raise
        return self._wrapper_name

    @property
    def name(self) -> Any:
        """The wrapper's table name, or its column "name" when the frame has one."""
        if _has_column(self.df, "name"):
            return DataColumnReference(self, "name")
        return self.source_name()

    def to_schema(self, exclude: Any = None) -> dict:
        """Every column not in `exclude`, as property name to column reference, in frame order.

        >>> Person.new(**people.to_schema(exclude={"internal"}))  # doctest: +SKIP
        """
        excluded = exclude or ()
        return {
            label: DataColumnReference(self, label)
            for label in self.df.columns
            if label not in excluded
        }

    def ref(self, alias: str | None = None) -> DataFrameWrapper:
        """A further name for the same rows, as a view, so the data can be joined with itself.

        >>> pairs = candidates.ref("pairs")  # doctest: +SKIP
        """
        model = self._model
        if model is None:
            raise ValueError(_REF_NEEDS_MODEL)
        if alias is None:
            model._df_counter = getattr(model, "_df_counter", 0) + 1
            alias = f"df_{model._df_counter}"
        quoted = quote_identifier(alias)
        for kind in ("TABLE", "VIEW"):
            try:
                model.con.execute(f"DROP {kind} IF EXISTS {quoted}").fetchall()
            except Exception:  # noqa: BLE001, S110 - the other kind holds the name, or nothing does
                pass
        model.con.execute(
            f"CREATE VIEW {quoted} AS SELECT * FROM {quote_identifier(self.source_name())}"
        ).fetchall()
        return DataFrameWrapper(self.df, name=alias, model=model)

    def __getattr__(self, name: str) -> DataColumnReference:
        fields = self.__dict__
        if "df" not in fields or not _has_column(fields["df"], name):
            raise AttributeError(f"DataFrame has no column '{name}'")
        return DataColumnReference(self, name)

    def __getitem__(self, label: Any) -> DataColumnReference:
        if not _has_column(self.df, label):
            raise KeyError(f"DataFrame has no column '{label}'")
        return DataColumnReference(self, label)


# Members of concepts, references and frame wrappers: probing a table wrapper
# for one of them must find nothing, not a column.
_TABLE_WRAPPER_RESERVED = (
    "concept",
    "partitions",
    "partition_by",
    "table_name",
    "is_concept_to_concept",
    "properties",
    "identify_by",
    "get_identity_scheme",
    "df",
)


class TableWrapper:
    """An existing table (optionally schema-qualified) as a row source for facts.

    Its columns are not checked: a misspelt one fails when the statement reading it runs.

    >>> orders = TableWrapper("sales.orders")  # doctest: +SKIP
    >>> model.define(Order.new(id=orders.order_id, total=orders.amount))  # doctest: +SKIP
    """

    def __init__(self, name: str) -> None:
        self.name = name
        self.alias = name.rsplit(".", 1)[-1]

    def __getattr__(self, name: str) -> DataColumnReference:
        if name.startswith("_") or name in _TABLE_WRAPPER_RESERVED:
            raise AttributeError(f"TableWrapper has no attribute '{name}'")
        return DataColumnReference(self, name)

    def __getitem__(self, label: Any) -> DataColumnReference:
        return DataColumnReference(self, label)


class DataColumnReference(BaseExpression):
    """One column of a data wrapper, usable wherever an expression is."""

    _child_fields = ()

    def __init__(self, wrapper: Any, name: Any) -> None:
        self.wrapper = wrapper
        self.name = name

    __hash__ = object.__hash__

    def __repr__(self) -> str:
        wrapper = self.wrapper
        owner = getattr(wrapper, "_wrapper_name", None) or getattr(wrapper, "name", "")
        return f"{owner}.{self.name}"


def _has_column(df: Any, label: Any) -> bool:
    try:
        return label in list(df.columns)
    except Exception:  # noqa: BLE001 - a frame without readable columns has none
        return False
