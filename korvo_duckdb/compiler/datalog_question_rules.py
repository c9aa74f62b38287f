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
nothing or a whole concept (its answer may carry every property), a tree
that cannot be read.

    >>> rules_read_by(model, model.where(Node.reach(x, y), x.id == 1).select(y.id))  # doctest: +SKIP
    [<rule reach(a, b) :- edge(a, b)>, <rule reach(a, c) :- reach(a, b), edge(b, c)>]
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.concept import Concept
from korvo_duckdb.concept_helpers import EntityCreation
from korvo_duckdb.concept_reference import ConceptReference
from korvo_duckdb.property import Property
from korvo_duckdb.relationship import Relationship

__all__ = ["rules_read_by"]


def rules_read_by(
    model: Any,
    query: Any,
    defining_rules: dict,
    nested: list | None = None,
    whole_rows: bool = False,
) -> list | None:
    """The rules of `model` that `query`'s answer depends on, in the model's order.

    `defining_rules` maps each property to the rules writing it (the rule
    graph's). None when the reads cannot be told, or when every rule is read.
    The queries met inside `query` are appended to `nested` when given.
    With `whole_rows`, a query may select whole concepts: only its rows'
    existence counts (a requirement's check), not their columns.
    """
    rules = list(getattr(model, "datalog_rules", None) or ())
    if query is None or not rules or getattr(model, "views", None):
        return None
    try:
        wanted = _properties_read([query], must_name_columns=not whole_rows, nested=nested)
        needed: dict[int, Any] = {}
        for rule in rules:
            if any(isinstance(cons, EntityCreation) for cons in rule.consequences):
                needed[id(rule)] = rule
                wanted.extend(_rule_reads(rule))
        seen: set[int] = set()
        while wanted:
            prop = wanted.pop()
            if id(prop) in seen:
                continue
            seen.add(id(prop))
            for rule in defining_rules.get(prop, ()):
                if id(rule) not in needed:
                    needed[id(rule)] = rule
                    wanted.extend(_rule_reads(rule))
    except Exception:  # noqa: BLE001 - an unreadable tree: settle everything
        return None
    if len(needed) == len(rules):
        return None
    return [rule for rule in rules if id(rule) in needed]


def _rule_reads(rule: Any) -> list:
    """What a rule's body and heads read: its recorded reads and every property
    its trees name, a traversal's steps among them."""
    reads = [prop for prop, _kind in rule.body_properties]
    reads.extend(_properties_read([rule.query, *rule.consequences], must_name_columns=False))
    return reads


# Objects a read names but whose own fields are no part of the question: a
# concept's fields hold all its properties, a property its concept.
_NOT_WALKED = (Concept, Property, Relationship)
# Fields that hold what a node belongs to, never what it reads.
_OWNERS = frozenset({"model", "_model"})
_PACKAGE = __name__.partition(".")[0]


def _properties_read(roots: list, must_name_columns: bool, nested: list | None = None) -> list:
    """Every property and relationship named anywhere under `roots`.

    Every field holding an expression is followed, not only the declared
    children: a traversal (``person.reaches.name``) keeps its steps in a
    field of its own. A query inside the tree (a subquery, a set operation's
    member) is walked too. With `must_name_columns`, a query selecting nothing
    or a whole concept raises (its answer may carry every property).
    """
    found: list = []
    seen: set[int] = set()
    stack = list(roots)
    while stack:
        node = stack.pop()
        if node is None or id(node) in seen or isinstance(node, (str, bytes, int, float)):
            continue
        seen.add(id(node))
        if isinstance(node, (list, tuple, set, frozenset)):
            stack.extend(node)
            continue
        if isinstance(node, dict):
            stack.extend(node.values())
            continue
        if isinstance(node, Concept) and node.__dict__.get("_is_cte_backed"):
            # its rows are a query's (a union of concepts, say): reads unseen here
            raise ValueError("a concept made from a query")
        if isinstance(node, _NOT_WALKED):
            continue
        fields = getattr(node, "__dict__", None)
        if fields is None:
            continue
        if _is_query(fields):
            if nested is not None and node is not roots[0]:
                nested.append(node)
            if must_name_columns and "filters" in fields:
                if not _selects_named_values(fields.get("projections")):
                    raise ValueError("the query's columns are not named one by one")
            stack.extend(
                fields.get(name) for name in ("filters", "projections", "queries", "grouping")
            )
            continue
        if not type(node).__module__.startswith(_PACKAGE):
            continue  # a value of another library's: nothing of the model's
        for name in ("prop_obj", "rel"):
            read = fields.get(name)
            if isinstance(read, (Property, Relationship)):
                found.append(read)
        stack.extend(value for key, value in fields.items() if key not in _OWNERS)
    return found


def _selects_named_values(projections: Any) -> bool:
    """Whether every projection is a value, not a whole concept (nor missing)."""
    return bool(projections) and not any(
        isinstance(item, (Concept, ConceptReference)) for item in projections
    )


def _is_query(fields: dict) -> bool:
    return ("filters" in fields and "projections" in fields) or "set_op" in fields
