"""Differential test of the DSL: random small models and random queries (optional
relationship calls, set operations as filters, aggregates with their own
conditions over concepts that may be empty, parameters beside contradictions,
negations over navigations and relationship calls), each answered by the
library and by plain Python over the same rows.

Every query is also run as its `to_sql()` text on the model's connection, which
must give the rows `to_df()` gives. Rows are compared as bags, NULL-aware. A
failure names the seed and the query.
"""

from __future__ import annotations

import random
from collections import Counter
from collections.abc import Callable
from dataclasses import dataclass

import pytest
from people_rows import plain_value

import korvo_duckdb as kd
from korvo_duckdb import Integer, String
from korvo_duckdb.parameter import Parameter
from korvo_duckdb.semantic_helpers import concat, except_, intersect, not_, union
from korvo_duckdb.std import aggregates as ag

SEEDS = range(30)
QUERIES_PER_MODEL = 24
TAGS = ["a", "b"]


def _bag(rows) -> Counter:
    return Counter(tuple(plain_value(v) for v in row) for row in rows)


# ----------------------------------------------------------------------
# Models
# ----------------------------------------------------------------------


@dataclass
class World:
    """A (id, n, s) and B (id, n, s) rows, B possibly empty, and the pairs of A.r."""

    model: object
    A: object
    B: object
    a_rows: list[dict]
    b_rows: list[dict]
    pairs: set[tuple[int, int]]

    def related(self, a: dict) -> list[dict]:
        return [b for b in self.b_rows if (a["id"], b["id"]) in self.pairs]

    def sources(self, b: dict) -> list[dict]:
        return [a for a in self.a_rows if (a["id"], b["id"]) in self.pairs]


def _random_rows(rng: random.Random, count: int) -> list[dict]:
    return [
        {
            "id": key,
            "n": None if rng.random() < 0.25 else rng.randint(0, 3),
            "s": None if rng.random() < 0.25 else rng.choice(TAGS),
        }
        for key in range(1, count + 1)
    ]


def _build(model, rng: random.Random) -> World:
    A = model.Concept("A", identify_by={"id": Integer})
    B = model.Concept("B", identify_by={"id": Integer})
    for concept in (A, B):
        concept.n = model.Property(f"{concept} has {Integer:n}")
        concept.s = model.Property(f"{concept} has {String:s}")
    A.r = model.Relationship(f"{A} r {B}")
    a_rows = _random_rows(rng, rng.randint(2, 5))
    b_rows = [] if rng.random() < 0.25 else _random_rows(rng, rng.randint(1, 4))
    for concept, rows in ((A, a_rows), (B, b_rows)):
        if rows:
            model.define(
                *(concept.new(**{k: v for k, v in row.items() if v is not None}) for row in rows)
            )
    pairs = {(a["id"], b["id"]) for a in a_rows for b in b_rows if rng.random() < 0.4}
    if pairs:
        model.define(*(A.r(A.new(id=a), B.new(id=b)) for a, b in sorted(pairs)))
    return World(model, A, B, a_rows, b_rows, pairs)


# ----------------------------------------------------------------------
# Queries: each family returns (description, query, params, expected rows)
# ----------------------------------------------------------------------


def _gt(value, k) -> bool:
    return value is not None and value > k


def _lt(value, k) -> bool:
    return value is not None and value < k


def _eq(value, k) -> bool:
    return value is not None and value == k


def optional_target(w: World, rng: random.Random):
    b = w.B.ref().optional()
    k = rng.randint(0, 3) if rng.random() < 0.4 else None
    # now and then a condition on the required end beside the optional call
    required = [] if k is None else [w.A.n > k]
    query = w.model.where(w.A.r(w.A, b).optional(), *required).select(w.A.id, b.id, b.n)
    expected = []
    for a in w.a_rows:
        if k is not None and not _gt(a["n"], k):
            continue
        reached = w.related(a)
        expected += [(a["id"], x["id"], x["n"]) for x in reached] or [(a["id"], None, None)]
    return f"optional target{'' if k is None else f', A.n > {k}'}", query, None, expected


def optional_source(w: World, rng: random.Random):
    a = w.A.ref().optional()
    k = rng.randint(0, 3)
    query = w.model.where(w.A.r(a, w.B).optional(), w.B.n <= k).select(w.B.id, a.id, a.s)
    expected = []
    for b in w.b_rows:
        if b["n"] is None or b["n"] > k:
            continue
        reaching = w.sources(b)
        expected += [(b["id"], x["id"], x["s"]) for x in reaching] or [(b["id"], None, None)]
    return f"optional source, B.n <= {k}", query, None, expected


SET_OPERATIONS = {
    "union": (union, lambda left, right: sorted(set(left) | set(right))),
    "concat": (concat, lambda left, right: left + right),
    "intersect": (intersect, lambda left, right: sorted(set(left) & set(right))),
    "except_": (except_, lambda left, right: sorted(set(left) - set(right))),
}


def set_operation(w: World, rng: random.Random):
    name = rng.choice(sorted(SET_OPERATIONS))
    combine, fold = SET_OPERATIONS[name]
    k1, k2, k3 = rng.randint(0, 3), rng.randint(0, 3), rng.randint(2, 5)
    p = w.A.ref()
    # the first member's bound comes as a parameter now and then
    bound, params = (Parameter("lo"), {"lo": k1}) if rng.random() < 0.3 else (k1, None)
    first = w.model.where(p.n > bound)
    left = [a["id"] for a in w.a_rows if _gt(a["n"], k1) and a["id"] < k3]
    text = f"n > {'$lo=' if params else ''}{k1}"
    if name != "concat" and rng.random() < 0.4:
        # a member over a navigation (concat's copies per reached entity are left out)
        first = w.model.where(p.r.n == k1)
        left = [
            a["id"] for a in w.a_rows if any(_eq(b["n"], k1) for b in w.related(a)) and a["id"] < k3
        ]
        text, params = f"r.n == {k1}", None
    query = w.model.where(combine(first, w.model.where(p.n < k2)), p.id < k3).select(
        p.id.alias("id")
    )
    right = [a["id"] for a in w.a_rows if _lt(a["n"], k2) and a["id"] < k3]
    expected = [(i,) for i in fold(left, right)]
    return f"{name}({text}, n < {k2}), id < {k3}", query, params, expected


def aggregate_per(w: World, rng: random.Random):
    k = rng.randint(0, 3)
    A, B = w.A, w.B
    if rng.random() < 0.5:
        query = w.model.select(A.id, ag.count(B).per(A).where(A.r(A, B), B.n >= k) | 0)
        expected = [
            (a["id"], sum(1 for b in w.related(a) if b["n"] is not None and b["n"] >= k))
            for a in w.a_rows
        ]
        return f"count(B).per(A).where(r, B.n >= {k}) | 0", query, None, expected
    query = w.model.select(A.id, ag.sum(B.n).per(A).where(A.r(A, B), B.s != "a") | 0)
    expected = [
        (a["id"], sum(b["n"] for b in w.related(a) if b["n"] is not None and b["s"] == "b"))
        for a in w.a_rows
    ]
    return "sum(B.n).per(A).where(r, B.s != 'a') | 0", query, None, expected


def count_global(w: World, rng: random.Random):
    k = rng.randint(0, 3)
    query = w.model.select(kd.count(w.B).where(w.B.n > k))
    expected = [(sum(_gt(b["n"], k) for b in w.b_rows),)]
    return f"count(B).where(B.n > {k})", query, None, expected


def existence_per(w: World, rng: random.Random):
    negated = rng.random() < 0.5
    k = rng.choice(TAGS)
    A, B = w.A, w.B
    build = ag.not_exists if negated else ag.exists
    query = w.model.where(A, build(B).where(A.r(A, B), B.s == k).per(A)).select(A.id)
    expected = [(a["id"],) for a in w.a_rows if any(b["s"] == k for b in w.related(a)) != negated]
    name = "not_exists" if negated else "exists"
    return f"{name}(B).where(r, B.s == {k!r}).per(A)", query, None, expected


def existence_global(w: World, rng: random.Random):
    negated = rng.random() < 0.5
    k = rng.randint(0, 3)
    A, B = w.A, w.B
    build = ag.not_exists if negated else kd.exists
    query = w.model.where(A, build(B).where(B.n > k)).select(A.id)
    found = any(_gt(b["n"], k) for b in w.b_rows)
    expected = [(a["id"],) for a in w.a_rows] if found != negated else []
    name = "not_exists" if negated else "exists"
    return f"{name}(B).where(B.n > {k})", query, None, expected


def parameter_beside_contradiction(w: World, rng: random.Random):
    k, x = rng.randint(0, 3), rng.randint(0, 4)
    A = w.A
    if rng.random() < 0.5:
        query = w.model.where(A.n == k, A.n == k + 1, A.id > Parameter("x")).select(A.id)
        return f"n == {k}, n == {k + 1}, id > $x={x}", query, {"x": x}, []
    query = w.model.where(A.n == k, A.id > Parameter("x")).select(A.id)
    expected = [(a["id"],) for a in w.a_rows if _eq(a["n"], k) and a["id"] > x]
    return f"n == {k}, id > $x={x}", query, {"x": x}, expected


def negated_navigation(w: World, rng: random.Random):
    A = w.A
    if rng.random() < 0.5:
        k = rng.randint(0, 3)
        condition = not_(A.r.n == k)
        hit = lambda b: _eq(b["n"], k)  # noqa: E731
        text = f"not_(A.r.n == {k})"
    else:
        k = rng.choice(TAGS)
        condition = not_(A.r.s == k)
        hit = lambda b: b["s"] == k  # noqa: E731
        text = f"not_(A.r.s == {k!r})"
    j = rng.randint(0, 3) if rng.random() < 0.3 else None
    if j is not None:
        # inside a disjunction with a condition on the row
        condition = condition | (A.id == j)
        text = f"{text} | (A.id == {j})"
    query = w.model.where(condition).select(A.id)
    expected = [
        (a["id"],) for a in w.a_rows if not any(hit(b) for b in w.related(a)) or a["id"] == j
    ]
    return text, query, None, expected


def negated_relationship_call(w: World, rng: random.Random):
    A, B = w.A, w.B
    roll = rng.random()
    if roll < 0.35:
        b = B.ref()
        query = w.model.where(A, not_(A.r(A, b))).select(A.id)
        expected = [(a["id"],) for a in w.a_rows if not w.related(a)]
        return "not_(r(A, b))", query, None, expected
    if roll < 0.5:
        # the negated call seen from its target
        a = A.ref()
        query = w.model.where(B, not_(A.r(a, B))).select(B.id)
        expected = [(b["id"],) for b in w.b_rows if not w.sources(b)]
        return "not_(r(a, B))", query, None, expected
    k = rng.randint(0, 3)
    b = B.ref()
    query = w.model.where(A, not_(A.r(A, b), b.n < k)).select(A.id, A.s)
    expected = [
        (a["id"], a["s"]) for a in w.a_rows if not any(_lt(x["n"], k) for x in w.related(a))
    ]
    return f"not_(r(A, b), b.n < {k})", query, None, expected


FAMILIES: list[Callable] = [
    optional_target,
    optional_source,
    set_operation,
    aggregate_per,
    count_global,
    existence_per,
    existence_global,
    parameter_beside_contradiction,
    negated_navigation,
    negated_relationship_call,
]


def _roads(model, query, params: dict | None) -> dict[str, Counter]:
    sql = query.to_sql()
    named = params if "$" in sql else None
    frame = query.to_df(params) if params else query.to_df()
    return {
        "to_df": _bag(frame.itertuples(index=False)),
        "to_sql": _bag(
            model.con.execute(sql, named).fetchall() if named else model.con.execute(sql).fetchall()
        ),
    }


@pytest.mark.parametrize("seed", SEEDS, ids=lambda s: f"seed{s}")
def test_random_queries_answer_as_plain_python_on_every_road(model, seed):
    rng = random.Random(seed)
    world = _build(model, rng)
    # every family once, then random ones
    families = FAMILIES + [rng.choice(FAMILIES) for _ in range(QUERIES_PER_MODEL - len(FAMILIES))]
    for family in families:
        text, query, params, expected = family(world, rng)
        context = (
            f"seed {seed}, {family.__name__}: {text}\n"
            f"A {world.a_rows}\nB {world.b_rows}\nr {sorted(world.pairs)}"
        )
        for road, rows in _roads(model, query, params).items():
            assert rows == _bag(expected), f"{road} ({context})"
