"""The cutoff-aware feature table against the statement written the first way,
on random data, and the rates of the two paths against each other.

The library rolls each child up in one grouped pass over the root rows joined
to their events at or before the cutoff; `flatten_reference` writes the same
features from running statistics per event picked by ASOF joins. On random
models (a unique and a repeated root key, children of every numeric type the
table can hold, Boolean and yes/no rates, category shares, windows, a
grandchild, and NULL in every column, the times included) both must give the
same columns under the same names and types, with the same values.
"""

from __future__ import annotations

import datetime as dt
import math
import random

import pytest
from flatten_reference import reference_flatten_sql

from korvo_duckdb import Boolean, Date, DateTime, Float, Integer, String
from korvo_duckdb.reasoners.predictive.predictive_flatten import build_flatten_sql

START = dt.datetime(2024, 1, 1)
STATUSES = ["open", "shipped", "returned", "lost", "it's odd"]
PAID = ["yes", "No ", "YES", "no"]


def _maybe(rng: random.Random, value, missing: float = 0.15):
    return None if rng.random() < missing else value


def _declare(model, unique_root: bool):
    if not unique_root:
        # a table made before its concept keeps its shape: here no key constraint
        model.con.execute("CREATE TABLE member (id BIGINT, since DATE, tier VARCHAR)")
    Member = model.Concept("Member", identify_by={"id": Integer})
    Member.since = model.Property(f"{Member} joined on {Date:since}")
    Member.tier = model.Property(f"{Member} has {String:tier}")
    Order = model.Concept("Order", identify_by={"id": Integer})
    Order.member = model.Property(f"{Order} placed by {Member:member}")
    Order.amount = model.Property(f"{Order} has {Float:amount}")
    Order.qty = model.Property(f"{Order} has {Integer:qty}")
    Order.gift = model.Property(f"{Order} has {Boolean:gift}")
    Order.paid = model.Property(f"{Order} has {String:paid}")
    Order.status = model.Property(f"{Order} has {String:status}")
    Order.placed = model.Property(f"{Order} has {DateTime:placed}")
    # numbers DuckDB's own aggregates sum (INTEGER, DECIMAL) beside the engine's (DOUBLE, BIGINT)
    model.con.execute(
        "CREATE TABLE visit (id BIGINT PRIMARY KEY, member_id BIGINT, minutes INTEGER, "
        "price DECIMAL(8, 2), channel VARCHAR, day DATE)"
    )
    Visit = model.Concept("Visit", identify_by={"id": Integer})
    Visit.member = model.Property(f"{Visit} made by {Member:member}")
    Visit.minutes = model.Property(f"{Visit} lasted {Integer:minutes}")
    Visit.price = model.Property(f"{Visit} cost {Float:price}")
    Visit.channel = model.Property(f"{Visit} came through {String:channel}")
    Visit.day = model.Property(f"{Visit} happened on {Date:day}")
    Line = model.Concept("Line", identify_by={"id": Integer})
    Line.order = model.Property(f"{Line} belongs to {Order:order}")
    Line.units = model.Property(f"{Line} has {Integer:units}")
    return Member


def _fill(model, rng: random.Random, unique_root: bool) -> None:
    con = model.con
    roots = 60
    members = []
    for i in range(roots):
        since = _maybe(rng, (START + dt.timedelta(days=rng.randrange(60))).date(), 0.1)
        members.append((i, since, rng.choice(["gold", "silver", None])))
    if not unique_root:
        # a key held twice, with two cutoffs and with one
        members += [(3, (START + dt.timedelta(days=70)).date(), "gold"), (5, members[5][1], None)]
    con.executemany("INSERT INTO member (id, since, tier) VALUES (?, ?, ?)", members)
    cutoffs = [since for _, since, _ in members if since is not None]
    orders = []
    for i in range(700):
        member = _maybe(rng, rng.randrange(roots + 2), 0.05)
        placed = START + dt.timedelta(days=rng.randrange(75), hours=rng.choice([0, 0, 6, 12]))
        if rng.random() < 0.15:
            # exactly at a cutoff, or exactly a window's length before one
            cutoff = dt.datetime.combine(rng.choice(cutoffs), dt.time())
            placed = cutoff - rng.choice(
                [dt.timedelta(0), dt.timedelta(days=7), dt.timedelta(hours=36)]
            )
        orders.append(
            (
                i,
                member,
                _maybe(rng, round(rng.uniform(-50, 500), 2)),
                _maybe(rng, rng.choice([rng.randrange(-5, 20), 2**62])),
                _maybe(rng, rng.random() < 0.4),
                _maybe(rng, rng.choice(PAID)),
                _maybe(rng, rng.choices(STATUSES, [8, 6, 4, 2, 1])[0]),
                _maybe(rng, placed, 0.05),
            )
        )
    con.executemany(
        'INSERT INTO "order" (id, member_id, amount, qty, gift, paid, status, placed) '
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        orders,
    )
    visits = [
        (
            i,
            _maybe(rng, rng.randrange(roots), 0.05),
            _maybe(rng, rng.randrange(0, 90)),
            _maybe(rng, round(rng.uniform(0, 99), 2)),
            _maybe(rng, rng.choice(["web", "web", "app", "store"])),
            _maybe(rng, (START + dt.timedelta(days=rng.randrange(70))).date(), 0.05),
        )
        for i in range(400)
    ]
    con.executemany("INSERT INTO visit VALUES (?, ?, ?, ?, ?, ?)", visits)
    lines = [(i, rng.randrange(700), rng.randrange(1, 9)) for i in range(300)]
    con.executemany("INSERT INTO line (id, order_id, units) VALUES (?, ?, ?)", lines)


def _table(model, sql: str) -> tuple[list[tuple[str, str]], list[tuple]]:
    described = model.con.execute("DESCRIBE " + sql).fetchall()
    found = model.con.execute(sql).fetchall()
    return [(row[0], row[1]) for row in described], sorted(found, key=repr)


def _same(a, b) -> bool:
    if isinstance(a, float) and isinstance(b, float):
        return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-6)
    return a == b


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("unique_root", [True, False], ids=["key", "repeated-key"])
def test_the_grouped_rollups_give_the_running_statistics_features(model, seed, unique_root):
    rng = random.Random(seed)
    Member = _declare(model, unique_root)
    _fill(model, rng, unique_root)
    windows = rng.sample(["7 days", "1 day 12:00:00", "1 month", "3 days"], rng.randint(0, 3))
    options = {
        "cutoff_col": "since",
        "windows": windows,
        "categorical_topk": rng.choice([None, 2, 4]),
    }
    got_columns, got = _table(model, build_flatten_sql(model, Member, **options))
    want_columns, want = _table(model, reference_flatten_sql(model, Member, **options))
    assert got_columns == want_columns
    assert len(got) == len(want) == (60 if unique_root else 62)
    for got_row, want_row in zip(got, want, strict=True):
        bad = [
            name
            for (name, _), a, b in zip(got_columns, got_row, want_row, strict=True)
            if not _same(a, b)
        ]
        assert not bad, (bad, got_row, want_row)


def test_child_columns_named_as_the_pass_names_its_root_columns(model):
    """The pass holds a child's columns beside the root's key, cutoff and window
    starts, under names of its own that a child column may happen to have."""
    Member = model.Concept("Member", identify_by={"id": Integer})
    Member.since = model.Property(f"{Member} joined on {Date:since}")
    Event = model.Concept("Event", identify_by={"id": Integer})
    Event.member = model.Property(f"{Event} concerns {Member:member}")
    # a property's name is its column's
    for name, reading in (
        ("__root_key", f"{Event} has {Float:__root_key}"),
        ("__ROOT_CUTOFF", f"{Event} has {String:__ROOT_CUTOFF}"),
        ("__window_start_1", f"{Event} happened on {Date:__window_start_1}"),
        ("__Kept", f"{Event} was kept {Boolean:__Kept}"),
    ):
        setattr(Event, name, model.Property(reading))
    rng = random.Random(5)
    model.con.executemany(
        "INSERT INTO member VALUES (?, ?)",
        [
            (i, _maybe(rng, (START + dt.timedelta(days=rng.randrange(20))).date()))
            for i in range(30)
        ],
    )
    model.con.executemany(
        "INSERT INTO event VALUES (?, ?, ?, ?, ?, ?)",
        [
            (
                i,
                rng.randrange(30),
                _maybe(rng, rng.uniform(0, 9)),
                _maybe(rng, rng.choice("abc")),
                _maybe(rng, (START + dt.timedelta(days=rng.randrange(20))).date()),
                _maybe(rng, rng.random() < 0.5),
            )
            for i in range(300)
        ],
    )
    options = {"cutoff_col": "since", "windows": ["3 days", "1 week"], "categorical_topk": 2}
    sql = build_flatten_sql(model, Member, **options)
    got_columns, got = _table(model, sql)
    want_columns, want = _table(model, reference_flatten_sql(model, Member, **options))
    assert got_columns == want_columns
    assert {"member___root_key_avg", "member___ROOT_CUTOFF_share_a", "member___Kept_rate"} <= {
        name for name, _ in got_columns
    }
    for got_row, want_row in zip(got, want, strict=True):
        assert all(_same(a, b) for a, b in zip(got_row, want_row, strict=True))


def test_many_windows_and_shares_split_over_the_engines_aggregates(model):
    """More windows than one call sums and more counts than one call counts."""
    Member = _declare(model, True)
    _fill(model, random.Random(7), True)
    windows = [f"{n} days" for n in range(1, 11)]
    options = {"cutoff_col": "since", "windows": windows, "categorical_topk": 4}
    sql = build_flatten_sql(model, Member, **options)
    assert sql.count("drev_true_counts(") > 2
    got_columns, got = _table(model, sql)
    want_columns, want = _table(model, reference_flatten_sql(model, Member, **options))
    assert got_columns == want_columns
    for got_row, want_row in zip(got, want, strict=True):
        assert all(_same(a, b) for a, b in zip(got_row, want_row, strict=True))


@pytest.mark.parametrize("seed", range(3))
def test_a_cutoff_after_every_event_gives_the_features_of_no_cutoff(model, seed):
    """A rate or share divides by the known values with a cutoff as without one,
    so a model trained on cutoff features reads the same features when served."""
    Member = _declare(model, True)
    _fill(model, random.Random(seed), True)
    model.con.execute("UPDATE member SET since = DATE '2030-01-01'")
    model.con.execute("UPDATE \"order\" SET placed = TIMESTAMP '2024-01-01' WHERE placed IS NULL")
    model.con.execute("UPDATE visit SET day = DATE '2024-01-01' WHERE day IS NULL")
    with_cutoff = _table(
        model, build_flatten_sql(model, Member, cutoff_col="since", categorical_topk=3)
    )
    without = _table(model, build_flatten_sql(model, Member, categorical_topk=3))
    # the two paths order a child's statistics differently: read them by name
    cut_columns, cut_rows = with_cutoff
    flat_columns, flat_rows = without
    assert sorted(cut_columns) == sorted(flat_columns)
    names = [name for name, _ in flat_columns]
    assert len([n for n in names if n.endswith("_rate") or "_share_" in n]) >= 6
    for a, b in zip(cut_rows, flat_rows, strict=True):
        cut = dict(zip([name for name, _ in cut_columns], a, strict=True))
        flat = dict(zip(names, b, strict=True))
        assert [n for n in names if not _same(cut[n], flat[n])] == [], (cut, flat)
    # and the rates did meet unknown values on the way
    assert model.con.execute('SELECT count(*) FROM "order" WHERE gift IS NULL').fetchone()[0] > 0


def test_a_window_holding_every_event_gives_the_cutoffs_means_rates_and_shares(model):
    """A window's mean, rate and share divide by its known values, as the
    cutoff's do, so a window longer than the history changes none of them."""
    Member = _declare(model, True)
    _fill(model, random.Random(11), True)
    model.con.execute("UPDATE member SET since = DATE '2024-06-01' WHERE since IS NOT NULL")
    columns, found = _table(
        model,
        build_flatten_sql(
            model, Member, cutoff_col="since", windows=["10 years"], categorical_topk=3
        ),
    )
    names = [name for name, _ in columns]
    twins = [
        (n, n + "_last_10years")
        for n in names
        if n.endswith(("_avg", "_rate", "_count")) or "_share_" in n and "_last_" not in n
    ]
    assert len(twins) >= 10 and all(w in names for _, w in twins)
    assert any(n.endswith("amount_avg") for n, _ in twins)
    for row in found:
        by_name = dict(zip(names, row, strict=True))
        assert [n for n, w in twins if not _same(by_name[n], by_name[w])] == [], by_name
    assert model.con.execute('SELECT count(*) FROM "order" WHERE amount IS NULL').fetchone()[0] > 0
