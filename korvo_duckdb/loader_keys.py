"""The key by which other rows refer to an entity, derived from its identity values.

A concept with one identity field is referred to by that field's value; one
without identity by its "id"; one with a composite identity by the text its
table generates into "id" from all parts (each cast to its type, escaped and
joined). Loaders that know an entity by its identity values derive the key
here, so a composite identity is never written as its first part alone.

>>> stored_key_sql(Order, {"region": "$korvo_bound_1", "number": "$korvo_bound_2"})  # doctest: +SKIP
"CONCAT_WS('_', replace(replace(CAST(CAST($korvo_bound_1 AS VARCHAR) AS VARCHAR), ...))"
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.compiler.utils import get_pk_column
from korvo_duckdb.composite_key import composite_key_sql
from korvo_duckdb.concept_schema import _identity_sql_type, _resolve_concept_identity_sql_type
from korvo_duckdb.loader_helpers import as_python_scalar, validate_sql_type_name

__all__ = [
    "identity_fields",
    "is_composite",
    "key_type_sql",
    "lookup_text",
    "names_identity",
    "stored_key_sql",
]


def is_composite(concept: Any) -> bool:
    """Whether `concept`'s rows are referred to by a key generated from several fields."""
    scheme = concept.get_identity_scheme()
    return len(scheme) > 1 and "id" not in scheme


def identity_fields(concept: Any) -> list[str]:
    """The fields whose values make `concept`'s key: all parts of a composite, else one."""
    scheme = concept.get_identity_scheme()
    if is_composite(concept):
        return list(scheme)
    if not scheme:
        return ["id"]
    column = get_pk_column(concept)
    for field in scheme:
        prop = (getattr(concept, "properties", None) or {}).get(field)
        if getattr(prop, "column_name", None) == column or field == column:
            return [field]
    return [next(iter(scheme))]


def names_identity(concept: Any, fields: Any) -> bool:
    """Whether lookup `fields` (names, in order) are `concept`'s identity, so that
    their values are its key: its one identity field, or every part of a composite."""
    names = list(fields)
    own = identity_fields(concept)
    return names == own or (is_composite(concept) and set(names) == set(own))


def key_type_sql(concept: Any) -> str:
    """The SQL type of a column holding `concept`'s key, checked for splicing."""
    return validate_sql_type_name(
        _resolve_concept_identity_sql_type(concept), context=f"{concept.table_name} key"
    )


def stored_key_sql(concept: Any, part_sql: dict) -> str:
    """The SQL of `concept`'s key from the SQL of each of its `identity_fields`.

    Every part is cast to its declared type first: a key read from a float
    column (3.0) then matches, and is written, as the key 3, and a composite's
    text equals the one the table generates from its own columns.
    """
    if not is_composite(concept):
        (field,) = identity_fields(concept)
        return f"CAST({part_sql[field]} AS {key_type_sql(concept)})"
    scheme = concept.get_identity_scheme()
    return composite_key_sql(
        f"CAST({part_sql[field]} AS "
        f"{validate_sql_type_name(_identity_sql_type(declared), context=field)})"
        for field, declared in scheme.items()
    )


def lookup_text(concept: Any, fields: dict) -> str:
    """``Port.lookup(code='Z')``: a lookup as the user wrote it."""
    shown = ", ".join(f"{name}={as_python_scalar(value)!r}" for name, value in fields.items())
    return f"{concept._concept_name}.lookup({shown})"
