"""Embedded queries as CTE concepts: stable aliases, the fast road's extraction and the
compile road's unified prepass, on a real model whose engine receives the concepts."""

from __future__ import annotations

import duckdb
import pytest
from prepass_helpers import count, query_of

from korvo_duckdb import Integer, String
from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.compiler import catalog_sync
from korvo_duckdb.compiler.cte_aliases import _stable_cte_alias
from korvo_duckdb.compiler.embedded_query_ctes import extract_union_ctes
from korvo_duckdb.compiler.unified_prepass import run_unified_prepasses_post_unify
from korvo_duckdb.concept_helpers import CallableString
from korvo_duckdb.expression import AliasedExpression, Expression, FunctionCallExpression
from korvo_duckdb.query import Query
from korvo_duckdb.query_postprocess import _CaseChain, _to_case_arm
from korvo_duckdb.std.aggregates import RankExpression, SortKey, TopExpression, WindowAggExpression
from korvo_duckdb.union_query import UnionQuery

EMBEDDED_MESSAGE = "an aggregate over an embedded query"


@pytest.fixture
def shop(model, monkeypatch):
    """People with a name and an age; `to_sql` answers with a marker of the query it compiled
    (the compile road's driver is not part of this layer), and CTE registrations are recorded."""
    person = model.Concept("Person", identify_by={"id": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    person.age = model.Property(f"{person} has {Integer:age}")
    model.con.execute("SELECT 1").fetchall()  # flushes the queued registrations
    compiled: list = []

    def to_sql(self):
        compiled.append(self)
        return f"SELECT '{self.alias}' AS col_0"

    monkeypatch.setattr(Query, "to_sql", to_sql)
    monkeypatch.setattr(UnionQuery, "to_sql", to_sql, raising=False)
    registered: list = []
    real = catalog_sync.register_cte_concept

    def record(model_, concept, properties):
        registered.append((concept._concept_name, list(properties)))
        return real(model_, concept, properties)

    monkeypatch.setattr(catalog_sync, "register_cte_concept", record)
    model._schema_dirty = False
    return model, person, registered, compiled


def people(model, person, *projections):
    p = person.ref()
    return query_of(model, *(projection(p) for projection in projections), filters=[p.age > 1])


def cte_concepts(model):
    return [name for name, c in model._concepts.items() if getattr(c, "_is_cte_backed", False)]


# -- stable aliases --------------------------------------------------


def test_stable_aliases(shop):
    model, person, *_ = shop
    first = UnionQuery([people(model, person, lambda p: p.name)])
    second = UnionQuery([people(model, person, lambda p: p.name)])
    assert first.alias != second.alias
    assert "_cte_alias_registry" not in vars(model)
    assert _stable_cte_alias(model, first) == first.alias
    assert _stable_cte_alias(model, second) == first.alias
    assert second.alias != first.alias  # the caller decides whether to adopt it
    assert _stable_cte_alias(model, second, "to_concept") == second.alias
    other = UnionQuery([people(model, person, lambda p: p.age)])
    assert _stable_cte_alias(model, other) == other.alias
    assert len(model._cte_alias_registry) == 3


def test_no_key_no_alias(shop):
    model, person, *_ = shop
    aliasless = people(model, person, lambda p: p.name)
    aliasless.alias = None
    assert _stable_cte_alias(model, aliasless) is None
    assert "_cte_alias_registry" not in vars(model)
    broken = query_of(model, object())
    assert _stable_cte_alias(model, broken) is None
    assert "_cte_alias_registry" not in vars(model)
    texty = people(model, person, lambda p: p.name)
    texty.alias = CallableString("query_777")
    claimed = _stable_cte_alias(model, texty)
    assert claimed == "query_777" and type(claimed) is str


def test_two_models_keep_their_own_registries(shop, monkeypatch):
    from korvo_duckdb.model import Model

    model, person, *_ = shop
    other = Model()
    try:
        other_person = other.Concept("Person", identify_by={"id": Integer})
        other_person.name = other.Property(f"{other_person} has {String:name}")
        other_person.age = other.Property(f"{other_person} has {Integer:age}")
        mine = UnionQuery([people(model, person, lambda p: p.name)])
        theirs = UnionQuery([people(other, other_person, lambda p: p.name)])
        assert _stable_cte_alias(model, mine) == mine.alias
        assert _stable_cte_alias(other, theirs) == theirs.alias
    finally:
        other.con._con.close()


# -- the fast road: every embedded query --------------------------------------------------------


def test_a_query_without_embedded_queries_is_left_alone(shop):
    model, person, registered, _ = shop
    q = people(model, person, lambda p: p.name)
    projections = list(q.projections)
    extract_union_ctes(q)
    assert q.projections == projections and "_graph_ctes" not in vars(q) and registered == []


def test_count_of_a_query_reads_a_registered_cte_concept(shop):
    model, person, registered, compiled = shop
    inner = people(model, person, lambda p: p.name, lambda p: AliasedExpression(p.age, "col_1"))
    aggregate = count(inner)
    outer = query_of(model, aggregate)
    extract_union_ctes(outer)
    concept = aggregate.arg
    assert concept is model._concepts[inner.alias] and concept._is_cte_backed
    assert concept.table_name == inner.alias and list(concept.properties) == ["col_0", "col_1"]
    assert registered == [(inner.alias, ["col_0", "col_1"])]
    assert outer._graph_ctes == {inner.alias: f"SELECT '{inner.alias}' AS col_0"}
    assert [p.alias_name for p in inner.projections] == ["col_0", "col_1"]
    assert model._schema_dirty is False
    # the engine's catalog knows the concept (marking an unknown one is refused)
    mark = "SELECT drev_mark_concept_synthetic(?)"
    assert model.con.execute(mark, [inner.alias]).fetchall() == [(True,)]
    with pytest.raises(duckdb.Error, match="is not registered"):
        model.con.execute(mark, ["query_never_made"]).fetchall()


@pytest.mark.parametrize(
    ("shape", "refused"),
    [
        ("beside-a-column", True),
        ("rolled-up", False),
        ("own-keys-no-variable", False),
        ("own-keys-with-variable", True),
        ("per-aggregate", False),
        ("in-a-filter", False),
        ("case-arm-carrier", False),
    ],
)
def test_an_aggregate_over_an_embedded_query_beside_other_projections(shop, shape, refused):
    model, person, registered, _ = shop
    inner = people(model, person, lambda p: p.name)
    p = person.ref()
    outer = query_of(model, count(inner), 1)
    if shape == "beside-a-column":
        outer.projections = [count(inner), p.name]
    elif shape == "rolled-up":
        outer.rollup(p.name)
    elif shape == "own-keys-no-variable":
        outer.grouping = [p.name]
    elif shape == "own-keys-with-variable":
        outer.grouping = [p.name]
        outer.projections = [count(inner), p.name]
    elif shape == "per-aggregate":
        outer.projections = [count(inner).per(p.name), p.name]
    elif shape == "in-a-filter":
        outer.projections = [p.name, p.age]
        outer.filters = [Expression(count(inner), ">", 1)]
    else:
        carrier = _to_case_arm(query_of(model, inner, filters=[p.age > 1]))
        outer.projections = [carrier, p.name]
    if refused:
        with pytest.raises(ValueError, match=EMBEDDED_MESSAGE) as error:
            extract_union_ctes(outer)
        assert "Compute the embedded-query aggregate in its own separate query" in str(error.value)
        assert registered == []
    else:
        extract_union_ctes(outer)
        assert [name for name, _ in registered] == [inner.alias]


def test_slots_are_replaced_where_they_stand(shop):
    model, person, *_ = shop
    a, b, c, d = (people(model, person, lambda p: p.name) for _ in range(4))
    call = FunctionCallExpression("f", [1, 2, a, [3, b]])
    comparison = Expression(person.ref().name, "=", c)
    chain = _CaseChain([0, d])
    outer = query_of(model, call, filters=[comparison, chain])
    args = call.args
    extract_union_ctes(outer)
    concept = model._concepts[a.alias]
    assert call.args is args and args[2] is concept and args[3][1] is concept
    assert comparison.right is concept
    assert chain.arms[1] is d  # arms are not walked on the fast road
    assert a.alias == b.alias == c.alias  # one structure, one alias, one concept
    assert list(outer._graph_ctes) == [a.alias]


def test_column_references_and_top_level_queries_keep_their_node(shop):
    model, person, registered, _ = shop
    union = UnionQuery([people(model, person, lambda p: p.name)])
    column = union[0]
    top_level = people(model, person, lambda p: p.age)
    outer = query_of(model, column, top_level)
    extract_union_ctes(outer)
    assert outer.projections[0] is column and outer.projections[1] is top_level
    assert set(outer._graph_ctes) == {union.alias, top_level.alias}
    assert [name for name, _ in registered] == [union.alias, top_level.alias]


def test_positional_names_wrap_or_keep(shop):
    model, person, *_ = shop
    p = person.ref()
    a, b, c = p.name, AliasedExpression(p.age, "col_1"), AliasedExpression(p.id, "x")
    wrong = AliasedExpression(p.age, "col_1")
    inner = query_of(model, a, b, c, filters=[p.age > 1])
    second_member = query_of(model, wrong, filters=[p.age > 2])
    union = UnionQuery([inner, second_member])
    extract_union_ctes(query_of(model, union[0]))
    first, kept, wrapped = inner.projections
    assert first.expr is a and first.alias_name == "col_0" and kept is b
    assert wrapped.expr is c and wrapped.alias_name == "col_2"
    assert second_member.projections[0].expr is wrong
    assert list(model._concepts[union.alias].properties) == ["col_0", "col_1", "col_2"]


def test_a_second_run_reuses_the_alias_and_declares_nothing(shop):
    model, person, registered, _ = shop

    def run():
        inner = people(model, person, lambda p: p.name)
        outer = query_of(model, count(inner))
        extract_union_ctes(outer)
        return inner

    first = run()
    model._schema_dirty = False
    second = run()
    assert second.alias == first.alias and len(registered) == 1
    assert model._schema_dirty is False and cte_concepts(model) == [first.alias]


def test_a_refused_registration_leaves_the_schema_dirty_until_a_sync_brings_it_in(
    shop, monkeypatch
):
    model, person, _, _ = shop
    catalog_sync.sync_catalog_to_cpp(model)
    real_execute = type(model.con).execute

    def refuse_marks(con, sql, *args, **kwargs):
        if "drev_mark_concept_synthetic" in sql:
            raise duckdb.InvalidInputException("refused for the test")
        return real_execute(con, sql, *args, **kwargs)

    inner = people(model, person, lambda p: p.name)
    with monkeypatch.context() as patch:
        patch.setattr(type(model.con), "execute", refuse_marks)
        with pytest.warns(RuntimeWarning, match="^drev: could not register"):
            extract_union_ctes(query_of(model, count(inner)))
    assert model._schema_dirty is True
    catalog_sync.sync_catalog_to_cpp(model)
    mark = "SELECT drev_mark_concept_synthetic(?)"
    assert model.con.execute(mark, [inner.alias]).fetchall() == [(True,)]
    assert catalog_sync.catalog_is_current(model)


def test_a_union_root_is_processed_member_by_member(shop):
    model, person, registered, _ = shop
    inner = people(model, person, lambda p: p.name)
    member = query_of(model, count(inner))
    union = UnionQuery([member])
    union.projections = [inner]
    extract_union_ctes(union)
    assert member.projections[0].arg is model._concepts[inner.alias]
    assert union.projections[0] is inner and len(registered) == 1


# -- the compile road: one walk for keys, unions and hidden columns --------------------------------


def test_group_keys_of_the_unified_walk(shop):
    model, person, *_ = shop
    p, q = person.ref(), person.ref()
    mixed = p.age * count(q)
    window = WindowAggExpression("sum", p.age)
    query = query_of(model, p.name, 7, mixed, window, count(q))
    run_unified_prepasses_post_unify(query)
    assert [id(k) for k in query.grouping] == [id(query.projections[0]), id(query.projections[1])]
    windows_only = query_of(model, p.name, WindowAggExpression("sum", p.age))
    run_unified_prepasses_post_unify(windows_only)
    assert "grouping" not in vars(windows_only)
    over_count = query_of(model, p.name, WindowAggExpression("sum", count(p)))
    run_unified_prepasses_post_unify(over_count)
    assert len(over_count.grouping) == 1
    for aggregate_elsewhere in (
        query_of(model, p.name, filters=[count(p) > 1]),
        query_of(model, p.name, filters=[TopExpression(1, [count(p)])]),
    ):
        run_unified_prepasses_post_unify(aggregate_elsewhere)
        assert "grouping" not in vars(aggregate_elsewhere)


@pytest.mark.parametrize(
    ("beside", "refused"),
    [(None, False), ("sum", True), ("column", False), ("per", False), ("rollup", False)],
)
def test_aggregates_over_an_embedded_union(shop, beside, refused):
    model, person, *_ = shop
    union = UnionQuery([people(model, person, lambda p: p.name)])
    p = person.ref()
    outer = query_of(model, count(union))
    if beside == "sum":
        outer.projections.append(AggregateExpression("sum", p.age))
    elif beside == "column":
        outer.projections.append(p.name)
    elif beside == "per":
        outer.projections = [count(union).per(p.name), p.name]
    elif beside == "rollup":
        outer.projections.append(AggregateExpression("sum", p.age))
        outer.rollup(p.name)
    if refused:
        with pytest.raises(ValueError, match=EMBEDDED_MESSAGE):
            run_unified_prepasses_post_unify(outer)
    else:
        run_unified_prepasses_post_unify(outer)
        assert outer.projections[0].arg is model._concepts[union.alias]


def test_unified_slots_include_case_chain_arms(shop):
    model, person, *_ = shop
    union = UnionQuery([people(model, person, lambda p: p.name)])
    call = FunctionCallExpression("f", [0, 1, union, [2, union]])
    chain = _CaseChain([0, union, 2])
    comparison = Expression(person.ref().name, "=", union)
    outer = query_of(model, call, chain, filters=[comparison])
    run_unified_prepasses_post_unify(outer)
    concept = model._concepts[union.alias]
    assert call.args[2] is concept and call.args[3][1] is concept
    assert chain.arms[1] is concept and chain.arms[0] == 0 and comparison.right is concept
    assert list(outer._graph_ctes) == [union.alias]


def test_a_union_read_by_a_column_reference_is_registered_but_not_entered(shop):
    model, person, registered, _ = shop
    member = people(model, person, lambda p: p.name, lambda p: count(p))
    union = UnionQuery([member])
    column = union[0]
    outer = query_of(model, column)
    run_unified_prepasses_post_unify(outer)
    assert outer.projections[0] is column and union.alias in outer._graph_ctes
    assert "grouping" not in vars(member)  # its members were not processed
    assert [name for name, _ in registered] == [union.alias]


def test_union_members_get_keys_and_their_own_unions_but_no_hidden_columns(shop):
    model, person, *_ = shop
    inner_union = UnionQuery([people(model, person, lambda p: p.age)])
    p = person.ref()
    member = query_of(
        model, p.name, count(inner_union), filters=[p.age > 1, TopExpression(1, [p.age])]
    )
    outer = query_of(model, p.name, filters=[Expression(p.name, "=", UnionQuery([member]))])
    run_unified_prepasses_post_unify(outer)
    assert len(member.grouping) == 1
    assert not any(str(getattr(x, "alias_name", "")).startswith("__") for x in member.projections)
    assert member.projections[1].expr.arg is model._concepts[inner_union.alias]


@pytest.mark.parametrize(
    ("projections", "filters", "expected"),
    [
        (
            lambda p: [
                AliasedExpression(
                    RankExpression([SortKey(p.age, "DESC"), p.name]).per(p.id) + 1, "r"
                )
            ],
            lambda p: [TopExpression(1, [p.id])],
            ["__sort_key_0", "__sort_key_1", "__group_key_2"],
        ),
        (
            lambda p: [p.name],
            lambda p: [Expression(TopExpression(1, [p.age]), "&", p.age > 1)],
            ["__sort_key_0"],
        ),
        (lambda p: [p.name], lambda p: [RankExpression([p.age]) > 1], []),
    ],
    ids=["rank-in-arithmetic-over-top", "top-in-conjunction", "rank-as-filter"],
)
def test_hidden_key_columns_of_the_unified_walk(shop, projections, filters, expected):
    model, person, *_ = shop
    p = person.ref()
    query = query_of(model, *projections(p), filters=filters(p))
    count_before = len(query.projections)
    run_unified_prepasses_post_unify(query)
    assert [x.alias_name for x in query.projections[count_before:]] == expected


def test_a_top_level_union_gets_no_hidden_columns(shop):
    model, person, *_ = shop
    p = person.ref()
    member = query_of(model, p.name, filters=[TopExpression(1, [p.age])])
    run_unified_prepasses_post_unify(UnionQuery([member]))
    assert len(member.projections) == 1


def test_rebuilt_unions_on_the_compile_road_share_one_concept(shop):
    model, person, registered, _ = shop
    for _ in range(3):
        union = UnionQuery([people(model, person, lambda p: p.name)])
        outer = query_of(model, count(union))
        run_unified_prepasses_post_unify(outer)
        assert outer.projections[0].arg is model._concepts[union.alias]
    assert len(registered) == 1 and len(cte_concepts(model)) == 1
    assert model._schema_dirty is False
