"""Differential test of the DSL: random small models and random queries (optional
relationship calls, set operations as filters, aggregates with their own
conditions over concepts that may be empty, parameters beside contradictions and
two parameters on one property, aggregates over a second reference compared with
a row's value, negations over navigations and relationship calls, variables
linked only through variables that are not selected), each answered by the
library and by plain Python over the same rows.

Multiplicity: a plain selection gives one row per binding of every variable
outside a negation, selected or not (a navigation in a condition binds one
too); an aggregate folds the distinct bindings of its own variables and its
group, so a variable it does not read never repeats its rows.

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
    """A, B and C (id, n, s) rows, B possibly empty; the pairs of A.r (A to B), the
    B of each C by the property C.b (or none), the pairs of C.t (C to B), and the
    C of each A by the property A.c (or none)."""

    model: object
    A: object
    B: object
    C: object
    a_rows: list[dict]
    b_rows: list[dict]
    c_rows: list[dict]
    pairs: set[tuple[int, int]]
    c_b: dict[int, int | None]
    c_t: set[tuple[int, int]]
    a_c: dict[int, int | None]

    def related(self, a: dict) -> list[dict]:
        return [b for b in self.b_rows if (a["id"], b["id"]) in self.pairs]

    def sources(self, b: dict) -> list[dict]:
        return [a for a in self.a_rows if (a["id"], b["id"]) in self.pairs]

    def of_b(self, b: dict) -> list[dict]:
        """The Cs whose property C.b is `b`."""
        return [c for c in self.c_rows if self.c_b[c["id"]] == b["id"]]

    def t_of(self, c: dict) -> list[dict]:
        return [b for b in self.b_rows if (c["id"], b["id"]) in self.c_t]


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
    # C reaches B by a property (one B or none, several Cs may share one) and by
    # a relationship (any number), so a B links As and Cs 0, 1 or many times
    C = model.Concept("C", identify_by={"id": Integer})
    C.n = model.Property(f"{C} has {Integer:n}")
    C.s = model.Property(f"{C} has {String:s}")
    C.b = model.Property(f"{C} of {B:b}")
    C.t = model.Relationship(f"{C} t {B}")
    c_rows = _random_rows(rng, rng.randint(1, 5))
    model.define(*(C.new(**{k: v for k, v in row.items() if v is not None}) for row in c_rows))
    b_ids = [b["id"] for b in b_rows]
    c_b = {c["id"]: rng.choice(b_ids) if b_ids and rng.random() < 0.8 else None for c in c_rows}
    if any(b is not None for b in c_b.values()):
        model.define(*(C.b(C.new(id=c), B.new(id=b)) for c, b in c_b.items() if b is not None))
    c_t = {(c["id"], b) for c in c_rows for b in b_ids if rng.random() < 0.4}
    if c_t:
        model.define(*(C.t(C.new(id=c), B.new(id=b)) for c, b in sorted(c_t)))
    # A reaches C by a property too, so that A.c.b is a path of two steps
    A.c = model.Property(f"{A} at {C:c}")
    a_c = {a["id"]: rng.choice(c_rows)["id"] if rng.random() < 0.8 else None for a in a_rows}
    if any(c is not None for c in a_c.values()):
        model.define(*(A.c(A.new(id=a), C.new(id=c)) for a, c in a_c.items() if c is not None))
    return World(model, A, B, C, a_rows, b_rows, c_rows, pairs, c_b, c_t, a_c)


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
    if rng.random() < 0.25:
        # Two markers beside the contradiction: the text keeps both.
        y = rng.randint(0, 6)
        bounds = (A.id > Parameter("x"), A.id < Parameter("y"))
        query = w.model.where(A.n == k, A.n == k + 1, *bounds).select(A.id)
        return f"n == {k}, n == {k + 1}, $x={x} < id < $y={y}", query, {"x": x, "y": y}, []
    if rng.random() < 0.5:
        query = w.model.where(A.n == k, A.n == k + 1, A.id > Parameter("x")).select(A.id)
        return f"n == {k}, n == {k + 1}, id > $x={x}", query, {"x": x}, []
    query = w.model.where(A.n == k, A.id > Parameter("x")).select(A.id)
    expected = [(a["id"],) for a in w.a_rows if _eq(a["n"], k) and a["id"] > x]
    return f"n == {k}, id > $x={x}", query, {"x": x}, expected


def parameters_on_one_property(w: World, rng: random.Random):
    """Two parameters compared with one property: equal values are no contradiction."""
    x = rng.randint(0, 3)
    y = x if rng.random() < 0.5 else rng.randint(0, 3)
    A = w.A
    query = w.model.where(A.n == Parameter("x"), A.n == Parameter("y")).select(A.id)
    expected = [(a["id"],) for a in w.a_rows if _eq(a["n"], x) and _eq(a["n"], y)]
    return f"n == $x={x}, n == $y={y}", query, {"x": x, "y": y}, expected


# Aggregates of a second reference: (name, builder over the second C, fold of its values).
_SECOND_REFERENCE_FOLDS = [
    ("avg", lambda c2: kd.avg(c2.n), lambda ns, cs: sum(ns) / len(ns) if ns else None),
    ("sum", lambda c2: kd.sum(c2.n), lambda ns, cs: sum(ns) if ns else None),
    ("max", lambda c2: kd.max(c2.n), lambda ns, cs: max(ns, default=None)),
    ("min", lambda c2: kd.min(c2.n), lambda ns, cs: min(ns, default=None)),
    ("count", lambda c2: kd.count(c2), lambda ns, cs: len(cs)),
]


def aggregate_of_a_second_reference(w: World, rng: random.Random):
    """A row's value against an aggregate over a second reference of its concept, in a
    comparison without `.per`: the aggregate's condition names the B the row reaches,
    so it is taken over the Cs of that B. The rows are selected, or counted per B."""
    C, B = w.C, w.B
    c2 = C.ref()
    name, build, fold = rng.choice(_SECOND_REFERENCE_FOLDS)
    factor, op = rng.choice([1, 2]), rng.choice(["<", ">="])
    value = factor * build(c2).where(c2.b(B))
    where = w.model.where(C.b(B), C.n < value if op == "<" else C.n >= value)
    chosen = []
    for c in w.c_rows:
        b = w.c_b[c["id"]]
        if b is None or c["n"] is None:
            continue
        peers = [other for other in w.c_rows if w.c_b[other["id"]] == b]
        folded = fold([p["n"] for p in peers if p["n"] is not None], peers)
        if folded is not None and (
            c["n"] < factor * folded if op == "<" else c["n"] >= factor * folded
        ):
            chosen.append(c)
    text = f"C.b(B), C.n {op} {factor} * {name}(c2).where(c2.b(B))"
    if rng.random() < 0.5:
        return text, where.select(C.id), None, [(c["id"],) for c in chosen]
    per_b = Counter(w.c_b[c["id"]] for c in chosen)
    return f"{text} -> B.id, count(C)", where.select(B.id, kd.count(C)), None, list(per_b.items())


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


# ----------------------------------------------------------------------
# Variables linked only through variables that are not selected
# ----------------------------------------------------------------------


def _ge(value, k) -> bool:
    return value is not None and value >= k


def _ne(value, other) -> bool:
    return value is not None and other is not None and value != other


def _times(left, right):
    return None if left is None or right is None else left * right


def _sum(values) -> int | None:
    present = [v for v in values if v is not None]
    return sum(present) if present else None


@dataclass
class Link:
    """Two variables, `left` and `right`, linked only through unselected ones: the
    conditions, one (left row, right row) per binding of all the variables, and
    all the rows of each side's concept."""

    text: str
    left: object
    right: object
    conditions: list
    bindings: list[tuple[dict, dict]]
    left_rows: list[dict]
    right_rows: list[dict]


def _link(w: World, rng: random.Random) -> Link:
    A, B, C = w.A, w.B, w.C
    x = B.ref()
    roll = rng.random()
    if roll < 0.4:
        # through one B: a relationship on one side, a property on the other
        a, c = A.ref(), C.ref()
        k = rng.randint(0, 3) if rng.random() < 0.3 else None
        conditions = [A.r(a, x), C.b(c, x)] + ([] if k is None else [x.n > k])
        bindings = [
            (ar, cr)
            for ar in w.a_rows
            for b in w.related(ar)
            if k is None or _gt(b["n"], k)
            for cr in w.of_b(b)
        ]
        text = f"A.r(a, x), C.b(c, x){'' if k is None else f', x.n > {k}'}"
        return Link(text, a, c, conditions, bindings, w.a_rows, w.c_rows)
    if roll < 0.6:
        # two variables of one concept through any number of shared Bs
        a1, a2 = A.ref(), A.ref()
        bindings = [(r1, r2) for r1 in w.a_rows for b in w.related(r1) for r2 in w.sources(b)]
        conditions = [A.r(a1, x), A.r(a2, x)]
        text = "A.r(a1, x), A.r(a2, x)"
        return Link(text, a1, a2, conditions, bindings, w.a_rows, w.a_rows)
    if roll < 0.8:
        # two variables of one concept through the B their property names
        c1, c2 = C.ref(), C.ref()
        bindings = [(r1, r2) for b in w.b_rows for r1 in w.of_b(b) for r2 in w.of_b(b)]
        conditions = [C.b(c1, x), C.b(c2, x)]
        return Link("C.b(c1, x), C.b(c2, x)", c1, c2, conditions, bindings, w.c_rows, w.c_rows)
    # through two linking variables, each reached another way on the C side
    a, c, y = A.ref(), C.ref(), B.ref()
    bindings = [
        (ar, cr)
        for ar in w.a_rows
        for b in w.related(ar)
        for cr in w.of_b(b)
        for other in w.related(ar)
        if other in w.t_of(cr)
    ]
    conditions = [A.r(a, x), C.b(c, x), A.r(a, y), C.t(c, y)]
    text = "A.r(a, x), C.b(c, x), A.r(a, y), C.t(c, y)"
    return Link(text, a, c, conditions, bindings, w.a_rows, w.c_rows)


def linked_rows(w: World, rng: random.Random):
    link = _link(w, rng)
    query = w.model.where(*link.conditions).select(link.left.id, link.right.id)
    expected = [(left["id"], right["id"]) for left, right in link.bindings]
    return f"{link.text} -> left.id, right.id", query, None, expected


def linked_aggregate(w: World, rng: random.Random):
    link = _link(w, rng)
    if rng.random() < 0.3:
        # the other side aggregated
        link = Link(
            f"{link.text} (swapped)",
            link.right,
            link.left,
            link.conditions,
            [(rr, lr) for lr, rr in link.bindings],
            link.right_rows,
            link.left_rows,
        )
    left, right = link.left, link.right
    where = w.model.where(*link.conditions)
    # each distinct pair, each distinct right, each left's distinct rights, once
    pairs = list({(lr["id"], rr["id"]): (lr, rr) for lr, rr in link.bindings}.values())
    rights = list({rr["id"]: rr for _, rr in link.bindings}.values())
    groups: dict[int, dict[int, dict]] = {}
    for lr, rr in link.bindings:
        groups.setdefault(lr["id"], {})[rr["id"]] = rr
    shape = rng.choice(
        [
            "sum(left.n * right.n)",
            "count(right)",
            "sum(right.n)",
            "per left",
            "own where",
            "threshold",
        ]
    )
    if shape == "sum(left.n * right.n)":
        query = where.select(kd.sum(left.n * right.n))
        expected = [(_sum(_times(lr["n"], rr["n"]) for lr, rr in pairs),)]
    elif shape == "count(right)":
        query = where.select(kd.count(right))
        expected = [(len(rights),)]
    elif shape == "sum(right.n)":
        query = where.select(kd.sum(right.n))
        expected = [(_sum(rr["n"] for rr in rights),)]
    elif shape == "threshold":
        # the groups whose count passes a bound, with that count
        k = rng.randint(0, 2)
        counted = kd.count(right).per(left)
        shape = f"left.id, count(right).per(left) where it > {k}"
        query = w.model.where(*link.conditions, counted > k).select(left.id, counted)
        expected = [(key, len(reached)) for key, reached in groups.items() if len(reached) > k]
    elif shape == "own where":
        # per-key aggregates whose own condition is the link, every left kept
        counted = kd.count(right).per(left).where(*link.conditions) | 0
        expected = [(lr["id"], len(groups.get(lr["id"], {}))) for lr in link.left_rows]
        if rng.random() < 0.5:
            shape = "left.id, count(right).per(left).where(link) | 0"
            query = w.model.select(left.id, counted)
        else:
            shape += " and sum(right.n).per(left).where(link) | 0"
            summed = kd.sum(right.n).per(left).where(*link.conditions) | 0
            query = w.model.select(left.id, counted, summed)
            expected = [
                (key, count, _sum(r["n"] for r in groups.get(key, {}).values()) or 0)
                for key, count in expected
            ]
    elif rng.random() < 0.5:
        shape = "left.id, count(right).per(left)"
        query = where.select(left.id, kd.count(right).per(left))
        expected = [(key, len(reached)) for key, reached in groups.items()]
    else:
        shape = "left.id, sum(right.n)"
        query = where.select(left.id, kd.sum(right.n))
        expected = [
            (key, _sum(r["n"] for r in reached.values())) for key, reached in groups.items()
        ]
    return f"{link.text} -> {shape}", query, None, expected


def negation_second_variable(w: World, rng: random.Random):
    A, B, C = w.A, w.B, w.C
    x = B.ref()
    counted = rng.random() < 0.5
    if rng.random() < 0.5:
        # no other C of the same B with another n
        c1, c2 = C.ref(), C.ref()
        where = w.model.where(C.b(c1, x), not_(C.b(c2, x), c2.n != c1.n))
        kept = [
            (c, c_b)
            for c in w.c_rows
            if (c_b := w.c_b[c["id"]]) is not None
            and not any(_ne(o["n"], c["n"]) for o in w.c_rows if w.c_b[o["id"]] == c_b)
        ]
        text = "C.b(c1, x), not_(C.b(c2, x), c2.n != c1.n)"
        first = c1
    else:
        # no other A of the same B with another n and the tag k
        k = rng.choice(TAGS)
        a1, a2 = A.ref(), A.ref()
        where = w.model.where(A.r(a1, x), not_(A.r(a2, x), a2.n != a1.n, a2.s == k))
        kept = [
            (a, b["id"])
            for a in w.a_rows
            for b in w.related(a)
            if not any(_ne(o["n"], a["n"]) and o["s"] == k for o in w.sources(b))
        ]
        text = f"A.r(a1, x), not_(A.r(a2, x), a2.n != a1.n, a2.s == {k!r})"
        first = a1
    if counted:
        query = where.select(kd.count(first))
        expected = [(len({row["id"] for row, _ in kept}),)]
        return f"{text} -> count(first)", query, None, expected
    query = where.select(first.id, x.id)
    expected = [(row["id"], b) for row, b in kept]
    return f"{text} -> first.id, x.id", query, None, expected


def path_step_twice(w: World, rng: random.Random):
    A, B, C = w.A, w.B, w.C
    k = rng.randint(0, 3)
    x = B.ref()
    if rng.random() < 0.5:
        # a property step: c.b.n is x.n
        c = C.ref()
        where = w.model.where(C.b(c, x), c.b.n >= k)
        reached = [(cr, b) for b in w.b_rows if _ge(b["n"], k) for cr in w.of_b(b)]
        if rng.random() < 0.5:
            query = where.select(c.id, x.id)
            expected = [(cr["id"], b["id"]) for cr, b in reached]
            return f"C.b(c, x), c.b.n >= {k} -> c.id, x.id", query, None, expected
        query = where.select(x.id, kd.sum(c.n))
        sums: dict[int, list] = {}
        for cr, b in reached:
            sums.setdefault(b["id"], []).append(cr["n"])
        expected = [(b, _sum(values)) for b, values in sums.items()]
        return f"C.b(c, x), c.b.n >= {k} -> x.id, sum(c.n)", query, None, expected
    if rng.random() < 0.4:
        # two steps, the first one twice: a.c.b(x) beside a.c.n, grouped by x.n
        a = A.ref()
        query = w.model.where(a.c.b(x), a.c.n >= k).select(x.n, kd.sum(a.n))
        by_n: dict = {}
        c_by_id = {cr["id"]: cr for cr in w.c_rows}
        b_by_id = {br["id"]: br for br in w.b_rows}
        for ar in w.a_rows:
            c = c_by_id.get(w.a_c[ar["id"]])
            b = None if c is None else b_by_id.get(w.c_b[c["id"]])
            if b is not None and _ge(c["n"], k):
                by_n.setdefault(b["n"], []).append(ar["n"])
        expected = [(n, _sum(values)) for n, values in by_n.items()]
        return f"a.c.b(x), a.c.n >= {k} -> x.n, sum(a.n)", query, None, expected
    # a relationship step: a.r.n reads any B of a, not only x
    a = A.ref()
    where = w.model.where(A.r(a, x), a.r.n >= k)
    qualifying = [ar for ar in w.a_rows if any(_ge(b["n"], k) for b in w.related(ar))]
    if rng.random() < 0.5:
        query = where.select(a.id, kd.count(x))
        expected = [(ar["id"], len(w.related(ar))) for ar in qualifying]
        return f"A.r(a, x), a.r.n >= {k} -> a.id, count(x)", query, None, expected
    query = where.select(kd.sum(a.n))
    expected = [(_sum(ar["n"] for ar in qualifying),)]
    return f"A.r(a, x), a.r.n >= {k} -> sum(a.n)", query, None, expected


FAMILIES: list[Callable] = [
    optional_target,
    optional_source,
    set_operation,
    aggregate_per,
    count_global,
    existence_per,
    existence_global,
    parameter_beside_contradiction,
    parameters_on_one_property,
    aggregate_of_a_second_reference,
    negated_navigation,
    negated_relationship_call,
    linked_rows,
    linked_aggregate,
    negation_second_variable,
    path_step_twice,
]


def _roads(model, query, params: dict | None) -> dict[str, Counter]:
    # The text takes exactly the values `to_df` takes, a contradiction's included.
    sql = query.to_sql()
    frame = query.to_df(params) if params else query.to_df()
    return {
        "to_df": _bag(frame.itertuples(index=False)),
        "to_sql": _bag(
            model.con.execute(sql, params).fetchall()
            if params
            else model.con.execute(sql).fetchall()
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
            f"A {world.a_rows}\nB {world.b_rows}\nr {sorted(world.pairs)}\n"
            f"C {world.c_rows}\nC.b {world.c_b}\nt {sorted(world.c_t)}"
        )
        for road, rows in _roads(model, query, params).items():
            assert rows == _bag(expected), f"{road} ({context})"


def test_per_key_aggregates_linked_through_an_unselected_variable_count_each_binding_once(model):
    """Two per-key aggregates whose own condition links two variables of one
    concept through a variable that takes several values per pair: each pair
    counts once, not once per linking value. Alike in keys and conditions, they
    are computed in one table (two copies of one join were once read wrongly
    by DuckDB's sharing of identical subplans)."""
    A = model.Concept("A", identify_by={"id": Integer})
    B = model.Concept("B", identify_by={"id": Integer})
    A.n = model.Property(f"{A} has {Integer:n}")
    A.r = model.Relationship(f"{A} r {B}")
    model.define(*(A.new(id=i, n=n) for i, n in ((1, 0), (2, 1), (3, 1), (4, 0))))
    model.define(*(B.new(id=i) for i in (1, 2, 3)))
    pairs = ((1, 1), (1, 2), (2, 1), (2, 3), (3, 1), (3, 2), (4, 1), (4, 2))
    model.define(*(A.r(A.new(id=a), B.new(id=b)) for a, b in pairs))
    a1, a2, x = A.ref(), A.ref(), B.ref()
    link = (A.r(a1, x), A.r(a2, x))
    query = model.select(
        a1.id,
        kd.count(a2).per(a1).where(*link) | 0,
        kd.sum(a2.n).per(a1).where(*link) | 0,
    )
    # every A shares B 1 with every A (itself included): four a2, their n summed once
    for rows in _roads(model, query, None).values():
        assert rows == _bag([(key, 4, 2) for key in (1, 2, 3, 4)])
