"""Random stratified rule sets over random graphs, on both of the engine's roads: what the
library answers and stores must equal a plain Python fixpoint of the same program over the same
rows, fresh, after one more rule is declared, and after random inserts and deletes of base rows.
Nodes are keyed by small integers, integers spread over the whole range, or text. A failure
prints its seed, program and rows; `random.Random(seed)` replays it."""

from __future__ import annotations

import math
import random
from collections.abc import Callable
from dataclasses import replace
from typing import Any

import pytest
from datalog_random_world import (
    FOLDS,
    KEY_KINDS,
    FoldWorld,
    RelationWorld,
    change_relation_facts,
    change_weighted_facts,
    pair_fixpoint,
    property_fixpoint,
    random_facts,
    random_fold_program,
    random_relation_program,
    relation_fixpoint,
)

from korvo_duckdb.std import aggregates as agg
from korvo_duckdb.types import Float, Integer

# Two rounds of base-row changes follow the fresh evaluation: the first round's statements
# commit one by one (each write may evaluate the rules before the next); the second's commit
# together, so that one evaluation sees them all, and that evaluation takes the other road,
# starting from what this one derived and tracked.
ROUNDS = ("one by one", "in one transaction, on the other road")


def change(model: Any, round_: str, make: Callable[[], str]) -> str:
    if round_ == ROUNDS[0]:
        return f"{round_}: {make()}"
    road = model.con.execute("SELECT current_setting('drev_datalog_evaluator')").fetchone()[0]
    model.con.execute(f"SET drev_datalog_evaluator = '{'auto' if road == 'sql' else 'sql'}'")
    model.con.execute("BEGIN TRANSACTION")
    done = make()
    model.con.execute("COMMIT")
    return f"{round_}: {done}"


# With the setting, a join to a concept's table that a checked foreign key lets the engine drop
# stays in each rule's body, as it does inside a transaction whose writes break a key: bodies
# then join the concept's table at both ends of an edge, and the rounds union such bodies.
KEY_JOINS = ("dropped", "kept")


def keep_key_joins(model: Any, key_joins: str) -> None:
    if key_joins == "kept":
        model.con._con.execute("SET drev_no_asserted_key_elimination = true")


def differences(got: set, expected: set) -> str:
    return f"missing {sorted(expected - got)}, unexpected {sorted(got - expected)}"


# Seeds from 25 on draw programs of joins only (and `!=`), whose recursive strata the
# engine evaluates in memory: mutual and non-linear recursion, joins of three atoms.
# With the incremental bridge switched on, the relations it qualifies are kept by
# incremental views instead of the engine's fixpoint: the answers must not change.
@pytest.mark.parametrize("key_joins", KEY_JOINS)
@pytest.mark.parametrize("bridge", [False, True], ids=["bridge-off", "bridge-on"])
@pytest.mark.parametrize(
    ("seed", "joins_only"), [*((s, False) for s in range(25)), *((s, True) for s in range(25, 40))]
)
def test_a_random_relation_program_settles_on_the_python_fixpoint(
    model, seed, joins_only, bridge, key_joins
):
    model.enable_fivm_bridge = bridge
    keep_key_joins(model, key_joins)
    rng = random.Random(seed)
    program = random_relation_program(rng, joins_only)
    facts = random_facts(rng, KEY_KINDS[seed % len(KEY_KINDS)])
    # the last rule is declared after the first evaluation, as a user adds one to a model
    late = 1 if len(program.rules) > 1 else 0
    world = RelationWorld(model, program, facts, held_back=late)
    declared = program.rules[: len(program.rules) - late]
    history: list[str] = []
    for stage in ("fresh", "the last rule declared", *ROUNDS):
        if stage in ROUNDS:
            history.append(change(model, stage, lambda: change_relation_facts(rng, world, facts)))
        else:
            if stage != "fresh" and late:
                world.declare(program.rules[-1])
                declared = program.rules
            history.append(stage)
        expected = relation_fixpoint(replace(program, rules=declared), facts)
        for rel, rows in expected.items():
            got = world.answer(rel)
            context = (
                f"seed {seed}, bridge {bridge}, key joins {key_joins}, {rel} after {' / '.join(history)}\n"
                f"program:\n{program}\nrows:\n{facts}"
            )
            assert got == rows, f"{differences(got, rows)}\n{context}"
            assert world.stored(rel) == rows, f"stored rows differ\n{context}"


def close(got: dict, expected: dict) -> bool:
    return got.keys() == expected.keys() and all(
        math.isclose(got[k], expected[k], rel_tol=1e-9, abs_tol=1e-12) for k in expected
    )


@pytest.mark.parametrize("key_joins", KEY_JOINS)
@pytest.mark.parametrize("bridge", [False, True], ids=["bridge-off", "bridge-on"])
@pytest.mark.parametrize("seed", range(25))
def test_a_random_fold_settles_on_the_python_fixpoint(model, seed, bridge, key_joins):
    model.enable_fivm_bridge = bridge
    keep_key_joins(model, key_joins)
    rng = random.Random(seed)
    # each semiring as often as the others, on a property and (but the one set by the user)
    # on a relationship's value by turns
    fold = FOLDS[sorted(FOLDS)[seed % len(FOLDS)]]
    per_pair = fold.name != "spanning" and seed // len(FOLDS) % 2 == 1
    program, facts = random_fold_program(rng, fold, per_pair, KEY_KINDS[seed % len(KEY_KINDS)])
    late = 1 if len(program.rules) > 1 else 0
    world = FoldWorld(model, program, facts, held_back=late)
    fixpoint, answer = (
        (pair_fixpoint, world.pairs) if program.per_pair else (property_fixpoint, world.values)
    )
    declared = replace(program, rules=program.rules[: len(program.rules) - late])
    history: list[str] = []
    for stage in ("fresh", "the last rule declared", *ROUNDS):
        if stage in ROUNDS:
            history.append(change(model, stage, lambda: change_weighted_facts(rng, world, facts)))
        else:
            if stage != "fresh" and late:
                world.declare(program.rules[-1])
                declared = program
            history.append(stage)
        expected, got = fixpoint(declared, facts), answer()
        assert close(got, expected), (
            f"got {dict(sorted(got.items()))}\nexpected {dict(sorted(expected.items()))}\n"
            f"seed {seed}, key joins {key_joins} after {' / '.join(history)}\nprogram:\n{program}\nrows:\n{facts}"
        )


@pytest.mark.parametrize(
    ("fold", "stored", "better", "statement"),
    [
        # shrunk from random fold programs; today the pair is deleted here
        pytest.param(
            lambda d, x: agg.max(d * x), 0.5, 1.0, "DELETE FROM rel_node_v_node", id="max-gone"
        ),
        # and here takes the fold's worse value, 2.0
        pytest.param(
            lambda d, x: agg.min(d + x),
            1.0,
            0.5,
            "UPDATE rel_node_v_node SET x = 2.0",
            id="min-worse",
        ),
    ],
)
def test_a_pair_stored_by_hand_outlives_the_fold_that_improved_it(
    model, fold, stored, better, statement
):
    N = model.Concept("Node", identify_by={"id": Integer})
    N.v = model.Relationship(f"{N} steps to {N} with {Float:x}")
    N.sp = model.Relationship(f"{N} reaches {N} at {Float:d}")
    model.con.execute("INSERT INTO node (id) VALUES (1), (2)")
    model.con.execute("INSERT INTO rel_node_sp_node VALUES (1, 2, ?)", [stored])
    a, b, c, x, d = N.ref(), N.ref(), N.ref(), Float.ref(), Float.ref()
    model.where(N.v(a, b, x)).define(N.sp(a, b, x))
    model.where(N.sp(a, b, d), N.v(b, c, x)).define(N.sp(a, c, fold(d, x)))

    def sp() -> list:
        y, z, e = N.ref(), N.ref(), Float.ref()
        frame = model.where(N.sp(y, z, e)).select(y.id, z.id, e).to_df()
        return sorted(map(tuple, frame.itertuples(index=False)))

    assert sp() == [(1, 2, stored)]
    model.con.execute("INSERT INTO rel_node_v_node VALUES (1, 2, ?)", [better])
    assert sp() == [(1, 2, better)]  # the fold's value beats the stored one
    model.con.execute(statement)  # the fold's value worsens past the stored one, or goes
    got = sp()
    assert got == [(1, 2, stored)], f"got {got}"
