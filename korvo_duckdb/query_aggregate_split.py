"""Per-key aggregates over unrelated references, answered one reference at a time.

``select(dept.name, count(emp).per(dept), sum(proj.budget).per(dept))`` puts
employees and projects in one FROM clause: every project row meets every
employee row of its department, so the sum comes back multiplied by the
employee count. `split_multi_ref_aggregate_query` recognises that shape from
the expression tree alone and answers it with one sub-query per group of
aggregates that read their own references, merged on the key columns. A key
is answered when every sub-query has it: the query's conditions hold for a
key only when each of its references has a row there (a department without
employees does not satisfy ``emp.dept == dept``), as the engine's own split
answers the same query. Columns are named as the unsplit query names them.
Any other shape is declined (None) before anything runs, and the caller's
query is never changed.

    >>> split_multi_ref_aggregate_query(query)  # doctest: +SKIP
       name  emps  budget
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.compiler.main import statement_parameters
from korvo_duckdb.compiler.utils import extract_variables
from korvo_duckdb.concept import Concept
from korvo_duckdb.concept_helpers import ConceptReference
from korvo_duckdb.expression import (
    AliasedExpression,
    DistinctExpression,
    Expression,
    PropertyReference,
)
from korvo_duckdb.query import Query
from korvo_duckdb.query_split_concepts import unsplit_column_names

__all__ = ["split_multi_ref_aggregate_query"]

_EQUALITY_OPERATORS = ("==", "=")


def _is_aggregate_projection(proj: Any, agg_ids: set[int]) -> bool:
    """Whether `proj`, under any aliases, is one of the aggregates in `agg_ids`."""
    if type(proj) is AggregateExpression:
        return id(proj) in agg_ids
    if isinstance(proj, AliasedExpression):
        return _is_aggregate_projection(proj.expr, agg_ids)
    return False


def _per_key_signature(per_args: list) -> tuple:
    """A grouping key comparable however it is written: ``per(D)`` equals ``per(D.id)``."""
    entries = []
    for arg in per_args:
        concept = None
        if isinstance(arg, ConceptReference):
            concept = arg.__dict__.get("concept")
        elif isinstance(arg, Concept):
            concept = arg
        if concept is not None:
            entries.append((id(concept), "concept", _id_cols(concept)))
            continue
        if isinstance(arg, PropertyReference):
            owner = arg.__dict__.get("concept_ref")
            if isinstance(owner, ConceptReference):
                owner = owner.__dict__.get("concept")
            id_cols = _id_cols(owner)
            name = arg.__dict__.get("name")
            if len(id_cols) == 1 and id_cols[0] == name:
                entries.append((id(owner), "concept", id_cols))
            else:
                entries.append((id(owner), "prop", name))
            continue
        entries.append(("raw", id(arg)))
    return tuple(entries)


def _id_cols(concept: Any) -> tuple:
    fields = getattr(concept, "__dict__", None) or {}
    identify_by = fields.get("identify_by")
    return tuple(sorted(identify_by)) if identify_by else ()


def _collect_aliases(exprs: list) -> dict[int, str]:
    """The alias of each aliased item of `exprs` (and of a distinct's direct items), by identity."""
    aliases: dict[int, str] = {}
    for item in exprs:
        if isinstance(item, AliasedExpression):
            aliases[id(item)] = item.alias_name
        elif isinstance(item, DistinctExpression):
            for inner in item.exprs:
                if isinstance(inner, AliasedExpression):
                    aliases[id(inner)] = inner.alias_name
    return aliases


def _params_referenced_in_sql(sql: str, params: Mapping | None) -> Mapping | None:
    """The entries of `params` whose ``$name`` the statement `sql` names."""
    return statement_parameters(sql, params) if params else params


def split_multi_ref_aggregate_query(query: Any, params: Mapping | None = None) -> Any:
    """The rows of a per-key aggregate query over unrelated references, or None to decline."""

    def concept_ids_of(nodes: list) -> frozenset:
        found: set = set()
        for node in nodes:
            extract_variables(node, found)
        return frozenset(id(v) for v in found)

    projections = list(query.projections)
    was_distinct = len(projections) == 1 and isinstance(projections[0], DistinctExpression)
    items = list(projections[0].exprs) if was_distinct else projections

    agg_items: list = []
    scalar_agg_items: list = []
    for item in items:
        node = item.expr if isinstance(item, AliasedExpression) else item
        if type(node) is not AggregateExpression:
            continue
        (agg_items if node._per else scalar_agg_items).append((item, node))
    if len(agg_items) < 2:
        return None

    signature = _per_key_signature(agg_items[0][1]._per)
    if any(_per_key_signature(node._per) != signature for _, node in agg_items[1:]):
        return None

    grouping_key_ids = concept_ids_of(list(agg_items[0][1]._per))
    subject_sets = [concept_ids_of([node.arg]) - grouping_key_ids for _, node in agg_items]
    non_empty = [s for s in subject_sets if s]
    if len(non_empty) < 2:
        return None
    seen: frozenset = frozenset()
    for subjects in non_empty:
        if subjects & seen:
            return None
        seen |= subjects

    parent = list(range(len(non_empty)))

    def _find(i: int) -> int:
        while parent[i] != i:
            i = parent[i]
        return i

    def _union(i: int, j: int) -> None:
        root_i, root_j = _find(i), _find(j)
        if root_i != root_j:
            parent[root_i] = root_j

    for flt in query.filters:
        if not isinstance(flt, Expression) or flt.op not in _EQUALITY_OPERATORS:
            continue
        left, right = concept_ids_of([flt.left]), concept_ids_of([flt.right])
        linked = [i for i, s in enumerate(non_empty) if s & left or s & right]
        for a, b in zip(linked, linked[1:], strict=False):
            _union(a, b)
    roots = {_find(i) for i in range(len(non_empty))}
    if len(roots) == 1:
        return None
    # Partly linked references would lose their link when split apart.
    if len(roots) != len(non_empty):
        return None
    # So would any other condition between two groups' references: no
    # sub-query could hold it, and dropping it would answer another question.
    for flt in query.filters:
        used = concept_ids_of([flt])
        if sum(1 for subjects in non_empty if subjects & used) > 1:
            return None

    clusters: dict[frozenset, list] = {}
    for (item, _node), subjects in zip(agg_items, subject_sets, strict=True):
        clusters.setdefault(subjects or non_empty[0], []).append(item)

    agg_ids = {id(node) for _, node in (*agg_items, *scalar_agg_items)}
    key_projections = [item for item in items if not _is_aggregate_projection(item, agg_ids)]
    if not key_projections:
        return None
    alias_of = _collect_aliases(items)
    # Every unaliased item takes the column name the unsplit query gives it,
    # so that the sub-results keep their columns apart and the answer's
    # columns are those of the query as written.
    plain_names = _result_names(items)
    named: dict[int, Any] = {}
    for item, name in zip(items, plain_names, strict=True):
        if id(item) not in alias_of:
            alias_of[id(item)] = name
            named[id(item)] = AliasedExpression(item, name)
    key_aliases = [alias_of[id(item)] for item in key_projections]
    aliased_keys = [named.get(id(item), item) for item in key_projections]
    for cluster_items in clusters.values():
        cluster_items[:] = [named.get(id(item), item) for item in cluster_items]

    frames = []
    for subjects, cluster_items in clusters.items():
        others: frozenset = frozenset()
        for other in clusters:
            if other is not subjects:
                others |= other
        filters = [f for f in query.filters if not (concept_ids_of([f]) & others)]
        selected = [*aliased_keys, *cluster_items]
        frames.append(_run(query, filters, selected, was_distinct, params))

    merged = frames[0]
    for frame in frames[1:]:
        merged = merged.merge(frame, on=key_aliases, how="inner")

    for item, node in scalar_agg_items:
        name = alias_of[id(item)]
        aliased = named.get(id(item), item)
        own_filters = list(node._filters or [])
        result = _run(query, own_filters, [aliased], False, params)
        merged[name] = result[name].iloc[0] if len(result) else 0

    order = [alias_of[id(item)] for item in items if id(item) in alias_of]
    order = [name for name in order if name in merged.columns]
    if order:
        merged = merged[order]
    return merged.reset_index(drop=True)


def _result_names(items: list) -> list[str]:
    """The unsplit query's column names for `items`, a repeated name numbered as the
    database numbers it ("val", "val_1", ...)."""
    names: list[str] = []
    taken: set[str] = set()
    for name in unsplit_column_names(items):
        unique, counter = name, 0
        while unique in taken:
            counter += 1
            unique = f"{name}_{counter}"
        taken.add(unique)
        names.append(unique)
    return names


def _run(query: Any, filters: list, selected: list, distinct: bool, params: Mapping | None) -> Any:
    """The rows of a sub-query on `query`'s model, with the parameters its text names."""
    sub = Query(query.model, filters)
    sub = sub.select(DistinctExpression(selected)) if distinct else sub.select(*selected)
    if params:
        kept = _params_referenced_in_sql(sub.to_sql(), params)
        return sub.to_df(kept or None)
    return sub.to_df()
