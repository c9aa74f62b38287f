"""Aggregates, rankings, windows and row limits built with the standard
library answer through `to_df` as hand-written SQL over the same table does.

The people below hold ties (two 40s in team x, two 50s in team y), a missing
age in team y, and a team z whose only member has no age: a group with
nothing to aggregate.
"""

from __future__ import annotations

import math

import numpy as np
import pytest

from korvo_duckdb import Integer, String
from korvo_duckdb.expression import Expression
from korvo_duckdb.parameter import Parameter
from korvo_duckdb.semantic_helpers import union
from korvo_duckdb.std import aggregates as ag

PEOPLE = [
    (1, "a", 30, "x"),
    (2, "b", 40, "x"),
    (3, "c", 40, "x"),
    (4, "d", 10, "x"),
    (5, "e", 50, "y"),
    (6, "f", 50, "y"),
    (7, "g", 20, "y"),
    (8, "h", None, "y"),
    (9, "i", None, "z"),
]


@pytest.fixture
def people(model):
    P = model.Concept("Person", identify_by={"id": Integer})
    P.name = model.Property(f"{P} has {String:name}")
    P.age = model.Property(f"{P} has {Integer:age}")
    P.team = model.Property(f"{P} has {String:team}")
    # One define for every person; a missing age is left unset, not set to null.
    model.define(
        *(
            P.new(id=pid, name=name, team=team, **({} if age is None else {"age": age}))
            for pid, name, age, team in PEOPLE
        )
    )
    return model, P


def _value(value):
    """One cell made comparable: every kind of missing value is None, floats rounded."""
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return None
    if type(value).__name__ == "NAType":
        return None
    if isinstance(value, float):
        return round(value, 9)
    if hasattr(value, "item"):
        return _value(value.item())
    return value


def _rows(rows) -> list:
    return sorted(
        (tuple(_value(v) for v in row) for row in rows),
        key=lambda row: tuple((v is None, str(v)) for v in row),
    )


def _frame_rows(frame) -> list:
    return _rows(frame.itertuples(index=False))


def _sql(model, text: str) -> list:
    return _rows(model.con.execute(text).fetchall())


AGGREGATES = [
    ("count", "count(age)"),
    ("sum", "sum(age)"),
    ("min", "min(age)"),
    ("max", "max(age)"),
    ("avg", "avg(age)"),
    ("product", "product(age)"),
    ("stddev_samp", "stddev_samp(age)"),
    ("median", "median(age)"),
    ("mode", "mode(age)"),
    ("entropy", "entropy(age)"),
    ("stddev_pop", "stddev_pop(age)"),
    ("var_pop", "var_pop(age)"),
    ("var_samp", "var_samp(age)"),
    ("approx_count_distinct", "approx_count_distinct(age)"),
]


@pytest.mark.parametrize(("name", "sql"), AGGREGATES, ids=[name for name, _ in AGGREGATES])
def test_each_aggregate_per_group_and_over_everything(people, name, sql):
    model, P = people
    build = getattr(ag, name)
    grouped = model.select(P.team, build(P.age).per(P.team)).to_df()
    assert _frame_rows(grouped) == _sql(model, f"SELECT team, {sql} FROM person GROUP BY team")
    whole = model.select(build(P.age)).to_df()
    assert _frame_rows(whole) == _sql(model, f"SELECT {sql} FROM person")
    prefixed = getattr(ag.per(P.team), name, None)
    if prefixed is not None:
        again = model.select(P.team, prefixed(P.age)).to_df()
        assert _frame_rows(again) == _frame_rows(grouped)


def test_counting_entities_and_joining_strings_per_group(people):
    model, P = people
    got = model.select(
        P.team, ag.count(P).per(P.team), ag.string_join(P.name, sep="|").per(P.team)
    ).to_df()
    expected = model.con.execute(
        "SELECT team, count(*), list_sort(list(name)) FROM person GROUP BY team"
    ).fetchall()
    answered = [(t, c, sorted(j.split("|"))) for t, c, j in got.itertuples(index=False)]
    assert sorted(answered) == sorted((t, c, list(n)) for t, c, n in expected)


WINDOWS = [
    (lambda P: ag.rank(ag.desc(P.age)).per(P.team),
     "rank() OVER (PARTITION BY team ORDER BY age DESC NULLS FIRST)"),
    (lambda P: ag.dense_rank(P.age),
     "dense_rank() OVER (ORDER BY age ASC NULLS LAST)"),
    (lambda P: ag.percent_rank(ag.desc(P.age)).per(P.team),
     "percent_rank() OVER (PARTITION BY team ORDER BY age DESC NULLS FIRST)"),
    (lambda P: ag.cume_dist(P.age).per(P.team),
     "cume_dist() OVER (PARTITION BY team ORDER BY age ASC NULLS LAST)"),
    (lambda P: ag.row_number(ag.desc(P.age), P.id).per(P.team),
     "row_number() OVER (PARTITION BY team ORDER BY age DESC NULLS FIRST, id)"),
    (lambda P: ag.cumsum_asc(P.age, P.id).per(P.team),
     "sum(age) OVER (PARTITION BY team ORDER BY id ROWS UNBOUNDED PRECEDING)"),
    (lambda P: ag.cummax_asc(P.age, P.id),
     "max(age) OVER (ORDER BY id ROWS UNBOUNDED PRECEDING)"),
    (lambda P: ag.cummin_asc(P.age, ag.desc(P.id)).per(P.team),
     "min(age) OVER (PARTITION BY team ORDER BY id DESC ROWS UNBOUNDED PRECEDING)"),
    (lambda P: ag.sum_over(P.age).per(P.team), "sum(age) OVER (PARTITION BY team)"),
    (lambda P: ag.avg_over(P.age), "avg(age) OVER ()"),
    (lambda P: ag.min_over(P.age).per(P.team), "min(age) OVER (PARTITION BY team)"),
    (lambda P: ag.max_over(P.age).per(P.team), "max(age) OVER (PARTITION BY team)"),
    (lambda P: ag.count_over(P.age).per(P.team), "count(age) OVER (PARTITION BY team)"),
    (lambda P: ag.count_over(), "count(*) OVER ()"),
    (lambda P: ag.lag(P.age, P.id, offset=2, default=-1).per(P.team),
     "lag(age, 2, -1) OVER (PARTITION BY team ORDER BY id)"),
    (lambda P: ag.lead(P.age, P.id).per(P.team),
     "lead(age) OVER (PARTITION BY team ORDER BY id)"),
    (lambda P: ag.first_value(P.age, ag.desc(P.id)).per(P.team),
     "first_value(age) OVER (PARTITION BY team ORDER BY id DESC)"),
    (lambda P: ag.last_value(P.age, P.id).per(P.team),
     "last_value(age) OVER (PARTITION BY team ORDER BY id "
     "ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING)"),
    (lambda P: ag.nth_value(P.age, 2, P.id).per(P.team),
     "nth_value(age, 2) OVER (PARTITION BY team ORDER BY id "
     "ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING)"),
]  # fmt: skip


@pytest.mark.parametrize(("build", "sql"), WINDOWS, ids=[sql for _, sql in WINDOWS])
def test_each_window_keeps_every_row_with_its_own_value(people, build, sql):
    model, P = people
    got = model.select(P.id, build(P)).to_df()
    assert len(got) == len(PEOPLE)
    assert _frame_rows(got) == _sql(model, f"SELECT id, {sql} FROM person")


TOPS = [
    (lambda P: ag.top(2, P.age), "ORDER BY age DESC NULLS FIRST LIMIT 2"),
    (lambda P: ag.bottom(3, P.age), "ORDER BY age ASC NULLS LAST LIMIT 3"),
    (lambda P: ag.limit(2, ag.asc(P.age)), "ORDER BY age ASC NULLS LAST LIMIT 2"),
    (lambda P: ag.top(0, P.age), "LIMIT 0"),
    (lambda P: ag.bottom(1, P.age).per(P.team),
     "QUALIFY row_number() OVER (PARTITION BY team ORDER BY age ASC NULLS LAST) <= 1"),
    (lambda P: ag.top(2, ag.asc(P.age)).per(P.team),
     "QUALIFY row_number() OVER (PARTITION BY team ORDER BY age ASC NULLS LAST) <= 2"),
    # a count taken from pandas is a numpy integer
    (lambda P: ag.top(np.int64(2), P.age), "ORDER BY age DESC NULLS FIRST LIMIT 2"),
    (lambda P: ag.bottom(np.int32(1), P.age).per(P.team),
     "QUALIFY row_number() OVER (PARTITION BY team ORDER BY age ASC NULLS LAST) <= 1"),
]  # fmt: skip


@pytest.mark.parametrize(("build", "sql"), TOPS, ids=[sql for _, sql in TOPS])
def test_each_row_limit_keeps_the_rows_sql_keeps(people, build, sql):
    model, P = people
    got = model.where(build(P)).select(P.team, P.age).to_df()
    # Rows tied at the cut may be either: their team and age are what both sides share.
    assert _frame_rows(got) == _sql(model, f"SELECT team, age FROM person {sql}")


def test_a_parameter_as_per_group_k_binds_at_each_run(people):
    model, P = people
    query = model.where(ag.bottom(Parameter("k"), P.age).per(P.team)).select(P.team, P.age)
    for k in (0, 1, 2, 5):
        expected = _sql(
            model,
            "SELECT team, age FROM person QUALIFY row_number() OVER "
            f"(PARTITION BY team ORDER BY age ASC NULLS LAST) <= {k}",
        )
        assert _frame_rows(query.to_df({"k": k})) == expected


def test_order_by_keeps_every_row_in_its_keys_order(people):
    model, P = people
    got = model.where(ag.order_by(ag.desc(P.age), P.id)).select(P.id).to_df()
    expected = model.con.execute(
        "SELECT id FROM person ORDER BY age DESC NULLS FIRST, id"
    ).fetchall()
    assert got["id"].tolist() == [row[0] for row in expected]


def test_count_and_sum_of_combined_rows_read_leading_arguments_alike(people):
    """A leading argument widens the rows a set operation combines, for count and sum
    alike; only .per() groups them."""
    model, P = people
    x, g = Integer.ref("x"), String.ref("g")
    members = (model.where(P.age > 30), model.where(P.age < 45))
    reads = (Expression(P.age, "=", x), Expression(P.team, "=", g))
    combined = (
        "(SELECT team, age FROM person WHERE age > 30 "
        "UNION SELECT team, age FROM person WHERE age < 45)"
    )
    for build, total in ((ag.count, "count(*)"), (ag.sum, "sum(age)")):
        whole = model.where(union(*members), *reads).select(build(g, x))
        assert _frame_rows(whole.to_df()) == _sql(model, f"SELECT {total} FROM {combined}")
        grouped = model.where(union(*members), *reads).select(build(g, x).per(g))
        assert _frame_rows(grouped.to_df()) == _sql(
            model, f"SELECT team, {total} FROM {combined} GROUP BY team"
        )


def test_rollup_levels_as_values_and_as_conditions_on_the_groups(people):
    model, P = people
    levels = model.select(
        P.team, P.name, ag.count(P), ag.grouping(P.team), ag.grouping_id(P.team, P.name)
    ).rollup(P.team, P.name)
    assert _frame_rows(levels.to_df()) == _sql(
        model,
        "SELECT team, name, count(*), grouping(team), grouping_id(team, name) "
        "FROM person GROUP BY ROLLUP (team, name)",
    )
    finest = model.where(ag.grouping(P.team) == 0).select(P.team, ag.sum(P.age)).rollup(P.team)
    assert _frame_rows(finest.to_df()) == _sql(
        model, "SELECT team, sum(age) FROM person GROUP BY team"
    )


# A `.per(...)` aggregate beside a column its keys do not fix: grouping by that
# column too would answer another question (one row per person, counted 1).
PER_BESIDE_UNFIXED = {
    "count beside the key": ("count", lambda P: (P.id, P.team, ag.count(P).per(P.team))),
    "sum": ("sum", lambda P: (P.name, ag.sum(P.age).per(P.team))),
    "min": ("min", lambda P: (P.id, ag.min(P.age).per(P.team))),
    "max": ("max", lambda P: (P.name, P.team, ag.max(P.age).per(P.team))),
    "avg in arithmetic": ("avg", lambda P: (P.id, ag.avg(P.age).per(P.team) + 1)),
}


@pytest.mark.parametrize(
    ("func", "build"), PER_BESIDE_UNFIXED.values(), ids=PER_BESIDE_UNFIXED.keys()
)
def test_a_per_aggregate_beside_a_column_it_does_not_group_is_refused_with_the_window_form(
    people, func, build
):
    model, P = people
    query = model.select(*build(P))
    for run in (query.to_df, query.to_dict, lambda: query.to_df({})):
        with pytest.raises(ValueError, match=r"^select\(\.\.\.\): the column '") as refused:
            run()
        said = str(refused.value)
        assert f"{func}_over(...).per(...) instead of {func}(...).per(...)" in said
        # the library's words alone: none of DuckDB's advice, which would change the answer
        assert "GROUP BY" not in said and "ANY_VALUE" not in said


def test_the_window_form_answers_each_row_with_its_groups_value(people):
    model, P = people
    query = model.select(P.id, P.team, ag.count_over(P).per(P.team))
    assert _frame_rows(query.to_df()) == _sql(
        model, "SELECT id, team, count(*) OVER (PARTITION BY team) FROM person"
    )


def test_values_the_per_keys_fix_are_selected_beside_the_aggregate(model):
    """A key's own columns, what a navigation reaches from it, and the key's column
    itself group as the key does: the groups stay, each with its own value."""
    C = model.Concept("City", identify_by={"code": String})
    C.name = model.Property(f"{C} is named {String:name}")
    R = model.Concept("Region", identify_by={"id": Integer})
    C.region = model.Property(f"{C} lies in {R:region}")
    R.label = model.Property(f"{R} is labelled {String:label}")
    V = model.Concept("Visitor", identify_by={"id": Integer})
    V.visits = model.Relationship(f"{V} visits {C}")
    model.define(R.new(id=1, label="north"), R.new(id=2, label="south"))
    model.define(C.new(code="a", name="Ath", region=R.lookup(id=1)))
    model.define(C.new(code="b", name="Bal", region=R.lookup(id=2)))
    model.define(*(V.new(id=i) for i in range(1, 5)))
    model.con.execute("INSERT INTO rel_visitor_visits_city VALUES (1, 'a'), (2, 'a'), (3, 'b')")
    v, c = V.ref(), C.ref()
    hand = (
        "SELECT c.code, c.name, r.label, count(*) FROM rel_visitor_visits_city b "
        "JOIN city c ON c.code = b.target_id JOIN region r ON r.id = c.region_id "
        "GROUP BY c.code, c.name, r.label"
    )
    fixed = model.where(V.visits(v, c)).select(c.code, c.name, c.region.label, ag.count(v).per(c))
    assert _frame_rows(fixed.to_df()) == _sql(model, hand)
    r = R.ref()
    called = model.where(V.visits(v, c), C.region(c, r)).select(
        c.code, c.name, r.label, ag.count(v).per(c)
    )
    assert _frame_rows(called.to_df()) == _sql(model, hand)
    by_key = model.where(V.visits(v, c)).select(c.name, ag.count(v).per(c.code))
    assert _frame_rows(by_key.to_df()) == _sql(
        model,
        "SELECT c.name, count(*) FROM rel_visitor_visits_city b "
        "JOIN city c ON c.code = b.target_id GROUP BY c.code, c.name",
    )
    # The relationship's other end is no key: refused, not counted one per visitor.
    with pytest.raises(Exception, match="count_over"):
        model.where(V.visits(v, c)).select(v.id, c.code, ag.count(v).per(c)).to_df()


def test_one_aggregate_refined_two_ways_answers_each_refinement_alone(people):
    """`base.where(c1)` and `base.where(c2)` are two aggregates; neither sees the
    other's condition, and `base` itself keeps counting every row. The same goes
    for a ranking or window refined by two `per`s, and an existence test."""
    model, P = people
    base = ag.sum(P.age).per(P.team)
    young, old = base.where(P.age < 35), base.where(P.age >= 35)
    answer = model.select(P.team, base.alias("all"), young.alias("y"), old.alias("o")).to_df()
    assert _frame_rows(answer) == _sql(
        model,
        "SELECT team, sum(age), sum(age) FILTER (WHERE age < 35), "
        "sum(age) FILTER (WHERE age >= 35) FROM person GROUP BY team",
    )
    ranked = ag.rank(ag.desc(P.age))
    per_team = model.select(P.id, ranked.per(P.team).alias("r")).to_df()
    overall = model.select(P.id, ranked.alias("r")).to_df()
    assert _frame_rows(per_team) == _sql(
        model,
        "SELECT id, rank() OVER (PARTITION BY team ORDER BY age DESC NULLS FIRST) FROM person",
    )
    assert _frame_rows(overall) == _sql(
        model, "SELECT id, rank() OVER (ORDER BY age DESC NULLS FIRST) FROM person"
    )
    q = P.ref()
    older = ag.exists(q).where(q.team == P.team)
    assert _frame_rows(model.where(older.where(q.age > P.age)).select(P.id).to_df()) == _sql(
        model,
        "SELECT id FROM person p WHERE EXISTS "
        "(SELECT 1 FROM person q WHERE q.team = p.team AND q.age > p.age)",
    )
    assert _frame_rows(model.where(older.where(q.age < P.age)).select(P.id).to_df()) == _sql(
        model,
        "SELECT id FROM person p WHERE EXISTS "
        "(SELECT 1 FROM person q WHERE q.team = p.team AND q.age < p.age)",
    )
