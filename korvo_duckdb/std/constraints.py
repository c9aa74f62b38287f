# Choice conditions over concepts or expressions (any of, at most one, exactly
# one) and uniqueness constraints over properties of one concept.

from __future__ import annotations

import contextlib
from typing import Any

from korvo_duckdb import node_kinds
from korvo_duckdb.expression import NegatedExpression
from korvo_duckdb.sql_text import quote_identifier


def anyof(*args: Any) -> Any:
    """A condition that holds when at least one argument holds: ``model.require(anyof(a, b))``."""
    if not args:
        raise ValueError("anyof() requires at least one argument")
    result = args[0]
    for arg in args[1:]:
        result = result | arg
    return result


def exclusive(*args: Any) -> Any:
    """A condition that holds when no two arguments hold together."""
    if len(args) < 2:
        raise ValueError("exclusive() requires at least two arguments")
    result = None
    for i, first in enumerate(args):
        for second in args[i + 1 :]:
            pair = NegatedExpression(first & second)
            result = pair if result is None else result & pair
    return result


def oneof(*args: Any) -> Any:
    """A condition that holds when exactly one argument holds."""
    return anyof(*args) & exclusive(*args)


def unique(*props: Any) -> str:
    """Declare that no two entities share the values of `props`; returns the constraint's name.

    ``unique(Person.email)``. Rows with a null in any of the columns never count
    as duplicates. The model's requirement check reports violations.
    """
    if not props:
        raise ValueError("unique() requires at least one property")
    concept_ref = None
    columns = []
    for prop in props:
        if not hasattr(prop, "concept_ref") or not hasattr(prop, "name"):
            raise ValueError("unique() arguments must be property references")
        if concept_ref is None:
            concept_ref = prop.concept_ref
        columns.append(prop.name)
    concept = getattr(concept_ref, "concept", concept_ref)
    model = concept.model
    key_list = ", ".join(quote_identifier(column) for column in columns)
    not_null = " AND ".join(f"{quote_identifier(column)} IS NOT NULL" for column in columns)
    violation_sql = (
        f"SELECT {key_list} FROM {quote_identifier(concept.table_name)} WHERE {not_null} "
        f"GROUP BY {key_list} HAVING COUNT(*) > 1;"
    )
    model._unique_counter = getattr(model, "_unique_counter", 0) + 1
    name = f"unique_{id(model)}_{model._unique_counter}"
    with contextlib.suppress(Exception):
        model.con.execute("SELECT drev_register_constraint(?, ?)", [name, violation_sql]).fetchall()
    # Queries stand above the standard library, which reaches their class here.
    model._requirements.append((name, None, node_kinds.Query(model, [])))
    model.constraints[name] = violation_sql
    return name
