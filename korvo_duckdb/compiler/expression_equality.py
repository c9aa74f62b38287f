"""Structural equality of expression trees, as the aggregate analysis needs it.

Two trees are equal when they have the same node kinds and equal operands slot
by slot; query variables compare by SQL alias, so two reference objects with
one alias are one variable while the two sides of a self-join are not. Fields
outside the operand slots (an operator, an aggregate's function name) are not
compared: ``sum(x)`` and ``count(x)`` compute over the same rows.

    >>> expressions_equal([1, "a"], [1, "a"]), expressions_equal(1, 1.0), expressions_equal(1, True)
    (True, False, False)
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.compiler.operand_slots import (
    COMPARED_SLOTS,
    own_fields,
    property_reference_class,
    variable_classes,
)
from korvo_duckdb.compiler.utils import get_alias

__all__ = ["expressions_equal"]

_SCALARS = (int, float, str, bool)


def expressions_equal(a: Any, b: Any) -> bool:
    """Whether `a` and `b` stand for the same computation; never raises of its own."""
    if a is b:
        return True
    if type(a) is not type(b):
        return False
    if isinstance(a, _SCALARS):
        return a == b
    if isinstance(a, variable_classes()):
        return get_alias(a) == get_alias(b)
    if isinstance(a, property_reference_class()):
        fields_a, fields_b = a.__dict__, b.__dict__
        if get_alias(fields_a.get("concept_ref")) != get_alias(fields_b.get("concept_ref")):
            return False
        return fields_a.get("name") == fields_b.get("name")
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(expressions_equal(x, y) for x, y in zip(a, b, strict=True))
    fields_a, fields_b = own_fields(a), own_fields(b)
    for slot in COMPARED_SLOTS:
        has_a, has_b = slot in fields_a, slot in fields_b
        if has_a != has_b:
            return False
        if has_a and not expressions_equal(fields_a[slot], fields_b[slot]):
            return False
    return True
