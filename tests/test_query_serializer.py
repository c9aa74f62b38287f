"""The query node and the set-operation node: texts, engine read-back, answers.

Texts are checked byte for byte over the stand-in world; every text is read
back by the real engine (a "not compiled yet" refusal is fine, a reader
refusal is a fault); answers come from a real model against hand-written SQL.
"""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest
from compiler_fixtures import build_world_with_refs
from dsl_stand_ins import member
from loader_world import people_with_rows
from test_ast_roundtrip import READER_FAULTS, compile_outcome

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.compiler import ast_serializer
from korvo_duckdb.compiler.ast_serializer_query import serialize_query
from korvo_duckdb.concept_helpers import EntityCreation
from korvo_duckdb.parameter import Parameter
from korvo_duckdb.query import Query
from korvo_duckdb.std.aggregates import SortKey, TopExpression
from korvo_duckdb.types import String
from korvo_duckdb.union_query import UnionQuery


def query_of(world, *projections, filters=()) -> Query:
    query = Query(world.model, list(filters))
    query.projections = list(projections)
    return query


def creation(concept, **fields) -> EntityCreation:
    made = EntityCreation.__new__(EntityCreation)
    made.__dict__.update(_concept=concept, _properties=fields)
    return made


def _top(w, *, limit=3, kind="top", keys=None, per=()):
    top = TopExpression(limit, keys if keys is not None else [SortKey(w.p.age, "DESC")], kind)
    top.grouping.extend(per)
    return top


AGE_GT_1 = "[2,%3E,,[1,age,p][5,,1]]"
ALWAYS_TRUE = "[2,=,,[5,,1][5,,1]]"
Q_NAME = "[9,,,[10,,,[1,name,p]][11,,,][12,,,][13,,,[0,p,Person]][15,,,]]"
Q_AGE = "[9,,,[10,,,[1,age,q]][11,,,][12,,,][13,,,[0,q,Person]][15,,,]]"


def _cte(w):
    query = query_of(w, w.p.name)
    query._graph_ctes = {"n": "SELECT 1"}
    return query


def _union_without_set_op(w):
    union = UnionQuery([query_of(w, w.p.name), query_of(w, w.q.age)])
    del union.set_op
    return union


def _company_by(w, *keys):
    w.Company.code = member(target_type=String)
    w.Company.identify_by = dict.fromkeys(keys)
    return w.Company


QUERY_TEXTS = [
    ("one projection", lambda w: query_of(w, w.p.name), Q_NAME),
    (
        "no projections",
        lambda w: query_of(w, filters=[w.p.age > 1]),
        f"[9,,,[10,,,][11,,,{AGE_GT_1}][12,,,][13,,,[0,p,Person]][15,,,]]",
    ),
    (
        "filters come first in the concept list",
        lambda w: query_of(w, w.q.name, filters=[w.knows(w.p, w.q), w.p.age > 1]),
        "[9,,,[10,,,[1,name,q]][11,,,[14,knows,p,[5,,q]]"
        + AGE_GT_1
        + "][12,,,][13,,,[0,p,Person][0,q,Person]][15,,,]]",
    ),  # fmt: skip
    (
        "bare concept filter is a presence test, projected plainly",
        lambda w: query_of(w, w.p, filters=[w.p]),
        "[9,,,[10,,,[0,p,Person]][11,,,[8,IS NOT NULL,,[0,p,Person]]][12,,,]"
        "[13,,,[0,p,Person]][15,,,]]",
    ),
    (
        "rollup over two dimensions",
        lambda w: query_of(w, w.p.name, w.p.age).rollup(w.p.name, w.p.age),
        "[9,,,[10,,,[1,name,p][1,age,p]][11,,,][12,rollup,,[1,name,p][1,age,p]]"
        "[13,,,[0,p,Person]][15,,,]]",
    ),
    (
        "rollup over no keys",
        lambda w: query_of(w, w.p.name).rollup(),
        "[9,,,[10,,,[1,name,p]][11,,,][12,rollup,,][13,,,[0,p,Person]][15,,,]]",
    ),
    (
        "top 3 by a descending key",
        lambda w: query_of(w, w.p.name, filters=[_top(w)]),
        f"[9,,,[10,,,[1,name,p]][11,,,{ALWAYS_TRUE}][12,,,][13,,,[0,p,Person]][15,,,]"
        "[16,,,[5,limit,3][5,limit_kind,top][6,sort_key_DESC,,[1,age,p]]]]",
    ),
    (
        "bottom",
        lambda w: query_of(w, w.p.name, filters=[_top(w, kind="bottom")]),
        f"[9,,,[10,,,[1,name,p]][11,,,{ALWAYS_TRUE}][12,,,][13,,,[0,p,Person]][15,,,]"
        "[16,,,[5,limit,3][5,limit_kind,bottom][6,sort_key_DESC,,[1,age,p]]]]",
    ),
    (
        "parameter limit, raw and quoted",
        lambda w: query_of(w, w.p.name, filters=[_top(w, limit=Parameter("k"))]),
        f"[9,,,[10,,,[1,name,p]][11,,,{ALWAYS_TRUE}][12,,,][13,,,[0,p,Person]][15,,,]"
        "[16,,,[5,limit,'__DREV_PARAM_k__'][5,limit_kind,top][6,sort_key_DESC,,[1,age,p]]]]",
    ),
    (
        "order by with no limit, a bare key descending",
        lambda w: query_of(w, w.p.name, filters=[_top(w, limit=None, keys=[w.p.age])]),
        f"[9,,,[10,,,[1,name,p]][11,,,{ALWAYS_TRUE}][12,,,][13,,,[0,p,Person]][15,,,]"
        "[16,,,[5,limit_kind,top][6,sort_key_DESC,,[1,age,p]]]]",
    ),
    (
        "a per-group top writes no options",
        lambda w: query_of(w, w.p.name, filters=[_top(w, per=[w.p.name])]),
        "[9,,,[10,,,[1,name,p]][11,,,[6,top,3,[12,,,[1,name,p]][6,sort_keys,,"
        "[6,sort_key_DESC,,[1,age,p]]]]][12,,,][13,,,[0,p,Person]][15,,,]]",
    ),
    (
        "common table expressions",
        _cte,
        "[9,,,[10,,,[1,name,p]][11,,,][12,,,][13,,,[0,p,Person]][15,,,[5,n,SELECT%201]]]",
    ),
    (
        "entity creation without identity is keyed on id",
        lambda w: query_of(w, filters=[creation(w.Person, id=7)]),
        "[9,,,[10,,,][11,,,[2,%3D%3D,,[1,id,Person][5,,7]]][12,,,][13,,,[0,Person,Person]][15,,,]]",
    ),
    (
        "entity creation keyed on its identity, null when missing",
        lambda w: query_of(w, filters=[creation(_company_by(w, "code"), name="x")]),
        "[9,,,[10,,,][11,,,[2,%3D%3D,,[1,code,Company][5,,null]]][12,,,]"
        "[13,,,[0,Company,Company]][15,,,]]",
    ),
    (
        "entity creation with two identity fields uses the first",
        lambda w: query_of(
            w, filters=[creation(_company_by(w, "code", "region"), code="A", region="N")]
        ),
        "[9,,,[10,,,][11,,,[2,%3D%3D,,[1,code,Company][5,,%27A%27]]][12,,,]"
        "[13,,,[0,Company,Company]][15,,,]]",
    ),
    (
        "union of two queries",
        lambda w: UnionQuery([query_of(w, w.p.name), query_of(w, w.q.age)]),
        f"[17,,UNION,{Q_NAME}{Q_AGE}]",
    ),
    (
        "concat",
        lambda w: UnionQuery([query_of(w, w.p.name), query_of(w, w.q.age)], "UNION ALL"),
        f"[17,,UNION%20ALL,{Q_NAME}{Q_AGE}]",
    ),
    ("a union without set_op is a UNION", _union_without_set_op, f"[17,,UNION,{Q_NAME}{Q_AGE}]"),
    (
        "union with projections, nested union, a member twice",
        lambda w: _nested_union(w),
        f"[17,,EXCEPT,[10,,,[5,,1]]{Q_NAME}[17,,INTERSECT,{Q_AGE}{Q_AGE}]{Q_NAME}]",
    ),
]


def _nested_union(w):
    first = query_of(w, w.p.name)
    inner_member = query_of(w, w.q.age)
    union = UnionQuery([first, UnionQuery([inner_member, inner_member], "INTERSECT"), first])
    union.set_op = "EXCEPT"
    union.projections = [1]
    return union


@pytest.mark.parametrize(
    ("build", "text"), [c[1:] for c in QUERY_TEXTS], ids=[c[0] for c in QUERY_TEXTS]
)
def test_query_texts_are_exact_and_pass_the_engines_reader(engine, build, text):
    world = build_world_with_refs()
    written = serialize_query(build(world))
    assert written == text
    outcome = compile_outcome(engine, written)
    assert not any(fault in outcome for fault in READER_FAULTS), outcome


def test_lookup_fields_become_equalities_after_the_other_filters(engine):
    world = build_world_with_refs()
    found = world.Person.ref("f")
    found.lookup_fields = {"name": "Ada", "age": 36}
    empty = world.Person.ref("e")
    empty.lookup_fields = {}
    query = query_of(world, found.name, empty.age, filters=[found.age > 1]).cross_join()
    text = serialize_query(query)
    assert text == (
        "[9,,,[10,,,[1,name,f][1,age,e]][11,,,[2,%3E,,[1,age,f][5,,1]]"
        "[2,%3D,,[1,name,f][5,,%27Ada%27]][2,%3D,,[1,age,f][5,,36]]][12,,,]"
        "[13,,,[0,f,Person][0,e,Person]][15,,,]]"
    )
    assert query.filters == [query.filters[0]] and len(query.filters) == 1
    assert not any(fault in compile_outcome(engine, text) for fault in READER_FAULTS)


def test_path_walk_ends_join_the_concept_list_after_everything_else():
    from korvo_duckdb.path import PathTraversal

    world = build_world_with_refs()
    pattern = type("Pattern", (), {})()
    pattern.args = [world.q, object(), world.c]
    walk = PathTraversal.__new__(PathTraversal)
    walk.__dict__.update(concept=world.Order, alias="w", pattern=pattern, is_optional=False)
    two_step = PathTraversal.__new__(PathTraversal)
    two_step.__dict__.update(
        concept=world.Order, alias="w2", pattern=type("P", (), {"args": [world.o, 1]})()
    )
    from korvo_duckdb.compiler.ast_serializer_query import _gather_variables
    from korvo_duckdb.compiler.connectivity import variables_of

    found = _gather_variables([variables_of(e) for e in (walk, world.q.name, two_step)])
    assert [v.alias for v in found] == ["w", "q", "w2", "c"]


def test_a_bare_count_needs_something_to_count(engine):
    from korvo_duckdb.compiler.ast_serializer_query import NOTHING_TO_COUNT_MESSAGE

    world = build_world_with_refs()
    with pytest.raises(ValueError) as refused:
        serialize_query(query_of(world, AggregateExpression("count", None)))
    assert str(refused.value) == NOTHING_TO_COUNT_MESSAGE
    beside = serialize_query(query_of(world, AggregateExpression("count", None), world.p.name))
    assert beside.endswith("[13,,,[0,p,Person]][15,,,]]")
    of_concept = serialize_query(query_of(world, AggregateExpression("count", world.Order)))
    assert of_concept.endswith("[13,,,[0,order,Order]][15,,,]]")
    for text in (beside, of_concept):
        assert not any(fault in compile_outcome(engine, text) for fault in READER_FAULTS)


# -- the node serialiser's scalar aggregate set ------------------------------------


def test_scalar_aggregate_set_is_restored_after_success_failure_and_nesting():
    world = build_world_with_refs()
    ungrouped = AggregateExpression("count", world.o)
    inner = query_of(world, world.o.amount)
    grouped = AggregateExpression("count", world.o).per(world.c)
    # The embedded query comes first: the outer scalar flag must survive it.
    outer = query_of(world, inner, grouped, ungrouped, filters=[world.o.customer == world.c])
    before = ast_serializer.current_scalar_agg_ids()
    text = serialize_query(outer)
    assert text.count("[5,drev_scalar_agg,true]") == 1
    assert text.index("[5,drev_scalar_agg,true]") > text.index("[12,,,[0,c,Customer]]")
    assert ast_serializer.current_scalar_agg_ids() == before

    failing = query_of(world, ungrouped, grouped, object(), filters=[world.o.customer == world.c])
    with pytest.raises(TypeError, match="cannot write a value"):
        serialize_query(failing)
    assert ast_serializer.current_scalar_agg_ids() == before


# -- the optimiser hand-off ----------------------------------------------------------


def test_the_optimiser_rewrites_are_called_and_their_lists_are_written(monkeypatch):
    from korvo_duckdb.optimizer import inverse, partition

    world = build_world_with_refs()
    query = query_of(world, world.p.name, filters=[world.p.age > 1])
    active = world.p.active
    calls = []

    def partitioning(filters, projections, model):
        calls.append(("partition", list(filters), list(projections), model))
        return [*filters, active], True

    def inverses(filters, projections):
        calls.append(("inverse", list(filters), list(projections)))
        return filters, [world.p.age]

    monkeypatch.setattr(partition, "optimize_semantic_partitioning", partitioning)
    monkeypatch.setattr(inverse, "optimize_inverse_relationships", inverses)
    text = serialize_query(query)

    age, name = query.filters[0], query.projections[0]
    assert [call[0] for call in calls] == ["partition", "inverse"]
    (_, filters, projections, model), (_, filters_after, projections_after) = calls
    assert model is world.model
    assert _same(filters, [age]) and _same(projections, [name])
    assert _same(filters_after, [age, active]) and _same(projections_after, [name])
    assert text == (
        f"[9,,,[10,,,[1,age,p]][11,,,{AGE_GT_1}[1,active,p]][12,,,][13,,,[0,p,Person]][15,,,]]"
    )
    assert _same(query.filters, [age]) and _same(query.projections, [name])


def _same(items, expected) -> bool:
    """Lists of the very same nodes (`==` on nodes builds a comparison)."""
    return len(items) == len(expected) and all(a is b for a, b in zip(items, expected, strict=True))


def test_the_optimiser_rewrites_return_the_lists_they_are_given():
    from korvo_duckdb.optimizer.inverse import optimize_inverse_relationships
    from korvo_duckdb.optimizer.partition import optimize_semantic_partitioning

    filters, projections = [1 == 1], ["x"]
    assert optimize_semantic_partitioning(filters, projections, None) == (filters, False)
    assert optimize_inverse_relationships(filters, projections) == (filters, projections)


# -- determinism -----------------------------------------------------------------------

_DETERMINISM_SCRIPT = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, "tests")
    from compiler_fixtures import build_world_with_refs
    from korvo_duckdb.aggregate_expression import AggregateExpression
    from korvo_duckdb.compiler.ast_serializer_query import serialize_query
    from korvo_duckdb.query import Query

    w = build_world_with_refs()
    refs = [w.Person.ref(f"r{i}") for i in range(12)]
    query = Query(w.model, [w.knows(r, refs[0]) for r in refs[1:]])
    query.projections = [AggregateExpression("count", r).per(r.name) for r in refs[::-1]]
    print(serialize_query(query))
    print(serialize_query(query))
    """
)


def test_texts_are_the_same_across_processes_and_hash_seeds():
    texts = set()
    for seed in ("1", "2"):
        result = subprocess.run(
            [sys.executable, "-c", _DETERMINISM_SCRIPT],
            capture_output=True,
            text=True,
            check=True,
            env={"PYTHONHASHSEED": seed, "PATH": ""},
        )
        texts.update(result.stdout.splitlines())
    assert len(texts) == 1
    assert "[13,,,[0,r1,Person][0,r0,Person]" in texts.pop()


# -- answers through a real model --------------------------------------------------------


@pytest.fixture
def people(model):
    found = people_with_rows(model)
    model.define(
        found.Person.new(id=4, name="Di", age=0),
        found.Person.new(id=5, age=41),
        found.Person.new(id=6, name="Ed", age=50),
    )
    return found


def _rows(model, query) -> list:
    text = serialize_query(query)
    return sorted(model.con.execute(f'SELECT * FROM "drev_query_{text}"').fetchall(), key=str)


def _sql(model, sql: str) -> list:
    return sorted(model.con.execute(sql).fetchall(), key=str)


def test_presence_filters_keep_rows_with_a_value_even_when_falsy(model, people):
    P = people.Person
    # age 0 is present: the presence rule must not read it as false.
    assert _rows(model, model.where(P.age).select(P.name)) == _sql(
        model, "SELECT name FROM person WHERE age IS NOT NULL"
    )
    assert _rows(model, model.where(P.age | P.name).select(P.id)) == _sql(
        model, "SELECT id FROM person WHERE age IS NOT NULL OR name IS NOT NULL"
    )


def test_lookup_fields_select_by_value(model, people):
    P = people.Person
    found = P.lookup(name="Bo")
    assert _rows(model, model.where(found).select(found.id)) == _sql(
        model, "SELECT id FROM person WHERE name = 'Bo'"
    )


def test_unions_answer_as_the_set_operations_of_sql(model, people):
    P = people.Person
    young = model.where(P.age < 40).select(P.name)
    named = model.where(P.name == "Ada").select(P.name)
    for op in ("UNION", "UNION ALL", "EXCEPT", "INTERSECT"):
        union = UnionQuery([young, named], op)
        expected = _sql(
            model,
            f"SELECT name FROM person WHERE age < 40 {op} SELECT name FROM person WHERE name = 'Ada'",
        )
        outcome = model.con.execute(f'SELECT * FROM "drev_query_{serialize_query(union)}"')
        assert sorted(outcome.fetchall(), key=str) == expected, op


def test_top_and_order_options_answer_like_limit_and_order_by(model, people):
    P = people.Person
    # A bottom reverses its keys' directions.
    for kind, direction in (("top", "DESC"), ("bottom", "ASC")):
        limited = TopExpression(2, [SortKey(P.age, "DESC")], kind)
        query = model.where(P.age, limited).select(P.name, P.age)
        assert _rows(model, query) == _sql(
            model,
            f"SELECT name, age FROM person WHERE age IS NOT NULL ORDER BY age {direction} LIMIT 2",
        )
