"""Where a rule property's values are stored, and their total.

>>> get_dest_table(model, Person.knows)  # doctest: +SKIP
'rel_person_knows_person'
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.relationship import Relationship
from korvo_duckdb.sql_text import first_row, quote_identifier

__all__ = ["get_dest_table", "get_relation_value_sum"]


def get_dest_table(model: Any, prop: Any) -> str | None:
    """The table holding `prop`'s values: a relation's bridge, else its concept's table."""
    if isinstance(prop, Relationship) or getattr(prop, "is_concept_to_concept", False):
        mapped = getattr(prop, "mapped_to", None)
        table = getattr(mapped if mapped is not None else prop, "table_name", None)
        if table is not None:
            return table
        # A key column (ForeignKey) has no table of its own, nor a flag kept in a
        # column: the values stand in that column of the declaring concept's
        # table, found below.
    source = prop.source_concept_name
    concepts = model._concepts
    found = concepts.get(source)
    if found is None:
        found = next(
            (c.properties[source] for c in concepts.values() if source in c.properties), None
        )
    if found is not None and hasattr(found, "table_name"):
        return found.table_name
    return source.lower()


def get_relation_value_sum(model: Any, prop: Any) -> float:
    """The sum of `prop`'s stored non-null values (0.0 when it has none).

    A failing statement raises: a missing table is not a total of zero.
    """
    table = get_dest_table(model, prop)
    column = getattr(prop, "column_name", None) or prop.name
    quoted = quote_identifier(column)
    row = first_row(
        model.con.execute(
            f"SELECT SUM({quoted}) FROM {quote_identifier(table)} WHERE {quoted} IS NOT NULL"
        )
    )
    return float(row[0]) if row and row[0] is not None else 0.0
