"""Checks that DSL entry points run on their arguments before building anything.

Each turns a misuse that would otherwise be ignored, compile to wrong SQL or
fail later inside DuckDB without naming the Korvo call into a ValueError at
the call, naming the call and what to write instead.

The standard aggregates and the queries sit above this module and import it;
the checks tell their classes apart through `node_kinds`, where each registers
when it is defined.
"""

from __future__ import annotations

import re
from collections.abc import Iterable
from typing import Any

from korvo_duckdb import node_kinds
from korvo_duckdb.expression import DistinctExpression

_NONE_MESSAGE = (
    "{method}(...) received None where a Korvo expression/column was expected -- "
    "check for a variable that was never assigned, or a typo'd attribute access "
    "that silently returned None."
)

_SINGLE_VALUE_AGG_FUNCS = ("sum", "avg", "min", "max")


def reject_none(values: Iterable[Any], method_name: str) -> None:
    """Refuse the first None among `values`, naming the DSL call `method_name`."""
    for value in values:
        if value is None:
            raise ValueError(_NONE_MESSAGE.format(method=method_name))


def reject_per_builder(values: Iterable[Any]) -> None:
    """Refuse a grouping object from ``per(...)`` given where a column belongs."""
    per_builder = node_kinds.PerBuilder
    for value in values:
        if isinstance(value, per_builder):
            raise ValueError(
                ".per(...) received a PerBuilder object (from an earlier per(...) "
                "call) where a column was expected -- .per(...)'s argument is always "
                "the raw column(s) to group by, not another grouping object. Did you "
                "mean to pass the column directly instead of wrapping it in per(...)?"
            )


def reject_non_numeric_property(arg: Any, func_name: str) -> None:
    """Refuse a running sum or average over a property declared String or Boolean."""
    prop = getattr(arg, "prop_obj", None)
    if prop is None:
        return
    target_type = getattr(prop, "target_type", None)
    if target_type is None:
        return
    type_name = getattr(target_type, "name", target_type if isinstance(target_type, str) else None)
    if type_name not in ("String", "Boolean"):
        return
    # The reference's stored name: its `name` attribute may be a property that
    # the step's target concept declares under that name.
    label = getattr(arg, "_name", None) or getattr(arg, "name", None)
    if not label:
        label = getattr(prop, "name", None) or "?"
    raise ValueError(
        f"{func_name}(...) requires a numeric argument to sum; {label!r} is a "
        f"{type_name} property -- running sums only make sense over numeric "
        "quantities."
    )


def normalize_single_value_query_argument(arg: Any, func_name: str) -> Any:
    """The argument sum, avg, min or max aggregate, given a possible embedded query.

    Such an aggregate needs one value per row: a query argument must select
    exactly one column, and is replaced by a reference to that column.
    """
    func_lower = func_name.lower()
    if func_lower not in _SINGLE_VALUE_AGG_FUNCS:
        return arg
    Query, UnionQuery = node_kinds.Query, node_kinds.UnionQuery  # noqa: N806 - the classes

    if not isinstance(arg, (Query, UnionQuery)):
        return arg
    projections = arg.queries[0].projections if isinstance(arg, UnionQuery) else arg.projections
    num_columns = sum(
        len(projection.exprs) if isinstance(projection, DistinctExpression) else 1
        for projection in projections
    )
    if num_columns != 1:
        raise ValueError(
            f"{func_lower}(<query>) requires the query to select exactly one column "
            f"-- got {num_columns}. A query with no .select(...) implicitly projects "
            "every column of its base concept, which has no single well-defined "
            f"value to {func_lower}. Select the one column you mean, e.g. "
            f"{func_lower}(where(...).select(SomeConcept.some_property))."
        )
    union = arg if isinstance(arg, UnionQuery) else UnionQuery([arg])
    return union[0]


def reject_sort_key_or_distinct(filters: Iterable[Any]) -> None:
    """Refuse a sort marker or a distinct(...) given to where(...) as a filter."""
    # Every where(...) runs this, so the class is read once, not per condition.
    sort_key = node_kinds.SortKey
    for condition in filters:
        if isinstance(condition, sort_key):
            raise ValueError(
                "where(...) received a sort marker (asc(...)/desc()) where a boolean "
                "filter condition was expected -- asc()/desc() are only valid inside "
                "top(k, asc(...)/desc(...)), not as a where() argument."
            )
        if isinstance(condition, DistinctExpression):
            raise ValueError(
                "where(...) received a distinct(...) expression where a boolean "
                "filter condition was expected -- distinct(...) can only be used "
                "inside an aggregate (e.g. count(distinct(x))) or as a top-level "
                "select() projection, not as a where() argument."
            )


def reject_multiple_top_filters(filters: Iterable[Any]) -> None:
    """Refuse a second top/bottom/limit/order_by filter: only the first would apply."""
    top_expression = node_kinds.TopExpression
    if sum(1 for condition in filters if isinstance(condition, top_expression)) > 1:
        raise ValueError(
            "where(...) received more than one top(...)/bottom(...)/limit(...)/"
            "order_by(...) filter -- only the first is honored, silently ignoring the "
            "rest, so this is rejected instead. Use a single top(k, ...)/bottom(k, "
            "...) call to combine sorting and limiting in one filter."
        )


# A concept name: ASCII letters, digits and "_". A reading's placeholder also
# admits ".", "," and "()" in its name field, but only so that it can spell a
# decimal type ("Number.size(10,2)"); a concept named with them would reach
# the generated bridge names and the engine's mapping strings, where "," is a
# separator.
CONCEPT_NAME_PATTERN = re.compile(r"[A-Za-z0-9_]+")


def reject_nul(name: Any, call: str, what: str) -> None:
    """Refuse a name holding a NUL byte: no SQL identifier can carry one."""
    if isinstance(name, str) and "\x00" in name:
        raise ValueError(
            f"{call}: the {what} {name!r} holds a NUL byte (\\x00), which no database "
            "name can carry. Remove it from the name."
        )


def check_concept_name(name: Any) -> None:
    """Refuse a concept name that a reading's placeholder cannot carry.

    A reading names a concept as ``{Concept:<name>}``; a name with a blank,
    a hyphen, a colon or a letter outside ASCII would not be read back as that
    concept, and the members declared over it would attach nowhere. The
    generated bridge tables and the engine's mapping strings are spelled from
    the name too, which is why ".", "," and parentheses are refused as well.
    """
    call = f"Concept({name!r})"
    if not isinstance(name, str) or not CONCEPT_NAME_PATTERN.fullmatch(name):
        raise ValueError(
            f"{call}: a concept name may hold only ASCII letters, digits and '_' "
            "(readings name concepts as {Concept:<name>} and cannot carry blanks, "
            "hyphens, colons, dots, commas, parentheses or other letters). Give the "
            "table the name you want instead, e.g. Concept('LineItem', "
            "table_name='line item')."
        )


def check_identity_keys(concept_name: str, identify_by: Any) -> None:
    """Refuse identity keys that would name one column twice in the concept's table.

    DuckDB compares column names without case: two keys that differ only in
    case are one column, and a composite identity's generated "id" column
    collides with a key spelled "ID".
    """
    keys = [key for key in (identify_by or {}) if isinstance(key, str)]
    call = f"Concept({concept_name!r}, identify_by=...)"
    seen: dict[str, str] = {}
    for key in keys:
        reject_nul(key, call, "key")
        folded = key.lower()
        if folded in seen:
            raise ValueError(
                f"Concept({concept_name!r}, identify_by={dict(identify_by)!r}): the keys "
                f"{seen[folded]!r} and {key!r} differ only in case, and the database "
                "compares column names without case. Give them different names."
            )
        seen[folded] = key
    if len(keys) > 1 and "id" in seen and seen["id"] != "id":
        raise ValueError(
            f"Concept({concept_name!r}, identify_by={dict(identify_by)!r}): the key "
            f'{seen["id"]!r} collides with the generated column "id" that holds a '
            "composite identity (the database compares column names without case). "
            "Rename the key, e.g. 'code'."
        )
