"""Set operations over queries: construction, column references, pivot, alias numbers."""

from __future__ import annotations

import threading

import pytest

from korvo_duckdb import Integer, String
from korvo_duckdb.expression import Expression
from korvo_duckdb.query import Query
from korvo_duckdb.semantic_helpers import except_, intersect, union
from korvo_duckdb.union_query import UnionColumnReference, UnionQuery


@pytest.fixture
def person(model):
    person = model.Concept("Person", identify_by={"id": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    person.age = model.Property(f"{person} has {Integer:age}")
    return person


def test_aliases_run_on_the_models_counter(model):
    model.ref_counter = 3
    first, second = Query(model), Query(model)
    model.ref_counter = 3
    plain = UnionQuery([first, second])
    concat = UnionQuery([first, second], set_op="UNION ALL")
    after = Query(model)
    assert (plain.set_op, plain.alias) == ("UNION", "union_4")
    assert concat.alias == "union all_5"
    assert after.alias == "query_6"
    assert intersect(first, second).alias == "intersect_7"
    assert except_(first, second).set_op == "EXCEPT"


def test_construction_edges(model):
    model.ref_counter = 0
    with pytest.raises(IndexError):
        UnionQuery([])
    assert model.ref_counter == 0
    members = [Query(model)]
    built = UnionQuery(members)
    members.append(Query(model))
    assert len(built.queries) == 1
    with pytest.raises(AttributeError):
        UnionQuery([object()])


def test_column_references(model):
    u = UnionQuery([Query(model)])
    u.alias = "union_4"
    one, two = u[0], u[0]
    assert one is not two
    assert hash(one) == hash(two) and one._dedup_key() == two._dedup_key()
    assert isinstance(one == two, Expression)
    assert str(u[1]) == "UnionCol(union_4, 1)"
    assert isinstance(u[7], UnionColumnReference) and u["x"].idx == "x"


def test_select_is_refused(model):
    u = UnionQuery([Query(model)])
    for args in ((), (u[0],)):
        with pytest.raises(ValueError, match=r"^UnionQuery.select\(...\) \(calling .select"):
            u.select(*args)
    assert u.projections == []


def test_model_is_the_first_members(model, person):
    other = type(model)()
    try:
        u = UnionQuery([Query(model), Query(other)])
        assert u.model is model
    finally:
        other.con._con.close()


def test_pivot_builds_a_query_over_three_columns(model, person, monkeypatch):
    import korvo_duckdb
    from korvo_duckdb.aggregate_expression import AggregateExpression

    monkeypatch.setattr(
        korvo_duckdb, "sum", lambda arg: AggregateExpression("SUM", arg), raising=False
    )
    p = person.ref()
    u = union(model.where(p.age > 1).select(p.name, p.age, p.age))
    before = model.ref_counter
    pivoted = u.pivot(0, 1, 2, {30: "thirty", 40: "forty"})
    assert pivoted.alias == f"query_{before + 1}"
    names = [projection.__dict__.get("alias_name") for projection in pivoted.projections]
    assert names == [None, "thirty", "forty"]
    assert pivoted.projections[1].expr.func == "SUM"
    assert pivoted.projections[0].union_query is u
    assert pivoted.projections[0].idx == 0
    with pytest.raises(ValueError, match="Unknown aggregate function nothing"):
        u.pivot(0, 1, 2, ["a"], agg_func="nothing")


def test_threads_never_draw_one_alias_twice(model, person):
    aliases: list = []
    start = threading.Barrier(8)

    def build() -> None:
        start.wait()
        mine = []
        for _ in range(300):
            mine.append(str(person.ref().alias))
            mine.append(Query(model).alias)
        aliases.extend(mine)

    threads = [threading.Thread(target=build) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    numbers = [alias.rsplit("_", 1)[1] for alias in aliases]
    assert len(set(numbers)) == len(numbers) == 8 * 600
