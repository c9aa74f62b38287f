"""Aggregates over a top-K window and distinct values of a top-K window, answered as
an inner top-K query (a CTE-backed concept) and an outer query over its rows.

Every answer is checked against hand-written SQL over the same rows. The people
hold ties (four 90s), a missing score (ordered first by a descending top, last by
an ascending bottom) and repeated teams.
"""

from __future__ import annotations

import pytest
from people_rows import declare_people, frame_rows, sql_rows

from korvo_duckdb import Integer
from korvo_duckdb.compiler.main import plan_cache_of
from korvo_duckdb.parameter import Parameter
from korvo_duckdb.query_topk_aggregate_split import split_topk_aggregate_query
from korvo_duckdb.query_topk_distinct_split import split_topk_distinct_query
from korvo_duckdb.semantic_helpers import distinct
from korvo_duckdb.std import aggregates as ag


@pytest.fixture
def people(model):
    return declare_people(model)


def _model_state(model) -> tuple:
    catalog = model.con.execute("SELECT drev_catalog_json()").fetchone()[0]
    return sorted(model._concepts), catalog


TOP3 = "(SELECT * FROM person ORDER BY score DESC NULLS FIRST LIMIT 3)"

AGGREGATE_CASES = [
    # (query builder, hand-written SQL, column names)
    (
        lambda m, P: m.where(ag.top(3, P.score)).select(ag.sum(P.score)),
        f"SELECT sum(score) FROM {TOP3}",
        ["val"],
    ),
    (
        # A tie at the cut: any two of the four 90s sum alike.
        lambda m, P: m.where(P.score > 0, ag.top(2, ag.desc(P.score))).select(
            ag.sum(P.score).alias("total"), ag.count(P).alias("n")
        ),
        "SELECT sum(score), count(*) FROM "
        "(SELECT * FROM person WHERE score > 0 ORDER BY score DESC LIMIT 2)",
        ["total", "n"],
    ),
    (
        # count of the concept reads the kept rows' identities; the missing score counts.
        lambda m, P: m.where(ag.top(3, P.score)).select(ag.count(P)),
        f"SELECT count(*) FROM {TOP3}",
        ["val"],
    ),
    (
        lambda m, P: m.where(ag.bottom(3, P.score)).select(
            ag.avg(P.score).alias("a"), (ag.sum(P.score) / ag.count(P)).alias("b")
        ),
        "SELECT avg(score), sum(score) / count(*) FROM "
        "(SELECT * FROM person ORDER BY score ASC NULLS LAST LIMIT 3)",
        ["a", "b"],
    ),
    (
        lambda m, P: m.where(ag.top(4, P.score)).select(
            distinct(ag.count(distinct(P.team)).alias("teams"), ag.max(P.name).alias("last"))
        ),
        "SELECT count(DISTINCT team), max(name) FROM "
        "(SELECT * FROM person ORDER BY score DESC NULLS FIRST, id LIMIT 4)",
        ["teams", "last"],
    ),
    (
        lambda m, P: m.where(ag.top(0, P.score)).select(ag.sum(P.score), ag.count(P)),
        "SELECT sum(score), count(*) FROM (SELECT * FROM person LIMIT 0)",
        ["val", "val_1"],
    ),
    (
        # An order without a limit keeps every row.
        lambda m, P: m.where(ag.order_by(P.score)).select(ag.sum(P.score)),
        "SELECT sum(score) FROM person",
        ["val"],
    ),
]


@pytest.mark.parametrize("case", range(len(AGGREGATE_CASES)))
def test_aggregates_over_a_top_k_window_answer_as_sql(people, case):
    model, P = people
    build, sql, columns = AGGREGATE_CASES[case]
    query = build(model, P)
    expected = sql_rows(model, sql)
    got = query.to_df()
    assert list(got.columns) == columns
    assert frame_rows(got) == expected
    assert frame_rows(query.to_df({})) == expected
    assert sql_rows(model, query.to_sql()) == expected


def test_the_top_k_aggregate_window_may_take_its_k_as_a_parameter(people):
    model, P = people
    query = model.where(ag.top(Parameter("k"), P.score)).select(ag.sum(P.score))
    for k in (0, 1, 2, 5):
        expected = sql_rows(
            model,
            f"SELECT sum(score) FROM (SELECT * FROM person ORDER BY score DESC NULLS FIRST "
            f"LIMIT {k})",
        )
        assert frame_rows(query.to_df({"k": k})) == expected
    assert "$k" in query.to_sql()
    with pytest.raises(ValueError, match="no 'params' dict"):
        query.to_df()


DISTINCT_CASES = [
    # (query builder, hand-written SQL, ordered answer?)
    (
        # The order survives: the only sort key is the distinct value.
        lambda m, P: m.where(ag.top(4, P.score)).select(distinct(P.score)),
        "SELECT DISTINCT score FROM (SELECT score FROM person ORDER BY score DESC NULLS FIRST "
        "LIMIT 4) ORDER BY score DESC NULLS FIRST",
        True,
    ),
    (
        lambda m, P: m.where(ag.bottom(4, P.score)).select(distinct(P.score.alias("s"))),
        "SELECT DISTINCT score FROM (SELECT score FROM person ORDER BY score NULLS LAST "
        "LIMIT 4) ORDER BY score",
        True,
    ),
    (
        # Teams among the four best rows: a tie at the cut still shows both teams.
        lambda m, P: m.where(ag.top(4, P.score)).select(distinct(P.team)),
        "SELECT DISTINCT team FROM (SELECT team FROM person ORDER BY score DESC NULLS FIRST "
        "LIMIT 4)",
        False,
    ),
    (
        # The other filter moves into the inner query, before the cut.
        lambda m, P: m.where(P.team != "x", ag.bottom(2, P.score)).select(
            distinct(P.team, P.score)
        ),
        "SELECT DISTINCT team, score FROM (SELECT team, score FROM person WHERE team <> 'x' "
        "ORDER BY score NULLS LAST LIMIT 2)",
        False,
    ),
    (
        lambda m, P: m.where(ag.top(0, P.score)).select(distinct(P.team)),
        "SELECT DISTINCT team FROM person LIMIT 0",
        False,
    ),
]


@pytest.mark.parametrize("case", range(len(DISTINCT_CASES)))
def test_distinct_values_of_a_top_k_window_answer_as_sql(people, case):
    model, P = people
    build, sql, ordered = DISTINCT_CASES[case]
    query = build(model, P)
    expected = sql_rows(model, sql)

    def rows(frame_rows):
        return frame_rows if ordered else sorted(frame_rows, key=repr)

    expected = rows(expected)
    unsplit = query.projections[0].exprs
    got = query.to_df()
    assert list(got.columns) == [
        e.alias_name if hasattr(e, "alias_name") else e._name for e in unsplit
    ]
    assert rows(frame_rows(got)) == expected
    assert rows(frame_rows(query.to_df({}))) == expected
    assert rows(sql_rows(model, query.to_sql())) == expected


def test_a_parameter_k_reaches_the_distinct_split_on_the_parameterised_road(people):
    model, P = people
    query = model.where(ag.top(Parameter("k"), P.score)).select(distinct(P.score))
    for k in (0, 2, 6):
        expected = sql_rows(
            model,
            "SELECT DISTINCT score FROM (SELECT score FROM person ORDER BY score DESC NULLS "
            f"FIRST LIMIT {k}) ORDER BY score DESC NULLS FIRST",
        )
        assert frame_rows(query.to_df({"k": k})) == expected


def test_a_split_query_run_again_reuses_its_concept_and_keeps_the_plan_cache(people):
    model, P = people
    queries = [
        lambda: model.where(ag.top(3, P.score)).select(ag.sum(P.score)),
        lambda: model.where(ag.top(3, P.score)).select(distinct(P.team)),
        lambda: model.where(ag.top_distinct(2, P.score)).select(distinct(P.score)),
    ]
    for build in queries:
        build().to_df()
    state = _model_state(model)
    names = set(state[0]) - {"Person"}
    assert len(names) == 3
    cache = plan_cache_of(model)
    entries = {key: id(entry) for key, entry in cache.items()}
    clears: list = []
    real_clear = cache.clear
    cache.clear = lambda: (clears.append(1), real_clear())
    answers = [
        [sorted(frame_rows(build().to_df()), key=repr) for build in queries] for _ in range(20)
    ]
    for build in queries:
        build().to_sql()
        build().to_df({})
    assert answers == [answers[0]] * 20
    assert _model_state(model) == state
    assert clears == []
    assert all(id(cache.get(key)) == entry_id for key, entry_id in entries.items())
    # A different inner query gets a concept of its own, once.
    model.where(ag.top(2, P.score)).select(ag.sum(P.score)).to_df()
    model.where(ag.top(2, P.score)).select(ag.sum(P.score)).to_df()
    assert len(set(_model_state(model)[0]) - {"Person"} - names) == 1


def test_declined_shapes_leave_the_model_alone_and_answer_through_the_normal_road(people):
    model, P = people
    declined_by_both = [
        model.select(ag.sum(P.score)),
        model.where(ag.limit(3)).select(ag.count(P)),
        model.where(ag.top(3, P.score)).select(P.team, ag.sum(P.score).per(P.team)),
        model.where(ag.top(3, P.score)).select(ag.sum(P.score).where(P.team == "x")),
        model.where(ag.top(3, P.score)).select(P.name, ag.sum(P.score)),
        model.where(ag.top(2, P.score).per(P.team)).select(distinct(P.team)),
        model.where(ag.top_distinct(2, P.score)).select(distinct(P.score)),
        model.where(ag.top(2, P.score)).select(distinct(P.team), P.name),
        model.where(ag.top(2, P.score)).select(distinct(ag.count(P).per(P.team), P.team)),
    ]
    for query in declined_by_both:
        before = (model.ref_counter, sorted(model._concepts))
        assert split_topk_aggregate_query(query) is None
        assert split_topk_distinct_query(query) is None
        assert (model.ref_counter, sorted(model._concepts)) == before
    normal = [
        (declined_by_both[0], "SELECT sum(score) FROM person"),
        # Without sort keys the limit cuts the rows the aggregate reads.
        (declined_by_both[1], "SELECT count(*) FROM (SELECT * FROM person LIMIT 3)"),
        (declined_by_both[5], "SELECT DISTINCT team FROM person"),
    ]
    for query, sql in normal:
        assert sorted(frame_rows(query.to_df()), key=repr) == sorted(sql_rows(model, sql), key=repr)
    # A distinct over a filter on a variable the projection does not use stays one statement.
    Q = model.Concept("Pet", identify_by={"pid": Integer})
    Q.owner = model.Property(f"{Q} has {Integer:owner}")
    unrelated = model.where(ag.top(2, P.score), Q.owner == P.id).select(distinct(P.team))
    assert split_topk_distinct_query(unrelated) is None
    marked = model.where(ag.top(2, P.score)).select(distinct(P.team))
    outer = split_topk_distinct_query(marked)
    assert outer is not None and split_topk_distinct_query(outer) is None
