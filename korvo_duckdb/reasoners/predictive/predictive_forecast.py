"""Forecast time series held in a table with TabICL, one step at a time.

Forecasting becomes tabular regression: every past observation is a training
row whose features are its series' earlier values (lags), rolling means of
them, lagged covariates and the calendar parts of its time; the next, not yet
existing step of each series is a test row with the same features read off
its latest rows. Each step's predictions are appended as if observed, so the
next step's lags, rolling means and context include them.

A step costs the model call plus work in proportion to the number of series:
a past row's features never change once later rows arrive (they read only
earlier rows of its own series), so the training features are computed once
per forecast and each step adds the rows it predicted, featured from a small
table of each series' latest rows.

>>> fc = TabICLForecaster(model, "sales", "units", "day", item_id_col="store")  # doctest: +SKIP
>>> fc.forecast(prediction_length=14)  # doctest: +SKIP
  item_id   time_col  predicted_value  step
0       a 2024-07-01             12.5     1
"""

from __future__ import annotations

import operator
from collections.abc import Sequence
from typing import Any

import pandas as pd

from korvo_duckdb.connection_lock import registered_frame, statement_lock_of
from korvo_duckdb.keyword_options import checked_options
from korvo_duckdb.query_postprocess import fetch_frame
from korvo_duckdb.reasoners.predictive.predictive_tabicl import (
    TabICL,
    _tabicl_rowid_select,
    create_train_view,
    default_train_view_name,
)
from korvo_duckdb.sql_text import first_row, quote_identifier, sql_string_literal
from korvo_duckdb.storage_mapping import locked_transaction

__all__ = ["TabICLForecaster"]

_FREQ_INTERVALS = {
    "H": "1 hour",
    "D": "1 day",
    "W": "1 week",
    "M": "1 month",
    "Q": "3 month",
    "Y": "1 year",
}
_SINGLE_SERIES_ITEM_ID = "__single_series__"
_RESERVED_COLUMN_NAMES = frozenset({"item_id", "time_col", "target_col", "__tabicl_rowid"})
_DEFAULT_LAGS = (1, 2, 3, 7)
_DEFAULT_ROLLING_WINDOWS = (7, 28)
_CALENDAR_FEATURES = ("item_id", "time_col_year", "time_col_month", "time_col_dow")
_ROW_ID_ITEM = "item_id || '_' || CAST(time_col AS VARCHAR) AS row_id"


def _row_counts(name: str, values: Sequence[Any] | None, default: Sequence[int]) -> list[int]:
    """`values` (the default when missing or empty) as a new list of whole
    numbers of at least 1, or a clear refusal.

    They are written into SQL as integer literals and count rows back from the
    current one, so anything else would be unsafe text or a feature that reads
    the row's own target.
    """
    given = list(values) if values is not None else []
    counts, bad = [], []
    for value in given or default:
        try:
            count = None if isinstance(value, bool) else operator.index(value)
        except TypeError:
            count = None
        if count is None or count < 1:
            bad.append(value)
        else:
            counts.append(count)
    if bad:
        raise ValueError(
            f"TabICLForecaster: {name} must be whole numbers of at least 1, got {bad!r}."
        )
    return counts


class TabICLForecaster:
    """Recursive multi-step forecasts of every series in `table` with TabICL.

    `time_col` is a DATE or TIMESTAMP column, `freq` one of "H", "D", "W",
    "M", "Q", "Y"; `lags` and `rolling_windows` count rows of a series, and
    each covariate of `covariate_cols` contributes its lagged values.

    >>> fc = TabICLForecaster(model, "sales", "units", "day", freq="W",  # doctest: +SKIP
    ...                       lags=[1, 52], rolling_windows=[4], covariate_cols=["price"])
    """

    @checked_options()
    def __init__(
        self,
        model: Any,
        table: Any,
        target_col: str,
        time_col: str,
        item_id_col: str | None = None,
        covariate_cols: Sequence[str] | None = None,
        freq: str = "D",
        lags: Sequence[int] | None = None,
        rolling_windows: Sequence[int] | None = None,
        seed: int = 42,
        tabfm_model: str = "tabicl-v2",
    ) -> None:
        if freq not in _FREQ_INTERVALS:
            raise ValueError(f"freq must be one of {sorted(_FREQ_INTERVALS)}, got {freq!r}")
        self.model = model
        self.table_name = getattr(table, "table_name", table)
        self.target_col = target_col
        self.time_col = time_col
        self.item_id_col = item_id_col
        self.covariate_cols = list(covariate_cols) if covariate_cols is not None else []
        # Column names compare without case in DuckDB: a covariate "Item_ID"
        # would be renamed beside item_id, and its lags would read the series.
        reserved = {name.casefold() for name in _RESERVED_COLUMN_NAMES}
        collisions = sorted(c for c in self.covariate_cols if c.casefold() in reserved)
        if collisions:
            raise ValueError(
                f"TabICLForecaster: covariate_cols cannot use reserved names {collisions}."
            )
        folded = [c.casefold() for c in self.covariate_cols]
        repeated = sorted({c for c in self.covariate_cols if folded.count(c.casefold()) > 1})
        if repeated:
            raise ValueError(
                f"TabICLForecaster: covariate_cols names a column more than once {repeated}."
            )
        self.freq = freq
        self.lags = _row_counts("lags", lags, _DEFAULT_LAGS)
        self.rolling_windows = _row_counts(
            "rolling_windows", rolling_windows, _DEFAULT_ROLLING_WINDOWS
        )
        self.seed = seed
        self.tabfm_model = tabfm_model
        self._name = "tabicl_forecast_" + str(id(self))
        self._has_undated_rows = False
        self._tabicl = TabICL(model, task_type="regression", seed=seed, tabfm_model=tabfm_model)

    # -- names ---------------------------------------------------------------

    def _object(self, suffix: str) -> str:
        return "drev_" + self._name + "_" + suffix

    def _working_table(self) -> str:
        return self._object("working")

    def _step_view(self) -> str:
        return self._object("step")

    def _insert_frame_prefix(self) -> str:
        return self._object("step_insert") + "_"

    def _free_name(self, name: str) -> str:
        """`name`, lengthened until no covariate column has it (in any case)."""
        taken = {c.casefold() for c in self.covariate_cols}
        while name.casefold() in taken:
            name += "_"
        return name

    def _step_marker(self) -> str:
        """The tail table's column for the step that appended a row."""
        return self._free_name("__forecast_step")

    # -- the working table ---------------------------------------------------

    def _init_working_table(self) -> None:
        """(Re)create the working table as a copy of the source's series."""
        item = (
            quote_identifier(self.item_id_col)
            if self.item_id_col
            else sql_string_literal(_SINGLE_SERIES_ITEM_ID)
        )
        covs = "".join(
            ", " + quote_identifier(c) + " AS " + quote_identifier(c) for c in self.covariate_cols
        )
        self.model.con.execute(
            "\n".join(
                [
                    f"CREATE OR REPLACE TABLE {quote_identifier(self._working_table())} AS",
                    f"SELECT {item} AS item_id,",
                    f"{quote_identifier(self.time_col)} AS time_col,",
                    f"{quote_identifier(self.target_col)} AS target_col",
                    covs,
                    f"FROM {quote_identifier(self.table_name)};",
                ]
            )
        )

    # -- features --------------------------------------------------------------

    def _feature_columns(self) -> list[str]:
        columns = list(_CALENDAR_FEATURES)
        for lag in self.lags:
            columns.append(f"target_lag_{lag}")
            columns += [f"{c}_lag_{lag}" for c in self.covariate_cols]
        columns += [f"target_rollmean_{w}" for w in self.rolling_windows]
        return columns

    def _historical_features_sql(self) -> str:
        """One training row per working-table row, featured from its earlier rows."""
        return self._historical_sql_over(quote_identifier(self._working_table()))

    def _step_features_sql(self) -> str:
        """One next-step row per series, featured from the series' latest rows."""
        return self._step_sql_over(quote_identifier(self._working_table()))

    def _historical_sql_over(self, source: str, extra_items: Sequence[str] = ()) -> str:
        """The historical query over `source` (SQL text: a quoted name or an
        aliased subquery), with `extra_items` at the end of its select list."""
        items = [
            "item_id",
            _ROW_ID_ITEM,
            "target_col",
            "EXTRACT(year FROM time_col) AS time_col_year",
            "EXTRACT(month FROM time_col) AS time_col_month",
            "EXTRACT(dow FROM time_col) AS time_col_dow",
        ]
        for lag in self.lags:
            items.append(
                f"LAG(target_col, {lag:d}) OVER w AS {quote_identifier(f'target_lag_{lag}')}"
            )
            for c in self.covariate_cols:
                items.append(
                    f"LAG({quote_identifier(c)}, {lag:d}) OVER w AS "
                    + quote_identifier(f"{c}_lag_{lag}")
                )
        for window in self.rolling_windows:
            items.append(
                "AVG(target_col) OVER (PARTITION BY item_id ORDER BY time_col ROWS BETWEEN "
                f"{window:d} PRECEDING AND 1 PRECEDING) AS "
                + quote_identifier(f"target_rollmean_{window}")
            )
        items += extra_items
        return (
            "SELECT " + ",\n       ".join(items) + f"\nFROM {source}"
            "\nWINDOW w AS (PARTITION BY item_id ORDER BY time_col)"
        )

    def _step_sql_over(self, source: str) -> str:
        """The next-step query over `source` (SQL text, as above)."""
        interval = _FREQ_INTERVALS[self.freq]
        # The rank sits beside every source column, so it may not share a name with one.
        rn = self._free_name("rn")
        aggregates = [
            "item_id",
            f"MAX(time_col) FILTER (WHERE {rn} = 1) + INTERVAL '{interval}' AS time_col",
        ]
        for lag in self.lags:
            aggregates.append(
                f"MAX(target_col) FILTER (WHERE {rn} = {lag:d}) AS "
                + quote_identifier(f"target_lag_{lag}")
            )
            for c in self.covariate_cols:
                aggregates.append(
                    f"MAX({quote_identifier(c)}) FILTER (WHERE {rn} = {lag:d}) AS "
                    + quote_identifier(f"{c}_lag_{lag}")
                )
        for window in self.rolling_windows:
            aggregates.append(
                f"AVG(target_col) FILTER (WHERE {rn} <= {window:d}) AS "
                + quote_identifier(f"target_rollmean_{window}")
            )
        outer = [
            "item_id",
            "time_col",
            _ROW_ID_ITEM,
            "CAST(NULL AS DOUBLE) AS target_col",
            "EXTRACT(year FROM time_col) AS time_col_year",
            "EXTRACT(month FROM time_col) AS time_col_month",
            "EXTRACT(dow FROM time_col) AS time_col_dow",
        ]
        outer += [
            quote_identifier(f) for f in self._feature_columns() if f not in _CALENDAR_FEATURES
        ]
        return "\n".join(
            [
                "WITH ranked AS (",
                "    SELECT *, ROW_NUMBER() OVER (PARTITION BY item_id ORDER BY time_col DESC) AS "
                f"{rn} "
                f"FROM {source}",
                "),",
                "agg AS (",
                "    SELECT " + ",\n           ".join(aggregates),
                "    FROM ranked",
                "    GROUP BY item_id",
                ")",
                "SELECT " + ",\n       ".join(outer),
                "FROM agg",
            ]
        )

    # -- the incremental step state ---------------------------------------------

    def _reach(self) -> int:
        """How many latest rows of a series any feature reads."""
        return max([*self.lags, *self.rolling_windows])

    def _recent_rows_sql(self) -> str:
        """Each series' rows that any feature can still read: its latest dated
        rows (the tail) and its undated ones, which sort after every dated row
        in the historical query and before none in the next-step query."""
        return (
            f"(SELECT * FROM {quote_identifier(self._object('tail'))} UNION ALL "
            f"SELECT * FROM {quote_identifier(self._object('undated'))}) AS recent"
        )

    def _marked_history_sql(self, source: str, marker_value: int) -> str:
        """The historical rows of `source` whose marker is `marker_value`."""
        q_marker = quote_identifier(self._step_marker())
        return (
            f"SELECT * EXCLUDE ({q_marker}) FROM ("
            + self._historical_sql_over(source, [q_marker])
            + f") WHERE {q_marker} = {marker_value:d}"
        )

    def _begin_forecast(self) -> None:
        """Feature the working table once and set up the step's tables and views.

        A dated row's features read only earlier rows of its own series, and
        every appended row comes later, so the history table computes them
        once and grows by each step's predicted rows. The tail table holds
        each series' latest dated rows, as many as any feature reads back:
        all that the next step's features and the new rows' own features
        need. Undated rows are kept apart; their features, which the newest
        rows do change, are computed again at each step that has any.
        """
        con = self.model.con
        q_working = quote_identifier(self._working_table())
        q_marker = quote_identifier(self._step_marker())
        q_time_marker = quote_identifier(self._step_marker() + "_time")
        dated = (
            f"SELECT * EXCLUDE ({q_time_marker}) FROM ("
            + self._historical_sql_over(q_working, [f"time_col AS {q_time_marker}"])
            + f") WHERE {q_time_marker} IS NOT NULL"
        )
        con.execute(
            f"CREATE OR REPLACE TABLE {quote_identifier(self._object('history'))} AS {dated};"
        )
        con.execute(
            f"CREATE OR REPLACE TABLE {quote_identifier(self._object('tail'))} AS SELECT *, 0 AS "
            f"{q_marker} FROM {q_working} WHERE time_col IS NOT NULL QUALIFY ROW_NUMBER() OVER "
            f"(PARTITION BY item_id ORDER BY time_col DESC) <= {self._reach():d};"
        )
        con.execute(
            f"CREATE OR REPLACE TABLE {quote_identifier(self._object('undated'))} AS SELECT *, "
            f"-1 AS {q_marker} FROM {q_working} WHERE time_col IS NULL;"
        )
        con.execute(
            f"CREATE OR REPLACE TABLE {quote_identifier(self._object('undated_history'))} AS "
            f"{self._marked_history_sql(self._recent_rows_sql(), -1)};"
        )
        with statement_lock_of(con):
            undated = first_row(
                con.execute(f"SELECT count(*) FROM {quote_identifier(self._object('undated'))};")
            )[0]
        self._has_undated_rows = undated > 0
        con.execute(
            f"CREATE OR REPLACE TABLE {quote_identifier(self._object('next'))} AS "
            f"{self._step_sql_over(self._recent_rows_sql())};"
        )
        step = self._step_view()
        q_step = quote_identifier(step)
        con.execute(
            "\n".join(
                [
                    f"CREATE OR REPLACE VIEW {q_step} AS",
                    f"SELECT *, {_tabicl_rowid_select('row_id')}",
                    f"FROM ((SELECT * FROM {quote_identifier(self._object('history'))})",
                    "UNION ALL BY NAME",
                    f"(SELECT * FROM {quote_identifier(self._object('undated_history'))})",
                    "UNION ALL BY NAME",
                    f"(SELECT * FROM {quote_identifier(self._object('next'))}));",
                ]
            )
        )
        create_train_view(con, step, "target_col", default_train_view_name(step))
        # The rows to predict keep the row ids the whole step view gave them.
        q_step_next = quote_identifier(self._object("step_next"))
        con.execute(
            f"CREATE OR REPLACE VIEW {q_step_next} AS SELECT * FROM {q_step} "
            "WHERE time_col IS NOT NULL;"
        )
        con.execute(
            f"CREATE OR REPLACE VIEW {quote_identifier(self._object('step_test'))} AS "
            f"SELECT * EXCLUDE (target_col) FROM {q_step_next};"
        )

    # -- the loop -----------------------------------------------------------------

    def _predict_one_step(self, context_rows: int | None) -> pd.DataFrame:
        """Predict every series' next step; returns item_id, time_col, target_col.

        Only the next-step rows go to the model as test rows: the historical
        rows are its context, and their own predictions would be discarded.
        A series without a single dated row has no next time and no forecast.
        """
        result = self._tabicl._run_tabfm(
            self._object("step_next"),
            "row_id",
            "target_col",
            self._feature_columns(),
            context_rows=context_rows,
            test_view_name=self._object("step_test"),
            train_view_name=default_train_view_name(self._step_view()),
        )
        next_rows = fetch_frame(
            self.model.con,
            f"SELECT item_id, time_col, row_id FROM {quote_identifier(self._object('next'))} "
            "WHERE time_col IS NOT NULL;",
        )
        joined = next_rows.merge(result[["row_id", "yhat"]], on="row_id", how="inner")
        return joined[["item_id", "time_col", "yhat"]].rename(columns={"yhat": "target_col"})

    def _append_predictions(self, predictions: pd.DataFrame, step: int) -> None:
        """Append one step's predictions as observed rows, in one transaction.

        The working table, the history and tail tables and the next step's
        rows change together or not at all, so a failure leaves them all as
        the previous step left them.
        """
        con = self.model.con
        columns = ["item_id", "time_col", "target_col", *self.covariate_cols]
        frame = predictions[["item_id", "time_col", "target_col"]].copy()
        for c in self.covariate_cols:
            frame[c] = None
        cols = ", ".join(quote_identifier(c) for c in columns)
        q_tail = quote_identifier(self._object("tail"))
        q_next = quote_identifier(self._object("next"))
        q_marker = quote_identifier(self._step_marker())
        with (
            registered_frame(con, frame, self._insert_frame_prefix()) as q_frame,
            locked_transaction(con),
        ):
            statements = [
                f"INSERT INTO {quote_identifier(self._working_table())} ({cols}) "
                f"SELECT {cols} FROM {q_frame};",
                f"INSERT INTO {q_tail} ({cols}, {q_marker}) SELECT {cols}, {step:d} FROM {q_frame};",
                # The new rows' features, read off the tail as the whole table would give them.
                f"INSERT INTO {quote_identifier(self._object('history'))} "
                f"{self._marked_history_sql(q_tail, step)};",
                f"DELETE FROM {q_next};",
                f"INSERT INTO {q_next} {self._step_sql_over(self._recent_rows_sql())};",
            ]
            if self._free_name("rowid") == "rowid":
                # Rows no feature reads any more leave the tail; a covariate named
                # rowid hides the table's own row ids, and the tail then keeps them.
                statements.insert(
                    3,
                    f"DELETE FROM {q_tail} WHERE rowid IN (SELECT rowid FROM (SELECT rowid, "
                    "ROW_NUMBER() OVER (PARTITION BY item_id ORDER BY time_col DESC) AS recency "
                    f"FROM {q_tail}) WHERE recency > {self._reach():d});",
                )
            if self._has_undated_rows:
                q_undated = quote_identifier(self._object("undated_history"))
                statements += [
                    f"DELETE FROM {q_undated};",
                    f"INSERT INTO {q_undated} "
                    f"{self._marked_history_sql(self._recent_rows_sql(), -1)};",
                ]
            for statement in statements:
                con.execute(statement)

    @checked_options()
    def forecast(self, prediction_length: int, context_rows: int | None = None) -> pd.DataFrame:
        """Forecast `prediction_length` steps of every series.

        Returns item_id, time_col (each series' latest time plus one `freq`
        interval per step), predicted_value and step (1, 2, ...), grouped by
        step. Each forecast starts again from the source table.

        >>> fc.forecast(7, context_rows=5000)  # doctest: +SKIP
        """
        steps = operator.index(prediction_length)  # its kind is checked with the call's
        if steps < 1:
            raise ValueError(f"prediction_length must be >= 1, got {prediction_length}")
        self._tabicl._ensure_extension_loaded()
        self._init_working_table()
        self._begin_forecast()
        frames = []
        for step in range(1, steps + 1):
            predictions = self._predict_one_step(context_rows).copy()
            predictions["step"] = step
            frames.append(predictions)
            self._append_predictions(predictions, step)
        result = pd.concat(frames, ignore_index=True)
        return result.rename(columns={"target_col": "predicted_value"})
