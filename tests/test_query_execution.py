"""Running queries end to end: the rows of to_df/to_dict/to_sql against hand-written SQL
over the same tables, the plan cache of the fast road, parameters and the guard."""

from __future__ import annotations

import pandas as pd
import pytest
from db_helpers import record_statements

from korvo_duckdb import Integer, String
from korvo_duckdb.compiler import main
from korvo_duckdb.expression import AliasedExpression
from korvo_duckdb.parameter import Parameter
from korvo_duckdb.query_execution import query_has_parameter
from korvo_duckdb.std.aggregates import SortKey, TopExpression


@pytest.fixture
def world(model):
    """Persons 1 Ada 36 (Acme), 2 Bo 20 (Bolt), 3 a tricky name 50 (Acme), 4 Dee (no age);
    2 knows 1, 3 knows 2."""
    P = model.Concept("Person", identify_by={"id": Integer})
    C = model.Concept("Company", identify_by={"code": String})
    P.name = model.Property(f"{P} has {String:name}")
    P.age = model.Property(f"{P} has {Integer:age}")
    C.name = model.Property(f"{C} has {String:name}")
    P.employer = model.Property(f"{P} works at {C:employer}")
    P.knows = model.Relationship(f"{P} knows {P:friend}")
    model.define(C.new(code="A", name="Acme"), C.new(code="B", name="Bolt"))
    rows = ((1, "Ada", 36, "A"), (2, "Bo", 20, "B"), (3, TRICKY, 50, "A"), (4, "Dee", None, "B"))
    model.define(*(P.new(id=i, name=n, age=a, employer=e) for i, n, a, e in rows))
    model.define(P.new(id=2, knows=1), P.new(id=3, knows=2))
    return model, P, C


# A name that would break out of a quoted identifier, a literal or a text rewrite.
TRICKY = """Cy "x" AND y UNION ALL WHERE SUM( '__DREV_PARAM_x__'"""


def rows(frame: pd.DataFrame) -> list:
    return sorted(tuple(r) for r in frame.itertuples(index=False))


def sql_rows(model, sql: str, params=None) -> list:
    return sorted(model.con.execute(sql, params or {}).fetchall())


@pytest.mark.parametrize(
    ("build", "expected_sql"),
    [
        (
            lambda m, P, C: m.where(P.age > 30).select(P.name, P.age),
            "SELECT name, age FROM person WHERE age > 30",
        ),
        (
            lambda m, P, C: m.where(P.name == TRICKY).select(P.id),
            "SELECT id FROM person WHERE name = $t",
        ),
        (
            lambda m, P, C: m.where(P.employer.name == "Acme").select(P.name),
            "SELECT p.name FROM person p JOIN company c ON p.employer_id = c.code WHERE c.name = 'Acme'",
        ),
        (
            lambda m, P, C: m.where(P.knows.knows.name == "Ada").select(P.name),
            "SELECT p.name FROM person p JOIN {k} k1 ON k1.source_id = p.id "
            "JOIN {k} k2 ON k2.source_id = k1.target_id "
            "JOIN person f ON f.id = k2.target_id WHERE f.name = 'Ada'",
        ),
        (
            lambda m, P, C: m.where(P.age != 20).select(P.name),
            "SELECT name FROM person WHERE age <> 20",
        ),
    ],
    ids=["filter", "quoted-literal", "join", "two-hop", "not-equal"],
)
def test_rows_match_hand_written_sql(world, build, expected_sql):
    model, P, C = world
    bridge = P.knows.prop_obj.bridge_for("Person").table_name
    sql = expected_sql.format(k=f'"{bridge}"')
    query = build(model, P, C)
    expected = sql_rows(model, sql, {"t": TRICKY} if "$t" in sql else None)
    assert expected, "the case must select rows"
    assert rows(query.to_df()) == expected
    # The same query's text, run by hand, gives the same rows.
    assert sql_rows(model, query.to_sql()) == expected


def test_literals_come_through_the_engine_unchanged(world):
    model, P, _ = world
    df = model.where(P.name == TRICKY).select(P.name).to_df()
    assert df["name"].tolist() == [TRICKY]
    sql = model.where(P.name == TRICKY).select(P.name).to_sql()
    assert "'__DREV_PARAM_x__'" in sql and "$x" not in sql


def test_to_dict_inspect_and_hidden_columns(world, said):
    model, P, _ = world
    query = model.where(P.age > 30).select(P.name, AliasedExpression(P.age, "__secret"))
    assert list(query.to_df().columns) == ["name"]
    assert sorted(query.to_dict(), key=lambda r: r["name"]) == [{"name": "Ada"}, {"name": TRICKY}]
    assert query.inspect() is query
    assert "Ada" in said()
    empty = model.where(P.age > 100).select(P.name)
    assert empty.to_dict() == [] and list(empty.to_df().columns) == ["name"]


def test_parameters_bind_by_name_on_both_roads(world):
    model, P, _ = world
    query = model.where(P.age > Parameter("lim")).select(P.name)
    assert rows(query.to_df({"lim": 30})) == [("Ada",), (TRICKY,)]
    sql = query.to_sql()
    assert "$lim" in sql
    assert sql_rows(model, sql, {"lim": 30}) == [("Ada",), (TRICKY,)]
    # An empty mapping takes the parameterised road: a query without parameters runs.
    assert len(model.where(P.age > 30).select(P.name).to_df({})) == 2


@pytest.mark.parametrize(
    "build",
    [
        lambda P: ([P.age > Parameter("p")], [P.name]),
        lambda P: ([P.age > 1], [P.age + Parameter("p")]),
        lambda P: ([TopExpression(Parameter("p"), [SortKey(P.age, "DESC")])], [P.name]),
        lambda P: ([TopExpression(2, [SortKey(P.age + Parameter("p"), "DESC")])], [P.name]),
        lambda P: (
            [P.age.in_((1, Parameter("p")))] if hasattr(P.age, "in_") else [P.age > 1],
            [P.name + Parameter("p")],
        ),
    ],
    ids=["filter", "projection", "top-limit", "sort-key", "nested"],
)
def test_parameter_guard_looks_everywhere(world, build):
    model, P, _ = world
    filters, projections = build(P)
    query = model.select(*projections)
    query.filters = filters
    assert query_has_parameter(query)
    with pytest.raises(ValueError, match=r"no 'params' dict was passed to to_df\(\)"):
        query.to_df()


def test_parameter_guard_sees_nested_queries(world):
    model, P, _ = world
    inner = model.where(P.age > Parameter("p")).select(P.name)
    outer = model.where(inner).select(P.id)
    assert query_has_parameter(outer)
    assert not query_has_parameter(model.where(P.age > 1).select(P.name))


def test_a_second_run_is_a_plan_cache_hit(world, monkeypatch):
    model, P, _ = world
    query = model.where(P.age > 30).select(P.name)
    first = rows(query.to_df())
    statements = record_statements(model, monkeypatch)
    rebuilt = model.where(P.age > 30).select(P.name)
    assert rows(rebuilt.to_df()) == first
    entry = next(iter(model._plan_cache.values()))
    assert entry["sql"].startswith('SELECT * FROM "drev_query_')
    # A hit runs the engine's compiled text alone: no compile, no count, no probe.
    assert statements == [entry["direct_sql"]]
    assert "drev_" not in entry["direct_sql"]
    assert entry["is_contradiction"] is False


def test_schema_change_empties_the_cache_and_answers_stay_right(world):
    model, P, _ = world
    query = model.where(P.age > 30).select(P.name)
    query.to_df()
    assert len(model._plan_cache) == 1
    P.nick = model.Property(f"{P} has {String:nick}")
    assert rows(query.to_df()) == [("Ada",), (TRICKY,)]
    assert len(model._plan_cache) == 1


def test_compile_and_fast_road_share_one_entry(world):
    from korvo_duckdb.compiler import compile_query

    model, P, _ = world
    query = model.where(P.age > 30).select(P.name)
    compile_query(query)
    (entry,) = model._plan_cache.values()
    assert "compiled_sql" in entry and "sql" not in entry
    query.to_df()
    (entry,) = model._plan_cache.values()
    assert {"compiled_sql", "sql"} <= set(entry)


def test_an_unanswered_compile_is_never_cached_and_a_key_resting_one_is_marked(world, monkeypatch):
    model, P, _ = world
    real = main.compile_ast
    monkeypatch.setattr(main, "compile_ast", lambda con, text, epoch_keyed=False, **_: None)
    query = model.where(P.age > 30).select(P.name)
    # Without the engine's text the statement itself answers.
    assert rows(query.to_df()) == [("Ada",), (TRICKY,)]
    assert len(model._plan_cache) == 0
    monkeypatch.setattr(
        main,
        "compile_ast",
        lambda con, text, epoch_keyed=False, **more: real(con, text, epoch_keyed, **more)._replace(
            rests_on_asserted_key=True
        ),
    )
    assert rows(query.to_df()) == [("Ada",), (TRICKY,)]
    (entry,) = model._plan_cache.values()
    assert entry[main.ASSERTED_MARKER] is True
    # a hit runs the stored text once the keys are judged
    assert rows(query.to_df()) == [("Ada",), (TRICKY,)]


def test_a_cold_call_compiles_in_one_engine_call(world, monkeypatch):
    """The compile answers its text with the contradiction flag and the asserted-key probe:
    no other engine statement runs beside it, on the fast road or the compile road."""
    model, P, _ = world
    model.where(P.age > 99).select(P.name).to_df()  # the catalog registered
    statements = record_statements(model, monkeypatch)
    query = model.where(P.age == 30, P.age == 10).select(P.name)
    assert query.to_df().empty and query.is_contradiction is True
    assert rows(model.where(P.age > 30).select(P.name).to_df({})) == [("Ada",), (TRICKY,)]
    engine = [s for s in statements if "drev_" in s]
    # the fast road's compile of a model that opened its database keys graphs by
    # epochs; a parameterised run's is the text to_sql hands out
    assert engine == [
        "SELECT drev_compile_ast_probed_epoch_keyed(?)",
        "SELECT drev_compile_ast_probed_text(?)",
    ]


def test_contradiction_flag_is_read_back_and_restored_from_the_cache(world):
    model, P, _ = world
    query = model.where(P.age == 30, P.age == 10).select(P.name)
    assert query.to_df().empty
    assert query.is_contradiction is True
    again = model.where(P.age == 30, P.age == 10).select(P.name)
    again.to_df()
    assert again.is_contradiction is True
    assert "is_contradiction" not in model.where(P.age == 30).select(P.name).__dict__


@pytest.mark.parametrize(
    ("conditions", "values", "sql"),
    [
        # A contradiction keeps the markers of the conditions it folds away.
        (
            lambda P: (P.age == 30, P.age == 10, P.id > Parameter("lo")),
            {"lo": 0},
            "SELECT name FROM person WHERE false",
        ),
        (
            lambda P: (P.age == 30, P.age == 10, P.id > Parameter("lo"), P.id < Parameter("hi")),
            {"lo": 0, "hi": 9},
            "SELECT name FROM person WHERE false",
        ),
        # Two parameters are two unknowns, not two different constants.
        (
            lambda P: (P.age == Parameter("a"), P.age == Parameter("b")),
            {"a": 36, "b": 36},
            "SELECT name FROM person WHERE age = 36",
        ),
    ],
    ids=["one-marker", "two-markers", "two-parameters-equal"],
)
def test_the_sql_text_takes_the_values_to_df_takes(world, conditions, values, sql):
    model, P, _ = world
    query = model.where(*conditions(P)).select(P.name)
    expected = sorted(model.con.execute(sql).fetchall())
    assert sorted(rows(query.to_df(values))) == expected
    assert sorted(model.con.execute(query.to_sql(), values).fetchall()) == expected


def test_rules_failure_raises_or_warns(world, monkeypatch, said):
    import korvo_duckdb.compiler.datalog_compiler as datalog

    model, P, _ = world

    def boom(model, query=None):
        raise RuntimeError("bad rule")

    monkeypatch.setattr(datalog, "evaluate_datalog_rules", boom)
    # The requirement check settles rules itself; this is the road's own evaluation.
    monkeypatch.setattr(model, "check_requirements", lambda query=None: None)
    # The road evaluates only rules that are due: the catch-up makes every one due.
    model.datalog_dirty = True
    query = model.where(P.age > 30).select(P.name)
    with pytest.raises(RuntimeError, match="datalog rule evaluation failed: bad rule") as info:
        query.to_df()
    assert isinstance(info.value.__cause__, RuntimeError)
    model.rule_evaluation_on_error = "warn"
    assert len(query.to_df()) == 2
    assert "WARNING: datalog rule evaluation failed: bad rule" in said()


def test_the_fallback_road_without_the_fast_table(world):
    model, P, _ = world
    model.use_cpp_compiler = False
    assert rows(model.where(P.age > 30).select(P.name).to_df()) == [("Ada",), (TRICKY,)]
    empty = model.where(P.age > 300).select(P.name).to_df()
    assert empty.empty and list(empty.columns) == ["name"]


def test_repeated_identities_are_refused_unless_a_key_constraint_holds(world, monkeypatch):
    model, P, _ = world
    real = model.con.execute
    statements = record_statements(model, monkeypatch)
    query = model.where(P.age > 30).select(P.name)
    query.to_df()
    assert not any("HAVING COUNT(*) > 1" in s for s in statements), "the key constraint holds"
    # Without the constraint the scan runs, and finds the repeat.
    real("CREATE OR REPLACE TABLE person AS SELECT * FROM person UNION ALL SELECT * FROM person")
    with pytest.raises(ValueError, match="Identity uniqueness violation for concept 'Person'"):
        model.where(P.age > 30).select(P.name).to_df()


def test_a_double_quote_in_the_ast_cannot_leave_the_identifier(world, monkeypatch):
    import duckdb

    model, P, _ = world
    monkeypatch.setattr(main, "serialize_query", lambda q: 'x" UNION SELECT 42 --')
    with pytest.raises(duckdb.Error, match="double quote"):
        model.where(P.age > 30).select(P.name).to_df()


def test_a_failed_run_leaves_the_locks_free_for_other_threads(world, monkeypatch):
    import threading

    model, P, _ = world
    real = main.serialize_query

    def failing(query):
        raise RuntimeError("serialiser down")

    monkeypatch.setattr(main, "serialize_query", failing)
    with pytest.raises(RuntimeError, match="serialiser down"):
        model.where(P.age > 30).select(P.name).to_df()
    monkeypatch.setattr(main, "serialize_query", real)
    answers: list = []
    worker = threading.Thread(
        target=lambda: answers.append(rows(model.where(P.age > 30).select(P.name).to_df()))
    )
    worker.start()
    worker.join(timeout=30)
    assert answers == [[("Ada",), (TRICKY,)]]


def test_a_moved_catalog_epoch_empties_the_cache(world):
    from korvo_duckdb.compiler.catalog_sync import invalidate_sync_epoch

    model, P, _ = world
    model.where(P.age > 30).select(P.name).to_df()
    model.where(P.age > 10).select(P.name).to_df()
    assert len(model._plan_cache) == 2
    invalidate_sync_epoch(model)
    assert rows(model.where(P.age > 30).select(P.name).to_df()) == [("Ada",), (TRICKY,)]
    assert len(model._plan_cache) == 1


def test_a_top_filter_answers_in_its_own_order_through_the_json_road(world):
    model, P, _ = world
    for direction, nulls in (("DESC", "NULLS FIRST"), ("ASC", "NULLS LAST")):

        def build(direction=direction):
            top = TopExpression(2, [SortKey(P.age, direction)])
            return model.where(top).select(P.name, P.age)

        expected = model.con.execute(
            f"SELECT name, age FROM person ORDER BY age {direction} {nulls} LIMIT 2"
        ).fetchall()
        got = build().to_df()
        assert [
            tuple(None if pd.isna(v) else v for v in r) for r in got.itertuples(index=False)
        ] == [tuple(r) for r in expected]
        assert any("sql" in e for e in model._plan_cache.values())
        assert len(build().to_df()) == 2
