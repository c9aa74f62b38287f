"""Result column names that stay put: a pass naming the projections the engine would not.

Two kinds of projection would otherwise take a name of the moment:

- a computed property (one whose value a bodyless rule defined) is read as its
  definition, an expression the engine names "val": it keeps the property's
  name, as the stored property did before the rule;
- a flag kept in a value bridge is read as its row's value, else false (an
  expression too): it keeps the flag's name, as its column would give it;
- a primitive variable made without a name (``Float.ref()``) is named by a
  counter ("val_ref_" and hex digits) that differs from run to run: it takes
  its type's name ("float"), with its position among the projections
  ("float_2") when two such variables share a type.

>>> name_projection_columns(clone)  # doctest: +SKIP
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.compiler.utils import computed_definition
from korvo_duckdb.expression import AliasedExpression, PropertyReference
from korvo_duckdb.relationship import is_flag_in_bridge
from korvo_duckdb.types import PrimitiveReference, is_anonymous_variable_name

__all__ = ["name_projection_columns"]


def name_projection_columns(query: Any) -> bool:
    """Alias `query`'s unnamed computed properties and anonymous variables; whether any changed.

    A union's members are named one by one.
    """
    members = query.__dict__.get("queries")
    if members is not None:
        changed = False
        for member in members:
            changed = name_projection_columns(member) or changed
        return changed
    projections = query.__dict__.get("projections")
    if not isinstance(projections, list):
        return False
    # A plain count: `Counter` asks whether its argument is a mapping, an ABC
    # check that walks every mapping class the first time in a process and
    # after any class is registered with an ABC (a quarter of a millisecond of
    # a question's first compile).
    shared: dict[str, int] = {}
    for projection in projections:
        if _is_anonymous_variable(projection):
            base = _type_name(projection)
            shared[base] = shared.get(base, 0) + 1
    changed = False
    for position, projection in enumerate(projections):
        name = None
        if _is_anonymous_variable(projection):
            base = _type_name(projection)
            name = base if shared[base] == 1 else f"{base}_{position + 1}"
        elif type(projection) is PropertyReference and (
            computed_definition(projection) is not None
            or is_flag_in_bridge(projection.__dict__.get("prop_obj"))
        ):
            name = projection.__dict__.get("name")
        if isinstance(name, str) and name:
            projections[position] = AliasedExpression(projection, name)
            changed = True
    return changed


def _is_anonymous_variable(projection: Any) -> bool:
    return type(projection) is PrimitiveReference and is_anonymous_variable_name(
        projection.var_name
    )


def _type_name(variable: Any) -> str:
    return str(getattr(variable.type_obj, "name", variable.type_obj)).lower()
