"""The refusal of a query whose concepts nothing relates (a Cartesian product).

Such a query would reach the engine as a comma-joined FROM list with no
predicate between its groups, almost always a forgotten ``where(...)``. The
check is a union-find over the concepts' SQL aliases: every filter relates
all the variables it mentions (and the keyword-argument concepts of
relationship calls, and the path walks behind node casts). A projection is a
value over the rows the filters relate: it relates nothing by itself but the
relationship calls in it (``select(box.id, use.size * item.value)`` pairs
every use with every item unless a filter relates them). A
decision variable is related to the concept it ranges over, values read
at one solution index to each other, and a path walk (or a regular-path
result) to the ends it is joined to.

An aggregate is a value over the rows its conditions relate, not a
relation itself. Its ``per(...)`` keys are what it groups by: in
``sum(person.salary).per(city)`` nothing ties a person to a city. Its
argument relates nothing either: ``sum(use.size * item.value).per(box)``
pairs every use with every item unless a filter, the aggregate's own
``where(...)`` or a relationship call relates them, and each aggregate's
concepts (argument, conditions, keys) must fall in one group, an ungrouped
total's too.

Exempt from needing a relation: references reached through a relationship,
the ends of path walks, concepts used only as a bare presence filter, and
groups made only of concepts that ungrouped aggregates read. ``cross_join()``
on the query, or a literal ``False`` filter, skips the check.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.compiler.ordered_var_set import _OrderedVarSet
from korvo_duckdb.compiler.utils import extract_variables, get_alias
from korvo_duckdb.concept import Concept
from korvo_duckdb.concept_helpers import ConceptReference
from korvo_duckdb.expression import (
    AliasedExpression,
    DistinctExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    RelationshipCall,
)
from korvo_duckdb.path import PathTraversal, RpqPathResult

__all__ = [
    "CARTESIAN_PRODUCT_MESSAGE",
    "ExpressionVariables",
    "check_connectivity",
    "expression_variables",
    "has_false_filter",
    "variables_of",
]

CARTESIAN_PRODUCT_MESSAGE = (
    "drev: {names} are all referenced in this query, but nothing relates them -- compiling "
    "this as-is would silently produce a Cartesian product (a comma-joined FROM with no "
    "connecting predicate). Add a where(...) condition relating them, e.g. "
    "{example}."
)
_PLACEHOLDER_EXAMPLE = "where(ConceptA.some_fk == ConceptB)"


_VARIABLES = (Concept, ConceptReference)


def has_false_filter(filters: Iterable[Any]) -> bool:
    """Whether some filter is the literal False itself (not 0, not an expression)."""
    return any(f is False for f in filters)


def _own(node: Any, name: str) -> Any:
    """A node's own member, None when it lacks one: never a lookup that resolves a property."""
    fields = getattr(node, "__dict__", None)
    return None if fields is None else fields.get(name)


def _is_variable(value: Any) -> bool:
    return isinstance(value, _VARIABLES)


def _group_key(c: Any) -> str:
    return get_alias(c)


class ExpressionVariables(_OrderedVarSet):
    """The variables of one expression, and what else relates them, from one walk.

    Besides the variables (in walk order): the keyword-argument concepts of
    relationship calls, the path walks behind node casts and path accessors,
    (solution index, decision variable) for each values read, and whether the
    expression may hold an aggregate; see `extract_variables`.
    """

    # Most expressions carry no link: the walk replaces a tuple when it finds one.
    kwarg_concepts: tuple = ()
    traversals: tuple = ()
    values: tuple = ()
    holds_aggregates = False


def variables_of(*expressions: Any) -> _OrderedVarSet:
    found = _OrderedVarSet()
    for expression in expressions:
        extract_variables(expression, found)
    return found


def expression_variables(expression: Any) -> ExpressionVariables:
    """The variables of `expression` with its links, for `check_connectivity`."""
    found = ExpressionVariables()
    extract_variables(expression, found, found)
    return found


def _declared_link_example(variables: Iterable[Any], group_of: Any) -> str:
    """A where(...) over a property or relationship the model declares between two
    concepts of different unrelated groups (the link the query most likely
    forgot), or a placeholder when none is declared. `group_of` gives a
    variable's group."""
    concepts: dict[str, tuple[Any, set]] = {}
    for v in variables:
        concept = v.concept if isinstance(v, ConceptReference) else v
        name = _own(concept, "_concept_name")
        if name and isinstance(concept, Concept):
            concepts.setdefault(name, (concept, set()))[1].add(group_of(v))
    for source, (concept, source_groups) in concepts.items():
        for member_name, member in (_own(concept, "properties") or {}).items():
            target = str(getattr(member, "target", ""))
            if not getattr(member, "is_concept_to_concept", False) or target not in concepts:
                continue
            if target != source and not source_groups & concepts[target][1]:
                # A relationship is listed under its role name too: name it as bound.
                bound = getattr(member, "name", None) or member_name
                return f"where({source}.{bound}({target}))"
    return _PLACEHOLDER_EXAMPLE


def _one_concept_in_two_groups(named: list, group_of: Any, exempt: set) -> list | None:
    """Two variables of one concept that fall in unrelated groups, or None.

    Listing concept names alone would then name a pair the model does relate
    (``Employee, Project`` for ``not_(Employee.works_on(Project))`` beside
    ``e.name``): what nothing relates is the concept used directly and a
    variable of it.
    """
    seen: dict[str, tuple[Any, Any]] = {}
    for c in named:
        if _group_key(c) in exempt:
            continue
        name, group = _display_name(c), group_of(c)
        earlier = seen.setdefault(name, (c, group))
        if earlier[1] != group:
            return [earlier[0], c]
    return None


def _variable_description(c: Any) -> str:
    name = _display_name(c)
    if isinstance(c, ConceptReference):
        return f"a variable made by {name}.ref()"
    return f"{name} used directly"


def _two_uses_of_one_concept_message(pair: list) -> str:
    name = _display_name(pair[0])
    if all(isinstance(c, ConceptReference) for c in pair):
        uses = f"two variables made by {name}.ref()"
    else:
        direct_first = sorted(pair, key=lambda c: isinstance(c, ConceptReference))
        uses = " and ".join(_variable_description(c) for c in direct_first)
    return (
        f"drev: {uses} are both referenced in this query, but nothing "
        "relates them -- compiling this as-is would silently produce a Cartesian product "
        "(a comma-joined FROM with no connecting predicate). Two uses of one concept are "
        f"two variables: {name} used directly and each {name}.ref() stand for different "
        f"{name} rows unless one of them is used throughout. Use the one variable in every "
        f"place (e.g. e = {name}.ref(), then e.<member>(...) where {name}.<member>(...) "
        "was written), or add a where(...) condition relating the two."
    )


def _display_name(c: Any) -> str:
    target = c.concept if isinstance(c, ConceptReference) else c
    return _own(target, "_concept_name") or get_alias(target)


class _UnionFind:
    def __init__(self, roots: Iterable[Any]) -> None:
        self.parent = {key: key for key in roots}

    def ensure(self, key: Any) -> None:
        self.parent.setdefault(key, key)

    def find(self, key: Any) -> Any:
        parent = self.parent
        while parent[key] != key:
            parent[key] = parent[parent[key]]
            key = parent[key]
        return key

    def union(self, a: Any, b: Any) -> None:
        root_a, root_b = self.find(a), self.find(b)
        if root_a != root_b:
            self.parent[root_a] = root_b


# Nodes whose variables are exactly those of their operands: walked through
# to find the grouped aggregates below them.
_SINGLE_CHILD = (AliasedExpression, PresenceExpression, NegatedExpression)
_LEAVES = (Concept, ConceptReference, PropertyReference)


def _is_aggregate(node: Any) -> bool:
    # A case chain's arm carrier has no function and stands for its value.
    return isinstance(node, AggregateExpression) and bool(_own(node, "func"))


def _relating_parts(
    expression: Any, aggregates: list, as_value: bool = False
) -> list[ExpressionVariables]:
    """The sets of variables `expression` relates, for an expression holding aggregates.

    An aggregate is a value computed over the rows its conditions relate, not
    a condition itself: the variables of its argument are related by nothing
    the argument says (``sum(use.size * item.value)`` pairs every use with
    every item unless something relates them), and its ``per(...)`` keys are
    what it groups by. Each of its own ``where(...)`` conditions relates its
    variables as a filter does; a relationship call inside its argument is a
    relation too. The variables outside any aggregate are related to each
    other, as in any expression. Every aggregate met is added to `aggregates`.
    """
    outside = ExpressionVariables()
    parts = [outside]

    def walk(node: Any, into: ExpressionVariables | None) -> None:
        if node is None or isinstance(node, (str, int, float, bool)):
            return
        if _is_aggregate(node):
            aggregates.append(node)
            for condition in _own(node, "_filters") or ():
                parts.extend(_relating_parts(condition, aggregates))
            walk(_own(node, "arg"), None)
        elif isinstance(node, RelationshipCall) and into is None:
            parts.append(expression_variables(node))
        elif into is None and isinstance(node, _LEAVES):
            return
        elif isinstance(node, Expression):
            walk(node.left, into)
            walk(node.right, into)
        elif isinstance(node, _SINGLE_CHILD):
            walk(node.expr, into)
        elif isinstance(node, DistinctExpression):
            for item in node.exprs:
                walk(item, into)
        elif isinstance(node, FunctionCallExpression):
            for arg in node.args:
                for item in arg if isinstance(arg, list) else (arg,):
                    walk(item, into)
        elif into is None:
            # Inside an aggregate's argument: what this walk does not know relates
            # its variables, as it always did.
            parts.append(expression_variables(node))
        else:
            extract_variables(node, into, into)

    walk(expression, None if as_value else outside)
    return parts


def _exempt_keys(
    expressions: list, variables: list, filters: list, concepts_list: list, rpq_bound_concepts: Any
) -> set:
    """Keys that need no relation: navigated references, walk ends, presence-only filters.

    `expressions` are the filters then the projections, `variables` theirs.
    """
    bare = [f for f in filters if isinstance(f, _VARIABLES)]
    exempt: set = set()
    if bare:
        bare_ids = {id(f) for f in bare}
        referenced_elsewhere: set = set()
        for position, (expression, found) in enumerate(zip(expressions, variables, strict=True)):
            # A bare filter is no reference elsewhere; the same object projected is.
            if position >= len(filters) or id(expression) not in bare_ids:
                referenced_elsewhere.update(_group_key(v) for v in found if _is_variable(v))
        exempt = {_group_key(f) for f in bare} - referenced_elsewhere
    exempt.update(
        _group_key(c)
        for c in concepts_list
        if isinstance(c, ConceptReference) and _own(c, "relationship_path") is not None
    )
    exempt.update(_group_key(c) for c in rpq_bound_concepts if _is_variable(c))
    return exempt


_WALK_VARIABLES = (PathTraversal, RpqPathResult)


def _walk_ends(variable: Any) -> tuple:
    """The ends a path walk or a regular-path result is joined to; () for other variables."""
    if isinstance(variable, PathTraversal):
        args = _own(_own(variable, "pattern"), "args") or ()
        return (args[0], args[2]) if len(args) == 3 else ()
    if isinstance(variable, RpqPathResult):
        end = _own(_own(variable, "query"), "end")
        return () if end is None else (end,)
    return ()


def _uncorrelated_agg_keys(all_aggs: list) -> set:
    """Keys of the concepts that only aggregates without ``per`` keys read."""
    keys: set = set()
    for agg in all_aggs:
        if _own(agg, "_per"):
            continue
        variables = variables_of(agg.arg, *(_own(agg, "_filters") or ()))
        keys.update(_group_key(v) for v in variables if _is_variable(v))
    return keys


def check_connectivity(
    query: Any,
    filters: list,
    projections: list,
    concepts_list: list,
    rpq_bound_concepts: Any,
    all_aggs: list,
    variables: list[ExpressionVariables] | None = None,
) -> None:
    """Raise ValueError when the query's concepts fall into unrelated groups.

    Runs only for two or more concepts, without a literal False filter and
    without ``cross_join()``; changes nothing it is given. `variables` are
    the `expression_variables` of each filter, then each projection, when
    the caller has them.
    """
    if len(concepts_list) < 2 or has_false_filter(filters):
        return
    if query.__dict__.get("_allow_cross_join", False):
        return

    expressions = [*filters, *projections]
    if variables is None:
        variables = [expression_variables(expression) for expression in expressions]
    exempt = _exempt_keys(expressions, variables, filters, concepts_list, rpq_bound_concepts)
    keys_by_concept = {id(c): _group_key(c) for c in concepts_list}
    group_keys = [key for key in dict.fromkeys(keys_by_concept.values()) if key not in exempt]
    if len(group_keys) < 2:
        return
    group_key_set = set(group_keys)
    forest = _UnionFind(group_keys)
    parent = forest.parent

    def relate(keys: Iterable[Any]) -> None:
        first = None
        for key in keys:
            if key not in parent:
                parent[key] = key
            if first is None:
                first = key
            elif key != first:
                forest.union(first, key)

    def edge_key(v: Any) -> Any:
        key = keys_by_concept.get(id(v))
        return key if key is not None else ("aux", id(v))

    union = forest.union
    aggregates: list = []
    for position, (expression, found) in enumerate(zip(expressions, variables, strict=True)):
        # A projection is a value over the rows the filters relate: it relates
        # nothing by itself but the relationship calls in it.
        as_value = position >= len(filters)
        if found.holds_aggregates or (as_value and len(found) > 1):
            parts = _relating_parts(expression, aggregates, as_value)
        else:
            parts = (found,)
        for part_found in parts:
            # `relate` over the part's variables, written out: it runs for
            # every filter and projection of every query.
            first = None
            for part in (part_found, part_found.kwarg_concepts, part_found.traversals):
                for v in part:
                    key = keys_by_concept.get(id(v))
                    if key is None:
                        key = ("aux", id(v))
                    if key not in parent:
                        parent[key] = key
                    if first is None:
                        first = key
                    elif key != first:
                        union(first, key)

    # A walk joins its ends, so two walks between the same ends are related; a
    # walk read only through its accessors (``p.nodes(i)``) joins them as well.
    # Ends are told by alias: a compiled copy of the query holds copies of the
    # variables the walk's pattern names.
    walk_reads = [t for found in variables for t in found.traversals]
    for c in (*concepts_list, *walk_reads):
        if isinstance(c, _WALK_VARIABLES):
            ends = _walk_ends(c)
            if ends:
                relate(_group_key(v) for v in (c, *ends))

    for c in concepts_list:
        base = _own(c, "base_concept")
        if base is None:
            continue
        pair = (keys_by_concept.get(id(c)), keys_by_concept.get(id(base)))
        if all(key in group_key_set for key in pair):
            forest.union(*pair)

    # Decision variables read at one solution index, grouped by that index.
    sol_index_groups: dict = {}
    for found in variables:
        for sol_index, variable in found.values:
            sol_index_groups.setdefault(id(sol_index), []).append(variable)
    for readers in sol_index_groups.values():
        kept = [keys_by_concept.get(id(v)) for v in readers]
        relate(key for key in kept if key in group_key_set)

    def group_of(c: Any) -> Any:
        key = keys_by_concept.get(id(c))
        return forest.find(key) if key in parent else ("exempt", key)

    def refuse(named: list) -> None:
        split = _one_concept_in_two_groups(named, group_of, exempt)
        if split is not None:
            raise ValueError(_two_uses_of_one_concept_message(split))
        names = dict.fromkeys(_display_name(c) for c in named)
        example = _declared_link_example(named, group_of)
        raise ValueError(CARTESIAN_PRODUCT_MESSAGE.format(names=", ".join(names), example=example))

    members_by_root: dict = {}
    for key in group_keys:
        members_by_root.setdefault(forest.find(key), set()).add(key)
    uncorrelated = _uncorrelated_agg_keys(all_aggs)
    real_roots = [root for root, members in members_by_root.items() if not members <= uncorrelated]
    if len(real_roots) > 1:
        refuse(concepts_list)
    # Each aggregate adds up rows that pair with each other: the concepts it
    # reads (its argument, conditions and keys) must be related, also where
    # the query's groups are otherwise exempt (an ungrouped total).
    for agg in aggregates:
        read = variables_of(agg.arg, *(_own(agg, "_filters") or ()), *(_own(agg, "_per") or ()))
        keys = {keys_by_concept.get(id(v)) for v in read} & group_key_set
        if len({forest.find(key) for key in keys}) > 1:
            refuse([c for c in concepts_list if keys_by_concept[id(c)] in keys])
