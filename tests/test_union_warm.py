"""A warm union (its statement already stored) against its members, the model's data and its
schema moving under it: every answer is checked against hand-written SQL over the same tables."""

from __future__ import annotations

import pytest
from db_helpers import record_statements
from people_rows import declare_aged_people

from korvo_duckdb import Integer, String
from korvo_duckdb.parameter import Parameter
from korvo_duckdb.proxy import _plain_statement_kind
from korvo_duckdb.semantic_helpers import union

OLD_OR_YOUNG = "SELECT name FROM person WHERE age > 40 UNION SELECT name FROM person WHERE age < 25"


@pytest.fixture
def world(model):
    """Persons 1 Ada 36, 2 Bo 20, 3 Cy 50, 4 Dee 41."""
    return declare_aged_people(model)


def old_or_young(model, P):
    return union(model.where(P.age > 40).select(P.name), model.where(P.age < 25).select(P.name))


def rows(frame) -> list:
    return sorted(map(tuple, frame.itertuples(index=False)))


def sql_rows(model, sql: str) -> list:
    return sorted(model.con.execute(sql).fetchall())


def warm(build):
    """Run the union twice, so that the second run and every later one is a hit."""
    build().to_df()
    return build().to_df()


@pytest.mark.parametrize(
    ("change", "sql"),
    [
        (
            lambda u, P: u.queries[0].where(P.age < 45),
            "SELECT name FROM person WHERE age > 40 AND age < 45 "
            "UNION SELECT name FROM person WHERE age < 25",
        ),
        (
            lambda u, P: u.queries[1].filters.clear(),
            "SELECT name FROM person WHERE age > 40 UNION SELECT name FROM person",
        ),
        (
            lambda u, P: setattr(u.queries[1].filters[0], "right", 40),
            "SELECT name FROM person WHERE age > 40 UNION SELECT name FROM person WHERE age < 40",
        ),
        (
            lambda u, P: u.queries.pop(),
            "SELECT name FROM person WHERE age > 40",
        ),
        (
            lambda u, P: setattr(u, "set_op", "UNION ALL"),
            "SELECT name FROM person WHERE age > 40 "
            "UNION ALL SELECT name FROM person WHERE age < 25",
        ),
    ],
    ids=["member-builder", "member-list-cleared", "member-node-edited", "member-dropped", "set-op"],
)
def test_a_union_changed_after_warm_runs_gets_its_own_answer(world, change, sql):
    model, P = world
    u = old_or_young(model, P)
    u.to_df()
    assert rows(u.to_df()) == sql_rows(model, OLD_OR_YOUNG)
    change(u, P)
    assert rows(u.to_df()) == sql_rows(model, sql)
    assert rows(u.to_df()) == sql_rows(model, sql)


def test_a_warm_hit_runs_only_the_stored_statement(world, monkeypatch):
    model, P = world
    expected = sql_rows(model, OLD_OR_YOUNG)
    hand = model.con.execute(OLD_OR_YOUNG).df()
    assert rows(warm(lambda: old_or_young(model, P))) == expected
    statements = record_statements(model, monkeypatch)
    frame = old_or_young(model, P).to_df()
    (entry,) = model._plan_cache.values()
    assert statements == [entry["compiled_sql"]]
    # The rows are the database's own DataFrame of that statement.
    assert rows(frame) == expected
    assert list(frame.columns) == ["name"] and frame.dtypes.tolist() == hand.dtypes.tolist()


def test_a_parameter_in_a_member_is_refused_without_params_warm_or_cold(world):
    model, P = world

    def with_parameter():
        return union(
            model.where(P.age > Parameter("lo")).select(P.name),
            model.where(P.age < 25).select(P.name),
        )

    # Run first with its values: the stored statement holds "$lo" and must not
    # answer a later run that passes none.
    assert rows(with_parameter().to_df({"lo": 40})) == sql_rows(model, OLD_OR_YOUNG)
    for _ in range(2):
        with pytest.raises(ValueError, match="has parameters, but no 'params' dict"):
            with_parameter().to_df()
    u = old_or_young(model, P)
    warm(lambda: u)
    u.queries[1].where(P.age > Parameter("floor"))
    with pytest.raises(ValueError, match="has parameters, but no 'params' dict"):
        u.to_df()
    expected = "SELECT name FROM person WHERE age > 40 UNION SELECT name FROM person WHERE age = 20"
    assert rows(u.to_df({"floor": 19})) == sql_rows(model, expected)


@pytest.mark.parametrize("writer", ["connection", "loader"])
def test_a_requirement_broken_after_warm_runs_is_raised_by_the_next_union(world, writer):
    model, P = world
    model.require(P.age >= 18, name="adult")
    warm(lambda: old_or_young(model, P))
    if writer == "connection":
        model.con.execute("INSERT INTO person VALUES (5, 'Eve', 12)")
    else:
        model.define(P.new(id=5, name="Eve", age=12))
    with pytest.raises(ValueError, match="Requirement 'adult' violated"):
        old_or_young(model, P).to_df()


def test_a_repeated_identity_written_after_warm_runs_is_refused(world):
    model, P = world
    warm(lambda: old_or_young(model, P))
    model.con.execute(
        "CREATE OR REPLACE TABLE person AS SELECT * FROM person UNION ALL SELECT * FROM person"
    )
    with pytest.raises(ValueError, match="Identity uniqueness violation for concept 'Person'"):
        old_or_young(model, P).to_dict()


def test_warm_unions_follow_data_schema_and_catalog_moves(world):
    from korvo_duckdb.compiler.catalog_sync import invalidate_sync_epoch

    model, P = world
    build = lambda: old_or_young(model, P)  # noqa: E731
    warm(build)
    model.con.execute("INSERT INTO person VALUES (5, 'Eve', 70)")
    assert rows(build().to_df()) == sql_rows(model, OLD_OR_YOUNG)
    P.nick = model.Property(f"{P} has {String:nick}")
    model.define(P.new(id=6, name="Flo", age=10, nick="f"))
    assert rows(warm(build)) == sql_rows(model, OLD_OR_YOUNG)
    invalidate_sync_epoch(model)
    model.con.execute("INSERT INTO person (id, name, age) VALUES (7, 'Gus', 80)")
    assert sorted(r["name"] for r in build().to_dict()) == [
        r[0] for r in sql_rows(model, OLD_OR_YOUNG)
    ]


def test_a_warm_union_over_derived_rows_sees_rules_settled_after_new_edges(model):
    N = model.Concept("Node", identify_by={"id": Integer})
    N.edge = model.Relationship(f"{N} links to {N:dst}")
    N.reach = model.Relationship(f"{N} reaches {N:dst}")
    model.define(*(N.new(id=i) for i in range(1, 6)))
    a, b, c = N.ref(), N.ref(), N.ref()
    model.where(N.edge(a, b)).define(N.reach(a, b))
    model.where(N.reach(a, b), N.edge(b, c)).define(N.reach(a, c))
    model.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2), (2, 3)")

    def from_one_or_into_five():
        x, y, s, t = N.ref(), N.ref(), N.ref(), N.ref()
        return union(
            model.where(N.reach(x, y), x.id == 1).select(y.id.alias("n")),
            model.where(N.reach(s, t), t.id == 5).select(s.id.alias("n")),
        )

    closure = (
        "WITH RECURSIVE r(s, t) AS (SELECT source_id, target_id FROM rel_node_edge_node UNION "
        "SELECT r.s, e.target_id FROM r JOIN rel_node_edge_node e ON e.source_id = r.t) "
        "SELECT t FROM r WHERE s = 1 UNION SELECT s FROM r WHERE t = 5"
    )
    assert rows(warm(from_one_or_into_five)) == sql_rows(model, closure) == [(2,), (3,)]
    model.con.execute("INSERT INTO rel_node_edge_node VALUES (3, 4), (4, 5)")
    assert rows(from_one_or_into_five().to_df()) == sql_rows(model, closure)
    assert sql_rows(model, closure) == [(1,), (2,), (3,), (4,), (5,)]


@pytest.mark.parametrize(
    ("text", "kind"),
    [
        ('(SELECT "a" FROM t) UNION (SELECT "a" FROM u)', "select"),
        (" ( (select 1) EXCEPT (select 2))", "select"),
        ("(SELECT 1); DROP TABLE t", None),
        ("(SELECT drev_compile_ast('x'))", None),
        # a path search's statement calls only engine functions that read
        (
            'SELECT "drev_walk".w FROM (SELECT unnest(drev_rpq_walk(1, 2)) AS w) AS "drev_walk"',
            "select",
        ),
        (
            'SELECT "drev_walk".w FROM (SELECT unnest(drev_rpq_ends(1, 2)) AS w) AS "drev_walk"',
            "select",
        ),
        ("SELECT drev_rpq_walk(1, 2), drev_register_concept('x')", None),
        ("INSERT INTO t SELECT unnest(drev_rpq_walk(1, 2))", None),
        ('SELECT * FROM "drev_query_x"', None),
        ("(INSERT INTO t VALUES (1))", None),
        ("INSERT INTO t VALUES (1)", "insert"),
    ],
)
def test_a_unions_statement_is_a_plain_select_to_the_connection(text, kind):
    """The connection's upkeep after a statement is skipped for a parenthesised SELECT,
    as for any SELECT, and only for it."""
    assert _plain_statement_kind(text) == kind
