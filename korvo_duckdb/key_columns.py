"""The column that holds a concept's key.

Declaring a key column, a bridge or a union, and compiling a join, all ask
which column of a concept's table its entities are told apart by.

>>> get_pk_column(Person)  # doctest: +SKIP
'email'
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.concept_helpers import ConceptReference
from korvo_duckdb.expression import PropertyReference

__all__ = ["get_pk_column", "holds_plain_values"]


def _concept_behind(var: Any) -> Any:
    """The concept whose key `get_pk_column` reports for `var`."""
    if isinstance(var, PropertyReference):
        fields = var.__dict__
        owner = fields.get("concept_ref")
        target_name = getattr(fields.get("prop_obj"), "target_concept_name", None)
        if target_name:
            model = owner.__dict__.get("model") if hasattr(owner, "__dict__") else None
            if model is None and isinstance(owner, ConceptReference):
                model = getattr(owner.concept, "model", None)
            return model._concepts[target_name]
        return owner.concept if isinstance(owner, ConceptReference) else owner
    if isinstance(var, ConceptReference):
        return var.concept
    return var


def get_pk_column(var: Any) -> str:
    """The column that holds the key of the concept behind `var`.

    "id" without an identity, or with a composite identity that has no "id";
    otherwise the first identity field's column. A concept-valued property
    reference answers for its target concept.
    """
    concept = _concept_behind(var)
    scheme = concept.get_identity_scheme()
    if not scheme or (len(scheme) > 1 and "id" not in scheme):
        return "id"
    first = next(iter(scheme))
    prop = (getattr(concept, "properties", None) or {}).get(first)
    column = getattr(prop, "column_name", None)
    return column if column is not None else first


def holds_plain_values(model: Any, table: str, column: str) -> bool:
    """Whether `column` of `table` holds a concept's own plain values (a cost, a
    name) and never a key: no entity's key or reference is stored there.

    True only when a concept stored in `table` declares `column` as a property
    with a primitive value, and no concept stored there keys its entities or
    refers to another's by it. A table or column the model does not declare is
    not known to hold plain values.
    """
    table, column = table.lower(), column.lower()
    plain = False
    for concept in list(getattr(model, "_concepts", {}).values()):
        if str(getattr(concept, "table_name", "")).lower() != table:
            continue
        keys = {str(key).lower() for key in concept.get_identity_scheme()}
        if column in keys or column == get_pk_column(concept).lower():
            return False
        for prop in list(concept.properties.values()):
            named = getattr(prop, "column_name", None) or getattr(prop, "name", None)
            if str(named or "").lower() != column:
                continue
            if (
                getattr(prop, "is_concept_to_concept", True)
                or getattr(prop, "target_type", None) is None
                or len(getattr(prop, "concepts_and_roles", ())) != 1
            ):
                return False
            plain = True
    return plain
