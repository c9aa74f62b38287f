"""Fill the NULL cells of one table column with TabICL predictions.

The rows of the same table in which the column is set are the model's
in-context examples; no concept graph, `train` relation or flatten view is
needed, only a table name, the column to fill and the column that identifies
rows. One view over the whole table goes to the foundation-model call, and the
predictions for the NULL cells come back as a DataFrame and, by default, are
written into those cells by one UPDATE in one transaction.

>>> filler = TabICLAutocomplete(model, "customers", "segment", "id")  # doctest: +SKIP
>>> filler.autocomplete(context_rows=2000)  # doctest: +SKIP
   id predicted_label  confidence
0   7            gold         0.8
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import pandas as pd

from korvo_duckdb.connection_lock import registered_frame, statement_lock_of
from korvo_duckdb.keyword_options import checked_options
from korvo_duckdb.reasoners.predictive.predictive_tabicl import _ROWID, TabICL, _tabicl_rowid_select
from korvo_duckdb.sql_text import quote_identifier
from korvo_duckdb.storage_mapping import locked_transaction

__all__ = ["TabICLAutocomplete"]


def _empty_result_df(columns: Sequence[str]) -> pd.DataFrame:
    """A frame with exactly `columns`, in order, and no rows."""
    return pd.DataFrame({name: [] for name in columns})


class TabICLAutocomplete:
    """Predicts the NULL cells of `target_col` in `table` from the table's labelled rows.

    `table` is a table name or anything with a `table_name` (a `Concept`);
    `feature_cols` defaults to every other column of the table. `task_type`,
    `seed` and `tabfm_model` configure the private estimator.

    >>> TabICLAutocomplete(model, Customer, "tier", "id", task_type="classification")  # doctest: +SKIP
    """

    @checked_options()
    def __init__(
        self,
        model: Any,
        table: Any,
        target_col: str,
        id_col: str,
        feature_cols: Sequence[str] | None = None,
        task_type: str = "classification",
        seed: int = 42,
        tabfm_model: str = "tabicl-v2",
    ) -> None:
        self.model = model
        self.table_name = getattr(table, "table_name", table)
        self.target_col = target_col
        self.id_col = id_col
        self._explicit_feature_cols = list(feature_cols) if feature_cols is not None else None
        self._name = "tabicl_autocomplete_" + str(id(self))
        self._tabicl = TabICL(model, task_type=task_type, seed=seed, tabfm_model=tabfm_model)

    def _working_view(self) -> str:
        return "drev_" + self._name + "_working"

    def _writeback_prefix(self) -> str:
        return "drev_" + self._name + "_writeback_"

    def _value_column(self) -> str:
        if self._tabicl.task_type == "classification":
            return "predicted_label"
        return "predicted_value"

    def _resolve_feature_cols(self) -> list[str]:
        con = self.model.con
        with statement_lock_of(con):
            described = con.execute("DESCRIBE " + quote_identifier(self.table_name) + ";")
            names = [row[0] for row in described.fetchall()]
        # DuckDB's names are case-insensitive: "ID" and "id" are one column.
        # The id and target take the table's own spelling, which the model call
        # and the result frame then share, and neither is also a feature.
        spelling = {name.casefold(): name for name in names}
        self.id_col = spelling.get(self.id_col.casefold(), self.id_col)
        self.target_col = spelling.get(self.target_col.casefold(), self.target_col)
        excluded = {self.id_col.casefold(), self.target_col.casefold()}
        if any(name.casefold() == _ROWID.casefold() for name in names):
            raise ValueError(
                f"TabICLAutocomplete: table {self.table_name!r} has a column named {_ROWID!r}, "
                "which the working view numbers its rows by; rename that column."
            )
        if self._explicit_feature_cols is not None:
            overlap = sorted(
                {name for name in self._explicit_feature_cols if name.casefold() in excluded}
            )
            if overlap:
                raise ValueError(
                    f"TabICLAutocomplete: feature_cols cannot include id_col/target_col ({overlap})."
                )
            return self._explicit_feature_cols
        return [name for name in names if name.casefold() not in excluded]

    @checked_options()
    def autocomplete(
        self, context_rows: int | None = None, write_back: bool = True
    ) -> pd.DataFrame:
        """Predict every NULL cell of the target column; write the predictions there
        unless `write_back` is false. Returns one row per NULL cell: the id and
        "predicted_label" and "confidence" (classification) or "predicted_value".

        >>> filler.autocomplete(write_back=False)  # doctest: +SKIP
        """
        self._tabicl._ensure_extension_loaded()
        feature_cols = self._resolve_feature_cols()
        con = self.model.con
        q_table = quote_identifier(self.table_name)
        q_id = quote_identifier(self.id_col)
        q_target = quote_identifier(self.target_col)
        view = self._working_view()
        select_cols = ", ".join(
            quote_identifier(name) for name in (self.id_col, self.target_col, *feature_cols)
        )
        # Numbered once, in the base view: the train and test views derived
        # from it then agree on every row's id.
        rowid_select = _tabicl_rowid_select(q_id)
        con.execute(
            f"""
            CREATE OR REPLACE VIEW {quote_identifier(view)} AS
            SELECT {select_cols}, {rowid_select}
            FROM {q_table};
            """
        )
        with statement_lock_of(con):
            null_rows = con.execute(
                f"SELECT {q_id} FROM {q_table} WHERE {q_target} IS NULL;"
            ).fetchall()
        null_ids = {row[0] for row in null_rows}
        if not null_ids:
            return _empty_result_df(self._result_columns())
        result = self._tabicl._run_tabfm(
            view, self.id_col, self.target_col, feature_cols, context_rows=context_rows
        )
        kept = result[result[self.id_col].isin(null_ids)].reset_index(drop=True)
        out = pd.DataFrame({self.id_col: kept[self.id_col]})
        if self._tabicl.task_type == "classification":
            out["predicted_label"] = kept["yhat"].astype(str)
            out["confidence"] = kept["yhat_score"].astype(float)
        else:
            out["predicted_value"] = kept["yhat"].astype(float)
        if write_back and len(out) > 0:
            self._write_back(out)
        return out

    def _result_columns(self) -> list[str]:
        if self._tabicl.task_type == "classification":
            return [self.id_col, "predicted_label", "confidence"]
        return [self.id_col, "predicted_value"]

    def _write_back(self, out_df: pd.DataFrame) -> None:
        """One set-based UPDATE of the cells still NULL, in a transaction of its own.

        The proxy's upkeep after a write (incremental views over the table)
        belongs to the same unit, so a failure anywhere leaves the table and
        what is derived from it as they were. The registration lives only
        inside the statement lock, so no other caller reads or replaces it.
        """
        con = self.model.con
        value_col = self._value_column()
        q_table = quote_identifier(self.table_name)
        q_id = quote_identifier(self.id_col)
        q_target = quote_identifier(self.target_col)
        q_value = quote_identifier(value_col)
        frame = out_df[[self.id_col, value_col]]
        with (
            registered_frame(con, frame, self._writeback_prefix()) as q_frame,
            locked_transaction(con),
        ):
            con.execute(
                f"UPDATE {q_table} SET {q_target} = w.{q_value} FROM {q_frame} AS w "
                f"WHERE {q_table}.{q_id} = w.{q_id} AND {q_table}.{q_target} IS NULL;"
            )
