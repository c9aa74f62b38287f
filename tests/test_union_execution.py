"""Set operations over queries: run as a whole, used as filters, indexed into columns and
turned into concepts; rows against hand-written SQL over the same tables."""

from __future__ import annotations

import threading

import pytest

from korvo_duckdb import Integer, String
from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.expression import Expression
from korvo_duckdb.parameter import Parameter
from korvo_duckdb.query import Query
from korvo_duckdb.semantic_helpers import concat, except_, intersect, union
from korvo_duckdb.std.aggregates import RankExpression, SortKey


@pytest.fixture
def world(model):
    """Persons 1 Ada 36 A, 2 Bo 20 B, 3 Cy 50 A, 4 Di 36 B, 5 Ed (no age) B."""
    P = model.Concept("Person", identify_by={"id": Integer})
    P.name = model.Property(f"{P} has {String:name}")
    P.age = model.Property(f"{P} has {Integer:age}")
    P.team = model.Property(f"{P} has {String:team}")
    people = ((1, "Ada", 36, "A"), (2, "Bo", 20, "B"), (3, "Cy", 50, "A"), (4, "Di", 36, "B"))
    model.define(*(P.new(id=i, name=n, age=a, team=t) for i, n, a, t in people))
    model.define(P.new(id=5, name="Ed", team="B"))
    return model, P


def rows(frame) -> list:
    return sorted(tuple(r) for r in frame.itertuples(index=False))


def sql_rows(model, sql: str, params=None) -> list:
    return sorted(model.con.execute(sql, params or {}).fetchall())


OLD, YOUNG = "age > 30", "age < 40"


@pytest.mark.parametrize(
    ("combine", "op"),
    [(union, "UNION"), (concat, "UNION ALL"), (intersect, "INTERSECT"), (except_, "EXCEPT")],
)
def test_set_operations_run_as_hand_written_sql(world, combine, op):
    model, P = world
    u = combine(model.where(P.age > 30).select(P.team), model.where(P.age < 40).select(P.team))
    expected = sql_rows(
        model,
        f"SELECT team FROM person WHERE {OLD} {op} SELECT team FROM person WHERE {YOUNG}",
    )
    assert rows(u.to_df()) == expected
    assert sorted(tuple(r.values()) for r in u.to_dict()) == expected
    assert sql_rows(model, u.to_sql()) == expected


def test_a_union_with_a_parameter(world):
    model, P = world
    u = union(
        model.where(P.age > Parameter("lo")).select(P.name),
        model.where(P.age < Parameter("hi")).select(P.name),
    )
    sql = u.to_sql()
    assert "$lo" in sql and "$hi" in sql
    assert rows(u.to_df({"lo": 40, "hi": 30})) == [("Bo",), ("Cy",)]
    assert u.to_dict({"lo": 100, "hi": 0}) == []


def test_a_union_column_is_an_expression_of_another_query(world):
    model, P = world
    u = union(model.where(P.age > 30).select(P.name), model.where(P.age < 30).select(P.name))
    assert rows(model.select(u[0]).to_df()) == [("Ada",), ("Bo",), ("Cy",), ("Di",)]
    assert rows(model.where(u[0] != "Bo").select(u[0]).to_df()) == [("Ada",), ("Cy",), ("Di",)]


# -- a set operation used as a filter ---------------------------------------------


def test_a_union_filter_fans_out_over_its_members(world):
    model, P = world
    old, young = model.where(P.age > 40), model.where(P.age < 25)
    query = model.where(union(old, young), P.team == "A").select(P.name)
    assert rows(query.to_df()) == sql_rows(
        model, "SELECT name FROM person WHERE team = 'A' AND (age > 40 OR age < 25)"
    )
    assert sql_rows(model, query.to_sql()) == [("Cy",)]
    # Neither the outer query nor the members changed.
    assert len(query.filters) == 2 and len(old.filters) == 1


def test_except_as_a_filter_keeps_member_order(world):
    model, P = world
    query = model.where(except_(model.where(P.age > 30), model.where(P.team == "B"))).select(P.name)
    assert rows(query.to_df()) == [("Ada",), ("Cy",)]


def recombined(model, P, aggregate, combine=union):
    x = Integer.ref("x")
    members = (model.where(P.age > 30), model.where(P.age < 40))
    return model.where(combine(*members), Expression(P.age, "=", x)).select(aggregate(x)), x


def test_count_and_sum_over_a_combined_column(world):
    model, P = world
    both = "SELECT age FROM person WHERE {} {} SELECT age FROM person WHERE {}"
    for combine, op in ((union, "UNION"), (concat, "UNION ALL")):
        query, _ = recombined(model, P, lambda x: AggregateExpression("count", x), combine)
        (expected,) = sql_rows(model, f"SELECT count(*) FROM ({both.format(OLD, op, YOUNG)})")
        assert query.to_df()["count_val"].tolist() == [expected[0]]
    query, _ = recombined(model, P, lambda x: AggregateExpression("SUM", x))
    (expected,) = sql_rows(model, f"SELECT sum(age) FROM ({both.format(OLD, 'UNION', YOUNG)})")
    assert query.to_df()["x"].tolist() == [expected[0]]


def test_a_sum_per_key_groups_the_combined_rows(world):
    model, P = world
    x, g = Integer.ref("x"), String.ref("g")
    members = (model.where(P.age > 30), model.where(P.age < 25))
    query = model.where(
        union(*members), Expression(P.age, "=", x), Expression(P.team, "=", g)
    ).select(AggregateExpression("sum", x).per(g))
    expected = sql_rows(
        model,
        "SELECT team, sum(age) FROM (SELECT team, age FROM person WHERE age > 30 UNION "
        "SELECT team, age FROM person WHERE age < 25) GROUP BY team",
    )
    assert rows(query.to_df()) == expected
    assert rows(query.to_df({})) == expected


def test_recombination_refusals(world):
    model, P = world
    nested = model.where(union(model.where(P.age > 1), except_(model.where(P.age > 2)))).select(
        P.name
    )
    with pytest.raises(NotImplementedError, match="OWN members is itself another set operation"):
        nested.to_df()
    with pytest.raises(NotImplementedError, match="OWN members"):
        nested.to_sql()
    for aggregate in (
        lambda x: AggregateExpression("count", P),
        lambda x: AggregateExpression("avg", x),
        lambda x: AggregateExpression("count", x) + 1,
        lambda x: RankExpression([SortKey(x, "ASC")]),
    ):
        query, _ = recombined(model, P, aggregate)
        with pytest.raises(NotImplementedError, match="only supported for a single count"):
            query.to_df()
    query, x = recombined(model, P, lambda x: AggregateExpression("sum", x).where(x > 40))
    with pytest.raises(NotImplementedError, match=r"its own \.where"):
        query.to_df()


def test_recombined_column_names_are_quoted(world):
    from korvo_duckdb.set_operation_filters import _aggregate_statement

    x = Integer.ref('we"ird')
    sql = _aggregate_statement("sum", [], [], x, "SELECT 1")
    assert 'sum(sub."we""ird") AS "we""ird"' in sql and 'sub("we""ird")' in sql


# -- a union as a concept ---------------------------------------------------------


def named_union(model, P):
    return union(
        model.where(P.age > 30).select(P.name.alias("who"), P.age, P.team.alias("t")),
        model.where(P.age < 25).select(P.name, P.age, P.team),
    )


def test_a_union_becomes_a_concept_once_per_shape(world):
    model, P = world
    model._schema_dirty = False
    u = named_union(model, P)
    concept = u.to_concept()
    assert list(concept.properties) == ["who", "col_1", "t"]
    assert concept._is_cte_backed and model._schema_dirty is False
    assert u.to_concept() is concept
    twin = named_union(model, P)
    assert twin.to_concept() is concept and twin.alias == u.alias
    # A query that reads the concept carries the union's rows as a CTE of its name,
    # its columns named as the concept's properties.
    ref = concept.ref()
    query = model.where(ref.col_1 > 40).select(ref.who)
    query._graph_ctes = {u.alias: f"SELECT * FROM ({u.to_sql()}) AS s(who, col_1, t)"}
    assert rows(query.to_df()) == [("Cy",)]


def test_a_failed_concept_is_not_left_behind(world, monkeypatch):
    import korvo_duckdb.property as property_module

    model, P = world
    model._schema_dirty = False
    u = named_union(model, P)
    alias = u.alias
    real = property_module.Property.__init__
    calls = []

    def failing(self, *args, **kwargs):
        calls.append(1)
        if len(calls) == 2:
            raise ValueError("refused")
        real(self, *args, **kwargs)

    monkeypatch.setattr(property_module.Property, "__init__", failing)
    with pytest.raises(ValueError, match="refused"):
        u.to_concept()
    assert alias not in model._concepts and u.alias == alias
    assert model._schema_dirty is False
    monkeypatch.setattr(property_module.Property, "__init__", real)
    assert list(u.to_concept().properties) == ["who", "col_1", "t"]


def test_without_the_compilers_alias_finder_a_union_refuses_to_become_a_concept(world, monkeypatch):
    from korvo_duckdb import union_concept
    from korvo_duckdb.compiler import cte_aliases

    model, P = world
    assert union_concept._shared_alias is cte_aliases._stable_cte_alias
    monkeypatch.setattr(union_concept, "_shared_alias", None)
    u = named_union(model, P)
    with pytest.raises(RuntimeError, match="no function to find a union's shared alias"):
        u.to_concept()
    assert u.alias not in model._concepts


def test_alias_numbers_are_unique_across_threads(model):
    barrier = threading.Barrier(4)
    aliases: list = []

    def build():
        barrier.wait()
        aliases.extend(Query(model).alias for _ in range(500))

    threads = [threading.Thread(target=build) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(set(aliases)) == 2000 and model.ref_counter == 2000


def test_running_a_union_keeps_the_schema_caches(world):
    from korvo_duckdb.column_cache import _generation

    model, P = world
    u = union(model.where(P.age > 30).select(P.name), model.where(P.age < 25).select(P.name))
    u.to_df()
    before = _generation(model)
    assert u.to_sql().startswith("(")
    u.to_df()
    assert _generation(model) == before, "a parenthesised query is no schema change"
