"""A whole entity in a select list, while only declared members may be read.

`select(Person)` asks for a whole entity, which the engine answers with every
column of its table. A table can hold columns the schema never declared (added
by SQL beside the model); where undeclared members may not be read (the sandbox
of generated code: `member_reads.declared_members_only`), the entity stands for
its declared members instead, in its table's column order, each read as
`Person.<member>` would read it. Everywhere else a whole entity is left to the
engine. The compiler expands projections here before it writes them, so every
road that writes a select list (a query, each member of a set operation, a
query embedded in another) is expanded the same way; the plan cache keys such
a compile apart from the engine's.

>>> declared_projections([Person], model)  # doctest: +SKIP
[Person.name, Person.age, Person.city]
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb import column_cache
from korvo_duckdb.concept import Concept
from korvo_duckdb.concept_helpers import ConceptReference
from korvo_duckdb.expression import AliasedExpression, DistinctExpression
from korvo_duckdb.member_reads import declared_members_only
from korvo_duckdb.property import Property

__all__ = ["declared_columns", "declared_projections"]


def _entity_concept(node: Any) -> Any:
    """The concept of a whole entity (a concept, or a reference to one), else None."""
    if type(node) is ConceptReference:
        return node.concept
    if isinstance(node, Concept):
        return node
    return None


def declared_columns(concept: Any, model: Any) -> list[tuple[str, str]] | None:
    """(member, column) of each declared member of `concept` stored in its own table,
    in the table's column order; None when the table's columns are unknown."""
    table = getattr(concept, "table_name", None)
    columns = column_cache.get_columns(model, table) if table else None
    if columns is None:
        return None
    by_column = {
        prop.column_name.lower(): name
        for name, prop in concept.properties.items()
        if type(prop) is Property and isinstance(getattr(prop, "column_name", None), str)
    }
    return [(by_column[c.lower()], c) for c in columns if c.lower() in by_column]


def _declared_members(entity: Any, concept: Any, model: Any) -> list:
    """`entity`'s declared members stored in its concept's own table, in its order."""
    members = declared_columns(concept, model)
    if members is None:
        raise ValueError(
            f"select({concept._concept_name}): the whole entity cannot be read here, its "
            "table's columns are unknown; select its members by name instead"
        )
    return [getattr(entity, name) for name, _column in members]


def _expanded(node: Any, model: Any) -> list:
    concept = _entity_concept(node)
    if concept is not None:
        return _declared_members(node, concept, model)
    if isinstance(node, AliasedExpression) and _entity_concept(node.expr) is not None:
        return _expanded(node.expr, model)
    if isinstance(node, DistinctExpression) and isinstance(node.exprs, (list, tuple)):
        if any(_entity_concept(e) is not None for e in node.exprs):
            return [DistinctExpression([m for e in node.exprs for m in _expanded(e, model)])]
    return [node]


def declared_projections(projections: list, model: Any) -> list:
    """`projections` with each whole entity in it replaced by its declared members
    where only those may be read (`declared_members_only`); else as they are."""
    if not declared_members_only(model):
        return projections
    return [member for node in projections for member in _expanded(node, model)]
