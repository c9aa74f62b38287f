"""A rule that evaluated before and now fails on the data (here: a pair stored by hand under
the key of a pair the rule derives with another value) is set aside with everything that
reads it. The model's other questions answer, checked against plain SQL; a question reading
it, and any statement of plain SQL that reads what it derives, raise its error to the caller
(nothing printed); mending the data brings it back."""

from __future__ import annotations

import pytest

from korvo_duckdb import where
from korvo_duckdb.std import aggregates as agg
from korvo_duckdb.types import Float, Integer

CHEAPEST = "rel_stop_cheapest_to_with_stop"


@pytest.fixture
def transit(model):
    con = model.con
    con.execute("CREATE TABLE stop (id BIGINT PRIMARY KEY)")
    con.execute("CREATE TABLE link (link_id BIGINT PRIMARY KEY, src BIGINT, dst BIGINT, w DOUBLE)")
    con.execute("INSERT INTO stop SELECT range FROM range(1, 6)")
    con.executemany(
        "INSERT INTO link VALUES (?, ?, ?, ?)",
        [(10, 1, 2, 1.0), (11, 1, 2, 2.0), (12, 2, 3, 1.5), (13, 3, 4, 1.0)],
    )
    stop = model.Concept("Stop", table_name="stop", identify_by={"id": Integer})
    link = model.Concept("Link", table_name="link", identify_by={"link_id": Integer})
    model.Property(f"{link} starts at {stop:src}", column_name="src")
    model.Property(f"{link} ends at {stop:dst}", column_name="dst")
    model.Property(f"{link} weighs {Float:w}")
    cheapest = model.Relationship(f"{stop} cheapest to {stop} with {Float:w}")
    served = model.Relationship(f"{stop} is served from {stop}")
    hop = model.Relationship(f"{stop} hops to {stop}")
    reach = model.Relationship(f"{stop} reaches {stop}")
    edge, a, b, c = link.ref(), stop.ref(), stop.ref(), stop.ref()
    w = Float.ref()
    where(edge.src(a), edge.dst(b)).define(cheapest(a, b, agg.min(edge.w)))
    where(cheapest(a, b, w)).define(served(b, a))  # reads the failing rule's relation
    where(edge.src(a), edge.dst(b)).define(hop(a, b))
    where(hop(a, b)).define(reach(a, b))
    where(reach(a, b), hop(b, c)).define(reach(a, c))
    model.flush_and_evaluate()
    return model, stop, reach, served


def reached(model, stop, reach, source):
    x, y = stop.ref(), stop.ref()
    frame = where(reach(x, y), x.id == source).select(y.id.alias("d")).to_df()
    return sorted(frame["d"])


def reachable_by_sql(model, source):
    return sorted(
        row[0]
        for row in model.con._con.execute(
            "WITH RECURSIVE r(t) AS (SELECT dst FROM link WHERE src = ? "
            "UNION SELECT l.dst FROM r JOIN link l ON l.src = r.t) SELECT t FROM r",
            [source],
        ).fetchall()
    )


def test_a_rule_failing_on_its_data_is_set_aside_and_the_others_answer(transit, capsys):
    model, stop, reach, served = transit
    # a pair stored by hand, then a link that makes the rule derive it with another value
    model.con.execute(f"INSERT INTO {CHEAPEST} VALUES (4, 5, 9.0)")
    model.con.execute("INSERT INTO link VALUES (14, 4, 5, 1.0)")

    assert reached(model, stop, reach, 1) == reachable_by_sql(model, 1) == [2, 3, 4, 5]
    x, y = stop.ref(), stop.ref()
    unbound = where(reach(x, y)).select(x.id.alias("s"), y.id.alias("t")).to_df()
    assert len(unbound) == 10  # every pair of the closure of 1-2-3-4-5
    for question in (served(x, y), reach(x, y) & served(y, x)):
        with pytest.raises(ValueError, match="cannot be evaluated on the data as it stands"):
            where(question).select(x.id, y.id).to_df()
    with pytest.raises(ValueError, match="Duplicate key"):
        model.con.execute(f"SELECT * FROM {CHEAPEST}").fetchall()
    assert model.con.execute("SELECT 42").fetchall() == [(42,)]  # reads no table
    assert capsys.readouterr() == ("", "")

    # mended by a write that reads no other table: everything settles again
    model.con.execute("UPDATE link SET dst = 1 WHERE link_id = 14")
    served_now = where(served(x, y)).select(x.id.alias("s"), y.id.alias("t")).to_df()
    # the pair stored by hand is a fact the rule reading it starts from
    assert sorted(map(tuple, served_now.to_numpy().tolist())) == [
        (1, 4),
        (2, 1),
        (3, 2),
        (4, 3),
        (5, 4),
    ]
    assert model.con.execute(f"SELECT * FROM {CHEAPEST} ORDER BY ALL").fetchall() == [
        (1, 2, 1.0),
        (2, 3, 1.5),
        (3, 4, 1.0),
        (4, 1, 1.0),
        (4, 5, 9.0),
    ]
    assert reached(model, stop, reach, 1) == reachable_by_sql(model, 1) == [1, 2, 3, 4]


def test_a_fold_refused_for_its_weights_is_set_aside_and_the_closure_answers(transit):
    model, stop, reach, _served = transit
    model.Property(f"{stop} is at {Float:dist}")
    link = model._concepts["Link"]
    a, b, edge = stop.ref(), stop.ref(), link.ref()
    where(a.id == 1).define(a.dist(0.0))
    where(edge.src(a), edge.dst(b)).define(b.dist(agg.min(a.dist + edge.w)))
    model.flush_and_evaluate()
    model.con.execute("UPDATE link SET w = -1.0 WHERE link_id = 12")  # shortest paths need w >= 0

    assert reached(model, stop, reach, 2) == reachable_by_sql(model, 2) == [3, 4]
    at = stop.ref()
    with pytest.raises(ValueError, match="cannot be evaluated on the data as it stands.*negative"):
        where(at.dist > 0).select(at.id).to_df()
