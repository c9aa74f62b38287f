"""Flattening a concept and its neighbourhood into one feature table.

`build_flatten_sql` writes one SELECT with exactly one row per row of a root
concept's table: the root's key and own columns, every parent (a many-to-one
neighbour) through a LEFT JOIN, and per child (a one-to-many neighbour) a block
of rollups read from a subquery that holds one row per root key: a row count,
numeric statistics, boolean rates and, on request, category shares. With a
cutoff column the child rollups count only events at or before the root row's
time, with optional lookback windows: one grouped pass per child over the
root rows joined to their events, its many counts and sums computed by the
engine's one-pass aggregates. At depth 2 grandchildren are rolled up through
their child.
`create_flatten_view` stores the SELECT as a view. `check_flatten_supported`
lists every reason a root cannot be flattened before anything is built.

Which features exist depends on the data: column types and small probes decide
them while the text is built, and nothing is cached between calls. The column
choice of each child is made once per flattening and handed to every builder
that names those columns, so the outer SELECT and its subqueries always agree.

>>> sql = build_flatten_sql(model, Customer, categorical_topk=3)  # doctest: +SKIP
>>> create_flatten_view(model, Customer, "customer_features")  # doctest: +SKIP
'customer_features'
"""

from __future__ import annotations

import sys
import warnings
from collections.abc import Mapping, Sequence
from typing import Any, NamedTuple

from korvo_duckdb.connection_lock import statement_lock_of
from korvo_duckdb.key_columns import get_pk_column
from korvo_duckdb.keyword_options import whole_number
from korvo_duckdb.reasoners.predictive.predictive_relation import _PREDICTION_PROPERTIES
from korvo_duckdb.sql_text import first_row, quote_identifier, sql_string_literal
from korvo_duckdb.storage_mapping import JoinTable
from korvo_duckdb.types import Boolean, Date, DateTime, Float, Integer, String

__all__ = [
    "FlattenError",
    "build_flatten_sql",
    "check_flatten_supported",
    "create_flatten_view",
]


class FlattenError(Exception):
    """A concept's schema cannot be flattened into one table; its message says why.

    The remedy is the GNN estimator, which reads the graph as it is, not a retry.
    """


# Data values enter the generated SQL only through this one function.
_sql_string_literal = sql_string_literal

_DATETIME_TYPES = (Date, DateTime)
_NUMERIC_TYPES = (Integer, Float)
_DATE_PARTS = ("year", "month", "dow")

# Companion concepts of earlier prediction and explanation runs: they link back
# to the concept they predict for or explain, and their columns must never
# become features.
_PREDICTION_COMPANION_PREFIXES = (
    "GNNPredictions_",
    "TabICLPredictions_",
    "TabICLExplainFeature_",
    "TabICLExplainContext_",
)
# The same runs copy their predictions onto the predicted concept's own table;
# read back as features, a later run would learn the earlier run's answers.
_PREDICTION_COLUMN_PROPERTIES = frozenset(name for name, _type in _PREDICTION_PROPERTIES)

_NUMERIC_LIST_ELEMENT_PREFIXES = (
    "DOUBLE",
    "FLOAT",
    "REAL",
    "DECIMAL",
    "HUGEINT",
    "BIGINT",
    "INTEGER",
    "SMALLINT",
    "TINYINT",
    "UBIGINT",
    "UINTEGER",
    "USMALLINT",
    "UTINYINT",
)
_MAX_MULTI_CATEGORICAL_VALUES = 20
_BOOLEAN_STRING_PAIRS = (("t", "f"), ("true", "false"), ("yes", "no"), ("y", "n"))
_NEAR_CONSTANT_SHARE_THRESHOLD = 0.995

# Statistics of a child's numeric column on the flat path, in column order.
_FLAT_STATISTICS = ("MIN", "MAX", "AVG", "SUM")
# A grandchild's pre-aggregated statistics and how a root's children combine them.
_GRANDCHILD_COMBINERS = (("min", "MIN"), ("max", "MAX"), ("sum", "SUM"), ("navg", "SUM"))

_DEPTH2_CHILD = "__depth2_child"


# ----------------------------------------------------------------------
# Select items with their output names
# ----------------------------------------------------------------------


class _Item(NamedTuple):
    """One select item: its expression, its unquoted output name and what made it.

    The source names the declaration behind a column, so that two columns that
    come out under one name can be reported together.
    """

    expr: str
    name: str
    source: str

    def sql(self) -> str:
        return self.expr + " AS " + quote_identifier(self.name)


def _check_unique_names(items: Sequence[_Item], where: str) -> None:
    """Refuse two items whose output names DuckDB would take for one column.

    DuckDB compares identifiers without regard to case, so "Amount" and
    "amount" collide as surely as two equal names.
    """
    seen: dict[str, _Item] = {}
    for item in items:
        key = item.name.lower()
        first = seen.get(key)
        if first is None:
            seen[key] = item
            continue
        raise FlattenError(
            f"build_flatten_sql: {where} would have two columns named {item.name!r}: "
            f"one from {first.source} and one from {item.source}. Rename one of the two "
            "properties (or the relationship that names the prefix) so that every "
            "feature column has its own name."
        )


def _select_list(items: Sequence[_Item], where: str) -> list[str]:
    _check_unique_names(items, where)
    return [item.sql() for item in items]


def _rows(model: Any, sql: str) -> list:
    # Held from the statement to its fetch: no other thread's statement between.
    with statement_lock_of(model.con):
        return model.con.execute(sql).fetchall()


def _row(model: Any, sql: str) -> Any:
    with statement_lock_of(model.con):
        return first_row(model.con.execute(sql))


# ----------------------------------------------------------------------
# Schema edges
# ----------------------------------------------------------------------


class _Candidate(NamedTuple):
    concept: Any
    fk_col: str
    via_name: str
    prop: Any


def _fk_lives_on_declaring_concept(prop: Any) -> bool:
    return getattr(prop, "fk_on_source", True)


def _is_plain_fk(prop: Any) -> bool:
    if getattr(prop, "is_concept_to_concept", False) is not True:
        return False
    return not isinstance(prop.mapped_to, JoinTable)


def _fk_column_name(prop: Any) -> str:
    mapping = getattr(prop, "mapped_to", None)
    if mapping is not None:
        return mapping.column_name
    return prop.column_name


def _is_prediction_companion_concept(concept: Any) -> bool:
    return str(concept._concept_name).startswith(_PREDICTION_COMPANION_PREFIXES)


def _has_many_to_many(concept: Any) -> bool:
    return any(isinstance(prop.mapped_to, JoinTable) for prop in concept.properties.values())


def _targeted_by_many_to_many(model: Any, concept: Any) -> bool:
    for other in model._concepts.values():
        if other is concept:
            continue
        for prop in other.properties.values():
            if not isinstance(prop.mapped_to, JoinTable):
                continue
            if getattr(prop, "target_concept_name", None) == concept._concept_name:
                return True
    return False


def _neighbour(model: Any, prop: Any) -> Any:
    """The concept a root-held foreign key targets, unless unknown or a companion."""
    target = model._concepts.get(prop.target_concept_name)
    if target is None or _is_prediction_companion_concept(target):
        return None
    return target


def _referencing_candidates(model: Any, root_concept: Any, on_declaring: bool) -> list:
    """Foreign keys of other concepts that target the root, on the given side."""
    found = []
    for concept in model._concepts.values():
        if concept is root_concept or _is_prediction_companion_concept(concept):
            continue
        for key, prop in concept.properties.items():
            if not _is_plain_fk(prop):
                continue
            if _fk_lives_on_declaring_concept(prop) is not on_declaring:
                continue
            if prop.target_concept_name == root_concept._concept_name:
                found.append(_Candidate(concept, _fk_column_name(prop), key, prop))
    return found


def _held_candidates(model: Any, root_concept: Any, on_declaring: bool) -> list:
    """Foreign keys the root declares, on the given side, to known concepts."""
    found = []
    for key, prop in root_concept.properties.items():
        if not _is_plain_fk(prop) or _fk_lives_on_declaring_concept(prop) is not on_declaring:
            continue
        target = _neighbour(model, prop)
        if target is not None:
            found.append(_Candidate(target, _fk_column_name(prop), key, prop))
    return found


def _parent_edges(model: Any, root_concept: Any) -> list[tuple[Any, str, str]]:
    """(parent, FK column on the root's table, via name) per many-to-one neighbour."""
    candidates = _held_candidates(model, root_concept, True)
    candidates += _referencing_candidates(model, root_concept, False)
    return _dedupe_edges(candidates)


def _child_edges(model: Any, root_concept: Any) -> list[tuple[Any, str, str]]:
    """(child, FK column on the child's table, via name) per one-to-many neighbour."""
    candidates = _referencing_candidates(model, root_concept, True)
    candidates += _held_candidates(model, root_concept, False)
    return _dedupe_edges(candidates)


def _dedupe_edges(edges: Sequence[_Candidate]) -> list[tuple[Any, str, str]]:
    """One edge per property object, repeated via names suffixed _2, _3, ...

    A suffixed name can equal a via name that arrives later (x, x, x_2): the
    suffix then counts on until the name is free, since aliases and column
    prefixes are built from via names and must differ within one list.
    """
    seen: set[int] = set()
    kept = []
    for edge in edges:
        if id(edge.prop) in seen:
            continue
        seen.add(id(edge.prop))
        kept.append(edge)
    arrivals: dict[str, int] = {}
    taken = {edge.via_name for edge in kept}
    result = []
    for edge in kept:
        n = arrivals.get(edge.via_name, 0) + 1
        arrivals[edge.via_name] = n
        name = edge.via_name
        if n > 1:
            name = f"{edge.via_name}_{n}"
            while name in taken:
                n += 1
                name = f"{edge.via_name}_{n}"
            arrivals[edge.via_name] = n
            taken.add(name)
        result.append((edge.concept, edge.fk_col, name))
    return result


def _own_scalar_properties(concept: Any) -> list[tuple[str, Any]]:
    """The concept's properties that are not edges, less earlier runs' predictions."""
    return [
        (name, prop)
        for name, prop in concept.properties.items()
        if getattr(prop, "is_concept_to_concept", False) is not True
        and name not in _PREDICTION_COLUMN_PROPERTIES
    ]


# ----------------------------------------------------------------------
# Column types and column features
# ----------------------------------------------------------------------


def _key_is_unique(model: Any, table_name: str, column: str) -> bool:
    """Whether a PRIMARY KEY or UNIQUE constraint of the table holds `column` alone unique."""
    rows = _rows(
        model,
        "SELECT constraint_column_names FROM duckdb_constraints() WHERE lower(table_name) = lower("
        + _sql_string_literal(table_name) + ") AND constraint_type IN ('PRIMARY KEY', 'UNIQUE') "
        "AND database_name = current_database() AND schema_name = current_schema();",
    )  # fmt: skip
    return any([name.lower() for name in row[0]] == [column.lower()] for row in rows)


def _column_sql_types(model: Any, table_name: str) -> dict[str, str]:
    rows = _rows(model, "DESCRIBE " + quote_identifier(table_name) + ";")
    return {row[0]: row[1] for row in rows}


def _has_numeric_list_elements(sql_type: str) -> bool:
    return sql_type[:-2].upper().startswith(_NUMERIC_LIST_ELEMENT_PREFIXES)


def _is_multi_categorical_sql_type(sql_type: str) -> bool:
    return sql_type.endswith("[]") and not _has_numeric_list_elements(sql_type)


def _is_embedding_sql_type(sql_type: str) -> bool:
    return sql_type.endswith("[]") and _has_numeric_list_elements(sql_type)


def _multi_categorical_top_values(model: Any, table_name: str, column_name: str) -> list:
    """The most frequent list elements of a column, at most 20, most frequent first.

    Equal counts are ordered by value, so a repeated call names the same
    features; a NULL element names no feature.
    """
    q_table = quote_identifier(table_name)
    q_col = quote_identifier(column_name)
    rows = _rows(
        model,
        "SELECT v FROM " + q_table + ", unnest(" + q_col + ") AS u(v) WHERE v IS NOT NULL"
        " GROUP BY v ORDER BY COUNT(*) DESC, v ASC LIMIT "
        + str(_MAX_MULTI_CATEGORICAL_VALUES)
        + ";",
    )
    return [row[0] for row in rows]


def _boolean_true_value_for_string_column(
    model: Any, table_name: str, column_name: str, sql_type: str
) -> str | None:
    """The true word of a text column that spells booleans (t/f, yes/no, ...), else None.

    No word is in two pairs, so the first known value names the one pair the
    column can spell, and it spells that pair when no known value lies outside
    it. Each probe stops at its first row found: a column of other words costs
    a row or two, and only a column that spells booleans is read whole.
    """
    if sql_type.upper() != "VARCHAR":
        return None
    q_table = quote_identifier(table_name)
    q_col = quote_identifier(column_name)
    spelled = "lower(trim(" + q_col + "))"
    known = " FROM " + q_table + " WHERE " + q_col + " IS NOT NULL"
    first = _row(model, "SELECT " + spelled + known + " LIMIT 1;")
    if first is None:
        return None
    pair = next((pair for pair in _BOOLEAN_STRING_PAIRS if first[0] in pair), None)
    if pair is None:
        return None
    words = ", ".join(_sql_string_literal(word) for word in pair)
    outside = _row(
        model, "SELECT 1" + known + " AND " + spelled + " NOT IN (" + words + ") LIMIT 1;"
    )
    return pair[0] if outside is None else None


def _column_items(
    model: Any,
    table_name: str,
    sql_alias: str,
    col: str,
    out_prefix: str | None,
    sql_type: str,
    source: str | None = None,
) -> list[_Item]:
    """What one physical column contributes to the feature table, as named items."""
    q_ref = quote_identifier(sql_alias) + "." + quote_identifier(col)
    out_col = (out_prefix or "") + col
    source = source or f"column {col!r} of {table_name!r}"
    if _is_multi_categorical_sql_type(sql_type):
        return [
            _Item(
                "list_contains(" + q_ref + ", " + _sql_string_literal(value) + ")::INTEGER",
                out_col + "_is_" + str(value),
                f"element {str(value)!r} of {source}",
            )
            for value in _multi_categorical_top_values(model, table_name, col)
        ]
    if _is_embedding_sql_type(sql_type):
        warnings.warn(
            "predictive_flatten: column '" + col + "' on '" + table_name + "' is an embedding ("
            + sql_type + ") -- pruned from TabICL's feature set (no dimensionality-reduction "
            "support yet).",
            UserWarning,
            stacklevel=_outside_caller_stacklevel(),
        )  # fmt: skip
        return []
    return [_Item(q_ref, out_col, source)]


def _outside_caller_stacklevel() -> int:
    """The `warnings.warn` stack level of the first caller outside this module.

    A warning is the user's to act on, so it names the line that asked for the
    flattening, whichever entry point it went through.
    """
    level = 2  # the caller of the function that warns
    frame = sys._getframe(2)
    while frame is not None and frame.f_code.co_filename == __file__:
        frame = frame.f_back
        level += 1
    return level


def _emit_column_sql(
    model: Any, table_name: str, sql_alias: str, col: str, out_prefix: str | None, sql_type: str
) -> list[str]:
    """The select fragments ("expr AS name") one physical column contributes."""
    return [
        item.sql()
        for item in _column_items(model, table_name, sql_alias, col, out_prefix, sql_type)
    ]


def _own_column_items(
    model: Any, concept: Any, alias: str, name_prefix: str, date_prefix: str, owner: str
) -> list[_Item]:
    """The own columns of a root or parent row, less its key, as feature items."""
    pk = get_pk_column(concept)
    q_alias = quote_identifier(alias)
    sql_types = _column_sql_types(model, concept.table_name)
    items: list[_Item] = []
    for name, prop in _own_scalar_properties(concept):
        col = prop.column_name
        if col == pk:
            continue
        if prop.target_type in _DATETIME_TYPES:
            ref = q_alias + "." + quote_identifier(col)
            for part in _DATE_PARTS:
                source = f"the {part} of {owner} property {name!r}"
                items.append(
                    _Item(f"EXTRACT({part} FROM {ref})", date_prefix + col + "_" + part, source)
                )
            continue
        sql_type = sql_types.get(col, "")
        source = f"{owner} property {name!r}"
        items += _column_items(model, concept.table_name, alias, col, name_prefix, sql_type, source)
    return items


# ----------------------------------------------------------------------
# Child rollup column selection
# ----------------------------------------------------------------------


def _numeric_agg_properties(concept: Any) -> list[tuple[str, Any]]:
    pk = get_pk_column(concept)
    return [
        (name, prop)
        for name, prop in _own_scalar_properties(concept)
        if prop.target_type in _NUMERIC_TYPES and prop.column_name != pk
    ]


def _rate_agg_properties(model: Any, concept: Any) -> list[tuple[str, Any, str | None]]:
    pk = get_pk_column(concept)
    sql_types = _column_sql_types(model, concept.table_name)
    found = []
    for name, prop in _own_scalar_properties(concept):
        col = prop.column_name
        if col == pk:
            continue
        if prop.target_type is Boolean:
            found.append((name, prop, None))
        elif prop.target_type is String or prop.target_type is None:
            spelling = _boolean_true_value_for_string_column(
                model, concept.table_name, col, sql_types.get(col, "")
            )
            if spelling is not None:
                found.append((name, prop, spelling))
    return found


def _rate_condition_sql(q_col: str, true_value: str | None) -> str:
    """True where the column holds true (spelled `true_value` in a text column), NULL where it is NULL."""
    if true_value is None:
        return q_col
    return "lower(trim(" + q_col + ")) = " + _sql_string_literal(true_value)


def _rate_bool_expr_sql(q_col: str, true_value: str | None) -> str:
    return "(" + _rate_condition_sql(q_col, true_value) + ")::INTEGER"


def _column_variability_and_coverage(model: Any, table_name: str, col: str) -> tuple[bool, float]:
    """(near-constant, share of non-null rows) of one column."""
    q_table = quote_identifier(table_name)
    q_col = quote_identifier(col)
    sql = (
        "\n        SELECT COUNT(*),\n"
        "               COUNT(" + q_col + "),\n"
        "               COALESCE((SELECT COUNT(*) FROM " + q_table + " WHERE " + q_col
        + " IS NOT NULL\n"
        "                         GROUP BY " + q_col + " ORDER BY COUNT(*) DESC LIMIT 1), 0),\n"
        "               COUNT(DISTINCT " + q_col + ")\n"
        "        FROM " + q_table + ";\n        "
    )  # fmt: skip
    total, not_null, top_count, ndistinct = _row(model, sql)
    if total == 0 or not_null == 0:
        return True, 0.0
    coverage = not_null / total
    near_constant = ndistinct <= 1 or top_count / not_null > _NEAR_CONSTANT_SHARE_THRESHOLD
    return near_constant, coverage


def _budgeted_child_agg_properties(
    model: Any, child_concept: Any, max_columns: int | None, rate: list | None = None
) -> tuple[list, list]:
    """(numeric, rate) source columns of a child, within the column budget.

    Over budget, near-constant columns are dropped (unless all are) and the rest
    compete by coverage, ties to the earlier candidate; the lists keep
    registration order. `rate`, when given, is the child's rate candidates
    found already.
    """
    numeric = _numeric_agg_properties(child_concept)
    if rate is None:
        rate = _rate_agg_properties(model, child_concept)
    if max_columns is None or len(numeric) + len(rate) <= max_columns:
        return numeric, rate
    pool = [("numeric", i, cand) for i, cand in enumerate(numeric)]
    pool += [("rate", i, cand) for i, cand in enumerate(rate)]
    scored = []
    for position, (kind, index, cand) in enumerate(pool):
        near_constant, coverage = _column_variability_and_coverage(
            model, child_concept.table_name, cand[1].column_name
        )
        scored.append((position, kind, index, near_constant, coverage))
    varying = [entry for entry in scored if not entry[3]]
    survivors = varying or scored
    ranked = sorted(survivors, key=lambda entry: (-entry[4], entry[0]))
    chosen = {(kind, index) for _, kind, index, _, _ in ranked[:max_columns]}
    return (
        [cand for i, cand in enumerate(numeric) if ("numeric", i) in chosen],
        [cand for i, cand in enumerate(rate) if ("rate", i) in chosen],
    )


# ----------------------------------------------------------------------
# Category-share rollups
# ----------------------------------------------------------------------


def _top_category_shares(
    model: Any, table_name: str, column_name: str, k: int, min_category_share: float
) -> list[tuple[Any, float]]:
    """Exactly `k` (value, table-wide share) pairs, most frequent first, or none at all.

    Equal counts are ordered by value, so the k values picked at a tie are the
    same on every call.
    """
    q_table = quote_identifier(table_name)
    q_col = quote_identifier(column_name)
    row = _row(model, "SELECT COUNT(" + q_col + ") FROM " + q_table + ";")
    total = row[0] if row else 0
    if not total:
        return []
    rows = _rows(
        model,
        "SELECT " + q_col + ", COUNT(*) FROM " + q_table + " WHERE " + q_col
        + " IS NOT NULL GROUP BY " + q_col + " ORDER BY COUNT(*) DESC, " + q_col
        + " ASC LIMIT " + str(int(k)) + ";",
    )  # fmt: skip
    qualifying = [
        (value, count / total) for value, count in rows if count / total >= min_category_share
    ]
    return qualifying if len(qualifying) >= k else []


def _categorical_agg_properties(
    model: Any,
    concept: Any,
    categorical_topk: int | None,
    min_category_share: float,
    rate: list | None = None,
) -> list[tuple[str, Any, list]]:
    """The text columns with category shares; a rate candidate (`rate`, when found already) is none."""
    if categorical_topk is None:
        return []
    pk = get_pk_column(concept)
    sql_types = _column_sql_types(model, concept.table_name)
    if rate is None:
        rate = _rate_agg_properties(model, concept)
    rate_cols = {entry[0] for entry in rate}
    found = []
    for name, prop in _own_scalar_properties(concept):
        col = prop.column_name
        if col == pk or name in rate_cols:
            continue
        if prop.target_type is not None and prop.target_type is not String:
            continue
        if sql_types.get(col, "").upper() != "VARCHAR":
            continue
        shares = _top_category_shares(
            model, concept.table_name, col, categorical_topk, min_category_share
        )
        if shares:
            found.append((name, prop, shares))
    return found


def _category_condition_sql(q_col: str, value: Any) -> str:
    return q_col + " = " + _sql_string_literal(value)


def _category_share_expr_sql(q_col: str, value: Any) -> str:
    return "(" + _category_condition_sql(q_col, value) + ")::INTEGER"


# ----------------------------------------------------------------------
# One child's column choice, made once per flattening
# ----------------------------------------------------------------------


class _ChildColumns(NamedTuple):
    numeric: list
    rate: list
    categorical: list


def _child_columns(
    model: Any,
    child_concept: Any,
    max_columns: int | None,
    categorical_topk: int | None,
    min_category_share: float,
) -> _ChildColumns:
    # Every rate candidate, before the budget: none of them gets category shares.
    rate = _rate_agg_properties(model, child_concept)
    numeric, budgeted = _budgeted_child_agg_properties(model, child_concept, max_columns, rate)
    categorical = _categorical_agg_properties(
        model, child_concept, categorical_topk, min_category_share, rate
    )
    return _ChildColumns(numeric, budgeted, categorical)


class _Source(NamedTuple):
    """One source column of a child's rollup, with the stem of its feature names.

    `extra` is what the column is compared with: the true word of a rate
    (None for a real boolean), the value of a share; None for a number.
    """

    column: str
    stem: str
    source: str
    extra: Any = None


def _numeric_sources(prefix: str, numeric: Sequence) -> list[_Source]:
    return [
        _Source(prop.column_name, prefix + "_" + prop.column_name, _child_source(prefix, name))
        for name, prop in numeric
    ]


def _proportion_sources(prefix: str, rate: Sequence, categorical: Sequence) -> list[_Source]:
    """The 0/1 columns of a child: its rates, then one per category share."""
    found = [
        _Source(
            prop.column_name,
            prefix + "_" + prop.column_name + "_rate",
            _child_source(prefix, name),
            true_value,
        )
        for name, prop, true_value in rate
    ]
    for name, prop, shares in categorical:
        for value, _share in shares:
            stem = prefix + "_" + prop.column_name + "_share_" + str(value)
            source = f"value {str(value)!r} of {_child_source(prefix, name)}"
            found.append(_Source(prop.column_name, stem, source, value))
    return found


def _indicator_sql(entry: _Source, q_col: str, is_rate: bool) -> str:
    """The 0/1 value of a rate's or share's column, NULL where the column is NULL."""
    return "(" + _indicator_condition_sql(entry, q_col, is_rate) + ")::INTEGER"


def _indicator_condition_sql(entry: _Source, q_col: str, is_rate: bool) -> str:
    if is_rate:
        return _rate_condition_sql(q_col, entry.extra)
    return _category_condition_sql(q_col, entry.extra)


def _child_source(prefix: str, name: str) -> str:
    return f"child {prefix!r} property {name!r}"


def _count_source(prefix: str) -> str:
    return f"the row count of child {prefix!r}"


# ----------------------------------------------------------------------
# Flat child aggregate subquery
# ----------------------------------------------------------------------


def _own_rollup_items(prefix: str, columns: _ChildColumns, column_ref: Any) -> list[_Item]:
    """A child's own statistics over its rows: numeric, then rates, then shares.

    `column_ref` turns a column name into its reference inside the subquery
    (bare on the flat path, qualified on the depth-2 path).
    """
    items = []
    for entry in _numeric_sources(prefix, columns.numeric):
        ref = column_ref(entry.column)
        for stat in _FLAT_STATISTICS:
            items.append(
                _Item(stat + "(" + ref + ")", entry.stem + "_" + stat.lower(), entry.source)
            )
    rates = len(columns.rate)
    for i, entry in enumerate(_proportion_sources(prefix, columns.rate, columns.categorical)):
        expr = "AVG(" + _indicator_sql(entry, column_ref(entry.column), i < rates) + ")"
        items.append(_Item(expr, entry.stem, entry.source))
    return items


def _child_aggregate_sql(
    model: Any,
    child_concept: Any,
    fk_column_name: str,
    prefix: str,
    max_columns: int | None = None,
    categorical_topk: int | None = None,
    min_category_share: float = 0.01,
    columns: _ChildColumns | None = None,
) -> str:
    """One grouped SELECT over the child table: count, statistics, rates, shares per key.

    `columns`, when given, is the child's column choice already made by the
    caller; otherwise it is made here from the three settings.
    """
    if columns is None:
        columns = _child_columns(
            model, child_concept, max_columns, categorical_topk, min_category_share
        )
    q_fk_col = quote_identifier(fk_column_name)
    items = [
        _Item(q_fk_col, "join_key", "the child's key"),
        _Item("COUNT(*)", prefix + "_count", _count_source(prefix)),
    ]
    items += _own_rollup_items(prefix, columns, quote_identifier)
    selects = _select_list(items, f"the rollup of child {prefix!r}")
    return (
        "SELECT " + ", ".join(selects) + " FROM " + quote_identifier(child_concept.table_name)
        + " GROUP BY " + q_fk_col
    )  # fmt: skip


# ----------------------------------------------------------------------
# Flatten support check
# ----------------------------------------------------------------------

_DEPTH_REFUSAL = (
    "predictive_flatten only supports max_depth=1 (direct parents + direct children) or "
    "max_depth=2 (also grandchildren, numeric rollup only) today; deeper multi-hop rollups are "
    "future work, not yet implemented."
)
_DEPTH2_CUTOFF_REFUSAL = (
    "predictive_flatten does not yet support max_depth=2 together with cutoff_col -- "
    "cutoff-aware grandchild rollup is future work, not yet implemented."
)
_M2N = "flattening only supports 1:N/N:1 schemas."


def _list_form(names: Sequence[Any]) -> str:
    return "[" + ", ".join(repr(name) for name in names) + "]"


def check_flatten_supported(
    model: Any,
    root_concept: Any,
    max_depth: int = 1,
    cutoff_col: str | None = None,
    child_time_cols: Mapping[str, str] | None = None,
    windows: Sequence[str] | None = None,
) -> list[str]:
    """Every reason why `root_concept` cannot be flattened with these options.

    An empty list means it can. Only option combinations no schema could
    satisfy (a depth other than 1 or 2, depth 2 with a cutoff) raise.

    >>> check_flatten_supported(model, Customer, cutoff_col="signup")  # doctest: +SKIP
    []
    """
    if max_depth not in (1, 2) or isinstance(max_depth, bool):
        raise NotImplementedError(_DEPTH_REFUSAL)
    if max_depth == 2 and cutoff_col is not None:
        raise NotImplementedError(_DEPTH2_CUTOFF_REFUSAL)
    if isinstance(windows, str):
        # A bare text would be read as one window per character.
        raise ValueError(
            f"check_flatten_supported: windows must be a list of durations such as "
            f"[{windows!r}], got the text {windows!r}."
        )
    root = root_concept._concept_name
    reasons: list[str] = []
    keys = list(root_concept.identify_by or {})
    if len(keys) > 1:
        reasons.append(
            f"{root} has a composite primary key ({_list_form(keys)}) -- flattening only "
            "supports a single-column PK."
        )
    if _has_many_to_many(root_concept):
        reasons.append(f"{root} itself has a many-to-many (JoinTable) relationship -- {_M2N}")
    if _targeted_by_many_to_many(model, root_concept):
        reasons.append(
            f"{root} is the target of a many-to-many (JoinTable) relationship declared on "
            f"another concept -- {_M2N}"
        )
    for parent, _fk, via in _parent_edges(model, root_concept):
        if parent is root_concept:
            reasons.append(f"{root}.{via} is a self-referential FK (parent side).")
    for child, _fk, via in _child_edges(model, root_concept):
        if child is root_concept:
            reasons.append(f"{root}.{via} is a self-referential FK (child side).")
        elif _has_many_to_many(child):
            reasons.append(
                f"{child._concept_name} (a child of {root} via {via}) has a many-to-many "
                f"(JoinTable) relationship -- {_M2N}"
            )
    if max_depth == 2:
        reasons += _depth2_reasons(model, root_concept)
    if cutoff_col is not None:
        cutoff = root_concept.properties.get(cutoff_col)
        if cutoff is None or cutoff.target_type not in _DATETIME_TYPES:
            reasons.append(f"cutoff_col={cutoff_col!r} is not a Date/DateTime property on {root}.")
        for child, _fk, via in _child_edges(model, root_concept):
            reason = _child_time_column_reason(child, via, child_time_cols)
            if reason is not None:
                reasons.append(reason)
    if windows:
        reasons += _windows_reasons(model, cutoff_col, windows)
    return reasons


def _depth2_reasons(model: Any, root_concept: Any) -> list[str]:
    root = root_concept._concept_name
    reasons = []
    for child, _fk, via in _child_edges(model, root_concept):
        grandchildren = _child_edges(model, child)
        if not grandchildren:
            continue
        name = child._concept_name
        if len(child.identify_by or {}) > 1:
            reasons.append(
                f"{name} (a child of {root} via {via}) has a composite primary key -- "
                "depth-2 rollup requires a single-column PK on the child."
            )
            continue
        for grandchild, _gc_fk, gc_via in grandchildren:
            if grandchild is child:
                reasons.append(
                    f"{name}.{gc_via} is a self-referential FK (grandchild side, via {root}.{via})."
                )
            elif grandchild is root_concept:
                reasons.append(
                    f"{name}.{gc_via} (a grandchild edge of {root} via {via}) points back to "
                    f"{root} itself -- a depth-2 rollup cycle back to root is not supported."
                )
            elif _has_many_to_many(grandchild):
                reasons.append(
                    f"{grandchild._concept_name} (a grandchild of {root} via {via}.{gc_via}) "
                    f"has a many-to-many (JoinTable) relationship -- {_M2N}"
                )
    return reasons


def _windows_reasons(model: Any, cutoff_col: str | None, windows: Sequence[str]) -> list[str]:
    reasons = []
    if cutoff_col is None:
        reasons.append(
            "windows requires cutoff_col to also be set -- a lookback window is measured "
            "from the cutoff, and has no effect without one."
        )
    for window in windows:
        reason = _window_duration_reason(model, window)
        if reason is not None:
            reasons.append(reason)
    # Aliases and column names carry a window's label, so two windows with one
    # label would name the same join and the same columns.
    labelled: dict[str, str] = {}
    for window in windows:
        text = str(window)
        label = _window_label(text)
        if label not in labelled:
            labelled[label] = text
            continue
        first = labelled[label]
        if first == text:
            reasons.append(f"windows entry {text!r} is given twice -- keep one of them.")
        else:
            reasons.append(
                f"windows entries {first!r} and {text!r} both give the label {label!r}, so "
                "their feature columns would have the same names -- keep one of them."
            )
    return reasons


def _window_duration_reason(model: Any, window: Any) -> str | None:
    text = str(window)
    try:
        value = _row(
            model, "SELECT INTERVAL " + _sql_string_literal(text) + " > INTERVAL '0 seconds';"
        )[0]
    except Exception:
        return f"windows entry {text!r} could not be parsed as a duration (e.g. '30 days')."
    if not value:
        return (
            f"windows entry {text!r} must be a positive duration (e.g. '30 days') -- zero or "
            "negative durations are not supported."
        )
    return None


def _time_override(child_concept: Any, child_time_cols: Mapping[str, str] | None) -> Any:
    return (child_time_cols or {}).get(child_concept._concept_name)


def _date_properties(concept: Any) -> list[tuple[str, Any]]:
    return [
        (name, prop)
        for name, prop in _own_scalar_properties(concept)
        if prop.target_type in _DATETIME_TYPES
    ]


def _child_time_column_reason(
    child_concept: Any, via_name: str, child_time_cols: Mapping[str, str] | None
) -> str | None:
    name = child_concept._concept_name
    override = _time_override(child_concept, child_time_cols)
    if override is not None:
        prop = child_concept.properties.get(override)
        if prop is not None and prop.target_type in _DATETIME_TYPES:
            return None
        return (
            f"child_time_cols override {override!r} for {name} is not a Date/DateTime "
            "property on that concept."
        )
    candidates = [prop_name for prop_name, _ in _date_properties(child_concept)]
    if len(candidates) == 1:
        return None
    if not candidates:
        return (
            f"{name} (a child via {via_name}) has no Date/DateTime column for cutoff-aware "
            "rollup -- pass child_time_cols={...} to name one, or omit cutoff_col."
        )
    return (
        f"{name} (a child via {via_name}) has {len(candidates)} Date/DateTime columns "
        f"{_list_form(candidates)} -- ambiguous for cutoff-aware rollup; pass "
        f"child_time_cols={{{name!r}: '<name>'}} to disambiguate."
    )


def _resolve_child_time_column(
    child_concept: Any, child_time_cols: Mapping[str, str] | None
) -> str | None:
    override = _time_override(child_concept, child_time_cols)
    if override is not None:
        return child_concept.properties[override].column_name
    dated = _date_properties(child_concept)
    return dated[0][1].column_name if dated else None


# ----------------------------------------------------------------------
# Cutoff-aware rollups
# ----------------------------------------------------------------------

# Aliases inside a child's grouped pass over the root and its events.
_CUTOFF_ROOT = quote_identifier("cutoff_root")
_EVENT = quote_identifier("event")


# The engine's aggregates of many rollups of a group in one pass: the rows,
# and the rows each of (at most 16) Boolean arguments is true on, as a STRUCT
# of BIGINTs "rows", "t1", ...; and of a DOUBLE or BIGINT column, the count of
# its known values, their sum, minimum and maximum and (at most 8) windows'
# sums, typed as DuckDB's own SUM, MIN and MAX would type them.
_TRUE_COUNTS = "drev_true_counts"
_TRUE_COUNTS_MOST_ARGUMENTS = 16
_NUMBER_STATS = "drev_number_stats"
_NUMBER_STATS_MOST_WINDOWS = 8
_NUMBER_STATS_TYPES = frozenset({"DOUBLE", "BIGINT"})


class _GroupedStatistics:
    """The aggregates of one grouped subquery, each written once under a name of its own.

    The outer SELECT asks for an aggregate by its text, or for the number of
    rows on which a condition holds, and gets a reference to its value; the
    same text asked again shares it, so a denominator that several features
    divide by is computed once. The conditional counts all go to the engine's
    `drev_true_counts` and a DOUBLE or BIGINT column's statistics to its
    `drev_number_stats`, which keep a group's figures in one small state
    updated in one pass, where DuckDB would keep a state and take a pass per
    aggregate: with many groups, most of a rollup's time. The names are
    positional, so they never meet the feature names (checked on their own).
    """

    def __init__(self, q_alias: str) -> None:
        self.q_alias = q_alias
        self._names: dict[str, str] = {}
        self._conditions: dict[str, int] = {}
        # per number column: its position among them, and its windows in order
        self._numbers: dict[str, tuple[int, list[str]]] = {}

    def ref(self, aggregate: str) -> str:
        name = self._names.setdefault(aggregate, "stat_" + str(len(self._names) + 1))
        return self.q_alias + "." + quote_identifier(name)

    def rows(self) -> str:
        """The group's number of rows (BIGINT)."""
        return self._count_ref(0, "rows")

    def count(self, condition: str) -> str:
        """The group's number of rows on which `condition` is true (BIGINT)."""
        at = self._conditions.setdefault(condition, len(self._conditions))
        call, argument = divmod(at, _TRUE_COUNTS_MOST_ARGUMENTS)
        return self._count_ref(call, "t" + str(argument + 1))

    def _count_ref(self, call: int, field: str) -> str:
        counts = quote_identifier("counts_" + str(call + 1))
        return self.q_alias + "." + counts + "." + quote_identifier(field)

    def number(self, q_col: str, field: str) -> str:
        """The count ("known"), "sum", "min" or "max" of a DOUBLE or BIGINT column's known values."""
        return self._number_ref(q_col, field)

    def number_within(self, q_col: str, condition: str) -> str:
        """The sum of a DOUBLE or BIGINT column's known values on the rows where `condition` holds."""
        _at, windows = self._numbers.setdefault(q_col, (len(self._numbers), []))
        if condition not in windows:
            if len(windows) == _NUMBER_STATS_MOST_WINDOWS:
                return self.ref("SUM(" + q_col + ") FILTER (WHERE " + condition + ")")
            windows.append(condition)
        return self._number_ref(q_col, "sum_" + str(windows.index(condition) + 1))

    def _number_ref(self, q_col: str, field: str) -> str:
        at, _windows = self._numbers.setdefault(q_col, (len(self._numbers), []))
        numbers = quote_identifier("numbers_" + str(at + 1))
        return self.q_alias + "." + numbers + "." + quote_identifier(field)

    def select_items(self) -> list[str]:
        conditions = list(self._conditions) or ["TRUE"]
        items = []
        for call, first in enumerate(range(0, len(conditions), _TRUE_COUNTS_MOST_ARGUMENTS)):
            arguments = conditions[first : first + _TRUE_COUNTS_MOST_ARGUMENTS]
            items.append(
                _TRUE_COUNTS + "(" + ", ".join(arguments) + ") AS "
                + quote_identifier("counts_" + str(call + 1))
            )  # fmt: skip
        for q_col, (at, windows) in self._numbers.items():
            items.append(
                _NUMBER_STATS + "(" + ", ".join([q_col, *windows]) + ") AS "
                + quote_identifier("numbers_" + str(at + 1))
            )  # fmt: skip
        return items + [agg + " AS " + quote_identifier(name) for agg, name in self._names.items()]


def _asof_rollup_join_sql(
    q_root_alias: str, q_root_join_col: str, root_time_expr_sql: str, cum_sql: str, q_agg_alias: str
) -> str:
    """The last running row of the root's key at or before the root-side time, or NULLs.

    The label-history features join their running counts with it; `cum_sql`
    is any SELECT with the columns "join_key" and "__cutoff_time".
    """
    return (
        "ASOF LEFT JOIN (" + cum_sql + ") AS " + q_agg_alias + " ON " + q_root_alias + "."
        + q_root_join_col + " = " + q_agg_alias + '."join_key" AND ' + root_time_expr_sql
        + " >= " + q_agg_alias + '."__cutoff_time"'
    )  # fmt: skip


def _window_label(window: Any) -> str:
    """The letters and digits of a window text, in order: "30 days" gives "30days"."""
    return "".join(ch for ch in str(window) if ch.isalnum())


# ----------------------------------------------------------------------
# Depth-2 grandchild rollups
# ----------------------------------------------------------------------


class _GrandchildMeta(NamedTuple):
    gc_via: str
    gc_fk_col: str
    grandchild: Any
    numeric_props: list


def _grandchild_rollup_metadata(
    model: Any, child_concept: Any, max_columns: int | None = None
) -> list[_GrandchildMeta]:
    """One entry per grandchild edge: its via name, FK column, concept and numeric columns."""
    meta = []
    for grandchild, fk_col, via in _child_edges(model, child_concept):
        numeric, _rate = _budgeted_child_agg_properties(model, grandchild, max_columns)
        meta.append(_GrandchildMeta(via, fk_col, grandchild, numeric))
    return meta


def _grandchild_numeric_aggregate_sql(
    model: Any, grandchild_concept: Any, fk_column_name: str, prefix: str, numeric_props: Sequence
) -> str:
    """One grandchild pre-aggregated per child key: count, min, max, sum, non-null count."""
    q_fk_col = quote_identifier(fk_column_name)
    items = [
        _Item(q_fk_col, "join_key", "the grandchild's key"),
        _Item("COUNT(*)", prefix + "_count", f"the row count of grandchild {prefix!r}"),
    ]
    for name, prop in numeric_props:
        q_col = quote_identifier(prop.column_name)
        source = f"grandchild {prefix!r} property {name!r}"
        for stat in ("MIN", "MAX", "SUM"):
            items.append(
                _Item(
                    stat + "(" + q_col + ")",
                    prefix + "_" + prop.column_name + "_" + stat.lower(),
                    source,
                )
            )
        items.append(
            _Item("COUNT(" + q_col + ")", prefix + "_" + prop.column_name + "_navg", source)
        )
    selects = _select_list(items, f"the pre-aggregate of grandchild {prefix!r}")
    return (
        "SELECT " + ", ".join(selects) + " FROM "
        + quote_identifier(grandchild_concept.table_name) + " GROUP BY " + q_fk_col
    )  # fmt: skip


def _child_aggregate_sql_with_grandchildren(
    model: Any,
    child_concept: Any,
    fk_column_name: str,
    prefix: str,
    grandchild_meta: Sequence[_GrandchildMeta],
    max_columns: int | None = None,
    categorical_topk: int | None = None,
    min_category_share: float = 0.01,
    columns: _ChildColumns | None = None,
) -> str:
    """The child's rollup with every grandchild pre-aggregated and folded in.

    Each pre-aggregate holds one row per child key and joins on the child's
    key, so the joins add columns, never rows; counts and sums add up over a
    root's children and minima and maxima are taken again.
    """
    q_child_pk = quote_identifier(get_pk_column(child_concept))
    from_clause = quote_identifier(child_concept.table_name) + " AS " + _DEPTH2_CHILD
    nested: list[_Item] = []
    for i, entry in enumerate(grandchild_meta):
        gc_prefix = prefix + "_" + entry.gc_via
        gc_sql = _grandchild_numeric_aggregate_sql(
            model, entry.grandchild, entry.gc_fk_col, gc_prefix, entry.numeric_props
        )
        q_gc_alias = quote_identifier("__depth2_gc_" + str(i))
        from_clause += (
            " LEFT JOIN (" + gc_sql + ") AS " + q_gc_alias + " ON " + _DEPTH2_CHILD + "."
            + q_child_pk + " = " + q_gc_alias + '."join_key"'
        )  # fmt: skip
        source = f"grandchild {gc_prefix!r}"
        nested.append(
            _nested_item(q_gc_alias, gc_prefix + "_count", "SUM", "the row count of " + source)
        )
        for name, prop in entry.numeric_props:
            for suffix, combiner in _GRANDCHILD_COMBINERS:
                out = gc_prefix + "_" + prop.column_name + "_" + suffix
                nested.append(
                    _nested_item(q_gc_alias, out, combiner, f"{source} property {name!r}")
                )
    if columns is None:
        columns = _child_columns(
            model, child_concept, max_columns, categorical_topk, min_category_share
        )
    q_fk_col = quote_identifier(fk_column_name)
    items = [
        _Item(_DEPTH2_CHILD + "." + q_fk_col, "join_key", "the child's key"),
        _Item("COUNT(*)", prefix + "_count", _count_source(prefix)),
    ]
    items += _own_rollup_items(
        prefix, columns, lambda col: _DEPTH2_CHILD + "." + quote_identifier(col)
    )
    items += nested
    selects = _select_list(items, f"the rollup of child {prefix!r}")
    return (
        "SELECT " + ", ".join(selects) + " FROM " + from_clause + " GROUP BY " + _DEPTH2_CHILD
        + "." + q_fk_col
    )  # fmt: skip


def _nested_item(q_gc_alias: str, out_col: str, combiner: str, source: str) -> _Item:
    ref = q_gc_alias + "." + quote_identifier(out_col)
    if combiner == "SUM":
        return _Item("SUM(COALESCE(" + ref + ", 0))", out_col, source)
    return _Item(combiner + "(" + ref + ")", out_col, source)


# ----------------------------------------------------------------------
# Child blocks of the flatten query
# ----------------------------------------------------------------------


def _ratio(numerator: str, denominator: str) -> str:
    return (
        "CASE WHEN " + denominator + " > 0 THEN " + numerator + " / " + denominator
        + " ELSE NULL END"
    )  # fmt: skip


class _Block(NamedTuple):
    joins: list[str]
    items: list[_Item]


def _copied(q_agg_alias: str, name: str, source: str) -> _Item:
    return _Item(q_agg_alias + "." + quote_identifier(name), name, source)


def _count_item(q_agg_alias: str, name: str, source: str) -> _Item:
    return _Item("COALESCE(" + q_agg_alias + "." + quote_identifier(name) + ", 0)", name, source)


def _flat_child_items(prefix: str, columns: _ChildColumns, q_agg_alias: str) -> list[_Item]:
    items = [_count_item(q_agg_alias, prefix + "_count", _count_source(prefix))]
    for entry in _numeric_sources(prefix, columns.numeric):
        for stat in _FLAT_STATISTICS:
            items.append(_copied(q_agg_alias, entry.stem + "_" + stat.lower(), entry.source))
    for entry in _proportion_sources(prefix, columns.rate, columns.categorical):
        items.append(_copied(q_agg_alias, entry.stem, entry.source))
    return items


def _grandchild_items(
    prefix: str, grandchild_meta: Sequence[_GrandchildMeta], q_agg_alias: str
) -> list[_Item]:
    items = []
    for entry in grandchild_meta:
        gc_prefix = prefix + "_" + entry.gc_via
        source = f"grandchild {gc_prefix!r}"
        items.append(_count_item(q_agg_alias, gc_prefix + "_count", "the row count of " + source))
        for name, prop in entry.numeric_props:
            base = gc_prefix + "_" + prop.column_name
            prop_source = f"{source} property {name!r}"
            for suffix in ("_min", "_max", "_sum"):
                items.append(_copied(q_agg_alias, base + suffix, prop_source))
            ref_sum = q_agg_alias + "." + quote_identifier(base + "_sum")
            ref_navg = q_agg_alias + "." + quote_identifier(base + "_navg")
            items.append(_Item(_ratio(ref_sum, ref_navg), base + "_avg", prop_source))
    return items


def _flat_child_block(
    model: Any,
    child: Any,
    fk_col: str,
    via_name: str,
    columns: _ChildColumns,
    q_root_ref: str,
    max_depth: int,
    max_columns: int | None,
) -> _Block:
    prefix = str(via_name)
    q_agg_alias = quote_identifier("agg_" + prefix)
    meta = _grandchild_rollup_metadata(model, child, max_columns) if max_depth == 2 else []
    if meta:
        agg_sql = _child_aggregate_sql_with_grandchildren(
            model, child, fk_col, prefix, meta, max_columns=max_columns, columns=columns
        )
    else:
        agg_sql = _child_aggregate_sql(model, child, fk_col, prefix, columns=columns)
    join = (
        "LEFT JOIN (" + agg_sql + ") AS " + q_agg_alias + " ON " + q_root_ref + " = "
        + q_agg_alias + '."join_key"'
    )  # fmt: skip
    items = _flat_child_items(prefix, columns, q_agg_alias)
    items += _grandchild_items(prefix, meta, q_agg_alias)
    return _Block([join], items)


def _cutoff_child_block(
    model: Any,
    child: Any,
    fk_col: str,
    via_name: str,
    columns: _ChildColumns,
    q_root_alias: str,
    q_root_pk: str,
    root_table: str,
    q_cutoff_col: str,
    root_key_unique: bool,
    child_time_cols: Mapping[str, str] | None,
    windows: Sequence[str],
) -> _Block:
    """One child's rollups as of each root row's cutoff, and over each lookback window.

    One grouped pass: every root row joined to its child's events at or
    before its cutoff, grouped by the root's key (and by its cutoff too,
    unless a constraint keeps the key unique), a window's statistics being
    the same aggregates over the events later than the cutoff less the
    window. A root row with no such event, or no cutoff, finds no group and
    reads as no events at all. Events at one instant are known together, and
    an event without a time never counts.
    """
    prefix = str(via_name)
    time_col = _resolve_child_time_column(child, child_time_cols)
    q_agg_alias = quote_identifier("agg_" + prefix)
    stats = _GroupedStatistics(q_agg_alias)
    sql_types = _column_sql_types(model, child.table_name)
    names = _CutoffPassNames(sql_types, len(windows))

    def event(column: str) -> str:
        return _EVENT + "." + quote_identifier(column)

    cutoff = _EVENT + "." + names.cutoff
    root_key = _EVENT + "." + names.key
    in_one_pass = frozenset(
        column for column, sql_type in sql_types.items() if sql_type in _NUMBER_STATS_TYPES
    )
    items = _cutoff_items(prefix, columns, stats, event, in_one_pass)
    for window, start in zip(windows, names.window_starts, strict=True):
        recent = event(str(time_col)) + " > " + _EVENT + "." + start
        label = _window_label(window)
        items += _window_items(prefix, columns, stats, event, recent, label, window, in_one_pass)
    roots = quote_identifier(root_table)
    keys = [(root_key, '"join_key"', q_root_pk)]
    if not root_key_unique:
        # Root rows of one key are grouped by their cutoffs too, and those
        # alike are one group: its events are counted once, not once a row.
        if q_cutoff_col != q_root_pk:
            keys.append((cutoff, '"__cutoff_time"', q_cutoff_col))
        read = ", ".join(dict.fromkeys([q_root_pk, q_cutoff_col]))
        roots = "(SELECT DISTINCT " + read + " FROM " + roots + ")"
    # Each window's start is computed once a root row, not once an event.
    root_columns = [q_root_pk + " AS " + names.key, q_cutoff_col + " AS " + names.cutoff]
    root_columns += [
        "(" + q_cutoff_col + " - INTERVAL " + _sql_string_literal(window) + ") AS " + start
        for window, start in zip(windows, names.window_starts, strict=True)
    ]
    # The join matches the key alone, and the cutoff is a filter above it.
    # DuckDB folds a condition on both sides into the join, which must then
    # look each key up in a hash table; on the key alone it looks a dense
    # integer key up by its position. The condition is computed in an
    # UNNEST of a one-element list (one row a row, NULL kept as NULL),
    # which keeps it out of the join and still lets a filter on the key
    # reach the scans below.
    kept = (
        _EVENT + "." + quote_identifier(str(time_col)) + " <= " + _CUTOFF_ROOT + "." + names.cutoff
    )
    pass_sql = (
        "SELECT " + _CUTOFF_ROOT + ".*, " + _EVENT + ".*, unnest([" + kept + "]) AS " + names.kept
        + " FROM (SELECT " + ", ".join(root_columns) + " FROM " + roots + ") AS " + _CUTOFF_ROOT
        + " JOIN " + quote_identifier(child.table_name) + " AS " + _EVENT + " ON " + event(fk_col)
        + " = " + _CUTOFF_ROOT + "." + names.key
    )  # fmt: skip
    grouped = (
        "SELECT " + ", ".join(key + " AS " + name for key, name, _ in keys) + ", "
        + ", ".join(stats.select_items()) + " FROM (" + pass_sql + ") AS " + _EVENT + " WHERE "
        + _EVENT + "." + names.kept + " GROUP BY " + ", ".join(key for key, _, _ in keys)
    )  # fmt: skip
    on = [
        q_root_alias + "." + column + " = " + q_agg_alias + "." + name for _, name, column in keys
    ]
    join = "LEFT JOIN (" + grouped + ") AS " + q_agg_alias + " ON " + " AND ".join(on)
    return _Block([join], items)


class _CutoffPassNames:
    """The quoted names a child's pass gives the root's key, cutoff, window starts and
    whether an event is at or before its root's cutoff.

    The pass holds the child's own columns beside them, so each name is one
    no child column has (DuckDB compares names without regard to case).
    """

    def __init__(self, child_columns: Mapping[str, str], windows: int) -> None:
        self._taken = {name.lower() for name in child_columns}
        self.key = self._free("__root_key")
        self.cutoff = self._free("__root_cutoff")
        self.kept = self._free("__kept")
        self.window_starts = [self._free("__window_start_" + str(i + 1)) for i in range(windows)]

    def _free(self, name: str) -> str:
        while name.lower() in self._taken:
            name = "_" + name
        self._taken.add(name.lower())
        return quote_identifier(name)


def _cutoff_items(
    prefix: str,
    columns: _ChildColumns,
    stats: _GroupedStatistics,
    event: Any,
    columns_in_one_pass: frozenset[str],
) -> list[_Item]:
    """The count, numeric statistics, rates and shares over the events up to the cutoff.

    A mean, a rate and a share divide by the values known (not NULL), as on
    the path without a cutoff, so a feature means the same with and without one.
    The statistics of a numeric column in `columns_in_one_pass` (DOUBLE or
    BIGINT) come from the engine's one-pass aggregate, of any other from DuckDB's.
    """
    items = [_Item("COALESCE(" + stats.rows() + ", 0)", prefix + "_count", _count_source(prefix))]
    for entry in _numeric_sources(prefix, columns.numeric):
        q_col = event(entry.column)
        if entry.column in columns_in_one_pass:
            total, least, most = (stats.number(q_col, f) for f in ("sum", "min", "max"))
            known = stats.number(q_col, "known")
        else:
            total, least, most = (stats.ref(f + "(" + q_col + ")") for f in ("SUM", "MIN", "MAX"))
            known = stats.count(q_col + " IS NOT NULL")
        items += [
            _Item(total, entry.stem + "_sum", entry.source),
            _Item(least, entry.stem + "_min", entry.source),
            _Item(most, entry.stem + "_max", entry.source),
            _Item(_ratio(total, known), entry.stem + "_avg", entry.source),
        ]
    rates = len(columns.rate)
    for i, entry in enumerate(_proportion_sources(prefix, columns.rate, columns.categorical)):
        q_col = event(entry.column)
        hits = stats.count(_indicator_condition_sql(entry, q_col, i < rates))
        share = _ratio(hits, stats.count(q_col + " IS NOT NULL"))
        items.append(_Item(share, entry.stem, entry.source))
    return items


def _window_items(
    prefix: str,
    columns: _ChildColumns,
    stats: _GroupedStatistics,
    event: Any,
    recent: str,
    label: str,
    window: Any,
    columns_in_one_pass: frozenset[str],
) -> list[_Item]:
    """The count, sums, means, rates and shares over the events of one lookback window.

    The count and the sums are 0 over a window without events; the mean, a
    rate and a share divide by the window's known values, as over the cutoff,
    so a window that holds every event gives the cutoff's figures.
    """

    def within(condition: str) -> str:
        return stats.count(recent + " AND (" + condition + ")")

    last = "_last_" + label
    in_window = f" over the window {str(window)!r}"
    count = "COALESCE(" + stats.count(recent) + ", 0)"
    items = [_Item(count, prefix + "_count" + last, _count_source(prefix) + in_window)]
    for entry in _numeric_sources(prefix, columns.numeric):
        q_col = event(entry.column)
        if entry.column in columns_in_one_pass:
            window_sum = stats.number_within(q_col, recent)
        else:
            window_sum = stats.ref("SUM(" + q_col + ") FILTER (WHERE " + recent + ")")
        total = "COALESCE(" + window_sum + ", 0)"
        known = within(q_col + " IS NOT NULL")
        items.append(_Item(total, entry.stem + "_sum" + last, entry.source + in_window))
        items.append(
            _Item(_ratio(total, known), entry.stem + "_avg" + last, entry.source + in_window)
        )
    rates = len(columns.rate)
    for i, entry in enumerate(_proportion_sources(prefix, columns.rate, columns.categorical)):
        q_col = event(entry.column)
        hits = within(_indicator_condition_sql(entry, q_col, i < rates))
        share = _ratio(hits, within(q_col + " IS NOT NULL"))
        items.append(_Item(share, entry.stem + last, entry.source + in_window))
    return items


# ----------------------------------------------------------------------
# Flatten query assembly
# ----------------------------------------------------------------------


def _check_count_option(value: Any, name: str) -> None:
    if value is None:
        return
    if whole_number(value) is None or value < 0:
        raise ValueError(
            f"build_flatten_sql: {name} must be a whole number >= 0 or None, got {value!r}."
        )


def build_flatten_sql(
    model: Any,
    root_concept: Any,
    max_depth: int = 1,
    max_columns: int | None = None,
    categorical_topk: int | None = None,
    min_category_share: float = 0.01,
    cutoff_col: str | None = None,
    child_time_cols: Mapping[str, str] | None = None,
    windows: Sequence[str] | None = None,
) -> str:
    """One SELECT with one row per row of `root_concept`'s table, its neighbourhood as columns.

    Raises `FlattenError` when the schema cannot be flattened (every reason,
    joined by "; ") or when two features would come out under one name.

    >>> print(build_flatten_sql(model, Customer))  # doctest: +SKIP
    SELECT "root"."id" AS "id",
           "root"."name" AS "name"
    FROM "customers" AS "root"
    """
    reasons = check_flatten_supported(
        model,
        root_concept,
        max_depth=max_depth,
        cutoff_col=cutoff_col,
        child_time_cols=child_time_cols,
        windows=windows,
    )
    if reasons:
        raise FlattenError("; ".join(reasons))
    _check_count_option(max_columns, "max_columns")
    _check_count_option(categorical_topk, "categorical_topk")

    root_alias = "root"
    root_pk = get_pk_column(root_concept)
    q_root_alias = quote_identifier(root_alias)
    q_root_pk = quote_identifier(root_pk)
    items = [_Item(q_root_alias + "." + q_root_pk, root_pk, "the root's key")]
    join_clauses: list[str] = []
    items += _own_column_items(model, root_concept, root_alias, "", "", "root")

    for parent, fk_col, via_name in _parent_edges(model, root_concept):
        parent_alias = "parent_" + via_name
        q_parent_alias = quote_identifier(parent_alias)
        join_clauses.append(
            "LEFT JOIN " + quote_identifier(parent.table_name) + " AS " + q_parent_alias
            + " ON " + q_root_alias + "." + quote_identifier(fk_col) + " = " + q_parent_alias
            + "." + quote_identifier(get_pk_column(parent))
        )  # fmt: skip
        prefix = via_name + "_"
        owner = f"parent {via_name!r}"
        items += _own_column_items(model, parent, parent_alias, prefix, prefix, owner)

    q_cutoff_col = None
    root_key_unique = False
    if cutoff_col is not None:
        q_cutoff_col = quote_identifier(root_concept.properties[cutoff_col].column_name)
        root_key_unique = _key_is_unique(model, root_concept.table_name, root_pk)
    for child, fk_col, via_name in _child_edges(model, root_concept):
        columns = _child_columns(model, child, max_columns, categorical_topk, min_category_share)
        if q_cutoff_col is not None:
            block = _cutoff_child_block(
                model,
                child,
                fk_col,
                via_name,
                columns,
                q_root_alias,
                q_root_pk,
                root_concept.table_name,
                q_cutoff_col,
                root_key_unique,
                child_time_cols,
                list(windows or ()),
            )
        else:
            root_ref = q_root_alias + "." + q_root_pk
            block = _flat_child_block(
                model, child, fk_col, via_name, columns, root_ref, max_depth, max_columns
            )
        join_clauses += block.joins
        items += block.items

    select_cols = _select_list(items, f"the flattened view of {root_concept._concept_name}")
    return (
        "SELECT " + ",\n       ".join(select_cols) + "\n"
        + "FROM " + quote_identifier(root_concept.table_name) + " AS " + q_root_alias + "\n"
        + "\n".join(join_clauses)
    )  # fmt: skip


def create_flatten_view(
    model: Any,
    root_concept: Any,
    view_name: str,
    max_depth: int = 1,
    max_columns: int | None = None,
    categorical_topk: int | None = None,
    min_category_share: float = 0.01,
    cutoff_col: str | None = None,
    child_time_cols: Mapping[str, str] | None = None,
    windows: Sequence[str] | None = None,
) -> str:
    """Create or replace the view `view_name` over `build_flatten_sql`; returns `view_name`.

    >>> create_flatten_view(model, Customer, "customer_features")  # doctest: +SKIP
    'customer_features'
    """
    sql = build_flatten_sql(
        model,
        root_concept,
        max_depth=max_depth,
        max_columns=max_columns,
        categorical_topk=categorical_topk,
        min_category_share=min_category_share,
        cutoff_col=cutoff_col,
        child_time_cols=child_time_cols,
        windows=windows,
    )
    model.con.execute("CREATE OR REPLACE VIEW " + quote_identifier(view_name) + " AS " + sql + ";")
    return view_name
