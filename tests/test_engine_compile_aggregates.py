"""Aggregates and per-group tops beyond the golden cases: a parameter as K
through the library's parameter markers, a grouped query built with the
library answering as pandas does, and rows picked by a limit or a per-group top
before they are aggregated."""

from __future__ import annotations

import pandas as pd
import pytest

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.compiler.sql_postprocess import postprocess_sql
from korvo_duckdb.parameter import Parameter
from korvo_duckdb.std import aggregates as ag
from korvo_duckdb.types import Integer, String

TOP_K = (
    "[9,,,[10,,,[1,name,e]][11,,,[6,top,'__DREV_PARAM_k__',[12,,,[1,dept,e]]"
    "[6,sort_keys,,[6,sort_key_DESC,,[1,salary,e]][6,sort_key_ASC,,[1,id,e]]]]]"
    "[12,,,][13,,,[0,e,Emp]][15,,,]]"
)


def test_a_parameter_as_per_group_k_is_bound_by_name(engine):
    engine.execute(
        "CREATE TABLE emp AS SELECT * FROM (VALUES (1, 'ann', 1, 100), (2, 'ben', 1, 90), "
        "(3, 'cat', 1, 80), (4, 'dan', 2, 70), (5, 'eve', 2, 60)) t(id, name, dept_id, salary)"
    )
    engine.execute("SELECT drev_register_concept('Emp', 'emp', 'id', '')").fetchall()
    for prop, column in (("name", "name"), ("salary", "salary")):
        engine.execute("SELECT drev_register_property('Emp', ?, ?)", [prop, column]).fetchall()
    engine.execute(
        "SELECT drev_register_relationship('Emp', 'dept', 'Dept', 'FK:dept_id')"
    ).fetchall()
    sql = engine.execute("SELECT drev_compile_ast(?)", [TOP_K]).fetchone()[0]
    assert sql.endswith("<= '__DREV_PARAM_k__'")
    runnable = postprocess_sql(sql)
    assert runnable.endswith("<= $k")
    for k, names in ((1, {"ann", "dan"}), (2, {"ann", "ben", "dan", "eve"})):
        assert {row[0] for row in engine.execute(runnable, {"k": k}).fetchall()} == names


def test_a_grouped_query_built_with_the_library_answers_as_pandas_does(model):
    Customer = model.Concept("Customer", identify_by={"id": Integer})
    Order = model.Concept("Order", identify_by={"oid": Integer})
    Order.amount = model.Property(f"{Order} has {Integer:amount}")
    Order.cust = model.Property(f"{Order} has {Integer:cust}")
    orders = pd.DataFrame(
        {"oid": [10, 11, 12, 13], "amount": [50, 70, -5, None], "cust": [1, 1, 2, 2]}
    )
    model.define(*(Customer.new(id=i) for i in (1, 2, 3)))
    model.define(
        *(
            Order.new(oid=r.oid, amount=None if pd.isna(r.amount) else int(r.amount), cust=r.cust)
            for r in orders.itertuples()
        )
    )
    query = model.where(Order.cust == Customer.id).select(
        Customer.id,
        AggregateExpression("sum", Order.amount).per(Customer),
        AggregateExpression("count", Order).per(Customer),
    )
    got = query.to_df()
    grouped = orders.groupby("cust")
    expected = pd.DataFrame(
        {
            "id": grouped.size().index,
            "sum": grouped["amount"].sum().values,
            "count": grouped.size().values,
        }
    )
    got = got.sort_values("id").reset_index(drop=True)
    assert got.iloc[:, 0].tolist() == expected["id"].tolist()
    assert got.iloc[:, 1].astype(float).tolist() == expected["sum"].astype(float).tolist()
    assert got.iloc[:, 2].tolist() == expected["count"].tolist()


PEOPLE = [
    (1, "a", 90, "x"),
    (2, "b", 90, "x"),
    (3, "c", 70, "y"),
    (4, "d", None, "y"),
    (5, "e", 50, "y"),
    (6, "f", 30, "z"),
]


@pytest.fixture
def people(model):
    P = model.Concept("Person", identify_by={"id": Integer})
    P.name = model.Property(f"{P} has {String:name}")
    P.score = model.Property(f"{P} has {Integer:score}")
    P.team = model.Property(f"{P} has {String:team}")
    for pid, name, score, team in PEOPLE:
        values = {"id": pid, "name": name, "team": team}
        if score is not None:
            values["score"] = score
        model.define(P.new(**values))
    return model, P


def _rows(frame) -> list:
    return sorted(
        tuple(
            None if pd.isna(value) else int(value) if isinstance(value, float) else value
            for value in row
        )
        for row in frame.itertuples(index=False)
    )


def _sql_rows(model, sql: str) -> list:
    return _rows(model.con.execute(sql).df())


def test_rows_chosen_before_aggregating_answer_as_hand_written_sql(people):
    """A limit without sort keys and a per-group top over row values pick the
    rows the aggregates read; on every road the answer is hand-written SQL's."""
    model, P = people
    cases = [
        (
            lambda: model.where(ag.limit(3)).select(ag.count(P)),
            None,
            "SELECT count(*) FROM (SELECT * FROM person LIMIT 3)",
        ),
        (
            # more room than rows: every matching row is read
            lambda: model.where(P.score >= 70, ag.limit(10)).select(ag.count(P), ag.sum(P.score)),
            None,
            "SELECT count(*), sum(score) FROM person WHERE score >= 70",
        ),
        (
            lambda: model.where(ag.limit(Parameter("k"))).select(ag.count(P)),
            {"k": 2},
            "SELECT count(*) FROM (SELECT * FROM person LIMIT 2)",
        ),
        (
            # a tie at the cut sums alike; a missing score is first in a descending top
            lambda: model.where(ag.top(1, P.score).per(P.team)).select(
                P.team, ag.sum(P.score).per(P.team), ag.count(P).per(P.team)
            ),
            None,
            "SELECT team, sum(score), count(*) FROM (SELECT * FROM person QUALIFY row_number() "
            "OVER (PARTITION BY team ORDER BY score DESC NULLS FIRST) <= 1) GROUP BY team",
        ),
        (
            # a row value orders rows, not teams: the three best rows, then a sum per team
            lambda: model.where(ag.top(3, P.score)).select(P.team, ag.sum(P.score).per(P.team)),
            None,
            "SELECT team, sum(score) FROM (SELECT * FROM person ORDER BY score DESC NULLS FIRST "
            "LIMIT 3) GROUP BY team",
        ),
        (
            # a group key as the sort key still orders the teams
            lambda: model.where(ag.top(1, P.team)).select(P.team, ag.sum(P.score).per(P.team)),
            None,
            "SELECT team, sum(score) FROM person GROUP BY team ORDER BY team DESC LIMIT 1",
        ),
        (
            lambda: model.where(ag.bottom(Parameter("k"), P.score).per(P.team)).select(
                P.team, ag.sum(P.score).per(P.team)
            ),
            {"k": 2},
            "SELECT team, sum(score) FROM (SELECT * FROM person QUALIFY row_number() "
            "OVER (PARTITION BY team ORDER BY score ASC NULLS LAST) <= 2) GROUP BY team",
        ),
    ]
    for build, params, sql in cases:
        expected = _sql_rows(model, sql)
        if params is None:
            assert _rows(build().to_df()) == expected, sql
            text = build().to_sql()
            assert _rows(model.con.execute(text).df()) == expected, sql
        assert _rows(build().to_df(params or {})) == expected, sql
        assert _rows(model.con.execute(build().to_sql(), params or {}).df()) == expected, sql


def test_a_count_of_an_embedded_query_counts_its_rows(people):
    model, P = people
    kept = model.where(P.score > 60).select(P.team, P.score)
    counted = model.select(ag.count(kept))
    expected = _sql_rows(model, "SELECT count(*) FROM person WHERE score > 60")
    # (x, 90) twice: each row of the query counts, repeats included
    assert _rows(counted.to_df()) == expected == [(3,)]
    # The text road reads the query's rows too (it wrote count((SELECT a, b ...)) before).
    assert _rows(model.con.execute(counted.to_sql()).df()) == expected
    assert _rows(counted.to_df({})) == expected
