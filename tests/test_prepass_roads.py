"""Both roads' prepass sequences on clones: the caller's query is never changed, and what
the passes leave is text the engine's reader accepts."""

from __future__ import annotations

import duckdb
import pytest
from prepass_helpers import count, query_of

from korvo_duckdb import Integer, String
from korvo_duckdb.compiler.ast_clone import clone_query
from korvo_duckdb.compiler.ast_serializer_query import serialize_query
from korvo_duckdb.compiler.query_prepasses import (
    COMPILE_ROAD_PREPASSES,
    FAST_ROAD_PREPASSES,
    run_compile_road_prepasses,
    run_fast_road_prepasses,
)
from korvo_duckdb.expression import Expression
from korvo_duckdb.query import Query
from korvo_duckdb.std.aggregates import RankExpression, SortKey, TopExpression
from korvo_duckdb.union_query import UnionColumnReference, UnionQuery

READER_FAULTS = ("malformed AST text", "double quote")
# Model objects are shared by every clone by design; the query's own nodes are not.
_SHARED = frozenset({"Model", "Concept", "Property", "Relationship", "ForeignKey", "Type"})


def test_the_two_orders():
    assert [p.__name__ for p in COMPILE_ROAD_PREPASSES] == [
        "inline_nested_queries",
        "key_correlated_filter_aggregates",
        "rewrite_where_only_per_aggregate_filters_as_semijoin",
        "unify_primitives",
        "run_unified_prepasses_post_unify",
    ]
    assert [p.__name__ for p in FAST_ROAD_PREPASSES] == [
        "inline_nested_queries",
        "key_correlated_filter_aggregates",
        "rewrite_where_only_per_aggregate_filters_as_semijoin",
        "auto_inject_group_keys",
        "materialize_ungrouped_top_sort_key_aggregates",
        "extract_union_ctes",
    ]


@pytest.fixture
def world(model, monkeypatch):
    person = model.Concept("Person", identify_by={"id": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    person.age = model.Property(f"{person} has {Integer:age}")
    model.con.execute("SELECT 1").fetchall()
    # The compile road's driver is not part of this layer: embedded queries compile to a stand-in.
    monkeypatch.setattr(Query, "to_sql", lambda self: "SELECT 1 AS col_0")
    monkeypatch.setattr(UnionQuery, "to_sql", lambda self: "SELECT 1 AS col_0", raising=False)
    return model, person


def nested_and_primitive(model, person):
    p = person.ref()
    x = Integer.ref("x")
    inner = query_of(model, p.name, filters=[p.age > 1])
    return query_of(model, x, p.name, filters=[inner, Expression(p.age, "=", x)])


def threshold(model, person):
    p = person.ref()
    return query_of(model, count(p), filters=[Expression(count(p).per(p.name), ">", 1)])


def embedded_union(model, person):
    p = person.ref()
    q = person.ref()
    union = UnionQuery([query_of(model, p.name, filters=[p.age > 3])])
    names = UnionQuery([query_of(model, q.name, filters=[q.age < 3])])
    return query_of(model, count(union), filters=[Expression(p.name, "=", names[0])])


def ranked_and_top(model, person):
    p = person.ref()
    rank = RankExpression([SortKey(p.age, "DESC")]).per(p.name)
    top = TopExpression(1, [SortKey(count(p).per(p.age), "DESC")])
    return query_of(model, p.age, rank, filters=[top])


def union_root(model, person):
    return UnionQuery([nested_and_primitive(model, person), ranked_and_top(model, person)])


CASES = [nested_and_primitive, threshold, embedded_union, ranked_and_top, union_root]
ROADS = {"compile": run_compile_road_prepasses, "fast": run_fast_road_prepasses}


def fingerprint(root) -> dict:
    """Every object of the query's own tree, with the identity of each field and list item."""
    prints: dict = {}
    keep: list = []  # holds the objects alive, so identities stay unique
    stack = [root]
    while stack:
        obj = stack.pop()
        if obj is None or isinstance(obj, (str, bytes, int, float)) or id(obj) in prints:
            continue
        keep.append(obj)
        if isinstance(obj, (list, tuple)):
            prints[id(obj)] = [id(item) for item in obj]
            stack.extend(obj)
        elif isinstance(obj, dict):
            prints[id(obj)] = [(key, id(value)) for key, value in obj.items()]
            stack.extend(obj.values())
        elif type(obj).__name__ not in _SHARED and hasattr(obj, "__dict__"):
            prints[id(obj)] = sorted((name, id(value)) for name, value in vars(obj).items())
            stack.extend(vars(obj).values())
    prints["_keep"] = keep
    return prints


def without_keep(prints):
    return {k: v for k, v in prints.items() if k != "_keep"}


@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("build", CASES, ids=[case.__name__ for case in CASES])
def test_the_callers_query_is_never_changed(world, build, road):
    model, person = world
    query = build(model, person)
    before = fingerprint(query)
    clone = clone_query(query)
    ROADS[road](clone)
    assert without_keep(fingerprint(query)) == without_keep(before)


@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("build", CASES, ids=[case.__name__ for case in CASES])
def test_the_prepassed_clone_reads_back_in_the_engine(world, build, road):
    model, person = world
    clone = clone_query(build(model, person))
    ROADS[road](clone)
    text = serialize_query(clone)
    try:
        model.con.execute("SELECT drev_compile_ast(?)", [text]).fetchall()
    except duckdb.Error as error:
        assert not any(fault in str(error) for fault in READER_FAULTS), str(error)


def test_what_the_roads_leave_in_the_clone(world):
    model, person = world
    compiled = clone_query(threshold(model, person))
    run_compile_road_prepasses(compiled)
    (membership,) = compiled.filters
    assert type(membership.right) is UnionColumnReference
    assert membership.right.union_query.alias in compiled._graph_ctes
    primitive = clone_query(nested_and_primitive(model, person))
    run_compile_road_prepasses(primitive)
    assert [repr(f) for f in primitive.filters] == [f"({primitive.projections[0].expr!r} > 1)"]
    ranked = clone_query(ranked_and_top(model, person))
    run_fast_road_prepasses(ranked)
    assert [getattr(p, "alias_name", None) for p in ranked.projections][2:] == [
        "__order_aggregate_2"
    ]
    run_compile_road_prepasses(ranked)
    assert "__sort_key_0" in [getattr(p, "alias_name", None) for p in ranked.projections]
