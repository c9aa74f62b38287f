"""The cutoff-aware child rollups written the first way, for comparison only.

Per child, running statistics on every event (window functions partitioned by
the root's key in event-time order), and for each root row the last running
row at or before its cutoff, and at its cutoff less each window, picked by
ASOF joins; a window's figures are the differences of the two rows picked.
The library writes one grouped pass per child instead, and must give every
feature column under the same name, with the same type and value.

Rates and shares here divide by a running count of the known values, as the
library's do with a cutoff and without one.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any
from unittest import mock

from korvo_duckdb.reasoners.predictive import predictive_flatten as pf
from korvo_duckdb.sql_text import quote_identifier, sql_string_literal


def reference_flatten_sql(model: Any, root: Any, **options: Any) -> str:
    """`build_flatten_sql` with every cutoff-aware child block written the first way."""
    with mock.patch.object(pf, "_cutoff_child_block", _cutoff_child_block):
        return pf.build_flatten_sql(model, root, **options)


def _cumulative_sql(
    child: Any, fk_col: str, time_col: str, prefix: str, columns: pf._ChildColumns
) -> str:
    """Running statistics per child row, per root key in event-time order.

    Rows of one key at one time are peers under the default RANGE frame, so
    events recorded at the same instant become known together.
    """
    q_fk_col = quote_identifier(fk_col)
    q_time_col = quote_identifier(time_col)
    win = "(PARTITION BY " + q_fk_col + " ORDER BY " + q_time_col + ")"
    over = ") OVER " + win
    items = [
        pf._Item(q_fk_col, "join_key", "the child's key"),
        pf._Item(q_time_col, "__cutoff_time", "the child's event time"),
        pf._Item("COUNT(*) OVER " + win, prefix + "_count", "count"),
    ]
    for entry in pf._numeric_sources(prefix, columns.numeric):
        q_col = quote_identifier(entry.column)
        for aggregate, suffix in (
            ("SUM", "_sum"),
            ("COUNT", "_navg"),
            ("MIN", "_min"),
            ("MAX", "_max"),
        ):
            items.append(
                pf._Item(aggregate + "(" + q_col + over, entry.stem + suffix, entry.source)
            )
    rates = len(columns.rate)
    for i, entry in enumerate(pf._proportion_sources(prefix, columns.rate, columns.categorical)):
        q_col = quote_identifier(entry.column)
        indicator = pf._indicator_sql(entry, q_col, i < rates)
        items.append(pf._Item("SUM(" + indicator + over, entry.stem + "_sum", entry.source))
        items.append(pf._Item("COUNT(" + q_col + over, entry.stem + "_known", entry.source))
    selects = pf._select_list(items, f"the running rollup of child {prefix!r}")
    return "SELECT " + ", ".join(selects) + " FROM " + quote_identifier(child.table_name)


def _cutoff_child_block(
    model: Any,
    child: Any,
    fk_col: str,
    via_name: str,
    columns: pf._ChildColumns,
    q_root_alias: str,
    q_root_pk: str,
    root_table: str,
    q_cutoff_col: str,
    root_key_unique: bool,
    child_time_cols: Mapping[str, str] | None,
    windows: Sequence[str],
) -> pf._Block:
    prefix = str(via_name)
    time_col = pf._resolve_child_time_column(child, child_time_cols)
    cum_sql = _cumulative_sql(child, fk_col, str(time_col), prefix, columns)
    root_time = q_root_alias + "." + q_cutoff_col
    agg = quote_identifier("agg_" + prefix)
    joins = [pf._asof_rollup_join_sql(q_root_alias, q_root_pk, root_time, cum_sql, agg)]
    items = _cutoff_items(prefix, columns, agg)
    for window in windows:
        label = pf._window_label(window)
        before = quote_identifier("agg_" + prefix + "_before_" + label)
        before_time = "(" + root_time + " - INTERVAL " + sql_string_literal(window) + ")"
        joins.append(
            pf._asof_rollup_join_sql(q_root_alias, q_root_pk, before_time, cum_sql, before)
        )
        items += _window_items(prefix, columns, agg, before, label)
    return pf._Block(joins, items)


def _cutoff_items(prefix: str, columns: pf._ChildColumns, agg: str) -> list[pf._Item]:
    def ref(name: str) -> str:
        return agg + "." + quote_identifier(name)

    items = [pf._Item("COALESCE(" + ref(prefix + "_count") + ", 0)", prefix + "_count", "count")]
    for entry in pf._numeric_sources(prefix, columns.numeric):
        stem = entry.stem
        items += [
            pf._Item(ref(stem + suffix), stem + suffix, "") for suffix in ("_sum", "_min", "_max")
        ]
        items.append(
            pf._Item(pf._ratio(ref(stem + "_sum"), ref(stem + "_navg")), stem + "_avg", "")
        )
    for entry in pf._proportion_sources(prefix, columns.rate, columns.categorical):
        share = pf._ratio(ref(entry.stem + "_sum"), ref(entry.stem + "_known"))
        items.append(pf._Item(share, entry.stem, ""))
    return items


def _window_items(
    prefix: str, columns: pf._ChildColumns, agg: str, before: str, label: str
) -> list[pf._Item]:
    def diff(name: str) -> str:
        q_name = quote_identifier(name)
        return (
            "(COALESCE(" + agg + "." + q_name + ", 0) - COALESCE(" + before + "." + q_name + ", 0))"
        )

    last = "_last_" + label
    count = diff(prefix + "_count")
    items = [pf._Item(count, prefix + "_count" + last, "")]
    for entry in pf._numeric_sources(prefix, columns.numeric):
        total = diff(entry.stem + "_sum")
        items.append(pf._Item(total, entry.stem + "_sum" + last, ""))
        known = diff(entry.stem + "_navg")
        items.append(pf._Item(pf._ratio(total, known), entry.stem + "_avg" + last, ""))
    for entry in pf._proportion_sources(prefix, columns.rate, columns.categorical):
        share = pf._ratio(diff(entry.stem + "_sum"), diff(entry.stem + "_known"))
        items.append(pf._Item(share, entry.stem + last, ""))
    return items
