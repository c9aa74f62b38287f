"""Label-history features: the builder's rows against a hand-written query.

For a row r the features are the count and mean of the labels of the other
rows s of r's key whose label had resolved (s's cutoff plus the horizon) by
r's own cutoff. The reference below says exactly that with a correlated
subquery per row, independent of the window-and-ASOF SQL under test.
"""

from __future__ import annotations

import datetime as dt
import random

import duckdb
import pytest
from retail_world import rows
from tabfm_standin import install_tabfm_standin

from korvo_duckdb import Date, DateTime, Float, Integer, String
from korvo_duckdb.reasoners.predictive.predictive_label_history import (
    LabelHistoryConfig,
    label_history_join_clauses_and_columns,
)
from korvo_duckdb.reasoners.predictive.predictive_tabicl import TabICL

# id, holder, filed, paid: the cases the edges are about, by id
CLAIMS = [
    (1, 1, "2024-01-01", 10.0),
    (2, 1, "2024-01-08", 20.0),  # exactly 7 days after 1
    (3, 1, "2024-01-14", None),  # unlabelled; 6 days after 2
    (4, 1, "2024-01-14", 40.0),  # the same cutoff as 3 and 5
    (5, 1, "2024-01-14", 50.0),
    (6, 2, "2024-01-05", 1.0),  # the first of its key
    (7, 2, None, 2.0),  # no cutoff
    (8, 2, "2024-02-01", None),
    (9, None, "2024-01-10", 7.0),  # a labelled row without a key
    (10, None, "2024-01-10", None),
    (11, 2, "2024-01-12", 3.0),
]


def declare_claims(model):
    Claim = model.Concept("Claim", identify_by={"id": Integer})
    Claim.holder = model.Property(f"{Claim} has {Integer:holder}")
    Claim.filed = model.Property(f"{Claim} has {Date:filed}")
    Claim.stamp = model.Property(f"{Claim} has {DateTime:stamp}")
    Claim.paid = model.Property(f"{Claim} has {Float:paid}")
    Claim.note = model.Property(f"{Claim} has {String:note}")
    return Claim


@pytest.fixture
def claims(model):
    Claim = declare_claims(model)
    model.con.executemany(
        "INSERT INTO claim (id, holder, filed, stamp, paid, note) VALUES (?, ?, ?, ?, ?, ?)",
        [(i, h, f, f and f + " 06:00:00", p, f) for i, h, f, p in CLAIMS],
    )
    return model, Claim


def random_claims(model, seed: int, n: int = 160) -> None:
    rng = random.Random(seed)
    start = dt.datetime(2024, 1, 1)
    batch = []
    for i in range(1, n + 1):
        holder = rng.choice([1, 2, 3, 4, 5, None])
        when = None if rng.random() < 0.05 else start + dt.timedelta(hours=rng.randrange(60 * 24))
        paid = None if rng.random() < 0.25 else float(rng.randrange(100))
        filed = when.date() if when else None
        batch.append((i, holder, filed, when, paid))
    model.con.executemany(
        "INSERT INTO claim (id, holder, filed, stamp, paid) VALUES (?, ?, ?, ?, ?)", batch
    )


def built(model, Claim, config, cutoff="filed", target="paid"):
    joins, fragments = label_history_join_clauses_and_columns(
        model, Claim, config, target, cutoff, "flat", "label_history"
    )
    select = ", ".join(["flat.id", *fragments])
    return rows(model, f"SELECT {select} FROM claim AS flat " + " ".join(joins))


def hand_written(model, horizon, key="holder", cutoff="filed"):
    others = (
        f"FROM claim s WHERE s.id <> r.id AND s.{key} = r.{key} AND s.paid IS NOT NULL "
        f"AND s.{cutoff} + INTERVAL '{horizon}' <= r.{cutoff}"
    )
    return rows(
        model,
        f"SELECT r.id, (SELECT COUNT(*) {others}), (SELECT AVG(s.paid) {others}) FROM claim r",
    )


# -- configuration ------------------------------------------------------------------


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        (("k", ""), "LabelHistoryConfig.resolution_horizon is mandatory -- no default."),
        (("k", None), "LabelHistoryConfig.resolution_horizon is mandatory -- no default."),
        (
            ("k", "-1 days"),
            "LabelHistoryConfig.resolution_horizon '-1 days' must not be NEGATIVE. A negative "
            "horizon moves the cutoff forward, so the history window would include labels from "
            "the row's own future -- the leak this parameter exists to avoid.",
        ),
        (
            ("k", "7 dayz"),
            "LabelHistoryConfig.resolution_horizon '7 dayz' could not be parsed as a duration "
            "(e.g. '30 days').",
        ),
        (
            ("k", "1 day' + INTERVAL '9 days"),
            "LabelHistoryConfig.resolution_horizon \"1 day' + INTERVAL '9 days\" could not be "
            "parsed as a duration (e.g. '30 days').",
        ),
        (
            ("k", "1 day", ("max", "count")),
            "LabelHistoryConfig.aggs supports only ['count', 'mean'], got ['max'].",
        ),
        (
            ("k", "1 day", "count"),
            "LabelHistoryConfig.aggs supports only ['count', 'mean'], got "
            "['c', 'n', 'o', 't', 'u'].",
        ),
    ],
)
def test_configuration_refusals(arguments, message):
    with pytest.raises(ValueError) as caught:
        LabelHistoryConfig(*arguments)
    assert str(caught.value) == message
    if "parsed" in message:
        assert isinstance(caught.value.__cause__, duckdb.Error)


def test_a_configuration_is_a_plain_record():
    config = LabelHistoryConfig(key_col="holder", resolution_horizon="0 days", aggs=())
    assert config == LabelHistoryConfig("holder", "0 days", ())
    assert repr(config) == (
        "LabelHistoryConfig(key_col='holder', resolution_horizon='0 days', aggs=())"
    )
    assert LabelHistoryConfig("holder", "30 days").aggs == ("count", "mean")


@pytest.mark.parametrize(
    ("key", "cutoff", "target", "message"),
    [
        ("nope", "nope", "nope", "label_history: 'nope' is not a property on Claim."),
        (
            "holder",
            "note",
            "nope",
            "label_history: cutoff_col 'note' is not a Date/DateTime property on Claim.",
        ),
        (
            "holder",
            "filed",
            "nope",
            "label_history: target property 'nope' must be a real, already-materialized column "
            "on Claim -- history features aggregate OTHER rows' own historical values of it, "
            "which only makes sense if it's actually stored there.",
        ),
    ],
)
def test_column_refusals_in_order(claims, key, cutoff, target, message):
    model, Claim = claims
    with pytest.raises(ValueError) as caught:
        label_history_join_clauses_and_columns(
            model, Claim, LabelHistoryConfig(key, "1 day"), target, cutoff, "flat", "p"
        )
    assert str(caught.value) == message


# -- answers ------------------------------------------------------------------------


@pytest.mark.parametrize("horizon", ["0 days", "7 days", "30 days"])
def test_edge_rows_match_the_hand_written_query(claims, horizon):
    model, Claim = claims
    got = built(model, Claim, LabelHistoryConfig("holder", horizon))
    assert got == hand_written(model, horizon)


def test_the_edges_by_name(claims):
    model, Claim = claims
    week = dict((r[0], r[1:]) for r in built(model, Claim, LabelHistoryConfig("holder", "7 days")))
    # 1 resolves exactly at 2's cutoff and counts; 2 resolves a day after 3's does not.
    assert week[2] == (1, 10.0)
    assert week[3] == (1, 10.0)
    assert week[6] == (0, None)  # the first labelled row of its key: mean NULL, not 0
    assert week[7] == (0, None)  # no cutoff
    assert week[8] == (2, 2.0)  # unlabelled rows still receive features
    zero = dict((r[0], r[1:]) for r in built(model, Claim, LabelHistoryConfig("holder", "0 days")))
    # Equal cutoffs count for each other; a row's own label never counts.
    assert zero[4] == (3, round(80 / 3, 9))
    assert zero[5] == (3, round(70 / 3, 9))
    assert zero[3] == (4, 30.0)
    # A labelled row without a key has no one to learn from: 0, not -1.
    assert zero[9] == (0, None)
    assert zero[10] == (0, None)


def test_keying_on_the_identity_gives_nothing(claims):
    model, Claim = claims
    got = built(model, Claim, LabelHistoryConfig("id", "0 days"))
    assert {r[1:] for r in got} == {(0, None)}


@pytest.mark.parametrize(
    ("seed", "horizon", "cutoff"),
    [
        (1, "0 days", "filed"),
        (2, "7 days", "filed"),
        (3, "0 days", "stamp"),
        (4, "36 hours", "stamp"),
    ],
)
def test_random_claims_match_the_hand_written_query(model, seed, horizon, cutoff):
    Claim = declare_claims(model)
    random_claims(model, seed)
    got = built(model, Claim, LabelHistoryConfig("holder", horizon), cutoff=cutoff)
    assert got == hand_written(model, horizon, cutoff=cutoff)


@pytest.mark.parametrize("horizon", ["0 days", "10 days"])
def test_labels_not_resolved_by_a_cutoff_change_nothing_before_it(model, horizon):
    Claim = declare_claims(model)
    random_claims(model, 7)
    config = LabelHistoryConfig("holder", horizon)
    before = built(model, Claim, config)
    day = dt.date(2024, 2, 1)
    # Every label still open on `day`, the rows' own included, turned upside down.
    model.con.execute(
        f"UPDATE claim SET paid = 1000 - coalesce(paid, -5) "
        f"WHERE filed + INTERVAL '{horizon}' > DATE '{day}'"
    )
    after = built(model, Claim, config)
    early = {r[0] for r in rows(model, f"SELECT id FROM claim WHERE filed <= DATE '{day}'")}
    assert [r for r in after if r[0] in early] == [r for r in before if r[0] in early]
    assert after != before


@pytest.mark.parametrize(
    ("aggs", "columns"),
    [
        (("mean", "count"), ['"p_count"', '"p_mean"']),
        (("count", "count"), ['"p_count"']),
        (("count",), ['"p_count"']),
        ((), []),
    ],
)
def test_fragments_follow_a_fixed_order(claims, aggs, columns):
    model, Claim = claims
    joins, fragments = label_history_join_clauses_and_columns(
        model, Claim, LabelHistoryConfig("holder", "1 day", aggs), "paid", "filed", "flat", "p"
    )
    assert [f.rsplit(" AS ", 1)[1] for f in fragments] == columns
    assert len(joins) == 2
    assert joins[0].startswith('LEFT JOIN "claim" AS "p_root"')
    assert joins[1].startswith("ASOF LEFT JOIN (")


# -- in the estimator's data view ---------------------------------------------------


@pytest.mark.parametrize("aggs", [("count", "mean"), ()])
def test_the_estimator_predicts_with_history_features(claims, aggs):
    model, Claim = claims
    install_tabfm_standin(model)
    c = Claim.ref("c")
    est = TabICL(
        model,
        train=model.select(c.id, c.paid).where(c.paid >= 0),
        task_type="regression",
        cutoff_col="filed",
        label_history=LabelHistoryConfig("holder", "7 days", aggs),
    )
    est.predict()
    view = f'"drev_tabicl_data_{est.tabicl_name}"'
    columns = [r[0] for r in model.con.execute(f"DESCRIBE {view}").fetchall()]
    history = [c for c in columns if c.startswith("label_history")]
    if aggs:
        assert history == ["label_history_count", "label_history_mean"]
        got = rows(model, f"SELECT id, label_history_count, label_history_mean FROM {view}")
        assert got == hand_written(model, "7 days")
    else:
        assert history == []
    predicted = rows(model, f'SELECT id FROM "drev_tabicl_pred_{est.tabicl_name}"')
    assert len(predicted) == len(CLAIMS)
