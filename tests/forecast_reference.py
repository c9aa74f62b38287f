"""The forecasting loop done the plain way, for comparison only: every step
features the whole working table again and has the model predict every row of
the step view, historical rows included. The forecaster must give the same
answers while doing work in proportion to the new rows.
"""

from __future__ import annotations

from typing import Any

import pandas as pd

from korvo_duckdb.reasoners.predictive.predictive_tabicl import _tabicl_rowid_select
from korvo_duckdb.sql_text import quote_identifier


def refeaturing_step(fc: Any, context_rows: int | None) -> pd.DataFrame:
    con = fc.model.con
    view = "drev_" + fc._name + "_refeatured_step"
    combined = (
        "(" + fc._historical_features_sql() + ")\nUNION ALL BY NAME\n("
        + fc._step_features_sql() + ")"
    )  # fmt: skip
    con.execute(
        f"CREATE OR REPLACE VIEW {quote_identifier(view)} AS\n"
        f"SELECT *, {_tabicl_rowid_select('row_id')}\nFROM ({combined});"
    )
    result = fc._tabicl._run_tabfm(
        view, "row_id", "target_col", fc._feature_columns(), context_rows=context_rows
    )
    next_rows = con.execute(
        "SELECT item_id, time_col, item_id || '_' || CAST(time_col AS VARCHAR) AS row_id FROM ("
        + fc._step_features_sql()
        + ");"
    ).df()
    joined = next_rows.merge(result[["row_id", "yhat"]], on="row_id", how="inner")
    return joined[["item_id", "time_col", "yhat"]].rename(columns={"yhat": "target_col"})


def refeaturing_forecast(
    fc: Any, prediction_length: int, context_rows: int | None = None
) -> pd.DataFrame:
    con = fc.model.con
    fc._tabicl._ensure_extension_loaded()
    fc._init_working_table()
    columns = ["item_id", "time_col", "target_col", *fc.covariate_cols]
    cols = ", ".join(quote_identifier(c) for c in columns)
    frames = []
    for step in range(1, prediction_length + 1):
        predictions = refeaturing_step(fc, context_rows).copy()
        predictions["step"] = step
        frames.append(predictions)
        frame = predictions[["item_id", "time_col", "target_col"]].copy()
        for c in fc.covariate_cols:
            frame[c] = None
        con.register("refeatured_insert", frame)
        try:
            con.execute(
                f"INSERT INTO {quote_identifier(fc._working_table())} ({cols}) "
                f"SELECT {cols} FROM refeatured_insert;"
            )
        finally:
            con.unregister("refeatured_insert")
    result = pd.concat(frames, ignore_index=True)
    return result.rename(columns={"target_col": "predicted_value"})


def ordered(frame: pd.DataFrame) -> pd.DataFrame:
    """A forecast in a fixed order: the order of series within a step is not fixed."""
    return frame.sort_values(["step", "item_id"]).reset_index(drop=True)
