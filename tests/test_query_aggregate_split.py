"""Per-key aggregates over unrelated references answer as separate per-key SQL would,
and a distinct-limit filter no split took is refused with its shape."""

from __future__ import annotations

import pytest

from korvo_duckdb import Integer, String
from korvo_duckdb.parameter import Parameter
from korvo_duckdb.query_aggregate_split import (
    _params_referenced_in_sql,
    split_multi_ref_aggregate_query,
)
from korvo_duckdb.std.aggregates import avg, bottom_distinct, count, top_distinct
from korvo_duckdb.std.aggregates import sum as sum_


@pytest.fixture
def world(model):
    """Depts 0..2; employees 0..4 in depts 0,1,0,1,0; projects 0..3 in depts 0,1,2,0 with
    budgets 0,10,20,30. Dept 2 has projects but no employees."""
    D = model.Concept("Dept", identify_by={"did": Integer})
    E = model.Concept("Emp", identify_by={"eid": Integer})
    J = model.Concept("Proj", identify_by={"pid": Integer})
    D.name = model.Property(f"{D} has {String:name}")
    E.age = model.Property(f"{E} has {Integer:age}")
    E.dept = model.Property(f"{E} works in {D:dept}")
    J.dept = model.Property(f"{J} belongs to {D:dept}")
    J.budget = model.Property(f"{J} has {Integer:budget}")
    model.define(*(D.new(did=i, name=f"d{i}") for i in range(3)))
    model.define(*(E.new(eid=i, dept=i % 2, age=20 + i) for i in range(5)))
    model.define(*(J.new(pid=i, dept=i % 3, budget=10 * i) for i in range(4)))
    return model, D, E, J


# Per dept: employees and the projects' budget, each counted on its own; a dept is
# answered when it has both (the query's conditions need an employee and a project).
HAND = """
SELECT d.name, e.n AS emps, j.total AS budget
FROM dept d
JOIN (SELECT dept_id, count(*) AS n FROM emp WHERE age > {age} GROUP BY dept_id) e
  ON e.dept_id = d.did
JOIN (SELECT dept_id, sum(budget) AS total FROM proj GROUP BY dept_id) j
  ON j.dept_id = d.did
"""


def rows(frame) -> list:
    return sorted(tuple(r) for r in frame.itertuples(index=False))


def per_dept(model, D, E, J, extra=None):
    """Employees and budgets per dept; `extra` adds filters on the employee and project."""
    e, j = E.ref(), J.ref()
    filters = extra(e, j) if extra is not None else []
    return model.where(e.dept == D, j.dept == D, *filters).select(
        D.name.alias("dept"),
        count(e).per(D).alias("emps"),
        sum_(j.budget).per(D).alias("budget"),
    )


def both_roads(query) -> tuple:
    """The library split's frame and the frame of the engine's own SQL for `query`."""
    assert split_multi_ref_aggregate_query(query) is not None
    return query.to_df(), query.model.con.execute(query.to_sql()).df()


def test_unrelated_aggregates_do_not_multiply_each_other(world):
    model, D, E, J = world
    query = per_dept(model, D, E, J)
    projections, filters = list(query.projections), list(query.filters)
    expected = sorted(model.con.execute(HAND.format(age=0)).fetchall())
    frame, engine = both_roads(query)
    assert list(frame.columns) == list(engine.columns) == ["dept", "emps", "budget"]
    assert list(frame.index) == list(range(len(frame)))
    assert rows(frame) == rows(engine) == expected
    assert query.projections == projections and query.filters == filters
    # The same answer keyed per(Dept.did); unaliased columns named as the unsplit query names them.
    e, j = E.ref(), J.ref()
    by_id = model.where(e.dept == D, j.dept == D).select(
        D.name, count(e).per(D.did), sum_(j.budget).per(D)
    )
    frame, engine = both_roads(by_id)
    assert list(frame.columns) == list(engine.columns) == ["name", "val", "val_1"]
    assert rows(frame) == rows(engine) == expected


def test_each_filter_and_parameter_stays_with_its_own_references(world):
    model, D, E, J = world
    query = per_dept(model, D, E, J, lambda e, j: [e.age > Parameter("age")])
    expected = sorted(model.con.execute(HAND.format(age=22)).fetchall())
    assert rows(query.to_df({"age": 22})) == expected
    query = per_dept(model, D, E, J, lambda e, j: [e.age > 22])
    frame, engine = both_roads(query)
    assert rows(frame) == rows(engine) == expected
    assert _params_referenced_in_sql("SELECT '$a' AS x WHERE y > $b", {"a": 1, "b": 2}) == {"b": 2}
    assert _params_referenced_in_sql("WHERE y > $ab", {"a": 1}) == {}


def test_a_scalar_aggregate_beside_them_is_computed_once_over_its_own_filters(world):
    model, D, E, J = world
    e, j, anyone = E.ref(), J.ref(), E.ref()
    query = model.where(e.dept == D, j.dept == D).select(
        D.name.alias("dept"),
        count(e).per(D).alias("emps"),
        avg(j.budget).per(D).alias("mean"),
        count(anyone).where(anyone.age > 22),
    )
    frame = query.to_df()
    assert list(frame.columns) == ["dept", "emps", "mean", "val"]
    assert rows(frame) == [("d0", 3, 15.0, 2), ("d1", 2, 10.0, 2)]


def test_a_key_one_reference_has_no_row_for_is_not_answered_on_either_road(world):
    model, D, E, J = world
    e, j = E.ref(), J.ref()
    query = model.where(e.dept == D, j.dept == D).select(
        D.name.alias("dept"),
        avg(e.age).per(D).alias("mean_age"),
        sum_(j.budget).per(D).alias("budget"),
    )
    # Dept 2 has projects but no employees: no employee satisfies e.dept == d2.
    expected = model.con.execute(
        "SELECT d.name, e.mean_age, j.total FROM dept d "
        "JOIN (SELECT dept_id, avg(age) AS mean_age FROM emp GROUP BY dept_id) e "
        "ON e.dept_id = d.did "
        "JOIN (SELECT dept_id, sum(budget) AS total FROM proj GROUP BY dept_id) j "
        "ON j.dept_id = d.did"
    ).fetchall()
    frame, engine = both_roads(query)
    assert rows(frame) == rows(engine) == sorted(expected) == [("d0", 22.0, 30), ("d1", 22.0, 10)]
    # An employee filter that leaves a dept with no employee drops that dept too.
    older = per_dept(model, D, E, J, lambda e, j: [e.age > 23])
    frame, engine = both_roads(older)
    assert rows(frame) == rows(engine) == [("d0", 1, 30)]


def test_unnamed_aggregates_come_back_under_the_single_statement_names(world):
    model, D, E, J = world
    e, j = E.ref(), J.ref()
    query = model.where(e.dept == D, j.dept == D).select(
        D.name.alias("dept"), count(e).per(D), sum_(j.budget).per(D)
    )
    frame, engine = both_roads(query)
    assert list(frame.columns) == list(engine.columns) == ["dept", "val", "val_1"]
    assert rows(frame) == rows(engine) == sorted(model.con.execute(HAND.format(age=0)).fetchall())


def test_shapes_a_single_statement_answers_are_declined(world):
    model, D, E, J = world
    e, j = E.ref(), J.ref()
    key = D.name.alias("dept")
    declined = {
        "one per-key aggregate": model.where(e.dept == D).select(key, count(e).per(D).alias("n")),
        "one reference twice": model.where(e.dept == D).select(
            key, count(e).per(D).alias("n"), sum_(e.age).per(D).alias("s")
        ),
        "two keys": model.where(e.dept == D, j.dept == D).select(
            key, count(e).per(D).alias("n"), sum_(j.budget).per(j).alias("s")
        ),
        "linked by equality": model.where(e.dept == D, j.dept == D, e.age == j.budget).select(
            key, count(e).per(D).alias("n"), sum_(j.budget).per(D).alias("s")
        ),
        "linked by another comparison": model.where(
            e.dept == D, j.dept == D, e.age > j.budget
        ).select(key, count(e).per(D).alias("n"), sum_(j.budget).per(D).alias("s")),
        "only the key": model.select(key, count(D).per(D).alias("a"), count(D).per(D).alias("b")),
        "no key projection": model.where(e.dept == D, j.dept == D).select(
            count(e).per(D).alias("n"), sum_(j.budget).per(D).alias("s")
        ),
    }
    for name, query in declined.items():
        before = (list(query.projections), list(query.filters))
        assert split_multi_ref_aggregate_query(query) is None, name
        assert (list(query.projections), list(query.filters)) == before, name
    # The engine answers a condition between the two references itself.
    linked = declined["linked by another comparison"]
    expected = model.con.execute(
        "SELECT d.name, count(DISTINCT e.eid), "
        "(SELECT sum(p.budget) FROM proj p WHERE p.dept_id = d.did AND EXISTS "
        "(SELECT 1 FROM emp x WHERE x.dept_id = d.did AND x.age > p.budget)) "
        "FROM dept d JOIN emp e ON e.dept_id = d.did "
        "WHERE EXISTS (SELECT 1 FROM proj p WHERE p.dept_id = d.did AND e.age > p.budget) "
        "GROUP BY d.did, d.name"
    ).fetchall()
    assert rows(linked.to_df()) == sorted(expected)


@pytest.mark.parametrize("limit", [top_distinct, bottom_distinct])
def test_a_distinct_limit_no_split_took_is_refused_on_every_road(world, limit):
    model, D, E, J = world
    query = model.where(limit(2, E.age)).select(E.eid, E.age)
    kind = limit.__name__
    message = f"{kind}\\(\\.\\.\\.\\) requires select\\(distinct\\(\\.\\.\\.\\)\\)"
    for run in (query.to_df, lambda: query.to_df({}), query.to_sql):
        with pytest.raises(ValueError, match=message):
            run()
