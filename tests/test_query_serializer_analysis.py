"""The serialiser's analyses: structural equality, the ordered variable set,
aggregate collection, the private-aggregate leak test, grouping and scalar
aggregates, and the presence rule. Grouping is proven by answers where the
engine compiles it, and by the GROUP_KEYS and scalar flags of the text."""

from __future__ import annotations

import pytest
from compiler_fixtures import build_world_with_refs, carrier
from dsl_stand_ins import member
from test_ast_roundtrip import READER_FAULTS, compile_outcome

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.compiler.aggregate_analysis import ROLLUP_WITH_PER_MESSAGE, analyse_aggregates
from korvo_duckdb.compiler.ast_serializer_query import (
    _apply_presence_semantics,
    _OrderedVarSet,
    serialize_query,
)
from korvo_duckdb.compiler.expression_equality import expressions_equal
from korvo_duckdb.concept_helpers import ConceptReference
from korvo_duckdb.expression import (
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
)
from korvo_duckdb.parameter import Parameter
from korvo_duckdb.query import Query
from korvo_duckdb.query_postprocess import _CaseChain
from korvo_duckdb.std.aggregates import CumsumExpression, SortKey
from korvo_duckdb.types import Integer, String
from korvo_duckdb.union_query import UnionColumnReference, UnionQuery

SCALAR = "[5,drev_scalar_agg,true]"


def agg(func, arg, per=(), where=()):
    node = AggregateExpression(func, arg)
    node._per.extend(per)
    node._filters.extend(where)
    return node


def count(arg, per=(), where=()):
    return agg("count", arg, per, where)


def query_of(world, *projections, filters=()) -> Query:
    query = Query(world.model, list(filters))
    query.projections = list(projections)
    return query


# -- structural equality ---------------------------------------------------------------


def _same_alias(w):
    return w.Person.ref("p")


EQUALITY = [
    ("sum and count over one argument", lambda w: (agg("sum", w.o), count(w.o)), True),
    ("a + b and a - b", lambda w: (w.o.amount + 1, w.o.amount - 1), True),
    ("per keys by alias, equal", lambda w: (count(w.o, [w.p]), count(w.o, [_same_alias(w)])), True),
    ("per keys by alias, different", lambda w: (count(w.o, [w.p]), count(w.o, [w.q])), False),
    ("property through equal aliases", lambda w: (w.p.age, _same_alias(w).age), True),
    ("property through other aliases", lambda w: (w.p.age, w.q.age), False),
    ("other property names", lambda w: (w.p.age, w.p.name), False),
    ("per lists of other lengths", lambda w: (count(w.o, [w.p, w.q]), count(w.o, [w.p])), False),
    (
        "per lists in other orders",
        lambda w: (count(w.o, [w.p, w.q]), count(w.o, [w.q, w.p])),
        False,
    ),
    ("1 and 1.0", lambda w: (1, 1.0), False),
    ("1 and True", lambda w: (1, True), False),
    ("a value and None", lambda w: (1, None), False),
    ("None and None", lambda w: (None, None), True),
    ("parameters of other names", lambda w: (Parameter("a"), Parameter("b")), True),
    ("a list and a tuple", lambda w: ([1], (1,)), False),
    (
        "a concept and a reference",
        lambda w: (w.Person, ConceptReference(w.Person, "person")),
        False,
    ),
    ("a comparison and a plain expression", lambda w: (w.p.age > 1, w.p.age), False),
    (
        "function calls over other arguments",
        lambda w: (FunctionCallExpression("f", [w.p.age]), FunctionCallExpression("f", [w.q.age])),
        False,
    ),
]


@pytest.mark.parametrize(
    ("build", "equal"), [c[1:] for c in EQUALITY], ids=[c[0] for c in EQUALITY]
)
def test_structural_equality(build, equal):
    a, b = build(build_world_with_refs())
    assert expressions_equal(a, b) is equal
    assert expressions_equal(b, a) is equal


def test_a_node_equals_itself_without_reading_a_slot():
    class Exploding:
        @property
        def __dict__(self):
            raise AssertionError("slots were read")

    node = Exploding()
    assert expressions_equal(node, node)


# -- the ordered variable set --------------------------------------------------------------


def test_ordered_set_keeps_first_insertion_and_keys_without_comparing():
    w = build_world_with_refs()
    a, b = w.Person.ref("a"), w.Person.ref("b")
    found = _OrderedVarSet()
    found.update([a, b, a])
    assert [v.alias for v in found] == ["a", "b"] and len(found) == 2 and found
    union, other = UnionQuery([query_of(w, w.p.name)]), UnionQuery([query_of(w, w.p.name)])
    # Equal hashes never reach `==`, whose truth value would raise.
    columns = [UnionColumnReference(union, 0), UnionColumnReference(union, 0)]
    columns.append(UnionColumnReference(other, 0))
    found.update(columns)
    assert len(found) == 4 and UnionColumnReference(union, 0) in found
    first, second = Integer.ref("v"), String.ref("v")
    primitives = _OrderedVarSet()
    primitives.update([first, second])
    assert list(primitives) == [first] and second in primitives
    empty = _OrderedVarSet()
    empty.update([])
    assert not empty and len(empty) == 0 and list(empty) == []


# -- aggregates, grouping and scalar marking ---------------------------------------------


def test_collection_skips_nested_aggregates_and_keeps_windowed_ones_off_the_top():
    w = build_world_with_refs()
    inner = count(w.o)
    outer = agg("sum", inner)
    windowed = count(w.o, per=[w.c])
    running = CumsumExpression.__new__(CumsumExpression)
    running.__dict__.update(arg=windowed, sort_keys=[SortKey(w.o.amount, "ASC")], grouping=[])
    arm_agg = count(w.o, per=[w.p])
    condition_agg = count(w.q)
    chain = _CaseChain.__new__(_CaseChain)
    chain.__dict__["arms"] = [carrier(arm_agg, condition_agg > 1), 0]
    analysis = analyse_aggregates(query_of(w), [outer, running, chain], [])
    assert [id(a) for a in analysis.all_aggs] == [id(outer), id(windowed), id(arm_agg)]
    assert [id(a) for a in analysis.top_level_aggs] == [id(outer), id(arm_agg)]
    assert [k.alias for k in analysis.grouping_set] == ["p"]


class _Wrapper:
    """A node class the variable walk does not know, holding an operand."""

    _child_fields = ("expr",)

    def __init__(self, expr):
        self.expr = expr


def test_the_variable_walk_flags_every_expression_the_collection_finds_aggregates_in():
    # The serialiser skips the aggregate walk when no expression is flagged.
    from korvo_duckdb.compiler.connectivity import expression_variables

    w = build_world_with_refs()
    running = CumsumExpression.__new__(CumsumExpression)
    running.__dict__.update(arg=count(w.o), sort_keys=[SortKey(w.o.amount, "ASC")], grouping=[])
    chain = _CaseChain.__new__(_CaseChain)
    chain.__dict__["arms"] = [carrier(count(w.o), w.o.amount > 1), 0]
    holding = [
        count(w.o),
        count(w.o).alias("n"),
        NegatedExpression(count(w.o) > 1),
        Expression(w.o.amount, "+", agg("sum", w.o.amount)),
        FunctionCallExpression("coalesce", [[w.o.amount, count(w.o)], 0]),
        running,
        chain,
        _Wrapper(count(w.o)),
    ]
    for expression in holding:
        assert analyse_aggregates(query_of(w), [expression], []).all_aggs
        assert expression_variables(expression).holds_aggregates, expression
    plain = [
        w.o.amount > 1,
        w.o,
        FunctionCallExpression("abs", [w.o.amount]),
        w.o.amount.alias("a"),
    ]
    assert not any(expression_variables(e).holds_aggregates for e in plain)


def _keys(text: str) -> str:
    """The query's own GROUP_KEYS node (aggregates carry their own [12 nodes)."""
    end = text.rindex("[13,,,")
    return text[text.rindex("[12,", 0, end) : end]


def test_grouping_keys_and_scalar_flags(engine):
    w = build_world_with_refs()
    related = w.o.customer == w.c

    grouped, plain = count(w.o, [w.c]), count(w.o)
    text = serialize_query(query_of(w, grouped, plain, filters=[related]))
    assert _keys(text) == "[12,,,[0,c,Customer]]"
    assert text.count(SCALAR) == 1
    assert (
        f"[10,,,[6,count,,[0,o,Order][12,,,[0,c,Customer]]][6,count,,[0,o,Order]{SCALAR}]]" in text
    )

    over_key = count(w.c)
    text = serialize_query(query_of(w, count(w.o, [w.c]), over_key, filters=[related]))
    assert SCALAR not in text

    in_filter = count(w.o)
    text = serialize_query(query_of(w, count(w.o, [w.c]), filters=[related, in_filter > 5]))
    assert text.count(SCALAR) == 1

    text = serialize_query(query_of(w, count(w.o), agg("sum", w.o.amount)))
    assert SCALAR not in text and _keys(text) == "[12,,,]"

    shared = w.c
    text = serialize_query(
        query_of(w, count(w.o, [shared]), agg("sum", w.o.amount, [shared]), filters=[related])
    )
    assert _keys(text) == "[12,,,[0,c,Customer]]"
    assert not any(f in compile_outcome(engine, text) for f in READER_FAULTS)


def test_self_join_keys_are_two_grouping_keys():
    w = build_world_with_refs()
    text = serialize_query(
        query_of(w, count(w.o, [w.p]), count(w.o, [w.q]), filters=[w.knows(w.p, w.q)]).cross_join()
    )
    assert _keys(text) == "[12,,,[0,p,Person][0,q,Person]]"


def test_rollup_uses_its_dimensions_and_refuses_per_keys():
    w = build_world_with_refs()
    text = serialize_query(query_of(w, w.p.name, agg("sum", w.p.age)).rollup(w.p.name))
    assert _keys(text) == "[12,rollup,,[1,name,p]]" and SCALAR not in text
    query = query_of(w, w.p.name, agg("sum", w.p.age, [w.p.name])).rollup(w.p.name)
    with pytest.raises(ValueError) as refused:
        serialize_query(query)
    assert str(refused.value) == ROLLUP_WITH_PER_MESSAGE


# -- the private-aggregate leak test -------------------------------------------------------


def _leak_world():
    w = build_world_with_refs()
    w.y = w.Person.ref("y")
    return w


def _private_sum(w):
    """A sum over orders per customer whose own filter reads y, a person."""
    return agg("sum", w.o.amount, per=[w.c], where=[w.y.age > 1])


# (case, projections and extra filters beside the private sum, whether c stays a key);
# every query also filters o.customer == c, so only y can make the sum private.
LEAKS = [
    ("beside a different aggregate", lambda w, s: ([s, count(w.o)], []), False),
    ("alone", lambda w, s: ([s], []), True),
    ("y in the query's where", lambda w, s: ([s, count(w.o)], [w.y.age > 3]), True),
    ("y projected", lambda w, s: ([s, count(w.o), w.y.name], []), True),
    ("y in another aggregate's argument", lambda w, s: ([s, count(w.y)], []), True),
    ("y in another aggregate's filter", lambda w, s: ([s, count(w.o, where=[w.y.age > 2])], []), True),
    ("y a key of another aggregate", lambda w, s: ([s, count(w.o, per=[w.y])], []), True),
    ("beside its equal twin only", lambda w, s: ([s, _private_sum(w)], []), True),
    ("beside one differing in function only", lambda w, s: ([s, agg("max", s.arg, s._per, s._filters)], []), True),
    ("y only in a window's keys", lambda w, s: ([s, count(w.o), _ordered_by(w.y.age)], []), False),
    ("itself inside a filter's comparison", lambda w, s: ([count(w.o)], [s > 10]), False),
    ("y a key of another aggregate inside a comparison", lambda w, s: ([s], [count(w.o, per=[w.y]) > 1]), True),
]  # fmt: skip


def _ordered_by(key):
    window = CumsumExpression.__new__(CumsumExpression)
    window.__dict__.update(arg=1, sort_keys=[SortKey(key, "ASC")], grouping=[])
    return window


@pytest.mark.parametrize("deferring", [False, True], ids=["walking all", "deferring plain ones"])
@pytest.mark.parametrize(("build", "keeps"), [c[1:] for c in LEAKS], ids=[c[0] for c in LEAKS])
def test_private_aggregates_keep_their_keys_out_of_group_by(build, keeps, deferring):
    from korvo_duckdb.compiler.connectivity import expression_variables

    w = _leak_world()
    private = _private_sum(w)
    projections, filters = build(w, private)
    filters = [w.o.customer == w.c, *filters]
    # The serialiser defers the expressions its variable walk found no aggregate in.
    flags = [expression_variables(e).holds_aggregates for e in (*projections, *filters)]
    hint = flags.__getitem__ if deferring else None
    analysis = analyse_aggregates(query_of(w), projections, filters, hint)
    assert ((id(private), "c") not in analysis.leaked_grouping_pairs) is keeps
    assert any(k is w.c for k in analysis.grouping_set) is keeps


def test_a_private_aggregate_leaks_each_key_and_another_aggregate_still_adds_it():
    w = _leak_world()
    private = agg("sum", w.o.amount, per=[w.c, w.o.customer], where=[w.y.age > 1])
    other = count(w.o, per=[w.c])
    analysis = analyse_aggregates(query_of(w), [private, other], [])
    assert analysis.leaked_grouping_pairs == {(id(private), "c"), (id(private), "o.customer")}
    assert [k.alias for k in analysis.grouping_set] == ["c"]


def test_serialising_leaves_the_callers_query_as_it_was():
    w = _leak_world()
    private, other = _private_sum(w), count(w.o)
    filters = [w.o.customer == w.c]
    query = query_of(w, private, other, filters=filters).cross_join()
    state = {
        "filters": list(query.filters),
        "projections": list(query.projections),
        "per": list(private._per),
        "where": list(private._filters),
        "fields": dict(query.__dict__),
    }
    first = serialize_query(query)
    assert serialize_query(query) == first
    assert _keys(first) == "[12,,,]"
    assert all(a is b for a, b in zip(query.filters, state["filters"], strict=True))
    assert all(a is b for a, b in zip(query.projections, state["projections"], strict=True))
    assert all(a is b for a, b in zip(private._per, state["per"], strict=True))
    assert all(a is b for a, b in zip(private._filters, state["where"], strict=True))
    assert query.__dict__.keys() == state["fields"].keys()


# -- the presence rule ------------------------------------------------------------------------


def test_presence_rule_wraps_bare_operands_through_and_or_not():
    w = build_world_with_refs()
    active, age = w.p.active, w.p.age
    both = Expression(active, "&", age)
    rewritten = _apply_presence_semantics(both)
    assert rewritten.left is active and isinstance(rewritten.right, PresenceExpression)
    assert rewritten.right.expr is age and both.right is age

    comparison = w.p.age > 1
    either = _apply_presence_semantics(Expression(comparison, "|", w.q))
    assert either.left is comparison and either.right.expr is w.q

    negated = _apply_presence_semantics(NegatedExpression(w.p.name, strict_sql=True))
    assert isinstance(negated.expr, PresenceExpression) and negated.strict_sql is True

    inside_call = FunctionCallExpression("isin", [w.p, [1, 2]])
    assert _apply_presence_semantics(inside_call) is inside_call
    assert isinstance(_apply_presence_semantics(w.Person), PresenceExpression)


@pytest.mark.parametrize(
    ("target_type", "wrapped"),
    [("BOOLEAN", False), ("boolean", False), ("bool", True), (None, True), ("Integer", True)],
)
def test_presence_rule_reads_boolean_types_given_as_text(target_type, wrapped):
    w = build_world_with_refs()
    w.Person.flag = member(target_type=target_type)
    reference = w.p.flag
    assert (_apply_presence_semantics(reference) is not reference) is wrapped


# -- grouping answered by the engine, against SQL -----------------------------------------


@pytest.fixture
def staff(model):
    from loader_world import people_with_rows

    found = people_with_rows(model)
    P = found.Person
    model.define(P.new(id=4, name="Di", age=30), P.new(id=5, name="Di", age=41))
    model.define(P.new(id=6, name="Ed", age=50))
    model.con.execute(
        "UPDATE person SET employer_id = CASE WHEN id <= 2 THEN 'A' WHEN id <= 5 THEN 'B' END"
    )
    return found


def _answers(model, query) -> list:
    text = serialize_query(query)
    return sorted(model.con.execute(f'SELECT * FROM "drev_query_{text}"').fetchall(), key=str)


def _sql(model, sql: str) -> list:
    return sorted(model.con.execute(sql).fetchall(), key=str)


def test_per_keys_group_and_an_ungrouped_aggregate_is_one_value_over_the_query(model, staff):
    P, C = staff.Person, staff.Company
    assert _answers(model, model.select(P.name, count(P, [P.name]))) == _sql(
        model, "SELECT name, count(*) FROM person GROUP BY name"
    )
    works = P.employer == C
    query = model.where(works).select(C.name, agg("sum", P.age, [C]), count(P))
    assert _answers(model, query) == _sql(
        model,
        "SELECT c.name, sum(p.age), (SELECT count(*) FROM person WHERE employer_id IS NOT NULL) "
        "FROM person p JOIN company c ON p.employer_id = c.code GROUP BY c.code, c.name",
    )


def test_rollup_answers_with_subtotals(model, staff):
    P = staff.Person
    query = model.select(P.name, agg("sum", P.age)).rollup(P.name)
    assert _answers(model, query) == _sql(
        model, "SELECT name, sum(age) FROM person GROUP BY ROLLUP (name)"
    )
