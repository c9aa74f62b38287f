"""Whole predictive distributions of a numeric target, from a quantile ONNX graph.

`TabICLQuantiles` prepares its data as the TabICL estimator does (the root
concept flattened into one feature row per entity, the labelled rows of
`train` as the target) and then asks the engine's `drev_onnx_quantile_regress`
to run a quantile-regression graph with the labelled rows as its context. Each
unlabelled entity (or each entity of a domain) gets its list of quantiles,
ascending, and their mean as the point prediction. Nothing is written back:
the answer is a DataFrame.

The module also holds what every companion that hands a plain numeric matrix
to a model other than the tabfm extension shares: the numeric-feature check,
the fill values over the training rows and the X/y extraction.

>>> q = TabICLQuantiles(model, train=House.select(House.id, House.price),  # doctest: +SKIP
...                     onnx_model_path="quantiles.onnx", handle_missing="mean")
>>> q.predict()  # doctest: +SKIP
   id  predicted_value                         quantiles
0   7           412.5  [301.2, 355.0, ..., 530.8]
"""

from __future__ import annotations

import math
import os
from collections.abc import Sequence
from typing import Any

import numpy as np
import pandas as pd

from korvo_duckdb.connection_lock import statement_lock_of
from korvo_duckdb.keyword_options import checked_options
from korvo_duckdb.query_postprocess import fetch_frame
from korvo_duckdb.reasoners.predictive.predictive_data import get_df
from korvo_duckdb.reasoners.predictive.predictive_tabicl import TabICL
from korvo_duckdb.sql_text import quote_identifier, sql_string_literal

__all__ = ["TabICLQuantiles"]

# The missing-value modes every companion that fills features itself accepts.
_SUPPORTED_HANDLE_MISSING = frozenset({"error", "mean", "indicator"})

# What a numeric matrix can hold directly; BOOLEAN reads as 0 and 1.
_NUMERIC_SQL_TYPE_NAMES = frozenset(
    {
        "BIGINT",
        "BOOLEAN",
        "DECIMAL",
        "DOUBLE",
        "FLOAT",
        "HUGEINT",
        "INTEGER",
        "SMALLINT",
        "TINYINT",
        "UBIGINT",
        "UINTEGER",
        "USMALLINT",
        "UTINYINT",
    }
)

_DEFAULT_ONNX_MODEL_PATH = os.path.expanduser("~/.cache/drev/tabicl_quantile_regress.onnx")

# Output columns of `predict`; a key column of either name would be overwritten.
_RESERVED_PREDICT_OUTPUT_NAMES = frozenset({"predicted_value", "quantiles"})

_INDICATOR_SUFFIX = "_was_null"
_Q_ROWID = quote_identifier("__tabicl_rowid")
_Q_PREDICT_ROWID = quote_identifier("__tabicl_predict_rowid")
_Q_PREDICT_PK = quote_identifier("__tabicl_predict_pk")

_GRAPH_CONTRACT = (
    'inputs "x_context" float [context rows, features], "y_context" float [context rows] and '
    '"x_query" float [query rows, features]; output "quantiles" float [query rows, quantiles]'
)


# ----------------------------------------------------------------------
# Shared by the companions that build their own numeric matrix
# ----------------------------------------------------------------------


def _refuse_unsupported_handle_missing(caller_name: str, handle_missing: Any) -> None:
    """Raise unless `handle_missing` is one of `_SUPPORTED_HANDLE_MISSING`."""
    if isinstance(handle_missing, str) and handle_missing in _SUPPORTED_HANDLE_MISSING:
        return
    raise ValueError(
        f"{caller_name}: handle_missing must be one of {sorted(_SUPPORTED_HANDLE_MISSING)}, "
        f"got {handle_missing!r}."
    )


def _domain_keys(tabicl: Any, domain: Any, caller_name: str) -> pd.Series:
    """The first column of `domain`'s frame: the root keys a call is restricted to.

    A relation the frame reader does not know gives a frame without columns,
    refused here rather than read as "no keys".
    """
    frame = get_df(tabicl, domain)
    if frame.shape[1] == 0:
        raise ValueError(
            f"{caller_name}: `domain` gave no columns ({domain!r}) -- pass a selection whose "
            "first column holds keys of the root concept, e.g. Customer.select(Customer.id)."
        )
    return frame.iloc[:, 0]


def _type_is_one_of(type_text: str, names: frozenset[str]) -> bool:
    """Whether a column type, as DESCRIBE writes it, is one of the plain types `names`.

    DECIMAL(18,3) is DECIMAL; a list or array of them (DECIMAL(18,3)[]) is not.
    """
    base, paren, rest = type_text.partition("(")
    if paren and ("[" in rest or not rest.rstrip().endswith(")")):
        return False
    return base.strip().upper() in names


def _check_features_are_numeric(
    con: Any,
    data_view: str,
    feature_cols: Sequence[str],
    caller_name: str,
    mechanism: str = "this ONNX graph",
) -> None:
    """Refuse, in one message, every feature column of `data_view` that is not numeric.

    A column the view does not have is reported with the type "?".
    """
    with statement_lock_of(con):
        described = con.execute("DESCRIBE " + quote_identifier(data_view) + ";").fetchall()
    types = {row[0]: row[1] for row in described}
    offending = []
    for name in feature_cols:
        if not _type_is_one_of(types.get(name, ""), _NUMERIC_SQL_TYPE_NAMES):
            offending.append((name, types.get(name, "?")))
    if offending:
        raise ValueError(
            f"{caller_name}: non-numeric feature column(s) {offending!r} -- unlike "
            "TabICL.predict() (which routes categorical/text features through anofox-tabfm's "
            f"own encoding), {mechanism} only accepts numeric features directly. Restrict the "
            "schema to numeric properties for this call."
        )


def _compute_train_fill_stats(
    con: Any, data_view: str, target_col: str, feature_cols: Sequence[str]
) -> tuple[dict[str, float], set[str]]:
    """(mean of each feature, features with a NULL) over the labelled rows only.

    One statement however many features there are. A feature without any
    value among the labelled rows gets the mean 0.0.
    """
    if not feature_cols:
        return {}, set()
    q_target = quote_identifier(target_col)
    items = []
    for name in feature_cols:
        q_col = quote_identifier(name)
        items.append(
            f"AVG({q_col}) FILTER (WHERE {q_target} IS NOT NULL) AS "
            + quote_identifier(name + "__mean")
        )
        items.append(
            f"COUNT(*) FILTER (WHERE {q_col} IS NULL AND {q_target} IS NOT NULL) AS "
            + quote_identifier(name + "__nulls")
        )
    sql = "SELECT " + ", ".join(items) + " FROM " + quote_identifier(data_view) + ";"
    with statement_lock_of(con):
        (row,) = con.execute(sql).fetchall()
    means: dict[str, float] = {}
    columns_with_nulls: set[str] = set()
    for i, name in enumerate(feature_cols):
        mean, nulls = row[2 * i], row[2 * i + 1]
        means[name] = 0.0 if mean is None else float(mean)
        if nulls:
            columns_with_nulls.add(name)
    return means, columns_with_nulls


def _extract_xy(
    full_df: pd.DataFrame,
    id_target_df: pd.DataFrame,
    pk_col: str,
    feature_cols: Sequence[str],
    caller_name: str = "TabICLFineTuner",
) -> tuple[np.ndarray, np.ndarray]:
    """X (doubles, one row per (id, target) row, in its order) and y (targets as given).

    `full_df` holds the key column, as text, and the already filled features.
    An id without a feature row is refused before a NULL feature is.
    """
    features = list(feature_cols)
    # Positional names of our own: the caller's columns may share names with
    # the key or a feature.
    pairs = pd.DataFrame(
        {
            "__xy_id": id_target_df.iloc[:, 0].map(str).to_numpy(),
            "__xy_target": id_target_df.iloc[:, 1].to_numpy(),
        }
    )
    rows = full_df[features].copy()
    rows.insert(0, "__xy_key", full_df[pk_col].map(str).to_numpy())
    joined = pairs.merge(
        rows, left_on="__xy_id", right_on="__xy_key", how="left", indicator="__xy_found"
    )
    if (joined["__xy_found"] != "both").any():
        raise ValueError(
            f"{caller_name}: some rows in `train`/`validation` had no matching feature row -- "
            "check that every id selected there actually exists in the root concept's table."
        )
    with_nulls = [name for name in features if joined[name].isna().any()]
    if with_nulls:
        raise ValueError(
            f"{caller_name}: feature column(s) {with_nulls!r} contain a NULL value on an "
            "otherwise-matched row (every id was found -- this is not a missing-row problem) -- "
            "clean the underlying data, or pass a handle_missing option if this class offers one."
        )
    x = joined[features].to_numpy(dtype=np.float64).reshape(len(joined), len(features))
    return x, joined["__xy_target"].to_numpy()


def _fill_missing_in_frame(
    frame: pd.DataFrame,
    feature_cols: Sequence[str],
    means: dict[str, float],
    columns_with_nulls: set[str],
    handle_missing: str,
) -> list[str]:
    """Fill `frame`'s NULL features with the training means, in place; returns the
    feature list, extended under "indicator" by the 0/1 columns it added.

    The indicators are taken before the fill, and only for the features with a
    NULL among the labelled rows.
    """
    features = list(feature_cols)
    if handle_missing == "indicator":
        for name in sorted(columns_with_nulls):
            frame[name + _INDICATOR_SUFFIX] = frame[name].isna().astype(np.int64)
            features.append(name + _INDICATOR_SUFFIX)
    for name, mean in means.items():
        if frame[name].isna().any():
            frame[name] = frame[name].astype("float64").fillna(mean)
    return features


def _double_literal(value: float) -> str:
    """The shortest decimal text that reads back as `value`; non-finite ones spelled out."""
    if math.isfinite(value):
        return repr(value)
    return "CAST(" + sql_string_literal(repr(value)) + " AS DOUBLE)"


# ----------------------------------------------------------------------
# The quantile predictor
# ----------------------------------------------------------------------


class TabICLQuantiles:
    """Quantile predictions of a numeric property for a concept's unlabelled entities.

    `train` selects (id, target) rows of the root concept; the graph at
    `onnx_model_path` (default "~/.cache/drev/tabicl_quantile_regress.onnx")
    runs in the engine with those rows as context. Only numeric features are
    accepted; `handle_missing` is "error" (NULLs go to the engine, which
    refuses them), "mean" (NULLs take the training mean) or "indicator" (as
    "mean", plus a 0/1 "<feature>_was_null" column for each feature with a NULL
    among the training rows).

    >>> q = TabICLQuantiles(model, train=House.select(House.id, House.price))  # doctest: +SKIP
    >>> q.predict(domain=House.select(House.id).where(House.city == "Oslo"))  # doctest: +SKIP
    """

    @checked_options()
    def __init__(
        self,
        model: Any,
        train: Any = None,
        validation: Any = None,
        seed: int = 42,
        onnx_model_path: str | os.PathLike | None = None,
        handle_missing: str = "error",
    ) -> None:
        _refuse_unsupported_handle_missing("TabICLQuantiles", handle_missing)
        self.model = model
        self.onnx_model_path = (
            os.fspath(onnx_model_path) if onnx_model_path else _DEFAULT_ONNX_MODEL_PATH
        )
        self.handle_missing = handle_missing
        self._tabicl = TabICL(
            model, train=train, validation=validation, task_type="regression", seed=seed
        )

    def _feature_select_list(self, data_view: str, target_col: str, features: list[str]) -> str:
        if self.handle_missing == "error":
            return ", ".join(quote_identifier(name) for name in features)
        means, columns_with_nulls = _compute_train_fill_stats(
            self.model.con, data_view, target_col, features
        )
        items = [
            f"COALESCE({quote_identifier(name)}, {_double_literal(means[name])}) AS "
            + quote_identifier(name)
            for name in features
        ]
        if self.handle_missing == "indicator":
            items += [
                f"({quote_identifier(name)} IS NULL)::INTEGER AS "
                + quote_identifier(name + _INDICATOR_SUFFIX)
                for name in sorted(columns_with_nulls)
            ]
        return ", ".join(items)

    def predict(self, domain: Any = None) -> pd.DataFrame:
        """The quantiles and their mean for every unlabelled entity (or those of `domain`).

        Columns: the key column, "predicted_value" and "quantiles" (ascending
        doubles in the target's units); one row per predicted entity.

        >>> q.predict()  # doctest: +SKIP
        """
        path = self.onnx_model_path
        if not os.path.exists(path):
            raise RuntimeError(
                f"TabICLQuantiles: no ONNX model found at {path!r} -- put a quantile-regression "
                f"graph there ({_GRAPH_CONTRACT}) or pass onnx_model_path= to TabICLQuantiles(); "
                "nothing is downloaded."
            )
        tabicl = self._tabicl
        con = self.model.con
        root_concept, target_col, train_df = tabicl._resolve_predict_inputs()
        data_view = "drev_tabicl_qdata_" + tabicl.tabicl_name
        pk_col, feature_cols = tabicl._build_data_view(
            root_concept, target_col, train_df, data_view
        )
        if pk_col in _RESERVED_PREDICT_OUTPUT_NAMES:
            raise ValueError(
                f"TabICLQuantiles.predict(): the root concept's PK column is named '{pk_col}', "
                "which collides with this function's own output/internal column name(s) "
                f"({sorted(_RESERVED_PREDICT_OUTPUT_NAMES)}) -- rename the PK property to "
                "something else."
            )
        _check_features_are_numeric(con, data_view, feature_cols, "TabICLQuantiles")

        q_view = quote_identifier(data_view)
        q_target = quote_identifier(target_col)
        features_sql = self._feature_select_list(data_view, target_col, list(feature_cols))
        part = f"SELECT {_Q_ROWID} AS id, {features_sql} FROM {q_view} WHERE {q_target}"
        x_sql = (
            f"({part} IS NOT NULL ORDER BY {_Q_ROWID}) UNION ALL "
            f"({part} IS NULL ORDER BY {_Q_ROWID})"
        )
        y_sql = f"SELECT {q_target} FROM {q_view} WHERE {q_target} IS NOT NULL ORDER BY {_Q_ROWID}"
        result = fetch_frame(
            con,
            "SELECT id, quantiles FROM drev_onnx_quantile_regress("
            + ", ".join(sql_string_literal(text) for text in (path, x_sql, y_sql))
            + ");",
        )
        rowid_map = fetch_frame(
            con,
            f"SELECT DISTINCT {_Q_ROWID} AS {_Q_PREDICT_ROWID}, {quote_identifier(pk_col)} AS "
            f"{_Q_PREDICT_PK} FROM {q_view};",
        )
        answers = pd.DataFrame(
            {"__id": result["id"].map(str).to_numpy(), "quantiles": result["quantiles"].to_numpy()}
        )
        keys = pd.DataFrame(
            {
                "__id": rowid_map["__tabicl_predict_rowid"].map(str).to_numpy(),
                "__pk": rowid_map["__tabicl_predict_pk"].to_numpy(),
            }
        )
        joined = answers.merge(keys, on="__id", how="left")
        out = pd.DataFrame(
            {
                pk_col: joined["__pk"].to_numpy(),
                "predicted_value": [float(np.mean(q)) for q in joined["quantiles"]],
                "quantiles": [list(q) for q in joined["quantiles"]],
            },
            columns=[pk_col, "predicted_value", "quantiles"],
        )
        out["predicted_value"] = out["predicted_value"].astype(np.float64)
        if domain is not None:
            wanted = {str(v) for v in _domain_keys(tabicl, domain, "TabICLQuantiles.predict()")}
            out = out[out[pk_col].map(str).isin(wanted)]
        return out.reset_index(drop=True)
