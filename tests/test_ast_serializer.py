"""The node serialiser: the AST text of every expression node kind."""

from __future__ import annotations

import threading
from types import SimpleNamespace

import pytest
from compiler_fixtures import build_world_with_refs, carrier
from dsl_stand_ins import member, relationship

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.compiler import ast_serializer
from korvo_duckdb.compiler.ast_serializer import scalar_aggregates, serialize_node
from korvo_duckdb.concept import Concept
from korvo_duckdb.concept_helpers import EntityCreation
from korvo_duckdb.expression import (
    AliasedExpression,
    DistinctExpression,
    ExistsExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
)
from korvo_duckdb.path import PathPattern, PathTraversal, RepeatPattern, RpqPathResult
from korvo_duckdb.query import Query, QueryColumnReference
from korvo_duckdb.query_postprocess import _CaseChain
from korvo_duckdb.std.aggregates import (
    CumsumExpression,
    CumulativeExpression,
    LagLeadExpression,
    RankExpression,
    SortKey,
    TopExpression,
    ValueWindowExpression,
    WindowAggExpression,
)
from korvo_duckdb.types import Boolean, Float, Integer
from korvo_duckdb.union_query import UnionQuery
from korvo_duckdb.wrapper import DataColumnReference, DataFrameWrapper


@pytest.fixture
def w():
    return build_world_with_refs()


def ser(node) -> str:
    return serialize_node(node)


A, X, G = "[1,age,p]", "[1,name,p]", "[0,q,Person]"

CASES = [
    # variables
    ("reference", lambda w: w.p, "[0,p,Person]"),
    ("optional reference", lambda w: w.Person.ref("p").optional(), "[0,p,Person[5,optional,true]]"),
    ("escaped alias", lambda w: w.Person.ref("p q"), "[0,p%20q,Person]"),
    ("concept", lambda w: w.Person, "[0,person,Person]"),
    ("concept with a table name", lambda w: w.Company, "[0,companies,Company]"),
    ("relationship through a reference", lambda w: _read_through(w.knows, w.p), "[1,knows,p]"),
    (
        "relationship through a concept",
        lambda w: _read_through(w.knows, w.Company),
        "[1,knows,companies]",
    ),
    ("bare relationship", lambda w: w.knows, "[5,,knows]"),
    (
        "entity creation",
        lambda w: EntityCreation(w.Order, {"amount": 12, "customer": w.c}),
        "[25,Order,,[7,amount,,[5,,12]][7,customer_id,,[1,id,c]]]",
    ),
    (
        "entity fields",
        lambda w: EntityCreation(w.Order, {"owner": w.Person, "amount": None}),
        "[25,Order,,[7,owner,,[1,id,person]][7,amount,,]]",
    ),
    # property references
    ("property", lambda w: w.p.age, A),
    (
        "renamed property",
        lambda w: PropertyReference(w.p, "boss", member(name="manager")),
        "[7,boss,[1,manager,p]]",
    ),
    ("property without object", lambda w: PropertyReference(w.p, "x", None), "[1,x,p]"),
    (
        "relationship property through a join table",
        lambda w: _since(w),
        "[1,since,jt_p%01works_at%01c]",
    ),
    ("computed property", lambda w: _computed(w), "[2,%2A,,[1,amount,o][5,,2]]"),
    # relationship calls
    ("traversal call", lambda w: w.Order.customer(w.c), "[14,customer,order,[5,,c]]"),
    ("relationship call", lambda w: w.works_at(w.p, w.Company.ref("c")), "[14,works_at,p,[5,,c]]"),
    (
        "optional call",
        lambda w: w.works_at(w.p, w.Company.ref("c")).optional(),
        "[14,works_at,p,[5,,c][5,optional,true]]",
    ),
    (
        "call of a value property",
        lambda w: PropertyReferenceCall(w.p.age, 30),
        f"[2,%3D,,{A}[5,,30]]",
    ),
    (
        "call with a null target",
        lambda w: PropertyReferenceCall(w.p.age, None),
        f"[2,%3D,,{A}[5,,null]]",
    ),
    (
        "unary relationship",
        lambda w: RelationshipCall(_unary(w), [w.p]),
        "[2,%3D,,[1,is_active,p][5,,True]]",
    ),
    (
        "primitive relationship",
        lambda w: RelationshipCall(_valued_rel(w), [w.p, 30]),
        "[2,%3D,,[1,age_of,p][5,,30]]",
    ),
    (
        "primitive relationship, missing value",
        lambda w: RelationshipCall(_valued_rel(w), [w.p, None]),
        "[2,%3D,,[1,age_of,p][5,,null]]",
    ),
    (
        "indexed relationship",
        lambda w: RelationshipCall(_indexed(w), [w.p, 3, 0.5]),
        "[2,%3D,,[1,score,p[5,,3]][5,,0.5]]",
    ),
    (
        "valued relationship call",
        lambda w: RelationshipCall(_distance(w), [w.p, w.q, 2.5]),
        "[27,distance,p,[5,,q][5,,2.5]]",
    ),
    (
        "valued property call",
        lambda w: PropertyReferenceCall(
            PropertyReference(w.p, "distance", _weighted(w)), (w.q, 2.5, 7)
        ),
        "[27,distance,p,[5,,q][5,,2.5][5,,7]]",
    ),
    # operators
    ("comparison", lambda w: w.p.age > 30, f"[2,%3E,,{A}[5,,30]]"),
    (
        "connectives",
        lambda w: ((w.p.age > 1) & (w.p.age < 9)) | (w.p.name == "Bob"),
        f"[4,%7C,,[3,%26,,[2,%3E,,{A}[5,,1]][2,%3C,,{A}[5,,9]]][2,%3D,,{X}[5,,%27Bob%27]]]",
    ),
    ("membership", lambda w: w.p.age.not_in([3, 1]), f"[2,not%20in,,{A}[26,,,[5,,1][5,,3]]]"),
    ("equality with None", lambda w: w.p.age == None, f"[2,%3D,,{A}[5,,null]]"),  # noqa: E711
    ("arithmetic with None", lambda w: Expression(None, "+", w.p.age), f"[2,%2B,,[5,,null]{A}]"),
    (
        "values of a decision variable",
        lambda w: _values(w),
        "[2,drev_values,,[0,p,Person][5,,1][5,,0]]",
    ),
    # negation, presence, aliases
    (
        "negated equality",
        lambda w: NegatedExpression(w.p.name == "a"),
        f"[4,%7C,,[2,%21%3D,,{X}[5,,%27a%27]][6,NOT,,[8,IS NOT NULL,,{X}]]]",
    ),
    (
        "strict negated equality",
        lambda w: NegatedExpression(w.p.name == "a", strict_sql=True),
        f"[6,NOT,,[2,%3D,,{X}[5,,%27a%27]]]",
    ),
    (
        "negated comparison",
        lambda w: NegatedExpression(w.p.age > 5),
        f"[6,NOT,,[2,%3E,,{A}[5,,5]]]",
    ),
    ("negated property", lambda w: NegatedExpression(w.p.age), f"[6,NOT,,[8,IS NOT NULL,,{A}]]"),
    ("negated boolean property", lambda w: NegatedExpression(w.p.active), "[6,NOT,,[1,active,p]]"),
    (
        "negated value call",
        lambda w: NegatedExpression(PropertyReferenceCall(w.p.age, 3)),
        f"[4,%7C,,[2,%21%3D,,{A}[5,,3]][6,NOT,,[8,IS NOT NULL,,{A}]]]",
    ),
    (
        "negated not-exists",
        lambda w: NegatedExpression(ExistsExpression(AggregateExpression("COUNT", w.q), True)),
        f"[4,%7C,,[2,%21%3D,,[6,count,,{G}][5,,0]][6,NOT,,[8,IS NOT NULL,,[6,count,,{G}]]]]",
    ),
    ("presence", lambda w: PresenceExpression(w.p.age), f"[8,IS NOT NULL,,{A}]"),
    ("alias", lambda w: AliasedExpression(w.p.age, "total amount"), f"[7,total%20amount,,{A}]"),
    # aggregates
    ("count", lambda w: AggregateExpression("COUNT", w.q), f"[6,count,,{G}]"),
    ("bare count", lambda w: AggregateExpression("COUNT", None), "[6,count,,]"),
    (
        "filtered grouped sum",
        lambda w: AggregateExpression("SUM", w.p.age).where(w.p.age > 1).per(w.q),
        f"[6,sum,,{A}[11,,,[2,%3E,,{A}[5,,1]]][12,,,{G}]]",
    ),
    (
        "string join",
        lambda w: _string_join(w, ", "),
        f"[6,string_join,,{X}[6,string_join_sep,,[5,,%27%2C%20%27]]]",
    ),
    ("case arm", lambda w: carrier(w.p.age, w.p.age > 1), f"[6,,,{A}[11,,,[2,%3E,,{A}[5,,1]]]]"),
    # function calls
    (
        "function",
        lambda w: FunctionCallExpression("pow", [w.p.age, 2]),
        f"[6,pow,,{A}[5,,2]]",
    ),
    (
        "function arguments keep their places: null and list order",
        lambda w: FunctionCallExpression("map", [["b", None], [w.p.age, None]]),
        f"[6,map,,[26,,,[5,,%27b%27][5,,null]][26,,,{A}[5,,null]]]",
    ),
    (
        "function name keeps its case",
        lambda w: FunctionCallExpression("a b", [w.p.age]),
        f"[6,a%20b,,{A}]",
    ),
    (
        "join",
        lambda w: FunctionCallExpression("JOIN", [[w.p.name, w.q.name], "-"]),
        f"[6,join,,[5,,%27-%27]{X}[1,name,q]]",
    ),
    ("distinct", lambda w: DistinctExpression([w.p.age, w.p.name]), f"[6,distinct,,{A}{X}]"),
    (
        "case chain",
        lambda w: _CaseChain([carrier(1, w.p.age > 1), 0]),
        f"[6,coalesce,,[6,,,[5,,1][11,,,[2,%3E,,{A}[5,,1]]]][5,,0]]",
    ),
    # windows
    (
        "rank",
        lambda w: RankExpression((SortKey(w.p.age, "DESC"),), "rank").per(w.q),
        f"[6,rank,,[12,,,{G}][6,sort_keys,,[6,sort_key_DESC,,{A}]]]",
    ),
    (
        "row number of a bare key",
        lambda w: RankExpression((w.p.age,), "row_number"),
        f"[6,row_number,,[12,,,][6,sort_keys,,[6,sort_key_ASC,,{A}]]]",
    ),
    (
        "top per group",
        lambda w: TopExpression(3, (w.p.age,), "bottom").per(w.q),
        f"[6,bottom,3,[12,,,{G}][6,sort_keys,,[6,sort_key_DESC,,{A}]]]",
    ),
    ("top over the query", lambda w: TopExpression(3, (w.p.age,)), "[2,=,,[5,,1][5,,1]]"),
    (
        "nth value",
        lambda w: ValueWindowExpression("nth_value", w.p.name, (SortKey(w.p.age, "ASC"),), 2),
        f"[6,nth_value,,{X}[12,,,][6,sort_keys,,[6,sort_key_ASC,,{A}]][6,window_index,,[5,,2]]]",
    ),
    (
        "lag",
        lambda w: LagLeadExpression("lag", w.p.name, (SortKey(w.p.age, "DESC"),), offset=2).per(
            w.q
        ),
        f"[6,lag,,{X}[12,,,{G}][6,sort_keys,,[6,sort_key_DESC,,{A}]][6,lag_offset,,[5,,2]]]",
    ),
    (
        "lead with a default",
        lambda w: LagLeadExpression("lead", w.p.age, (), default=0),
        f"[6,lead,,{A}[12,,,][6,sort_keys,,][6,lag_offset,,[5,,1]][6,lag_default,,[5,,0]]]",
    ),
    (
        "count over",
        lambda w: WindowAggExpression("count", None).per(w.q),
        f"[6,count_over,,[12,,,{G}]]",
    ),
    (
        "running max",
        lambda w: CumulativeExpression("max", w.p.age, (AliasedExpression(w.p.name, "n"),)),
        f"[6,cummax_asc,,{A}[12,,,][6,sort_keys,,[6,sort_key_ASC,,{X}]]]",
    ),
    (
        "running sum",
        lambda w: CumsumExpression(w.p.age, (w.p.name,)),
        f"[6,cumsum_asc,,{A}[12,,,][6,sort_keys,,[6,sort_key_ASC,,{X}]]]",
    ),
    # primitive variables, wrappers, path accessors, column references
    ("primitive variable", lambda w: Integer.ref("a b"), "[0,a%20b,Primitive]"),
    ("data wrapper", lambda w: _frame(), "[0,sales,sales]"),
    ("data column", lambda w: DataColumnReference(_frame(), "amount"), "[1,amount,sales]"),
    ("walk node", lambda w: _walk(w).nodes(3), "[1,node_id,walk]"),
    ("walk step", lambda w: _walk(w).nodes["index"], "[1,step,walk]"),
    ("edge field", lambda w: _walk(w).relationship_fields["field"], "[1,field_1,walk]"),
    ("edge field index", lambda w: _walk(w).relationship_fields["field_index"], "[1,fidx,walk]"),
    (
        "query column",
        lambda w: QueryColumnReference(_query(w, Integer.ref("total")), 0),
        "[1,total,query_1]",
    ),
    ("union column", lambda w: _union(w)[0], "[1,col_0,union%20all_2]"),
]


def _read_through(rel, owner):
    clone = relationship(**rel.__dict__)
    clone.concept_ref = owner
    return clone


def _since(w):
    navigation = PropertyReference(w.p, "works_at", w.works_at)
    company = w.Company.ref("c")
    company.relationship_path = navigation
    since = member(name="since", source_concept_name="works_at", model=w.model, target_type=Integer)
    return PropertyReference(company, "since", since)


def _computed(w):
    w.Order.doubled = member(target_type=Float)
    w.Order.doubled.prop_obj.definition = w.Order.amount * 2
    return w.o.doubled


def _unary(w):
    return relationship(name="is_active", is_concept_to_concept=False)


def _valued_rel(w):
    return relationship(name="age_of", is_concept_to_concept=False)


def _indexed(w):
    return relationship(name="score", is_concept_to_concept=False, extra_primitive_roles=["day"])


def _distance(w):
    return relationship(name="distance", is_concept_to_concept=True, value_type="Float")


def _weighted(w):
    return member(name="distance", is_concept_to_concept=True, target_type=Float)


def _values(w):
    class ProblemVariableValuesExpression(Expression):
        pass

    node = ProblemVariableValuesExpression(w.p, "drev_values", 1)
    node.sol_index = 0
    return node


def _string_join(w, sep):
    agg = AggregateExpression("STRING_JOIN", w.p.name)
    agg._sep = sep
    return agg


def _frame():
    return DataFrameWrapper(SimpleNamespace(columns=["amount", "name"]), "sales")


def _walk(w):
    stub = Concept(w.model, "Walk")
    return PathTraversal(stub, "walk", PathPattern(w.model, (RepeatPattern(w.knows, 1, 3),)))


def _query(w, *projections):
    w.model.ref_counter = 0
    query = Query(w.model)
    query.projections = list(projections)
    return query


def _union(w):
    w.model.ref_counter = 0
    return UnionQuery([_query(w, w.p.name)], "UNION ALL")


@pytest.mark.parametrize(("build", "text"), [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_node_text(w, build, text):
    node = build(w)
    assert ser(node) == text
    # the same tree gives the same bytes every time
    assert ser(node) == text


def test_negation_changes_nothing_it_negates(w):
    call = PropertyReferenceCall(w.p.age, 3)
    negation = NegatedExpression(call)
    before = (negation.expr, call.prop_ref, call.target, dict(call.__dict__))
    ser(negation)
    assert (negation.expr, call.prop_ref, call.target) == before[:3]
    assert call.__dict__ == before[3]


# -- path and regular-path markers ---------------------------------------------------


def test_path_traversal_markers(w):
    stub = Concept(w.model, "Walk")
    alone = PathTraversal(stub, "t", PathPattern(w.model, (RepeatPattern(w.knows, 1, 3),)))
    assert ser(alone) == "[0,t,Walk[16,knows,1,[5,,3][5,,Person][5,,Person][5,,Person][5,,Person]]]"
    w.knows.model = w.model
    ends = PathTraversal(stub, "t", PathPattern(w.model, (w.p, RepeatPattern(w.knows, 1, 3), w.q)))
    ends.optional()
    assert (
        ser(ends)
        == "[0,t,Walk[16,knows,1,[5,,3][5,,Person][5,,Person][5,,p][5,,q]][5,optional,true]]"
    )
    assert ser(alone).endswith("[5,,person][5,,person]]]")


def test_path_marker_fields_are_escaped(w):
    # A concept name cannot hold a separator (Concept refuses it); aliases can.
    odd = Concept(w.model, "Odd_Name")
    stub = Concept(w.model, "Walk")
    start, end = odd.ref("a]b"), odd.ref('c"d')
    walk = PathTraversal(
        stub, "t", PathPattern(w.model, (start, RepeatPattern(w.knows, 1, 2), end))
    )
    assert ser(walk) == (
        "[0,t,Walk[16,knows,1,[5,,2][5,,Odd_Name][5,,Odd_Name][5,,a%5Db][5,,c%22d]]]"
    )


def test_regular_path_markers(w):
    stub = Concept(w.model, "Paths")
    pattern = SimpleNamespace(
        to_regex_string=lambda: "`follows`",
        collect_relationship_specs=lambda: [("follows", "Person", "follows")],
    )
    query = SimpleNamespace(
        pattern=pattern, end=None, start_concept_name=None, start_values=[1, "a b", ""],
        start_where=None, selector_name="SHORTEST_K", k=3, restrictor="WALK", model=w.model,
    )  # fmt: skip
    text = ser(RpqPathResult(stub, "r", query))
    assert text == (
        "[0,r,Paths[16,__drev_rpq__,%60follows%60,[5,,SHORTEST_K][5,,3][5,,WALK][16,,][16,,]"
        "[5,,][5,,1][5,,a%20b][5,,][16,follows,Person,[5,,follows]]]]"
    )
    query.end, query.start_values, query.start_concept_name = w.q, [], "Person"
    assert "[16,q,Person][16,,Person][5,,]" in ser(RpqPathResult(stub, "r", query))


# -- refusals --------------------------------------------------------------------------


def test_a_multi_argument_aggregate_is_refused_before_anything_is_written(w):
    agg = AggregateExpression("COUNT", w.p)
    agg._over = [w.p.age > 1]
    with pytest.raises(ValueError) as raised:
        ser(agg)
    message = str(raised.value)
    assert message.startswith(
        "COUNT(...) was called with more than one argument, but multi-argument aggregate calls"
    )
    assert "Tessaly" not in message and message.endswith("sum(X.picked).per(G) == K))")
    agg._over = [w.q]
    assert ser(agg) == "[6,count,,[0,p,Person]]"


@pytest.mark.parametrize(
    "build",
    [
        lambda w: RankExpression((w.p.age,), "rank,x"),
        lambda w: RankExpression((SortKey(w.p.age, 'DESC"'),), "rank"),
        lambda w: TopExpression(3, (w.p.age,), "top]").per(w.q),
        lambda w: WindowAggExpression("sum over", w.p.age),
    ],
    ids=["window name", "sort direction", "top kind", "window aggregate"],
)
def test_raw_word_slots_refuse_other_text(w, build):
    with pytest.raises(ValueError, match="^drev: .* must be a plain word"):
        ser(build(w))


def test_a_computed_property_that_reaches_itself_is_refused(w):
    w.Order.a = member(target_type=Float)
    w.Order.b = member(target_type=Float)
    w.Order.a.prop_obj.definition = w.Order.b + 1
    w.Order.b.prop_obj.definition = w.Order.a + 1
    with pytest.raises(
        ValueError,
        match=r"^drev: the computed property 'a' is defined in terms of itself \(a -> b -> a\)",
    ):
        ser(w.o.a > 3)
    # the refusal leaves nothing behind for the next serialisation
    w.Order.b.prop_obj.definition = w.Order.amount
    assert ser(w.o.a) == "[2,%2B,,[1,amount,o][5,,1]]"


# -- the scalar aggregate set ---------------------------------------------------------


def test_scalar_flags_follow_the_installed_set_by_identity(w):
    agg, twin = AggregateExpression("AVG", w.p.age), AggregateExpression("AVG", w.p.age)
    grouped = AggregateExpression("SUM", w.p.age).per(w.q)
    with scalar_aggregates(frozenset({id(agg), id(grouped)})):
        assert ser(agg) == f"[6,avg,,{A}[5,drev_scalar_agg,true]]"
        assert ser(twin) == f"[6,avg,,{A}]"
        assert ser(grouped) == f"[6,sum,,{A}[12,,,{G}]]"
        with scalar_aggregates(frozenset()):
            assert ser(agg) == f"[6,avg,,{A}]"
        assert ser(agg).endswith("[5,drev_scalar_agg,true]]")
    assert ser(agg) == f"[6,avg,,{A}]"


def test_the_set_is_restored_when_writing_fails(w):
    with pytest.raises(RuntimeError), scalar_aggregates(frozenset({1})):
        raise RuntimeError
    assert ast_serializer.current_scalar_agg_ids() == frozenset()


def test_threads_never_see_each_others_scalar_set(w):
    aggs = [AggregateExpression("AVG", w.p.age) for _ in range(2)]
    barrier = threading.Barrier(2)
    results: dict = {}

    def serialise(mine):
        with scalar_aggregates(frozenset({id(mine)})):
            barrier.wait()
            results[id(mine)] = [ser(agg).endswith("true]]") for agg in aggs]
            barrier.wait()

    threads = [threading.Thread(target=serialise, args=(agg,)) for agg in aggs]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == {id(aggs[0]): [True, False], id(aggs[1]): [False, True]}


# -- embedded queries --------------------------------------------------------------------


def test_an_embedded_query_is_written_whole_where_it_stands(w):
    inner = Query(w.model, [w.q.age > 3])
    inner.projections = [w.q.name]
    text = ser(Expression(w.p.name, "in", inner))
    assert text == (
        f"[2,in,,{X}[9,,,[10,,,[1,name,q]][11,,,[2,%3E,,[1,age,q][5,,3]]][12,,,][13,,,{G}][15,,,]]]"
    )
    union = UnionQuery([inner, inner], "EXCEPT")
    assert ser(union).startswith("[17,,EXCEPT,[9,,,")


def test_no_text_ever_holds_a_raw_double_quote(w):
    for _, build, _text in CASES:
        assert '"' not in ser(build(build_world_with_refs()))
    quoted = w.Person.ref('a"b')
    assert (
        ser(AliasedExpression(FunctionCallExpression('f"', [quoted, 'x"y']), '"')).count('"') == 0
    )


def test_a_table_wrapper_column_is_named_by_the_full_table_name():
    table = SimpleNamespace(name="main.orders")
    assert ser(DataColumnReference(table, "amount")) == "[1,amount,main.orders]"


def test_boolean_target_type_by_name_or_text(w):
    w.Person.flag = member(target_type="boolean")
    assert ser(NegatedExpression(w.p.flag)) == "[6,NOT,,[1,flag,p]]"
    assert Boolean.name == "Boolean"


def test_an_embedded_query_does_not_disturb_the_outer_scalar_set(w):
    outer = AggregateExpression("MAX", w.p.age)
    inner = Query(w.model)
    inner.projections = [AggregateExpression("MIN", w.q.age)]
    with scalar_aggregates(frozenset({id(outer)})):
        text = ser(Expression(inner, "+", outer))
    assert "[6,min,,[1,age,q]]" in text
    assert text.endswith(f"[6,max,,{A}[5,drev_scalar_agg,true]]]")
