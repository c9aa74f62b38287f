"""Cloning of expressions and queries: every slot the copy's own, model objects shared."""

from __future__ import annotations

import pytest
from compiler_fixtures import build_world, carrier

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.compiler.ast_clone import clone_expression, clone_query
from korvo_duckdb.compiler.tree import walk
from korvo_duckdb.expression import (
    AliasedExpression,
    ExistsExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    RelationshipCall,
)
from korvo_duckdb.parameter import Parameter
from korvo_duckdb.query import Query, QueryColumnReference
from korvo_duckdb.query_postprocess import _CaseChain
from korvo_duckdb.std.aggregates import (
    LagLeadExpression,
    RankExpression,
    SortKey,
    TopExpression,
    ValueWindowExpression,
    WindowAggExpression,
)
from korvo_duckdb.union_query import UnionQuery


@pytest.fixture
def w():
    return build_world()


def test_shared_values_and_none(w):
    memo: dict = {}
    assert clone_expression(None, memo) is None and memo == {}
    for value in (3, "s", True, w.Person, w.knows, w.model, [1, 2]):
        assert clone_expression(value, memo) is value
        assert memo[id(value)] is value


def test_a_node_shared_in_the_source_is_shared_in_the_copy(w):
    p = w.Person.ref("p")
    tree = Expression(p.age > 1, "&", p.name == "a")
    copy = clone_expression(tree)
    assert copy.left.left.concept_ref is copy.right.left.concept_ref
    assert copy.left.left.concept_ref is not p
    memo: dict = {}
    first, second = clone_expression(p.age, memo), clone_expression(p, memo)
    assert first.concept_ref is second
    assert clone_expression(p) is not clone_expression(p)


def test_no_node_of_the_copy_is_a_node_of_the_source(w):
    p, q = w.Person.ref("p"), w.Person.ref("q")
    agg = AggregateExpression("SUM", p.age).per(q).where(NegatedExpression(p.name == "x"))
    agg._over = [p]
    tree = AliasedExpression(FunctionCallExpression("f", [agg, [p.age, 2], (q, 1)]), "out")
    source_nodes = {id(n) for n in walk(tree) if not isinstance(n, (int, str))}
    copy_nodes = [n for n in walk(clone_expression(tree)) if not isinstance(n, (int, str))]
    leaked = [n for n in copy_nodes if id(n) in source_nodes]
    # the tuple argument is shared with the source, its items not visited
    assert [type(n).__name__ for n in leaked] == ["tuple"]


def test_kind_specific_fields(w):
    p = w.Person.ref("p")
    membership = Expression(p.age, "in", [1, 2])
    assert clone_expression(membership).right is membership.right
    call = RelationshipCall(w.knows, [p, w.Person.ref("q")]).optional()
    del_optional = RelationshipCall(w.knows, [p, p])
    del del_optional.__dict__["is_optional"]
    assert clone_expression(call).is_optional is True
    assert clone_expression(del_optional).is_optional is False
    negation = NegatedExpression(p.age == 1, strict_sql=True)
    assert clone_expression(negation).strict_sql is True
    joined = AggregateExpression("STRING_JOIN", p.name)
    joined._sep = ", "
    assert clone_expression(joined)._sep == ", "
    plain = clone_expression(AggregateExpression("COUNT", p))
    assert "_sep" not in plain.__dict__ and plain._over == []
    assert clone_expression(Parameter("n")).name == "n"


def test_references_carry_their_attributes_over(w):
    p = w.Person.ref("c")
    p._traversed_targets = {"employer": w.Company}
    p._auto_alias = True
    copy = clone_expression(p)
    assert copy.alias == "c" and copy.alias.ref_obj is copy
    assert copy._traversed_targets is p._traversed_targets and copy._auto_alias is True
    ref = p.age
    ref.semiring = "tropical"
    assert clone_expression(ref).semiring == "tropical"
    navigation = w.Person.ref("x").employer
    target = navigation.ref("e")
    navigation.active_target = target
    copied_target = clone_expression(target)
    assert copied_target.relationship_path.active_target is copied_target


def test_windows_rebuild_their_lists_and_share_their_scalars(w):
    p = w.Person.ref("p")
    key = SortKey(p.age, "DESC")
    rank = RankExpression((key, SortKey(p.name, "ASC")), "dense_rank")
    other = RankExpression([key], "rank")
    limit = Parameter("k")
    top = TopExpression(limit, (key,), "bottom").per(p)
    default = p.name
    lag = LagLeadExpression("lead", p.age, (key,), offset=2, default=default)
    nth = ValueWindowExpression("nth_value", p.age, (key,), index=3)
    window = WindowAggExpression("sum", p.age)
    memo: dict = {}
    copies = [clone_expression(node, memo) for node in (rank, other, top, lag, nth, window)]
    assert type(copies[0].sort_keys) is list and copies[0].func == "dense_rank"
    assert copies[0].sort_keys[0] is copies[1].sort_keys[0] is not key
    assert copies[2].limit is limit and copies[2].kind == "bottom"
    assert copies[2].grouping[0] is memo[id(p)]
    assert (copies[3].offset, copies[3].default) == (2, default) and copies[3].default is default
    assert copies[4].index == 3
    copies[5].per(p)
    assert window.grouping == []


def test_existence_tests_and_case_chains(w):
    counted = AggregateExpression("COUNT", w.Person)
    for negate, op in ((True, "=="), (False, "!=")):
        copy = clone_expression(ExistsExpression(counted, negate))
        assert (copy.op, copy.right) == (op, 0) and copy.left is copy._agg is not counted
    arm = carrier(1)
    chain = _CaseChain([arm, 0])
    copy = clone_expression(chain)
    assert copy.arms is not chain.arms and copy.arms[0] is not arm and copy.arms[1] == 0


def test_column_references_share_one_copy_of_their_query(w):
    query = Query(w.model)
    query.projections = [w.Person.name]
    refs = Expression(QueryColumnReference(query, 0), "+", QueryColumnReference(query, 0))
    # the bare query is met first: it is copied apart from the run's memo
    copy = clone_expression(Expression(query, "&", refs))
    first, second = copy.right.left.query, copy.right.right.query
    assert first is second and first is not query
    assert copy.left is not first and copy.left.alias != first.alias


# -- clone_query ------------------------------------------------------------------------


def test_a_query_copy_owns_its_lists_and_draws_a_new_alias(w):
    p = w.Person.ref("p")
    query = Query(w.model, [p.age > 1, p.name == "a"])
    query.projections = [p.name]
    query._graph_ctes = {"c1": "SELECT 1"}
    query.rollup(p.age)
    query.cross_join()
    query.is_contradiction = True
    counter = w.model.ref_counter
    copy = clone_query(query)
    assert copy.alias == f"query_{counter + 1}" and w.model.ref_counter == counter + 1
    copy.filters.pop()
    copy.projections.append(1)
    copy._graph_ctes["c2"] = "SELECT 2"
    copy.grouping.append(1)
    assert len(query.filters) == 2 and len(query.projections) == 1
    assert list(query._graph_ctes) == ["c1"] and len(query.grouping) == 1
    assert copy.filters[0].left.concept_ref is copy.projections[0].concept_ref
    assert copy._is_rollup and copy._allow_cross_join and "is_contradiction" not in copy.__dict__


def test_absent_or_empty_options_stay_absent(w):
    query = Query(w.model)
    query.grouping = []
    query._is_rollup = False
    copy = clone_query(query)
    assert not {"grouping", "_is_rollup", "_graph_ctes", "_allow_cross_join"} & copy.__dict__.keys()
    query._graph_ctes = {}
    assert clone_query(query)._graph_ctes == {}


def test_a_union_copy_keeps_its_alias_and_shares_a_repeated_member(w):
    member = Query(w.model)
    union = UnionQuery([member, member], "UNION ALL")
    copy = clone_query(union)
    assert (copy.alias, copy.set_op) == (union.alias, "UNION ALL")
    assert copy.queries[0] is copy.queries[1] is not member
    assert copy.queries is not union.queries
    assert clone_query(None) is None and clone_query(5) == 5


def test_a_projection_that_refers_to_its_own_query_refers_to_the_copy(w):
    query = Query(w.model)
    query.projections = [QueryColumnReference(query, 0)]
    copy = clone_query(query)
    assert copy.projections[0].query is copy
