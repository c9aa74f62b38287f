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

__all__ = ["get_pk_column"]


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
