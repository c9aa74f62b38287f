"""Differential test of transactions the user opens around the library's work.

Random programs over one model (groups A and B committed; items with a quantity
and a group, the group a key column) mix, at random:

- opening a transaction (BEGIN, BEGIN TRANSACTION, START TRANSACTION, `begin()`,
  `sql("BEGIN")`), committing it (COMMIT, END, `commit()`) and rolling it back
  (ROLLBACK, `rollback()`);
- defines written at once (a new item), defines queued for the next statement (a
  new item whose group is looked up), loads from a frame, loads refused for a group
  that does not exist, and the user's own INSERT and UPDATE;
- questions (a filtered select), plain SQL reads through `execute`, questions and
  plain SQL reads of the values a rule derives from the quantities, and solves of
  a problem reading the items' quantities.

An oracle in plain Python keeps the committed rows, the open transaction's rows
and the defines still queued: a queued define lands at the next statement, and
before a transaction that statement opens; a rollback takes the transaction's
writes and the defines queued in it; a refused load writes nothing and leaves
the transaction usable; a rule's values and a solve are those of what the
transaction sees, and the solve writes back the plan of those rows. Every answer is checked against the oracle, and at the
end the committed rows against a fresh connection's read.
A failure names the seed and the steps so far.
"""

from __future__ import annotations

import random
from dataclasses import dataclass, field
from typing import Any

import pandas as pd
import pytest

from korvo_duckdb import Float, Integer, String
from korvo_duckdb.model import Model
from korvo_duckdb.reasoners.prescriptive import Problem
from korvo_duckdb.std import aggregates as agg

SEEDS = range(14)
STEPS = 30
GROUPS = ("A", "B")
UPPER = 50.0
BIG = 5  # an item of a greater quantity is of the tier 'big', by a rule

OPENS = {
    "BEGIN": lambda con: con.execute("BEGIN").fetchall(),
    "BEGIN TRANSACTION": lambda con: con.execute("BEGIN TRANSACTION").fetchall(),
    "START TRANSACTION": lambda con: con.execute("START TRANSACTION").fetchall(),
    "begin()": lambda con: con.begin(),
    "sql(BEGIN)": lambda con: con.sql("BEGIN"),
}
COMMITS = {
    "COMMIT": lambda con: con.execute("COMMIT").fetchall(),
    "END": lambda con: con.execute("END").fetchall(),
    "commit()": lambda con: con.commit(),
}
ROLLBACKS = {
    "ROLLBACK": lambda con: con.execute("ROLLBACK").fetchall(),
    "rollback()": lambda con: con.rollback(),
}


@dataclass
class Oracle:
    """Items as id -> (qty, group): committed, in the open transaction, and queued."""

    committed: dict[int, tuple[int, str]] = field(default_factory=dict)
    open: dict[int, tuple[int, str]] | None = None
    queued: list[tuple[int, int, str]] = field(default_factory=list)

    @property
    def seen(self) -> dict[int, tuple[int, str]]:
        return self.committed if self.open is None else self.open

    def write(self, rows: dict[int, tuple[int, str]]) -> None:
        target = self.seen
        for key, value in rows.items():
            target.setdefault(key, value)  # an entity that exists keeps its row

    def statement(self) -> None:
        """A statement through the model's connection: the queued defines land first."""
        queued, self.queued = self.queued, []
        for key, qty, group in queued:
            self.write({key: (qty, group)})


@dataclass
class World:
    model: Any
    item: Any
    group: Any
    oracle: Oracle
    rng: random.Random
    next_id: int = 1
    steps: list[str] = field(default_factory=list)

    def trail(self) -> str:
        return "; ".join(self.steps)

    def fresh(self) -> int:
        self.next_id += 1
        return self.next_id


def _world(seed: int) -> World:
    model = Model(f"transactions_{seed}")
    group = model.Concept("Group", identify_by={"code": String})
    item = model.Concept("Item", identify_by={"id": Integer})
    item.qty = model.Property(f"{item} has {Integer:qty}")
    item.grp = model.Property(f"{item} belongs to {group:grp}")
    item.amt = model.Property(f"{item} has {Float:amt}")
    model.define(*(group.new(code=code) for code in GROUPS))
    item.tier = model.Property(f"{item} is of {String:tier}")
    model.where(item.qty > BIG).define(item.tier("big"))
    return World(model, item, group, Oracle(), random.Random(seed))


def _rows(frame: pd.DataFrame) -> list[tuple]:
    return sorted(tuple(v.item() if hasattr(v, "item") else v for v in row) for row in frame.values)


# ----------------------------------------------------------------------
# Steps: each acts on the model and on the oracle alike, and checks any answer
# ----------------------------------------------------------------------


def open_transaction(w: World) -> None:
    road = w.rng.choice(list(OPENS))
    w.steps.append(road)
    w.oracle.statement()  # the queued defines land before the transaction
    OPENS[road](w.model.con)
    w.oracle.open = dict(w.oracle.committed)


def commit(w: World) -> None:
    road = w.rng.choice(list(COMMITS))
    w.steps.append(road)
    w.oracle.statement()
    COMMITS[road](w.model.con)
    w.oracle.committed, w.oracle.open = w.oracle.open, None


def rollback(w: World) -> None:
    road = w.rng.choice(list(ROLLBACKS))
    w.steps.append(road)
    ROLLBACKS[road](w.model.con)
    w.oracle.open, w.oracle.queued = None, []  # defines queued in it go with it


def define_now(w: World) -> None:
    key, qty, group = w.fresh(), w.rng.randrange(10), w.rng.choice(GROUPS)
    w.steps.append(f"define Item.new(id={key}, qty={qty}, grp={group!r})")
    w.oracle.statement()
    w.model.define(w.item.new(id=key, qty=qty, grp=group))
    w.oracle.write({key: (qty, group)})


def define_queued(w: World) -> None:
    key, qty, group = w.fresh(), w.rng.randrange(10), w.rng.choice(GROUPS)
    w.steps.append(f"define Item.new(id={key}, qty={qty}, grp=Group.lookup({group!r}))")
    w.model.define(w.item.new(id=key, qty=qty, grp=w.group.lookup(code=group)))
    w.oracle.queued.append((key, qty, group))


def load_frame(w: World) -> None:
    keys = [w.fresh() for _ in range(w.rng.randrange(1, 4))]
    qtys = [w.rng.randrange(10) for _ in keys]
    groups = [w.rng.choice(GROUPS) for _ in keys]
    w.steps.append(f"load frame {list(zip(keys, qtys, groups, strict=True))}")
    w.oracle.statement()
    data = w.model.data(pd.DataFrame({"id": keys, "q": qtys, "g": groups}))
    w.model.define(w.item.new(id=data.id, qty=data.q, grp=data.g))
    w.oracle.write({k: (q, g) for k, q, g in zip(keys, qtys, groups, strict=True)})


def load_refused(w: World) -> None:
    key = w.fresh()
    framed = w.rng.random() < 0.5
    w.steps.append(f"refused load of item {key} in group 'ZZ' ({'frame' if framed else 'literal'})")
    w.oracle.statement()
    if framed:
        data = w.model.data(pd.DataFrame({"id": [key, key + 1000], "g": ["A", "ZZ"]}))
        facts = (w.item.new(id=data.id, grp=data.g),)
    else:
        facts = (w.item.new(id=key, qty=1, grp="A"), w.item.new(id=key + 1000, grp="ZZ"))
    with pytest.raises(ValueError, match="ZZ"):
        w.model.define(*facts)


def user_insert(w: World) -> None:
    key, qty, group = w.fresh(), w.rng.randrange(10), w.rng.choice(GROUPS)
    w.steps.append(f"INSERT item {key}")
    w.oracle.statement()
    w.model.con.execute(
        "INSERT INTO item (id, qty, grp_id) VALUES (?, ?, ?)", [key, qty, group]
    ).fetchall()
    w.oracle.write({key: (qty, group)})


def user_update(w: World) -> None:
    w.steps.append("UPDATE item SET qty = qty + 1 WHERE qty < 5")
    w.oracle.statement()
    w.model.con.execute("UPDATE item SET qty = qty + 1 WHERE qty < 5").fetchall()
    seen = w.oracle.seen
    changed = {k: (q + 1, g) for k, (q, g) in seen.items() if q < 5}
    seen.update(changed)


def question(w: World) -> None:
    floor = w.rng.randrange(10)
    w.steps.append(f"question qty > {floor}")
    w.oracle.statement()
    item = w.item
    got = _rows(w.model.where(item.qty > floor).select(item.id, item.qty).to_df())
    want = sorted((k, q) for k, (q, _g) in w.oracle.seen.items() if q > floor)
    assert got == want, w.trail()


def rule_question(w: World) -> None:
    """The rule's values, asked by a question or read by plain SQL: inside a
    transaction they are derived from the rows it sees, and a rollback takes them
    back with those rows."""
    by_sql = w.rng.random() < 0.5
    w.steps.append("SELECT id FROM item WHERE tier = 'big'" if by_sql else "question tier == 'big'")
    w.oracle.statement()
    item = w.item
    if by_sql:
        got = sorted(w.model.con.execute("SELECT id FROM item WHERE tier = 'big'").fetchall())
    else:
        got = _rows(w.model.where(item.tier == "big").select(item.id).to_df())
    want = sorted((k,) for k, (q, _g) in w.oracle.seen.items() if q > BIG)
    assert got == want, w.trail()


def script(w: World) -> None:
    """A transaction of the user's in one text: BEGIN, an INSERT, COMMIT or ROLLBACK."""
    key, qty, group = w.fresh(), w.rng.randrange(10), w.rng.choice(GROUPS)
    end = w.rng.choice(["COMMIT", "ROLLBACK"])
    text = f"BEGIN; INSERT INTO item (id, qty, grp_id) VALUES ({key}, {qty}, '{group}'); {end}"
    w.steps.append(text)
    w.oracle.statement()
    w.model.con.execute(text).fetchall()
    if end == "COMMIT":
        w.oracle.committed[key] = (qty, group)


def plain_read(w: World) -> None:
    w.steps.append("SELECT id, qty, grp_id FROM item")
    w.oracle.statement()
    got = sorted(w.model.con.execute("SELECT id, qty, grp_id FROM item").fetchall())
    assert got == sorted((k, q, g) for k, (q, g) in w.oracle.seen.items()), w.trail()


def solve(w: World) -> None:
    w.steps.append("solve: amt <= qty, maximize the sum")
    w.oracle.statement()
    if not w.oracle.seen:
        return
    item = w.item
    problem = Problem(w.model)
    problem.solve_for(item.amt, lower=0, upper=UPPER)
    problem.satisfy(item.amt <= item.qty, name="within")
    problem.maximize(agg.sum(item.amt))
    problem.solve()
    want = sum(min(q, UPPER) for q, _g in w.oracle.seen.values())
    assert problem.solve_info().objective_value == pytest.approx(want), w.trail()
    # The plan written back is that of the rows the same transaction sees.
    plan = sorted(w.model.con.execute("SELECT id, amt FROM item").fetchall())
    assert plan == sorted((k, min(q, UPPER)) for k, (q, _g) in w.oracle.seen.items()), w.trail()


def _step(w: World) -> None:
    inside = w.oracle.open is not None
    steps: list = [define_now, define_queued, load_frame, load_refused, user_insert]
    steps += [user_update, question, question, rule_question, rule_question, plain_read, solve]
    steps += [commit, rollback] if inside else [open_transaction, open_transaction, script]
    w.rng.choice(steps)(w)


@pytest.mark.parametrize("seed", SEEDS, ids=lambda s: f"seed{s}")
def test_random_programs_around_transactions_answer_as_the_oracle(seed):
    w = _world(seed)
    try:
        for _ in range(STEPS):
            try:
                _step(w)
            except AssertionError:
                raise
            except Exception as error:
                raise AssertionError(f"seed {seed}: {w.trail()}: {error!r}") from error
        if w.oracle.open is not None:
            commit(w)
        w.oracle.statement()
        got = sorted(w.model.con.execute("SELECT id, qty, grp_id FROM item").fetchall())
        want = sorted((k, q, g) for k, (q, g) in w.oracle.committed.items())
        assert got == want, (seed, w.trail())
        fresh = w.model.con.cursor()
        assert sorted(fresh.execute("SELECT id, qty, grp_id FROM item").fetchall()) == want
    finally:
        w.model.con.close()
