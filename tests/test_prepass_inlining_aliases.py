"""Nested queries spliced into their parent's filters, and query variables collected by identity."""

from __future__ import annotations

import pytest
from compiler_fixtures import build_world_with_refs

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.compiler.ast_clone import clone_query
from korvo_duckdb.compiler.concept_aliases import (
    collect_concept_aliases,
    collect_concept_aliases_from_query,
    concept_references,
)
from korvo_duckdb.compiler.nested_query_inlining import inline_nested_queries
from korvo_duckdb.expression import (
    AliasedExpression,
    Expression,
    FunctionCallExpression,
    PropertyReferenceCall,
)
from korvo_duckdb.parameter import Parameter
from korvo_duckdb.query import Query, QueryColumnReference
from korvo_duckdb.query_postprocess import _CaseChain
from korvo_duckdb.std.aggregates import SortKey, TopExpression, WindowAggExpression
from korvo_duckdb.union_query import UnionQuery


@pytest.fixture
def w():
    world = build_world_with_refs()
    return world


def query(w, *filters, projections=()):
    built = Query(w.model)
    built.filters = list(filters)
    built.projections = list(projections)
    return built


# -- inlining --------------------------------------------------------------------------


def test_a_query_without_nested_queries_gets_a_new_list_of_the_same_objects(w):
    a, b = w.p.age > 1, w.p.name == "x"
    q = query(w, a, b)
    before = q.filters
    inline_nested_queries(q)
    assert q.filters is not before
    assert [id(f) for f in q.filters] == [id(a), id(b)]


def test_nested_queries_splice_copies_depth_first_and_empty_ones_vanish(w):
    x, y, z = w.p.age > 1, w.p.age < 9, w.p.name == "z"
    inner = query(w, z)
    middle = query(w, y, inner, projections=[w.p.name])
    outer = query(w, x, middle, query(w), w.q.age > 3)
    inline_nested_queries(outer)
    assert [repr(f) for f in outer.filters] == [
        "(p.age > 1)",
        "(p.age < 9)",
        "(p.name = z)",
        "(q.age > 3)",
    ]
    assert outer.filters[0] is x
    assert outer.filters[1] is not y and outer.filters[2] is not z
    # the copies read the outer query's own variable p, not a second one named p
    assert outer.filters[2].left.concept_ref is w.p


def test_filters_of_one_nested_query_keep_their_sharing_in_the_copies(w):
    age = w.p.age
    inner = query(w, Expression(age, ">", 1), Expression(age, "<", 9))
    outer = query(w, inner)
    inline_nested_queries(outer)
    first, second = outer.filters
    assert first.left is second.left and first.left is not age


def test_the_copies_keep_one_object_per_variable_after_cloning(w):
    """Cloning copies each nested query on its own; inlined, a variable is one object again."""
    shared, only_inner = w.p, w.q
    first = query(w, shared.age > 1, only_inner.age > 2)
    second = query(w, query(w, only_inner.name == "x"))
    outer = clone_query(query(w, first, second, projections=[shared.name]))
    inline_nested_queries(outer)
    refs = concept_references([outer.filters, outer.projections])
    assert sorted(str(ref.alias) for ref in refs) == ["p", "q"]
    assert outer.filters[0].left.concept_ref is outer.projections[0].concept_ref
    assert outer.filters[1].left.concept_ref is outer.filters[2].left.concept_ref
    assert outer.filters[1].left.concept_ref is not only_inner


def test_union_roots_and_union_filters(w):
    inner = query(w, w.p.age > 1)
    member = query(w, inner)
    nested_union = UnionQuery([query(w, query(w, w.q.age > 2))])
    union = UnionQuery([member, nested_union])
    union.projections = [w.p.name]
    inline_nested_queries(union)
    assert repr(member.filters) == "[(p.age > 1)]"
    assert repr(nested_union.queries[0].filters) == "[(q.age > 2)]"
    assert repr(union.projections) == "[p.name]"
    # a union standing as a filter stays, and nothing inside its members is inlined
    kept_member = query(w, query(w, w.p.age > 5))
    filter_union = UnionQuery([kept_member])
    outer = query(w, filter_union)
    inline_nested_queries(outer)
    assert len(outer.filters) == 1 and outer.filters[0] is filter_union
    assert type(kept_member.filters[0]) is Query


def test_a_query_nested_in_itself_is_refused(w):
    loop = query(w, w.p.age > 1)
    loop.filters.append(loop)
    with pytest.raises(ValueError, match="among its own filters"):
        inline_nested_queries(loop)


# -- alias collection ------------------------------------------------------------------


def aliases(node, descend=True):
    out: set = set()
    collect_concept_aliases(node, out, descend)
    return out


def test_variables_are_collected_by_identity(w):
    p, q = w.p, w.q
    assert aliases([p.age > 1, p.name == "a"]) == {id(p)}
    assert aliases(Expression(p.age, "=", q.age)) == {id(p), id(q)}
    assert aliases([w.Person.age > 1, w.Person.name == "a"]) == {id(w.Person)}
    assert aliases(PropertyReferenceCall(p.employer, q)) == {id(p), id(q)}


def test_every_listed_field_is_walked(w):
    p, q = w.p, w.q
    o, c = w.Order.ref("o"), w.Customer.ref("c")
    agg = AggregateExpression("count", p).per(q.name).where(o.amount > 1)
    top = TopExpression(3, [SortKey(c, "DESC")])
    window = WindowAggExpression("sum", p.age).per(q)
    chain = _CaseChain([Expression(o, "=", 1), 0])
    assert aliases(agg) == {id(p), id(q), id(o)}
    assert aliases(top) == {id(c)}
    assert aliases(window) == {id(p), id(q)}
    assert aliases(chain) == {id(o)}
    assert aliases(AliasedExpression(FunctionCallExpression("f", [p.age, [q, 2]]), "x")) == {
        id(p),
        id(q),
    }


def test_nothing_is_read_from_literals_queries_and_unlisted_kinds(w):
    class Subreference(type(w.p)):
        pass

    odd = Subreference(w.Person, "odd")
    assert aliases([None, 3, "s", Parameter("n"), {w.p}, query(w, w.p.age > 1), odd]) == set()


def test_column_references_lead_into_their_query_only_when_asked(w):
    p, q = w.p, w.q
    inner = query(w, p.age > 1, projections=[q.name])
    column = QueryColumnReference(inner, 0)
    assert aliases(column) == {id(p), id(q)}
    assert aliases(column, descend=False) == set()
    union = UnionQuery([inner])
    union.projections = [w.Company]
    out: set = set()
    collect_concept_aliases_from_query(union, out)
    assert out == {id(p), id(q), id(w.Company)}
    assert aliases(union[0]) == out


def test_a_tree_that_reaches_itself_is_walked_once(w):
    p = w.p
    looping = query(w, p.age > 1)
    looping.filters.append(QueryColumnReference(looping, 0))
    out: set = set()
    collect_concept_aliases_from_query(looping, out)
    assert out == {id(p)}
    self_holding = Expression(p.age, "&", None)
    self_holding.right = self_holding
    assert aliases(self_holding) == {id(p)}
    items: list = [w.q]
    items.append(items)
    assert aliases(items) == {id(w.q)}


def test_probing_a_concept_declares_nothing(w):
    before = dict(w.Person.properties)
    aliases([w.Person, w.p, w.Person.age])
    assert w.Person.properties == before
