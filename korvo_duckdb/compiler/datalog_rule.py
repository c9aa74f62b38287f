"""The record of one rule of a model: what it writes and under which conditions.

A rule comes from ``model.where(body).define(head)`` (the body query is the
query itself, shared, not copied) or from ``define_facts`` (one fact, an empty
body). Building one touches no database. It refuses the two shapes that cannot
be evaluated correctly: a set operation used as a condition, and two or more
independent consequences.

    >>> DatalogRule((Adult.new(id=Person.id),), model.where(Person.age >= 18))  # doctest: +SKIP

The dependency sets that stratification reads (`body_properties`) are filled
by the rule's dependency walk, which arrives with Datalog evaluation; here
they start empty and `head_properties` holds what the heads write.
"""

from __future__ import annotations

from typing import Any

__all__ = ["DatalogRule"]

_UNION_FILTER_MESSAGE = (
    "union()/intersect()/except_() as a .where() filter is not supported inside .define(); "
    "use separate .where(...).define(...) calls per branch instead, which correctly accumulate."
)

_INDEPENDENT_HEADS_MESSAGE = (
    "a single .where(...).define(...) call with 2+ independent consequences (not all merged "
    "into one entity creation) is not supported -- the extra consequences silently fail to "
    "materialize on this build. Split into separate .where(...).define(...) calls, one per "
    "consequence, reusing the same .ref()/.lookup() -- this correctly unions/accumulates "
    "across calls."
)


def _independent_count(consequences: Any) -> int:
    from korvo_duckdb.concept_helpers import EntityCreation, PropertyFact

    creation_ids = {id(cons) for cons in consequences if isinstance(cons, EntityCreation)}
    return sum(
        1
        for cons in consequences
        if not (isinstance(cons, PropertyFact) and id(cons.entity_creation) in creation_ids)
    )


class DatalogRule:
    """One rule: `consequences` hold where the body `query`'s filters hold."""

    def __init__(self, consequences: Any, query: Any) -> None:
        from korvo_duckdb.aggregate_expression import AggregateExpression
        from korvo_duckdb.concept_helpers import EntityCreation
        from korvo_duckdb.expression import Expression, PropertyReferenceCall
        from korvo_duckdb.loader import _reset_traversal_cache
        from korvo_duckdb.union_query import UnionQuery

        if any(isinstance(condition, UnionQuery) for condition in query.filters):
            raise NotImplementedError(_UNION_FILTER_MESSAGE)
        if _independent_count(consequences) > 1:
            raise ValueError(_INDEPENDENT_HEADS_MESSAGE)
        self.consequences = consequences
        self.query = query
        self.body_properties: set = set()
        self.head_properties: set = set()
        self.head_aggregate: str | None = None
        self.propagation_op: str | None = None
        for cons in consequences:
            if isinstance(cons, PropertyReferenceCall):
                self.head_properties.add(cons.prop_ref.prop_obj)
                target = cons.target
                if type(target) is AggregateExpression:
                    self.head_aggregate = str(target.func).upper()
                    if isinstance(target.arg, Expression):
                        self.propagation_op = target.arg.op
            elif isinstance(cons, EntityCreation):
                declared = cons._concept.properties
                for field in cons._properties:
                    if field in declared:
                        self.head_properties.add(declared[field])
        for cons in consequences:
            if isinstance(cons, PropertyReferenceCall):
                _reset_traversal_cache(cons.prop_ref)
