"""The rules a question reads: those writing what its query reads, and what they read.

A question binding constants settles only these rules (`evaluate_datalog_rules`
passes their names to the engine); every other rule, recursive or not, waits
for a question that reads it or for plain SQL, which settles everything. The
set is closed both ways the engine needs: a relation read is settled by every
rule writing it (the engine rebuilds an evaluated relation from all its
writers), and a rule's own reads bring in their writers in turn. Rules that
make entities are always in: a question reading a concept reads its rows.

On any doubt the answer is None (settle every rule): a model with views (a
view's query reads what the question cannot see), a query that selects
nothing or a whole concept (its answer may carry every property), a node
whose children are not declared.

    >>> rules_read_by(model, model.where(Node.reach(x, y), x.id == 1).select(y.id))  # doctest: +SKIP
    [<rule reach(a, b) :- edge(a, b)>, <rule reach(a, c) :- reach(a, b), edge(b, c)>]
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.concept import Concept
from korvo_duckdb.concept_helpers import EntityCreation
from korvo_duckdb.concept_reference import ConceptReference
from korvo_duckdb.expression import PropertyReference, PropertyReferenceCall, RelationshipCall
from korvo_duckdb.node_tree import walk

__all__ = ["rules_read_by"]


def rules_read_by(model: Any, query: Any, defining_rules: dict) -> list | None:
    """The rules of `model` that `query`'s answer depends on, in the model's order.

    `defining_rules` maps each property to the rules writing it (the rule
    graph's). None when the reads cannot be told, or when every rule is read.
    """
    rules = list(getattr(model, "datalog_rules", None) or ())
    if query is None or not rules or getattr(model, "views", None):
        return None
    try:
        wanted = _properties_read(query)
    except Exception:  # noqa: BLE001 - an unreadable tree: settle everything
        return None
    needed: dict[int, Any] = {}
    for rule in rules:
        if any(isinstance(cons, EntityCreation) for cons in rule.consequences):
            needed[id(rule)] = rule
            wanted.extend(prop for prop, _kind in rule.body_properties)
    seen: set[int] = set()
    while wanted:
        prop = wanted.pop()
        if id(prop) in seen:
            continue
        seen.add(id(prop))
        for rule in defining_rules.get(prop, ()):
            if id(rule) not in needed:
                needed[id(rule)] = rule
                wanted.extend(read for read, _kind in rule.body_properties)
    if len(needed) == len(rules):
        return None
    return [rule for rule in rules if id(rule) in needed]


def _properties_read(query: Any) -> list:
    """Every property and relationship the query's filters and projections name.

    A query inside the tree (a subquery, a set operation's member) is walked
    too: its reads are the question's.
    """
    found: list = []
    pending = [query]
    queries_seen: set[int] = set()
    while pending:
        current = pending.pop()
        if id(current) in queries_seen:
            continue
        queries_seen.add(id(current))
        fields = current.__dict__
        if "filters" in fields and not _selects_named_values(fields.get("projections")):
            raise ValueError("the query's columns are not named one by one")
        roots = [*(fields.get("filters") or ()), *(fields.get("projections") or ())]
        roots.extend(fields.get("queries") or ())  # a set operation's members
        for root in roots:
            for node in walk(root):
                node_fields = getattr(node, "__dict__", None)
                if node_fields is None:
                    continue
                if _is_query(node_fields):
                    pending.append(node)
                    continue
                for held in (node_fields.get("query"), node_fields.get("union_query")):
                    # a column of a query used as a relation
                    if _is_query(getattr(held, "__dict__", None) or {}):
                        pending.append(held)
                if isinstance(node, PropertyReference):
                    if node_fields.get("prop_obj") is not None:
                        found.append(node_fields["prop_obj"])
                elif isinstance(node, PropertyReferenceCall):
                    prop = node.prop_ref.__dict__.get("prop_obj")
                    if prop is not None:
                        found.append(prop)
                elif isinstance(node, RelationshipCall) and node.rel is not None:
                    found.append(node.rel)
    return found


def _selects_named_values(projections: Any) -> bool:
    """Whether every projection is a value, not a whole concept (nor missing)."""
    return bool(projections) and not any(
        isinstance(item, (Concept, ConceptReference)) for item in projections
    )


def _is_query(fields: dict) -> bool:
    return ("filters" in fields and "projections" in fields) or "set_op" in fields
