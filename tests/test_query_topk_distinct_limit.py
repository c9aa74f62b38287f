"""`top_distinct`/`bottom_distinct` keep the k highest (lowest) distinct rows of a
`distinct(...)` projection, as SELECT DISTINCT ... ORDER BY ... LIMIT k does.

The people hold ties (three 90s, two 70s), a missing score and a duplicate
(name, score) pair, so that a row-first limit would return fewer distinct values.
"""

from __future__ import annotations

import pytest
from people_rows import declare_people, frame_rows, sql_rows

from korvo_duckdb import Integer
from korvo_duckdb.parameter import Parameter
from korvo_duckdb.semantic_helpers import distinct
from korvo_duckdb.std import aggregates as ag


@pytest.fixture
def people(model):
    return declare_people(model)


CASES = [
    # (query builder, hand-written SQL with the same order of rows)
    (
        lambda P: (ag.top_distinct(3, ag.desc(P.score)), [distinct(P.score)], []),
        "SELECT DISTINCT score FROM person ORDER BY score DESC NULLS FIRST LIMIT 3",
    ),
    (
        lambda P: (ag.top_distinct(2, P.score), [distinct(P.score)], [P.score > 0]),
        "SELECT DISTINCT score FROM person WHERE score > 0 ORDER BY score DESC LIMIT 2",
    ),
    (
        lambda P: (ag.bottom_distinct(2, P.score), [distinct(P.score)], []),
        "SELECT DISTINCT score FROM person ORDER BY score ASC NULLS LAST LIMIT 2",
    ),
    (
        lambda P: (ag.bottom_distinct(3, P.score), [distinct(P.score)], [P.team != "z"]),
        "SELECT DISTINCT score FROM person WHERE team <> 'z' ORDER BY score NULLS LAST LIMIT 3",
    ),
    (
        lambda P: (ag.top_distinct(0, P.score), [distinct(P.score)], []),
        "SELECT DISTINCT score FROM person LIMIT 0",
    ),
    (
        # Name and score deduplicated together: ("a", 90) twice counts once.
        lambda P: (
            ag.top_distinct(4, ag.desc(P.score), ag.asc(P.name)),
            [distinct(P.name, P.score)],
            [P.score > 0],
        ),
        "SELECT DISTINCT name, score FROM person WHERE score > 0 "
        "ORDER BY score DESC, name ASC LIMIT 4",
    ),
]


@pytest.mark.parametrize("case", range(len(CASES)))
def test_distinct_first_then_limit_answers_as_sql(people, case):
    model, P = people
    build, sql = CASES[case]
    window, projections, filters = build(P)
    query = model.where(*filters, window).select(*projections)
    expected = sql_rows(model, sql)
    assert frame_rows(query.to_df()) == expected
    assert frame_rows(query.to_df({})) == expected
    text = query.to_sql()
    assert sql_rows(model, text) == expected
    # The same query again takes a fresh split and answers alike.
    assert frame_rows(query.to_df()) == expected


def test_an_alias_is_kept_and_k_may_be_a_parameter(people):
    model, P = people
    query = model.where(ag.top_distinct(Parameter("k"), ag.desc(P.score))).select(
        distinct(P.score.alias("best"))
    )
    for k in (0, 1, 3):
        got = query.to_df({"k": k})
        assert list(got.columns) == ["best"]
        assert frame_rows(got) == sql_rows(
            model, f"SELECT DISTINCT score FROM person ORDER BY score DESC NULLS FIRST LIMIT {k}"
        )


def test_three_distinct_scores_come_back_though_the_three_best_rows_share_one(people):
    model, P = people
    sql = "SELECT DISTINCT score FROM person WHERE score > 0 ORDER BY score DESC LIMIT 3"
    distinct_first = model.where(P.score > 0, ag.top_distinct(3, P.score)).select(distinct(P.score))
    assert frame_rows(distinct_first.to_df()) == sql_rows(model, sql) == [(90,), (70,), (50,)]


def test_unsplit_shapes_are_refused_and_a_plain_top_is_untouched(people):
    model, P = people
    Q = model.Concept("Pet", identify_by={"pid": Integer})
    Q.owner = model.Property(f"{Q} has {Integer:owner}")
    shapes = [
        model.where(ag.top_distinct(2, P.score)).select(distinct(P.name)),  # key not projected
        model.where(ag.top_distinct(2, P.score)).select(P.score),  # no distinct
        model.where(ag.top_distinct(2, P.score)).select(distinct(P.score), P.name),  # two
        model.where(ag.top_distinct(2, P.team)).select(distinct(ag.count(P).per(P.team), P.team)),
        # Per group, a distinct value that is neither a sort key nor a group key.
        model.where(ag.top_distinct(2, P.score).per(P.team)).select(distinct(P.score, P.name)),
        model.where(ag.bottom_distinct(2, P.score), Q.owner > 0).select(distinct(P.score)),
    ]
    for query in shapes:
        before = (list(query.projections), list(query.filters), model.ref_counter)
        for run in (query.to_df, lambda q=query: q.to_df({}), query.to_sql):
            with pytest.raises(ValueError, match=r"_distinct\(\.\.\.\) requires select\(distinct"):
                run()
        assert (list(query.projections), list(query.filters)) == before[:2]
    plain = model.where(ag.top(2, P.score)).select(distinct(P.score))
    assert not plain.__dict__.get("_topk_distinct_limit_rewritten")
    assert len(plain.to_df()) <= 2


PER_GROUP_SQL = (
    "SELECT {cols} FROM (SELECT DISTINCT {cols} FROM person{where}) "
    "QUALIFY row_number() OVER (PARTITION BY team ORDER BY score {order}) <= {k}"
)


@pytest.mark.parametrize(
    ("window", "cols", "order", "where"),
    [
        (ag.top_distinct, "team, score", "DESC NULLS FIRST", ""),
        (ag.bottom_distinct, "team, score", "ASC NULLS LAST", ""),
        (ag.top_distinct, "score", "DESC NULLS FIRST", " WHERE team <> 'z'"),
    ],
)
def test_a_distinct_top_per_group_deduplicates_each_group_before_its_limit(
    people, window, cols, order, where
):
    model, P = people
    projected = [P.team, P.score] if cols.startswith("team") else [P.score]
    filters = [P.team != "z"] if where else []
    for k in (0, 1, 2):
        query = model.where(*filters, window(k, P.score).per(P.team)).select(distinct(*projected))
        sql = PER_GROUP_SQL.format(
            cols=f"team, {cols}" if cols == "score" else cols, where=where, order=order, k=k
        )
        expected = {row[-len(projected) :] for row in sql_rows(model, sql)}
        assert set(frame_rows(query.to_df())) == expected
        assert set(frame_rows(query.to_df({}))) == expected
        assert set(sql_rows(model, query.to_sql())) == expected
    by_parameter = model.where(*filters, window(Parameter("k"), P.score).per(P.team))
    by_parameter = by_parameter.select(distinct(*projected))
    assert set(frame_rows(by_parameter.to_df({"k": 2}))) == expected
