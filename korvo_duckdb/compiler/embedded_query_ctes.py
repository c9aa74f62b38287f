"""Fast-road prepass: embedded queries become CTE concepts of the query that uses them.

A query can use another query or a union as an expression: ``count(<query>)``,
a function argument, a side of a comparison, or column by column through
``q[0]``. Such an embedded query is compiled as a CTE, and the outer query reads
it as a concept: a relation without a table whose columns col_0, col_1, ... are
its projections by position. For each embedded query this pass names the
projections by position, gives the query its stable alias, declares and
registers the concept under that alias (no DDL, the schema's dirty flag left as
it was, so no full catalog re-registration follows), records the query's SQL
under the alias in the outer query's `_graph_ctes`, and puts the concept in
every slot that held the query object.

It refuses one shape: an aggregate over an embedded query selected beside other
projections, which would cross-join the CTE against the rest of the SELECT list.

The helpers below are shared with the compile road's unified prepass.

    >>> extract_union_ctes(clone)  # doctest: +SKIP
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.compiler import catalog_sync
from korvo_duckdb.compiler.concept_aliases import collect_concept_aliases
from korvo_duckdb.compiler.cte_aliases import _stable_cte_alias
from korvo_duckdb.compiler.prepass_nodes import field_value, has_field, member_slots
from korvo_duckdb.concept import Concept
from korvo_duckdb.expression import AliasedExpression, PropertyReference
from korvo_duckdb.property import Property
from korvo_duckdb.query import Query, QueryColumnReference
from korvo_duckdb.union_query import UnionColumnReference, UnionQuery

__all__ = [
    "AGGREGATE_OVER_EMBEDDED_QUERY_MESSAGE",
    "EmbeddedQueries",
    "declare_cte_concept",
    "extract_union_ctes",
    "name_columns_by_position",
]

AGGREGATE_OVER_EMBEDDED_QUERY_MESSAGE = (
    "an aggregate over an embedded query (e.g. count(<query>)/sum(<query>)) can only be "
    "combined with other projections up to the point where its own CTE would need to be "
    "joined against the rest of the SELECT list -- doing so silently cross-joins and "
    "inflates every aggregate in the result. Compute the embedded-query aggregate in its "
    "own separate query, or restructure to avoid selecting it alongside another projection."
)


def positional_column(position: int) -> str:
    return f"col_{position}"


def name_columns_by_position(members: list) -> None:
    """Give each member query's projections the names col_0, col_1, ...

    A projection already aliased under its own position stays; any other is
    wrapped whole in a new alias (an alias under another name stays inside).
    """
    for member in members:
        member.projections = [
            projection
            if isinstance(projection, AliasedExpression)
            and projection.alias_name == positional_column(position)
            else AliasedExpression(projection, positional_column(position))
            for position, projection in enumerate(member.projections)
        ]


def declare_cte_concept(model: Any, alias: str, first_member: Any) -> Any:
    """Declare the concept an embedded query is read as, and register it in the engine.

    No table and no DDL; one property per projection of `first_member`. Once
    the engine holds the concept, the model's schema dirty flag is put back as
    it was: the concept's own declaration would otherwise make the next
    synchronisation re-register the whole model. A refused registration
    leaves the schema dirty, so that synchronisation brings the concept in.
    """
    state = compile_state_of(model)
    was_dirty = state.schema_dirty
    concept = Concept(model, alias, table_name=alias, sync=False)
    concept._is_cte_backed = True
    new_properties: dict = {}
    for position in range(len(first_member.projections)):
        column = positional_column(position)
        prop = Property(
            model,
            "{Concept:" + alias + "} has " + column,
            column_name=column,
            short_name=column,
            sync=False,
        )
        concept.properties[column] = prop
        new_properties[column] = prop
    if catalog_sync.register_cte_concept(model, concept, new_properties):
        state.set_schema_dirty(was_dirty)
    return concept


class EmbeddedQueries:
    """The embedded queries one walk met: each once, in the order first met, with
    the slots that hold the query objects themselves."""

    def __init__(self) -> None:
        self.found: dict[int, Any] = {}
        self.in_aggregate_argument: set[int] = set()
        # (container, key, query): a list and a position, or a node and a field name
        self.direct_refs: list[tuple[Any, Any, Any]] = []

    def add(self, query: Any, in_agg_arg: bool) -> None:
        self.found.setdefault(id(query), query)
        if in_agg_arg:
            self.in_aggregate_argument.add(id(query))

    def add_slot(self, container: Any, key: Any, query: Any, in_agg_arg: bool) -> None:
        self.add(query, in_agg_arg)
        if container is not None:
            self.direct_refs.append((container, key, query))

    def record_and_replace(self, outer: Any, query: Any, members: list) -> None:
        """Register `query` as a CTE concept of `outer` and put the concept in its slots.

        `members` are the queries whose projections name the columns (a union's
        members, or the query itself); their columns are named first, so the
        stable alias is computed over the final shape.
        """
        model = outer.model
        name_columns_by_position(members)
        stable = _stable_cte_alias(model, query)
        if stable is not None:
            query.alias = stable
        if query.alias not in model._concepts:
            declare_cte_concept(model, query.alias, members[0])
        if "_graph_ctes" not in outer.__dict__:
            outer._graph_ctes = {}
        outer._graph_ctes[query.alias] = query.to_sql()
        concept = model._concepts[query.alias]
        for container, key, ref in self.direct_refs:
            if ref is not query:
                continue
            if isinstance(key, int):
                container[key] = concept
            else:
                setattr(container, key, concept)

    def refuse_aggregate_over_embedded_query(self, query: Any, grouped_by_own_keys: bool) -> None:
        """Refuse an aggregate over an embedded query selected beside other projections."""
        if (
            self.in_aggregate_argument
            and len(query.projections) > 1
            and not field_value(query, "_is_rollup")
            and not grouped_by_own_keys
        ):
            raise ValueError(AGGREGATE_OVER_EMBEDDED_QUERY_MESSAGE)


def extract_union_ctes(query: Any) -> None:
    """Register each query embedded in `query` (each member's, for a union) as a CTE concept."""
    if isinstance(query, UnionQuery):
        for member in query.queries:
            extract_union_ctes(member)
        return
    embedded = EmbeddedQueries()
    walk = _Walk(embedded)
    for condition in query.filters:
        walk.visit(condition, None, None, in_projection=False, in_agg_arg=False)
    for projection in query.projections:
        walk.visit(projection, None, None, in_projection=True, in_agg_arg=False)
    outer_variables: set[int] = set()
    collect_concept_aliases(query.projections, outer_variables, descend_into_queries=False)
    # Explicit keys make the CTE safe only while no projection reads a query variable.
    grouped_by_own_keys = bool(field_value(query, "grouping")) and not outer_variables
    embedded.refuse_aggregate_over_embedded_query(query, grouped_by_own_keys)
    for sub_query in list(embedded.found.values()):
        members = sub_query.queries if has_field(sub_query, "queries") else [sub_query]
        embedded.record_and_replace(query, sub_query, members)


class _Walk:
    """The walk of one query's filters and projections, gathering its embedded queries."""

    def __init__(self, embedded: EmbeddedQueries) -> None:
        self.embedded = embedded

    def visit(
        self, node: Any, container: Any, key: Any, *, in_projection: bool, in_agg_arg: bool
    ) -> None:
        if node is None:
            return
        embedded = self.embedded
        kind = type(node)
        if kind is UnionQuery:
            embedded.add_slot(container, key, node, in_agg_arg)
            for member in node.queries:
                extract_union_ctes(member)
        elif kind is UnionColumnReference:
            embedded.add(node.union_query, in_agg_arg)
        elif kind is Query:
            embedded.add_slot(container, key, node, in_agg_arg)
            extract_union_ctes(node)
        elif kind is QueryColumnReference:
            embedded.add(node.query, in_agg_arg)
        elif isinstance(node, PropertyReference):
            return
        elif kind is AggregateExpression:
            counts = in_projection and bool(node.func) and not field_value(node, "_per")
            self.visit(node.arg, node, "arg", in_projection=in_projection, in_agg_arg=counts)
        else:
            # Only the first member the node holds is walked, then both sides.
            member = next((m for m in ("expr", "exprs", "arg", "args") if has_field(node, m)), None)
            if member is not None:
                self._visit_member(node, member, in_projection, in_agg_arg)
        for side in ("left", "right"):
            if has_field(node, side):
                self._visit_member(node, side, in_projection, in_agg_arg)

    def _visit_member(self, node: Any, member: str, in_projection: bool, in_agg_arg: bool) -> None:
        for child, container, key in member_slots(node, member):
            self.visit(child, container, key, in_projection=in_projection, in_agg_arg=in_agg_arg)
