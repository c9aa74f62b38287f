"""First prepass of the compile road: a query used as a filter becomes its own filters.

``model.where(inner_query, Person.age > 30)`` means "the inner query's
conditions hold, and so does the other one": the inner query's filters take its
place in the list, copied, and its projections, grouping and options go with
it. Nested queries flatten innermost first; a union among the filters stays.

A variable is its alias: the inner query may name the outer query's own
variable (``p`` in both above), and cloning a query tree copies each query
below it on its own, so by now the two hold separate objects for it. The
copies therefore read the outer query's variable wherever one of the same
concept and alias is there, and all copies of one inner variable share one
new variable otherwise; the engine refuses two variables under one alias.

Like every prepass it rewrites the compile road's clone in place.

    >>> inline_nested_queries(clone)  # doctest: +SKIP
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.compiler.ast_clone import clone_expression
from korvo_duckdb.compiler.concept_aliases import concept_references
from korvo_duckdb.compiler.prepass_nodes import field_value
from korvo_duckdb.query import Query
from korvo_duckdb.union_query import UnionQuery

__all__ = ["inline_nested_queries"]

_SELF_NESTED_MESSAGE = (
    "where(...) received a query that stands, directly or through other queries, among "
    "its own filters -- its conditions would have to be spliced into themselves forever. "
    "Build the inner query separately, e.g. inner = model.where(cond); "
    "outer = model.where(inner, other_cond)."
)


def inline_nested_queries(q: Any) -> None:
    """Replace each query among the filters of `q` (each member's, for a union) by copies of its filters."""
    _inline(q, set())


def _is_nested_query(entry: Any) -> bool:
    return isinstance(entry, Query)


def _inline(q: Any, active: set[int]) -> None:
    if isinstance(q, UnionQuery):
        for member in q.queries:
            _inline(member, active)
        return
    if id(q) in active:
        raise ValueError(_SELF_NESTED_MESSAGE)
    active.add(id(q))
    variables: dict[tuple[str, int], Any] | None = None
    result: list = []
    for entry in q.filters:
        if not _is_nested_query(entry):
            result.append(entry)
            continue
        _inline(entry, active)
        if variables is None:
            variables = _variables_of(q)
        # One memo per nested query: a node two of its filters share stays
        # shared between their copies, and nothing is shared across queries
        # but the variables.
        memo = _memo_of_variables(entry.filters, variables)
        result.extend(clone_expression(condition, memo) for condition in entry.filters)
    active.discard(id(q))
    q.filters = result


def _variable_key(ref: Any) -> tuple[str, int]:
    return str(field_value(ref, "alias")), id(field_value(ref, "concept"))


def _variables_of(q: Any) -> dict[tuple[str, int], Any]:
    """The variables `q` names itself (not through its nested queries), by alias and concept."""
    own = [entry for entry in q.filters if not _is_nested_query(entry)]
    nodes = [own, q.projections, field_value(q, "grouping") or []]
    found: dict[tuple[str, int], Any] = {}
    for ref in concept_references(nodes):
        found.setdefault(_variable_key(ref), ref)
    return found


def _memo_of_variables(conditions: list, variables: dict[tuple[str, int], Any]) -> dict:
    """A clone memo that copies each variable of `conditions` into the outer query's.

    A variable the outer query already names maps to that variable; any other
    is copied once, and the copy joins `variables` for the nested queries
    still to come.
    """
    memo: dict = {}
    inner = concept_references(conditions)
    unmatched = []
    for ref in inner:
        outer = variables.get(_variable_key(ref))
        if outer is None:
            unmatched.append(ref)
        else:
            memo[id(ref)] = outer
    for ref in unmatched:
        key = _variable_key(ref)
        if key not in variables:
            variables[key] = clone_expression(ref, memo)
        memo[id(ref)] = variables[key]
    return memo
