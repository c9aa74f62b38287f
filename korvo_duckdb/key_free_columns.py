"""Which columns of a concept's table no foreign key can rest on.

The library registers a foreign key from a column holding another concept's
key (a property whose target is a concept) to that concept's identity
columns, and on nothing else: a column of a value property that is not part
of its concept's identity is neither the child nor the parent side of any
key. An UPDATE that sets only such columns therefore leaves every key as it
was judged, and its table needs no judgement of its keys.

>>> sets_only_value_columns(model, "route", {"cost"})  # doctest: +SKIP
True
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

__all__ = ["properties_by_column", "sets_only_value_columns"]


def properties_by_column(concept: Any) -> dict[str, Any]:
    """The concept's properties by the column of its table each is stored in."""
    return {
        getattr(prop, "column_name", None) or name: prop
        for name, prop in (getattr(concept, "properties", None) or {}).items()
    }


def sets_only_value_columns(model: Any, table: str, columns: Iterable[str]) -> bool:
    """Whether each of `columns` (lower-case) of `table` (lower-case) is the column of
    a value property of the one concept stored in `table`, outside its identity.

    Any doubt answers False: a table no concept or several concepts are stored
    in, a concept with ancestors (its identity is kept in their tables too), a
    column no property names, a property mapped onto other storage.
    """
    wanted = list(columns)
    owners = [
        concept
        for concept in list(getattr(model, "concepts", None) or ())
        if str(getattr(concept, "table_name", "")).lower() == table
    ]
    if not wanted or len(owners) != 1:
        return False
    (concept,) = owners
    if list(getattr(concept, "extends", None) or ()):
        return False
    identity = {str(field).lower() for field in concept.get_identity_scheme()}
    by_column = {
        str(column).lower(): prop for column, prop in properties_by_column(concept).items()
    }
    for column in wanted:
        prop = by_column.get(column)
        if prop is None or column in identity:
            return False
        if getattr(prop, "target_concept_name", None) is not None:
            return False
        if getattr(prop, "mapped_to", None) is not None:
            return False
    return True
