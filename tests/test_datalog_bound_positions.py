"""Bound questions that bind the same constants at other places of a question.

A goal-directed evaluation keeps its rows for the next question of the same
restriction. A question binding the same identity at the other end of the
relation (the target, after the source) is another restriction, or none at all:
it must never be answered from the rows kept for the first. Every answer is
checked against the closure computed here in Python, in random orders of source
and target questions.
"""

from __future__ import annotations

import random

import pytest

from korvo_duckdb.types import Boolean, Integer


def _chain(model, hops: list[tuple[int, int]], nodes: int):
    n = model.Concept("N", identify_by={"id": Integer})
    n.ok = model.Property(f"{n} is ok {Boolean:ok}")
    n.hop = model.Relationship(f"{n} hops to {n:nxt}")
    n.reach = model.Relationship(f"{n} reaches {n:far}")
    model.define(*[n.new(id=i, ok=True) for i in range(1, nodes + 1)])
    model.define(*[n.new(id=s, hop=t) for s, t in hops])
    a, b, c = n.ref(), n.ref(), n.ref()
    model.where(n.hop(a, b), b.ok == True).define(n.reach(a, b))  # noqa: E712
    model.where(n.reach(a, b), n.hop(b, c), c.ok == True).define(n.reach(a, c))  # noqa: E712
    # the questions read through the rules' own references, as a program written
    # top to bottom does
    n.question_refs = (a, b)
    return n


def _closure(hops: list[tuple[int, int]]) -> set:
    found = set(hops)
    while True:
        more = {(a, d) for a, b in found for c, d in hops if b == c} - found
        if not more:
            return found
        found |= more


def _ask(model, n, end: str, value: int, shared: bool = True) -> list:
    a, b = n.question_refs if shared else (n.ref(), n.ref())
    bound = (a if end == "source" else b).id == value
    frame = model.where(n.reach(a, b), bound).select(a.id, b.id.alias("t")).to_df()
    return sorted(map(tuple, frame.values.tolist()))


def test_the_target_asked_after_the_source_with_the_same_constant(model):
    n = _chain(model, [(1, 2), (2, 3)], 3)
    assert _ask(model, n, "source", 3) == []
    assert _ask(model, n, "target", 3) == [(1, 3), (2, 3)]
    assert _ask(model, n, "source", 3) == []
    assert _ask(model, n, "source", 1) == [(1, 2), (1, 3)]
    assert _ask(model, n, "target", 2) == [(1, 2)]


@pytest.mark.parametrize("seed", range(4))
def test_random_questions_alternating_the_bound_end(model, seed):
    rng = random.Random(seed)
    nodes = 7
    hops = sorted({(rng.randint(1, nodes), rng.randint(1, nodes)) for _ in range(9)})
    n = _chain(model, hops, nodes)
    whole = _closure(hops)
    value = 1
    for step in range(14):
        # the same constant as the last question, half of the time, and each end in
        # turn after a write (the first question after it is the one evaluated restricted)
        value = value if rng.random() < 0.5 else rng.randint(1, nodes)
        ends = rng.choice(
            [("source", "target"), ("target", "source"), (rng.choice(("source", "target")),)]
        )
        for end in ends:
            column = 0 if end == "source" else 1
            want = sorted(pair for pair in whole if pair[column] == value)
            shared = rng.random() < 0.7
            assert _ask(model, n, end, value, shared) == want, (seed, step, end, value)
        if rng.random() < 0.6:
            s, t = rng.randint(1, nodes), rng.randint(1, nodes)
            model.define(n.new(id=s, hop=t))
            hops = sorted({*hops, (s, t)})
            whole = _closure(hops)
