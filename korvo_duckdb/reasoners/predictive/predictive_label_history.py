"""Label-history features for the TabICL data view: how many other rows sharing a
key already had a resolved label at a row's cutoff, and the mean of those labels.

A label becomes known only `resolution_horizon` after its own row's cutoff, and
a row never sees its own label, so the features carry nothing of the row's own
outcome nor of outcomes still open at its cutoff. The builder only writes SQL
text (two join clauses and the select items) for the data view to splice into
its own query; DuckDB computes the history there with one window pass over the
root table and one ASOF join.

>>> cfg = LabelHistoryConfig("customer", "30 days")
>>> cfg.aggs
('count', 'mean')
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import duckdb

from korvo_duckdb.key_columns import get_pk_column
from korvo_duckdb.reasoners.predictive.predictive_flatten import (
    _DATETIME_TYPES,
    _asof_rollup_join_sql,
)
from korvo_duckdb.sql_text import first_row, quote_identifier, sql_string_literal

__all__ = ["LabelHistoryConfig", "label_history_join_clauses_and_columns"]

_SUPPORTED_AGGS = frozenset({"count", "mean"})


def _horizon_is_non_negative(resolution_horizon: str) -> bool:
    """DuckDB's own reading of the horizon, on a private in-memory database."""
    try:
        probe = duckdb.connect(":memory:")
    except Exception as error:
        raise _unparseable(resolution_horizon) from error
    try:
        row = first_row(
            probe.execute(
                "SELECT INTERVAL "
                + sql_string_literal(resolution_horizon)
                + " >= INTERVAL '0 seconds'"
            )
        )
    except Exception as error:
        raise _unparseable(resolution_horizon) from error
    finally:
        probe.close()
    return bool(row[0])


def _unparseable(resolution_horizon: Any) -> ValueError:
    return ValueError(
        f"LabelHistoryConfig.resolution_horizon {resolution_horizon!r} could not be parsed as a "
        "duration (e.g. '30 days')."
    )


@dataclass
class LabelHistoryConfig:
    """Which key groups the "other rows", how long a label takes to resolve, and
    which statistics to emit ("count", "mean").

    `resolution_horizon` is the body of a DuckDB INTERVAL literal; it has no
    default because the right delay is a fact about the data, and a guess too
    short leaks outcomes that were still open.

    >>> LabelHistoryConfig(key_col="customer", resolution_horizon="7 days", aggs=("mean",))
    LabelHistoryConfig(key_col='customer', resolution_horizon='7 days', aggs=('mean',))
    """

    key_col: str
    resolution_horizon: str
    aggs: Sequence[str] = ("count", "mean")

    def __post_init__(self) -> None:
        if not self.resolution_horizon:
            raise ValueError("LabelHistoryConfig.resolution_horizon is mandatory -- no default.")
        if not _horizon_is_non_negative(self.resolution_horizon):
            raise ValueError(
                f"LabelHistoryConfig.resolution_horizon {self.resolution_horizon!r} must not be "
                "NEGATIVE. A negative horizon moves the cutoff forward, so the history window "
                "would include labels from the row's own future -- the leak this parameter "
                "exists to avoid."
            )
        unsupported = set(self.aggs) - _SUPPORTED_AGGS
        if unsupported:
            raise ValueError(
                f"LabelHistoryConfig.aggs supports only {sorted(_SUPPORTED_AGGS)}, got "
                f"{sorted(unsupported)}."
            )


def _resolve_label_history_columns(
    root_concept: Any, config: LabelHistoryConfig, target_col: str, cutoff_col: str
) -> tuple[str, str, str]:
    """The physical key, target and cutoff columns in the root concept's table."""
    name = root_concept._concept_name
    properties = root_concept.properties
    key_prop = properties.get(config.key_col)
    if key_prop is None:
        raise ValueError(f"label_history: {config.key_col!r} is not a property on {name}.")
    cutoff_prop = properties.get(cutoff_col)
    if cutoff_prop is None or cutoff_prop.target_type not in _DATETIME_TYPES:
        raise ValueError(
            f"label_history: cutoff_col {cutoff_col!r} is not a Date/DateTime property on {name}."
        )
    target_prop = properties.get(target_col)
    if target_prop is None:
        raise ValueError(
            f"label_history: target property {target_col!r} must be a real, already-materialized "
            f"column on {name} -- history features aggregate OTHER rows' own historical values "
            "of it, which only makes sense if it's actually stored there."
        )
    return key_prop.column_name, target_prop.column_name, cutoff_prop.column_name


def _interval(resolution_horizon: str) -> str:
    return "INTERVAL " + sql_string_literal(resolution_horizon)


def _label_history_cumulative_sql(
    model: Any,
    root_concept: Any,
    key_col_physical: str,
    target_col_physical: str,
    cutoff_col_physical: str,
    resolution_horizon: str,
) -> str:
    """One row per labelled root row: its key, its resolved time and the running
    count and sum of its key's labels resolved by then.

    Ordered by the resolved time, not the raw cutoff: a label still open at
    another row's cutoff can never be that row's ASOF match, however early its
    own event was. Equal resolved times share one frame (RANGE), and unlabelled
    rows are gone before the window sees them.
    """
    q_key = quote_identifier(key_col_physical)
    q_target = quote_identifier(target_col_physical)
    resolved = "(" + quote_identifier(cutoff_col_physical) + " + " + _interval(resolution_horizon)
    resolved += ")"
    win = "(PARTITION BY " + q_key + " ORDER BY " + resolved + ")"
    return (
        "SELECT " + q_key + ' AS "join_key", ' + resolved + ' AS "__cutoff_time", '
        "COUNT(*) OVER " + win + ' AS "__running_count", SUM(' + q_target + ") OVER " + win
        + ' AS "__running_sum" FROM ' + quote_identifier(root_concept.table_name)
        + " WHERE " + q_target + " IS NOT NULL"
    )  # fmt: skip


def label_history_join_clauses_and_columns(
    model: Any,
    root_concept: Any,
    config: LabelHistoryConfig,
    target_col: str,
    cutoff_col: str,
    flat_alias: str,
    prefix: str,
) -> tuple[list[str], list[str]]:
    """(join clauses, select fragments) of the label-history features of `root_concept`.

    The caller appends the two join clauses after its FROM chain, whose source
    `flat_alias` exposes the root's key column, and the fragments
    (`<prefix>_count`, then `<prefix>_mean`, as `aggs` asks) to its select list.

    >>> joins, items = label_history_join_clauses_and_columns(  # doctest: +SKIP
    ...     model, Order, LabelHistoryConfig("customer", "30 days"), "returned", "placed_at",
    ...     "flat", "label_history")
    """
    key_col, target, cutoff = _resolve_label_history_columns(
        root_concept, config, target_col, cutoff_col
    )
    q_key, q_target, q_cutoff = (quote_identifier(c) for c in (key_col, target, cutoff))
    q_pk = quote_identifier(get_pk_column(root_concept))
    q_root = quote_identifier(prefix + "_root")
    q_hist = quote_identifier(prefix + "_hist")
    cum_sql = _label_history_cumulative_sql(
        model, root_concept, key_col, target, cutoff, config.resolution_horizon
    )
    root_join = (
        "LEFT JOIN " + quote_identifier(root_concept.table_name) + " AS " + q_root + " ON "
        + quote_identifier(flat_alias) + "." + q_pk + " = " + q_root + "." + q_pk
    )  # fmt: skip
    history_join = _asof_rollup_join_sql(q_root, q_key, q_root + "." + q_cutoff, cum_sql, q_hist)

    # The matched running row holds the row's own label exactly when the row is
    # labelled and resolved by its own cutoff (every labelled row, at a zero
    # horizon). A NULL key matches no running row at all, so there is nothing
    # of its own to take back out: without the key test it would count -1.
    own_resolved = "(" + q_root + "." + q_cutoff + " + " + _interval(config.resolution_horizon)
    own_resolved += ")"
    self_contributes = (
        "(" + q_root + "." + q_key + " IS NOT NULL AND " + q_root + "." + q_target
        + " IS NOT NULL AND " + own_resolved + " <= " + q_root + "." + q_cutoff + ")"
    )  # fmt: skip
    adj_count = (
        "(COALESCE(" + q_hist + '."__running_count", 0) - CASE WHEN ' + self_contributes
        + " THEN 1 ELSE 0 END)"
    )  # fmt: skip
    adj_sum = (
        "(COALESCE(" + q_hist + '."__running_sum", 0) - CASE WHEN ' + self_contributes
        + " THEN " + q_root + "." + q_target + " ELSE 0 END)"
    )  # fmt: skip
    fragments = []
    if "count" in config.aggs:
        fragments.append(adj_count + " AS " + quote_identifier(prefix + "_count"))
    if "mean" in config.aggs:
        fragments.append(
            "CASE WHEN " + adj_count + " > 0 THEN " + adj_sum + " / " + adj_count
            + " ELSE NULL END AS " + quote_identifier(prefix + "_mean")
        )  # fmt: skip
    return [root_join, history_join], fragments
