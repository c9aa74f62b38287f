"""The query serialiser: a whole query, or a set operation, as one AST node.

A `Query` becomes ``[9,,,PROJECTIONS FILTERS GROUP_KEYS CONCEPTS CTES OPTIONS]``
and a `UnionQuery` ``[17,,<set operation>,PROJECTIONS? <member queries>]``.

For a query, in order:

1. the working lists: the filters (an entity creation becomes the condition on
   its key) and the projections, both copies, so nothing below reaches the
   caller's query; the filters gain those of the query's path walks (their
   patterns' ``where`` and a position filter per ``p.nodes(i)`` read);
2. the optimiser rewrites (partition pruning, inverse relationships);
3. the aggregate analysis: grouping keys, rollup, scalar aggregates;
4. the referenced concepts, in the order first met (filters, then projections,
   then the ends of path walks): the FROM order the engine follows; lookup
   fields of references become equality filters;
5. the refusal of concepts nothing relates (a Cartesian product);
6. the text, with the scalar aggregates published to the node serialiser.

Filters follow the presence rule: a bare variable or a non-Boolean property
means "has a value", also under ``&``, ``|`` and negation.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.compiler import ast_serializer
from korvo_duckdb.compiler.aggregate_analysis import analyse_aggregates
from korvo_duckdb.compiler.ast_serializer import (
    escape,
    limit_text,
    serialize_node,
    sort_key_node,
    sql_string_literal,
)
from korvo_duckdb.compiler.connectivity import check_connectivity, expression_variables
from korvo_duckdb.compiler.ordered_var_set import _dedup_key, _OrderedVarSet
from korvo_duckdb.compiler.presence_rule import apply_presence_semantics
from korvo_duckdb.compiler.traversal_canon import traversal_filters
from korvo_duckdb.compiler.whole_entities import declared_projections
from korvo_duckdb.concept import Concept
from korvo_duckdb.concept_helpers import ConceptReference, EntityCreation
from korvo_duckdb.expression import Expression, PropertyReference
from korvo_duckdb.optimizer import inverse, partition
from korvo_duckdb.parameter import Parameter
from korvo_duckdb.path import PathTraversal, RpqPathResult, model_has_path_walks
from korvo_duckdb.std.aggregates import TopExpression
from korvo_duckdb.union_query import UnionQuery
from korvo_duckdb.wrapper import DataFrameWrapper

__all__ = ["_OrderedVarSet", "_apply_presence_semantics", "_dedup_key", "serialize_query"]

NOTHING_TO_COUNT_MESSAGE = (
    "drev: this query references no concept anywhere in its filters or projections, so it "
    "has nothing to run against (no FROM clause). A bare aggregate like count()/count('*') "
    'only means "count the rows of this query" when something else in the same query -- a '
    ".where(...) condition or another projection -- already establishes which concept's rows "
    "those are; pass the concept directly instead, e.g. count(Sale)."
)


# The presence rule under the name the query serialiser gave it first.
_apply_presence_semantics = apply_presence_semantics

# What stands in the query's FROM list: concepts, their variables and data frames.
_CONCEPT_ENTRIES = (Concept, ConceptReference, DataFrameWrapper)


def serialize_query(query: Any) -> str:
    """The AST text of a `Query` or `UnionQuery`; the caller's query is never changed.

    Raises ValueError for a rollup beside an aggregate's own ``per``, for a bare
    aggregate with nothing to count, and for concepts that nothing relates.
    """
    if isinstance(query, UnionQuery):
        return _serialize_set_operation(query)
    return _serialize_query(query)


def _serialize_set_operation(union: Any) -> str:
    projections = "".join(serialize_node(p) for p in union.projections)
    head = "[10,,," + projections + "]" if projections else ""
    members = "".join(serialize_query(member) for member in union.queries)
    set_op = union.__dict__.get("set_op", "UNION")
    return "[17,," + escape(set_op) + "," + head + members + "]"


# ----------------------------------------------------------------------
# Working lists
# ----------------------------------------------------------------------


def _entity_key_condition(creation: Any) -> Any:
    """``Concept.key == value`` for an entity creation used as a filter."""
    concept = creation._concept
    scheme = concept.identify_by
    key = next(iter(scheme)) if scheme else "id"
    value = creation._properties.get(key)
    reference = ConceptReference(concept, concept._concept_name)
    return Expression(getattr(reference, key), "==", value)


def _working_filters(filters: list) -> list:
    return [_entity_key_condition(f) if isinstance(f, EntityCreation) else f for f in filters]


def _optimised(filters: list, projections: list, model: Any) -> tuple[list, list]:
    # Read from their modules at the call, so the rewrites can be replaced as a unit.
    filters, _contradiction = partition.optimize_semantic_partitioning(filters, projections, model)
    filters, projections = inverse.optimize_inverse_relationships(filters, projections)
    return list(filters), list(projections)


# ----------------------------------------------------------------------
# Referenced concepts
# ----------------------------------------------------------------------


def _gather_variables(per_expression: list) -> _OrderedVarSet:
    """The variables of each expression in turn (filters, then projections), then
    the ends of path walks.

    A path walk read only through its accessors (``p.nodes(i)``,
    ``p.nodes["index"]``) is a variable too: its rows are what they read.
    """
    vars_set = _OrderedVarSet()
    for found in per_expression:
        vars_set.update(found)
        traversals = getattr(found, "traversals", ())
        if traversals:
            vars_set.update(t for t in traversals if isinstance(t, PathTraversal))
    _expand_paths(vars_set)
    return vars_set


def _expand_paths(vars_set: _OrderedVarSet) -> None:
    """Add the start and end of each path walk and the end of each regular-path
    result, pass by pass until a pass adds nothing.

    A compiled copy of the query holds copies of the variables the walk's
    pattern names; `_one_per_alias` lists each of them once.
    """
    while True:
        new_concepts = _OrderedVarSet()
        for v in vars_set:
            if isinstance(v, PathTraversal):
                args = v.pattern.args
                ends: tuple = (args[0], args[2]) if len(args) == 3 else ()
            elif isinstance(v, RpqPathResult):
                ends = (v.query.end,)
            else:
                continue
            for end in ends:
                if end is not None and end not in vars_set:
                    new_concepts.add(end)
        if not new_concepts:
            return
        vars_set.update(new_concepts)


def _one_per_alias(concepts: list) -> list:
    """The concepts, each alias of one concept (optional or not) kept once.

    A compiled copy of a query holds copies of its variables, while the filters
    a walk's pattern brings (and its ends) name the user's own: both write the
    same alias, which stands for one variable.
    """
    kept: list = []
    seen: set = set()
    for c in concepts:
        target = c.concept if isinstance(c, ConceptReference) else c
        key = (ast_serializer._alias(c), _own_name(target), bool(c.__dict__.get("is_optional")))
        if key in seen:
            continue
        seen.add(key)
        kept.append(c)
    return kept


def _own_name(concept: Any) -> Any:
    return getattr(concept, "__dict__", {}).get("_concept_name")


def _path_ends(vars_set: _OrderedVarSet) -> _OrderedVarSet:
    ends = _OrderedVarSet()
    for v in vars_set:
        if isinstance(v, PathTraversal):
            args = v.pattern.args
            if len(args) == 3:
                ends.add(args[0])
                ends.add(args[2])
        elif isinstance(v, RpqPathResult) and v.query.end is not None:
            ends.add(v.query.end)
    return ends


def _lookup_equalities(vars_set: _OrderedVarSet) -> list:
    """``ref.field = value`` for each lookup field of each reference, in order."""
    conditions = []
    for v in list(vars_set):
        if not isinstance(v, ConceptReference):
            continue
        for name, value in (v.__dict__.get("lookup_fields") or {}).items():
            prop = v.concept.properties.get(name)
            conditions.append(Expression(PropertyReference(v, name, prop), "=", value))
    return conditions


def _is_concept_entry(v: Any) -> bool:
    return isinstance(v, _CONCEPT_ENTRIES)


# ----------------------------------------------------------------------
# The query node
# ----------------------------------------------------------------------


def _serialize_query(query: Any) -> str:
    filters = _working_filters(query.filters)
    projections = declared_projections(list(query.projections), query.model)
    # What the query's path walks bring: their patterns' filters and the
    # positions read with p.nodes(i). The search walks every field of every
    # node, so it is left out where the model never made a walk.
    if model_has_path_walks(query.model):
        filters.extend(traversal_filters([*filters, *projections]))
    filters, projections = _optimised(filters, projections, query.model)

    # Each expression's variables, filters first: the FROM order, and the
    # connectivity check's edges.
    per_filter = [expression_variables(f) for f in filters]
    per_projection = [expression_variables(p) for p in projections]
    found_in = [*per_projection, *per_filter]
    flags = [found.holds_aggregates for found in found_in]
    analysis = analyse_aggregates(
        query, projections, filters, flags.__getitem__, found_in.__getitem__
    )

    vars_set = _gather_variables([*per_filter, *per_projection])
    lookups = _lookup_equalities(vars_set)
    if lookups:
        # Gathered again so the variables of the lookup values take their places.
        filters.extend(lookups)
        per_filter.extend(expression_variables(f) for f in lookups)
        vars_set = _gather_variables([*per_filter, *per_projection])
    concepts_list = _one_per_alias([v for v in vars_set if _is_concept_entry(v)])
    if not vars_set and any(agg.arg is None for agg in analysis.all_aggs):
        raise ValueError(NOTHING_TO_COUNT_MESSAGE)

    check_connectivity(
        query, filters, projections, concepts_list, _path_ends(vars_set), analysis.all_aggs,
        [*per_filter, *per_projection],
    )  # fmt: skip

    grouping = analysis.grouping
    with ast_serializer.scalar_aggregates(analysis.scalar_agg_ids):
        projection_text = "".join(serialize_node(p) for p in projections)
        filter_text = "".join(serialize_node(apply_presence_semantics(f)) for f in filters)
        group_text = "".join(serialize_node(g) for g in grouping)
        concept_text = "".join(serialize_node(c) for c in concepts_list)
        ctes = query.__dict__.get("_graph_ctes") or {}
        cte_text = "".join(
            "[5," + escape(name) + "," + escape(sql) + "]" for name, sql in ctes.items()
        )
        options = _options(filters)
    return (
        "[9,,,[10,,," + projection_text + "][11,,," + filter_text + "][12,"
        + ("rollup" if analysis.is_rollup else "") + ",," + group_text + "][13,,,"
        + concept_text + "][15,,," + cte_text + "]"
        + (f"[16,,,{options}]" if options else "") + "]"
    )  # fmt: skip


def _options(filters: list) -> str:
    """The query options a top filter over the whole query gives: limit, kind, sort keys."""
    top = next((f for f in filters if type(f) is TopExpression), None)
    if top is None or getattr(top, "grouping", None):
        return ""
    text = ""
    if top.limit is not None:
        if isinstance(top.limit, Parameter):
            # Raw, quotes and all: the engine binds it by name.
            text += "[5,limit," + sql_string_literal(f"__DREV_PARAM_{top.limit.name}__") + "]"
        else:
            text += "[5,limit," + limit_text(top.limit) + "]"
    text += (
        "[5,limit_kind," + ast_serializer.keyword(getattr(top, "kind", "top"), "a top kind") + "]"
    )
    return text + "".join(sort_key_node(key, "DESC") for key in top.sort_keys)


ast_serializer.install_query_writer(serialize_query)
