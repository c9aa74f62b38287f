"""Random Datalog programs over small random graphs, each with its answer computed by a plain
Python fixpoint, for the differential tests of the rules engine.

Two families. Relation programs: stratified rule sets over plain bridges (`e`, `f`), a unary
flag and the nodes themselves, deriving binary relations `d0`.. (bridges) and unary ones `u0`..
(columns of the node table) with recursion, mutual recursion, `!=` and `<` conditions and
negation over lower strata. Fold programs: a DOUBLE property (`val`) or a relationship's value
(`sp`) folded by MIN, MAX or SUM over weighted edges (`w`, `v`). Everything is drawn from one
`random.Random`, so a seed replays a case whole. Base rows are written with plain SQL on the
model's connection, as a user's own writes are.
"""

from __future__ import annotations

import itertools
import math
import operator
import random
from collections.abc import Iterable
from dataclasses import dataclass, field
from typing import Any

from korvo_duckdb.compiler.datalog_semiring import SPANNING
from korvo_duckdb.semantic_helpers import not_
from korvo_duckdb.std import aggregates as agg
from korvo_duckdb.std.math import least
from korvo_duckdb.types import Float, Integer, String

BASE = ("e", "f")
COMPARE = {"!=": operator.ne, "<": operator.lt}
VARIABLES = ("a", "b", "c")


# How nodes are keyed: small integers (the engine numbers them by index), integers spread
# over the whole range, negatives among them (hashed), or text.
KEY_KINDS = ("small", "sparse", "text")


def node_key(kind: str, i: int) -> int | str:
    if kind == "small":
        return i
    if kind == "sparse":
        return (-1) ** i * (i * 10**12 + 7)
    return f"node-{i}"


def declare_node(model: Any, kind: str) -> Any:
    return model.Concept("Node", identify_by={"id": String if kind == "text" else Integer})


def plain(value: Any) -> Any:
    """A value read back from a data frame, as Python holds it (numpy scalars unwrapped)."""
    return value.item() if hasattr(value, "item") else value


def bridge(name: str) -> str:
    return f"rel_node_{name}_node"


def delete_pairs(model: Any, rel: str, pairs: Iterable[tuple]) -> None:
    model.con.execute(
        f"DELETE FROM {bridge(rel)} WHERE list_contains(?, [source_id, target_id])",
        [[list(pair) for pair in sorted(pairs)]],
    )


def set_flags(model: Any, flagged: Iterable) -> None:
    """The unary flag, stored in the node table's column: true exactly on `flagged`."""
    model.con.execute("UPDATE node SET flag = list_contains(?, id)", [sorted(flagged)])


# ----------------------------------------------------------------------
# Relation programs
# ----------------------------------------------------------------------


def unary(rel: str) -> bool:
    return rel == "flag" or rel.startswith("u")


@dataclass(frozen=True)
class Atom:
    """`rel(args)`: a binary relation, a unary one (`flag`, `u0`..) or `node` (membership)."""

    rel: str
    args: tuple[str, ...]
    negated: bool = False

    def __str__(self) -> str:
        text = f"{self.rel}({', '.join(self.args)})"
        return f"not {text}" if self.negated else text


@dataclass(frozen=True)
class Rule:
    head: Atom
    body: tuple[Atom, ...]
    conditions: tuple[tuple[str, str, str], ...] = ()  # (x, "!=" or "<", y) on the nodes' ids

    def __str__(self) -> str:
        parts = [str(atom) for atom in self.body] + [" ".join(c) for c in self.conditions]
        return f"{self.head} :- {', '.join(parts)}"

    def variables(self) -> list[str]:
        return sorted({v for atom in self.body for v in atom.args})


@dataclass
class RelationProgram:
    strata: dict[str, int]  # derived relation -> its stratum, lower first
    rules: list[Rule]

    def __str__(self) -> str:
        return "\n".join(str(rule) for rule in self.rules)


@dataclass
class Facts:
    """Base rows: node ids, the bridges' pairs, the flagged nodes, and rows stored by hand in
    derived relations (facts the rules start from)."""

    keys: str  # one of KEY_KINDS
    nodes: list
    pairs: dict[str, set[tuple]]
    flagged: set
    by_hand: dict[str, set[tuple]] = field(default_factory=dict)

    def __str__(self) -> str:
        lines = [f"{self.keys} keys, nodes {self.nodes}", f"flag {sorted(self.flagged)}"]
        lines += [f"{rel} {sorted(rows)}" for rel, rows in sorted(self.pairs.items())]
        lines += [f"{rel} by hand {sorted(rows)}" for rel, rows in sorted(self.by_hand.items())]
        return "\n".join(lines)


def random_pairs(rng: random.Random, nodes: list, count: int) -> set[tuple]:
    return {(rng.choice(nodes), rng.choice(nodes)) for _ in range(count)}


def random_facts(rng: random.Random, keys: str) -> Facts:
    nodes = [node_key(keys, i) for i in range(1, rng.randint(4, 7) + 1)]
    pairs = {rel: random_pairs(rng, nodes, rng.randint(0, 2 * len(nodes))) for rel in BASE}
    flagged = {n for n in nodes if rng.random() < 0.4}
    return Facts(keys, nodes, pairs, flagged)


def _random_body(
    rng: random.Random, lower: list[str], same: list[str], recursive: bool, joins_only: bool
) -> list[Atom]:
    if not recursive and not joins_only and rng.random() < 0.15:
        # every pair of nodes, then cut down by a negation below
        return [Atom("node", ("a",)), Atom("node", ("b",))]
    first = rng.choice(same) if recursive else rng.choice(lower)
    atoms = [_atom(first, rng.choice([("a", "b"), ("b", "a")]))]
    if unary(first):
        # one variable bound so far: a binary atom joins it to a second
        binary = [r for r in lower if not unary(r)]
        atoms.append(Atom(rng.choice(binary), rng.choice([("a", "b"), ("b", "a")])))
    elif rng.random() < (0.8 if recursive else 0.5):
        # non-linear recursion now and then: the recursion read twice
        pool = same if recursive and rng.random() < 0.2 else lower
        args = rng.choice([("b", "c"), ("c", "b"), ("a", "c"), ("c", "a"), ("a", "b"), ("b", "a")])
        atoms.append(_atom(rng.choice(pool), args))
    rng.shuffle(atoms)
    return atoms


def _atom(rel: str, args: tuple[str, str], negated: bool = False) -> Atom:
    return Atom(rel, args[:1] if unary(rel) else args, negated)


def random_rule(
    rng: random.Random, head: str, strata: dict[str, int], recursive: bool, joins_only: bool = False
) -> Rule:
    """`joins_only`: binary relations joined, `!=` the one condition (no negation, no
    filter, no `<`), so that recursive strata stay on the engine's in-memory road."""
    level = strata[head]
    lower = [*BASE, *(r for r, s in strata.items() if s < level)]
    same = [r for r, s in strata.items() if s == level]
    if recursive and len(same) > 1 and rng.random() < 0.7:
        same = [r for r in same if r != head]  # mutual recursion: read the other one
    body = _random_body(rng, lower, same, recursive, joins_only)
    bound = sorted({v for atom in body for v in atom.args})
    filters = ["flag", *(r for r in lower if unary(r))]
    if not joins_only and rng.random() < 0.25:
        body.append(Atom(rng.choice(filters), (rng.choice(bound),)))
    membership = body[0].rel == "node"
    if not joins_only and (membership or rng.random() < 0.45):
        derived = lower[len(BASE) :]
        rel = rng.choice(derived if derived and rng.random() < 0.6 else [*lower, "flag"])
        body.append(_atom(rel, tuple(rng.sample(bound, 2)), negated=True))
    conditions = ()
    if rng.random() < 0.4:
        x, y = rng.sample(bound, 2)
        conditions = ((x, "!=" if joins_only else rng.choice(["!=", "!=", "<"]), y),)
    if unary(head):
        head_args: tuple[str, ...] = (rng.choice(bound),)
    elif rng.random() < 0.9:
        head_args = tuple(rng.sample(bound, 2))
    else:
        head_args = (rng.choice(bound),) * 2
    return Rule(Atom(head, head_args), tuple(body), conditions)


def random_relation_program(rng: random.Random, joins_only: bool = False) -> RelationProgram:
    """`joins_only`: binary relations only, their rules as `random_rule` makes them with
    `joins_only`."""
    count = rng.randint(1, 6)
    relations = min(count, rng.choice([1, 2, 2, 3, 3]))
    strata: dict[str, int] = {}
    level = 0
    for i in range(relations):
        shared = list(strata.values()).count(level)
        if not (i and shared == 1 and rng.random() < 0.7):
            level += 1  # else a second relation in the same stratum: mutual recursion
        strata[f"u{i}" if not joins_only and rng.random() < 0.3 else f"d{i}"] = level
    rules = [random_rule(rng, name, strata, False, joins_only) for name in strata]
    for _ in range(count - relations):
        rules.append(random_rule(rng, rng.choice(list(strata)), strata, True, joins_only))
    return RelationProgram(strata, rules)


def _holds(atom: Atom, env: dict[str, Any], relations: dict[str, set]) -> bool:
    if atom.rel == "node":
        return True
    found = tuple(env[v] for v in atom.args) in relations[atom.rel]
    return found != atom.negated


def _fire(rule: Rule, nodes: list, relations: dict[str, set]) -> set[tuple]:
    names = rule.variables()
    out = set()
    for values in itertools.product(nodes, repeat=len(names)):
        env = dict(zip(names, values, strict=True))
        if all(COMPARE[op](env[x], env[y]) for x, op, y in rule.conditions) and all(
            _holds(atom, env, relations) for atom in rule.body
        ):
            out.add(tuple(env[v] for v in rule.head.args))
    return out


def relation_fixpoint(program: RelationProgram, facts: Facts) -> dict[str, set]:
    """Each stratum in turn, lower first, iterated naively until no rule adds a row."""
    relations: dict[str, set] = {rel: set(rows) for rel, rows in facts.pairs.items()}
    relations["flag"] = {(n,) for n in facts.flagged}
    for rel in program.strata:
        relations[rel] = set(facts.by_hand.get(rel, ()))
    for level in sorted(set(program.strata.values())):
        rules = [r for r in program.rules if program.strata[r.head.rel] == level]
        changed = True
        while changed:
            changed = False
            for rule in rules:
                new = _fire(rule, facts.nodes, relations) - relations[rule.head.rel]
                if new:
                    relations[rule.head.rel] |= new
                    changed = True
    return {rel: relations[rel] for rel in program.strata}


class RelationWorld:
    """A model holding `facts` and the rules of `program`, as a user declares them."""

    def __init__(
        self, model: Any, program: RelationProgram, facts: Facts, held_back: int = 0
    ) -> None:
        """`held_back` rules at the end of the program are left for the caller to declare."""
        self.model, self.program = model, program
        N = self.Node = declare_node(model, facts.keys)
        for rel in (*BASE, *program.strata):
            reading = f"{N} is {rel}" if unary(rel) else f"{N} {rel} links to {N:dst}"
            setattr(N, rel, model.Relationship(reading))
        N.flag = model.Relationship(f"{N} is marked")
        con = model.con
        con.execute("INSERT INTO node (id) SELECT unnest(?)", [facts.nodes])
        for rel, rows in facts.pairs.items():
            self.insert(rel, rows)
        self.set_flags(facts.flagged)
        for rule in program.rules[: len(program.rules) - held_back]:
            self.declare(rule)

    def insert(self, rel: str, rows: set[tuple]) -> None:
        if rows and unary(rel):
            nodes = sorted(n for (n,) in rows)
            self.model.con.execute(
                f"UPDATE node SET {rel} = true WHERE list_contains(?, id)", [nodes]
            )
        elif rows:
            sources, targets = zip(*sorted(rows), strict=True)
            self.model.con.execute(
                f"INSERT INTO {bridge(rel)} SELECT unnest(?), unnest(?)", [sources, targets]
            )

    def delete(self, rel: str, rows: set[tuple]) -> None:
        if rows:
            delete_pairs(self.model, rel, rows)

    def set_flags(self, flagged: Iterable) -> None:
        set_flags(self.model, flagged)

    def declare(self, rule: Rule) -> None:
        N = self.Node
        refs = {v: N.ref() for v in VARIABLES}
        body: list = []
        for atom in rule.body:
            args = [refs[v] for v in atom.args]
            term = args[0] if atom.rel == "node" else getattr(N, atom.rel)(*args)
            body.append(not_(term) if atom.negated else term)
        for x, op, y in rule.conditions:
            body.append(refs[x] != refs[y] if op == "!=" else refs[x].id < refs[y].id)
        head = getattr(N, rule.head.rel)(*(refs[v] for v in rule.head.args))
        self.model.where(*body).define(head)

    def answer(self, rel: str) -> set[tuple]:
        """The relation as a query answers it."""
        N = self.Node
        refs = [N.ref() for _ in range(1 if unary(rel) else 2)]
        frame = self.model.where(getattr(N, rel)(*refs)).select(*(r.id for r in refs)).to_df()
        return {tuple(plain(v) for v in row) for row in frame.itertuples(index=False)}

    def stored(self, rel: str) -> set[tuple]:
        if unary(rel):
            sql = f"SELECT id FROM node WHERE {rel}"
        else:
            sql = f"SELECT source_id, target_id FROM {bridge(rel)}"
        return set(self.model.con.execute(sql).fetchall())


# ----------------------------------------------------------------------
# Fold programs
# ----------------------------------------------------------------------


@dataclass(frozen=True)
class Fold:
    """A semiring as the rules spell it: the addition folding candidates, the product of a
    held value and an edge's weight, the weights drawn, and whether cycles are allowed."""

    name: str
    add: str  # "min", "max" or "sum"
    op: str  # "+", "*" or "least"
    weights: tuple[float, ...]
    seeds: tuple[float, ...]
    cyclic: bool

    def combine(self, value: float, weight: float) -> float:
        if self.op == "+":
            return value + weight
        if self.op == "*":
            return value * weight
        return min(value, weight)

    def reduce(self, values: list[float]) -> float:
        return {"min": min, "max": max, "sum": math.fsum}[self.add](values)

    def aggregate(self, value: Any, weight: Any) -> Any:
        """The rule's value, `add(value op weight)`, built with the DSL."""
        if self.op == "+":
            expr = value + weight
        elif self.op == "*":
            expr = value * weight
        else:
            expr = least(value, weight)
        return {"min": agg.min, "max": agg.max, "sum": agg.sum}[self.add](expr)


FOLDS = {
    "tropical": Fold("tropical", "min", "+", (0.0, 0.5, 1.0, 1.5, 2.0, 3.0), (0.0, 1.0), True),
    "viterbi": Fold("viterbi", "max", "*", (0.0, 0.25, 0.5, 0.75, 1.0), (1.0, 0.5), True),
    "counting": Fold("counting", "sum", "+", (0.5, 1.0, 2.0), (0.0, 1.0), False),
    "real": Fold("real", "sum", "*", (0.5, 1.0, 2.0), (1.0, 0.5), False),
    # set by the user (not inferred): the widest path, reading only known values
    "spanning": Fold("spanning", "max", "least", (0.25, 0.5, 0.75, 1.0), (1.0, 0.75), True),
}


@dataclass(frozen=True)
class FoldRule:
    """`target.val = add(source.val op x) :- rel(s, t, x)`, `forward` reading the edge from
    source to target (else backward), `flagged` keeping only flagged sources; for a fold per
    pair, `keep_source` is `sp(a, c, add(d op x)) :- sp(a, b, d), rel(b, c, x)`, else
    `sp(a, c, add(x op d)) :- rel(a, b, x), sp(b, c, d)`."""

    rel: str
    forward: bool = True
    flagged: bool = False
    keep_source: bool = True


@dataclass
class FoldProgram:
    fold: Fold
    per_pair: bool
    seeds: dict[int, float]  # property: node -> seeded value; pairs: unused
    seed_rels: tuple[str, ...]  # pairs: sp(a, b, x) :- rel(a, b, x)
    rules: list[FoldRule]

    def __str__(self) -> str:
        f = self.fold
        lines = [f"semiring {f.name}: {f.add} of (value {f.op} weight)"]
        if self.per_pair:
            lines += [f"sp(a, b, x) :- {rel}(a, b, x)" for rel in self.seed_rels]
            for r in self.rules:
                if r.keep_source:
                    lines.append(f"sp(a, c, {f.add}(d {f.op} x)) :- sp(a, b, d), {r.rel}(b, c, x)")
                else:
                    lines.append(f"sp(a, c, {f.add}(x {f.op} d)) :- {r.rel}(a, b, x), sp(b, c, d)")
        else:
            lines += [f"val({n}) = {v}" for n, v in sorted(self.seeds.items())]
            for r in self.rules:
                edge = f"{r.rel}(s, t, x)" if r.forward else f"{r.rel}(t, s, x)"
                flag = ", flag(s)" if r.flagged else ""
                lines.append(f"t.val = {f.add}(s.val {f.op} x) :- {edge}{flag}")
        return "\n".join(lines)


@dataclass
class WeightedFacts:
    keys: str  # one of KEY_KINDS
    nodes: list
    edges: dict[str, dict[tuple, float]]
    flagged: set
    held: dict  # values stored by hand: node -> val, or (s, t) -> sp's value

    def __str__(self) -> str:
        lines = [f"{self.keys} keys, nodes {self.nodes}", f"flag {sorted(self.flagged)}"]
        lines.append(f"by hand {self.held}")
        lines += [f"{rel} {dict(sorted(rows.items()))}" for rel, rows in sorted(self.edges.items())]
        return "\n".join(lines)


def random_edge(rng: random.Random, fold: Fold, nodes: list) -> tuple:
    s, t = rng.choice(nodes), rng.choice(nodes)
    if not fold.cyclic:
        # edges climb the keys, so a SUM settles: no cycle, no self-loop
        while s == t:
            s, t = rng.choice(nodes), rng.choice(nodes)
        s, t = min(s, t), max(s, t)
    return s, t


def random_fold_program(
    rng: random.Random, fold: Fold, per_pair: bool, keys: str
) -> tuple[FoldProgram, WeightedFacts]:
    nodes = [node_key(keys, i) for i in range(1, rng.randint(4, 7) + 1)]
    edges = {
        rel: {
            random_edge(rng, fold, nodes): rng.choice(fold.weights)
            for _ in range(rng.randint(1, 2 * len(nodes)))
        }
        for rel in ("w", "v")
    }
    flagged = {n for n in nodes if rng.random() < 0.6}
    rules: list[FoldRule] = []
    for _ in range(rng.randint(1, 2)):
        rel = rng.choice(["w", "v"])
        # backward too where cycles are allowed (a SUM's edges only climb)
        forward = True if not fold.cyclic or per_pair else rng.random() < 0.7
        flag = not per_pair and rng.random() < 0.25
        keep = rng.random() < 0.5
        rule = FoldRule(rel, forward, flag, keep)
        if rule not in rules:
            rules.append(rule)
    held: dict = {}
    seeds: dict[int, float] = {}
    seed_rels: tuple[str, ...] = ()
    if per_pair:
        seed_rels = tuple(sorted(rng.sample(["w", "v"], rng.randint(1, 2))))
        if fold.add != "sum" and rng.random() < 0.4:
            held[random_edge(rng, fold, nodes)] = rng.choice(fold.weights)
    else:
        seeds = {n: rng.choice(fold.seeds) for n in rng.sample(nodes, rng.randint(1, 2))}
        if fold.add != "sum" and rng.random() < 0.4:
            held[rng.choice(nodes)] = rng.choice(fold.seeds)
    program = FoldProgram(fold, per_pair, seeds, seed_rels, rules)
    return program, WeightedFacts(keys, nodes, edges, flagged, held)


def _candidates(folds: list[tuple]) -> dict:
    out: dict = {}
    for key, candidate in folds:
        out.setdefault(key, []).append(candidate)
    return out


def property_fixpoint(program: FoldProgram, facts: WeightedFacts) -> dict:
    """val per node. MIN and MAX fold every candidate with the held value until nothing
    improves; a SUM is recomputed whole from the seeds each round (edges form no cycle)."""
    fold = program.fold

    def step(values: dict) -> dict:
        pairs = list(program.seeds.items())
        for rule in program.rules:
            for (s, t), x in facts.edges[rule.rel].items():
                src, dst = (s, t) if rule.forward else (t, s)
                if src in values and (not rule.flagged or src in facts.flagged):
                    pairs.append((dst, fold.combine(values[src], x)))
        return _candidates(pairs)

    if fold.add == "sum":
        values: dict = {}
        for _ in range(len(facts.nodes) + 2):
            values = {n: fold.reduce(c) for n, c in step(values).items()}
        return values
    values = dict(facts.held)
    while True:
        new = dict(values)
        for n, c in step(values).items():
            new[n] = fold.reduce([*c, *([values[n]] if n in values else [])])
        if new == values:
            return values
        values = new


def pair_fixpoint(program: FoldProgram, facts: WeightedFacts) -> dict:
    """sp per pair, by the same folds as `property_fixpoint`."""
    fold = program.fold

    def step(values: dict) -> dict:
        pairs = [(k, x) for rel in program.seed_rels for k, x in facts.edges[rel].items()]
        for rule in program.rules:
            for (s, t), x in facts.edges[rule.rel].items():
                for (a, b), d in values.items():
                    if rule.keep_source and b == s:
                        pairs.append(((a, t), fold.combine(d, x)))
                    if not rule.keep_source and a == t:
                        pairs.append(((s, b), fold.combine(x, d)))
        return _candidates(pairs)

    if fold.add == "sum":
        values: dict = {}
        for _ in range(len(facts.nodes) + 2):
            values = {k: fold.reduce(c) for k, c in step(values).items()}
        return values
    values = dict(facts.held)
    while True:
        new = dict(values)
        for k, c in step(values).items():
            new[k] = fold.reduce([*c, *([values[k]] if k in values else [])])
        if new == values:
            return values
        values = new


class FoldWorld:
    """A model holding `facts` and the rules of `program`, as a user declares them."""

    def __init__(
        self, model: Any, program: FoldProgram, facts: WeightedFacts, held_back: int = 0
    ) -> None:
        """`held_back` rules at the end of the program are left for the caller to declare."""
        self.model, self.program = model, program
        N = self.Node = declare_node(model, facts.keys)
        N.w = model.Relationship(f"{N} goes to {N} with {Float:x}")
        N.v = model.Relationship(f"{N} steps to {N} with {Float:x}")
        N.sp = model.Relationship(f"{N} reaches {N} at {Float:d}")
        N.val = model.Property(f"{N} holds {Float:val}")
        N.flag = model.Relationship(f"{N} is marked")
        con = model.con
        con.execute("INSERT INTO node (id) SELECT unnest(?)", [facts.nodes])
        set_flags(model, facts.flagged)
        for rel, rows in facts.edges.items():
            self.put_edges(rel, rows)
        for key, value in sorted(facts.held.items()):
            if program.per_pair:
                con.execute(f"INSERT INTO {bridge('sp')} VALUES (?, ?, ?)", [*key, value])
            else:
                con.execute("UPDATE node SET val = ? WHERE id = ?", [value, key])
        if program.fold.name == "spanning":
            (N.sp if program.per_pair else N.val).semiring = SPANNING
        self.declare_seeds()
        for rule in program.rules[: len(program.rules) - held_back]:
            self.declare(rule)

    def put_edges(self, rel: str, rows: dict) -> None:
        if rows:
            sources, targets = zip(*sorted(rows), strict=True)
            weights = [rows[key] for key in sorted(rows)]
            self.model.con.execute(
                f"INSERT OR REPLACE INTO {bridge(rel)} SELECT unnest(?), unnest(?), unnest(?)",
                [sources, targets, weights],
            )

    def drop_edges(self, rel: str, keys: Iterable[tuple]) -> None:
        if keys:
            delete_pairs(self.model, rel, keys)

    def declare_seeds(self) -> None:
        N, model, program = self.Node, self.model, self.program
        a, b, x = N.ref(), N.ref(), Float.ref()
        for rel in program.seed_rels:
            model.where(getattr(N, rel)(a, b, x)).define(N.sp(a, b, x))
        for node, value in sorted(program.seeds.items()):
            model.where(a.id == node).define(a.val(value))

    def declare(self, rule: FoldRule) -> None:
        N, model, fold = self.Node, self.model, self.program.fold
        a, b, c = N.ref(), N.ref(), N.ref()
        x, d = Float.ref(), Float.ref()
        edge = getattr(N, rule.rel)
        if self.program.per_pair and rule.keep_source:
            model.where(N.sp(a, b, d), edge(b, c, x)).define(N.sp(a, c, fold.aggregate(d, x)))
        elif self.program.per_pair:
            model.where(edge(a, b, x), N.sp(b, c, d)).define(N.sp(a, c, fold.aggregate(x, d)))
        else:
            body = [edge(a, b, x) if rule.forward else edge(b, a, x)]
            if rule.flagged:
                body.append(N.flag(a))
            if fold.op == "least":
                body.append(a.val)  # least() skips a missing value: read known ones only
            model.where(*body).define(b.val(fold.aggregate(a.val, x)))

    def values(self) -> dict:
        N = self.Node
        x = N.ref()
        frame = self.model.where(x).select(x.id, x.val).to_df()
        return {plain(k): float(v) for k, v in frame.itertuples(index=False) if not math.isnan(v)}

    def pairs(self) -> dict:
        N = self.Node
        x, y, d = N.ref(), N.ref(), Float.ref()
        frame = self.model.where(N.sp(x, y, d)).select(x.id, y.id, d).to_df()
        return {(plain(s), plain(t)): float(v) for s, t, v in frame.itertuples(index=False)}


# ----------------------------------------------------------------------
# Changes to the base rows, made through the model's connection
# ----------------------------------------------------------------------


def change_relation_facts(rng: random.Random, world: RelationWorld, facts: Facts) -> str:
    """Now and then add a node, insert and delete a few base pairs, flip flags, and now and
    then store a row by hand in a derived relation (one it does not hold yet); `facts` follows.
    Answers what was done."""
    done = []
    if rng.random() < 0.3:
        node = node_key(facts.keys, len(facts.nodes) + 1)
        world.model.con.execute("INSERT INTO node (id) VALUES (?)", [node])
        facts.nodes.append(node)
        done.append(f"node +{node}")
    for rel in BASE:
        rows = facts.pairs[rel]
        gone = set(rng.sample(sorted(rows), min(len(rows), rng.randint(0, 2))))
        new = random_pairs(rng, facts.nodes, rng.randint(0, 3)) - rows
        world.delete(rel, gone)
        world.insert(rel, new)
        rows -= gone
        rows |= new
        done.append(f"{rel} -{sorted(gone)} +{sorted(new)}")
    flips = set(rng.sample(facts.nodes, rng.randint(0, 2)))
    facts.flagged ^= flips
    if flips:
        world.set_flags(facts.flagged)
    done.append(f"flag flipped {sorted(flips)}")
    if rng.random() < 0.3:
        rel = rng.choice(list(world.program.strata))
        new = random_pairs(rng, facts.nodes, 2)
        new = {pair[:1] if unary(rel) else pair for pair in new} - world.stored(rel)
        world.insert(rel, new)
        facts.by_hand.setdefault(rel, set()).update(new)
        done.append(f"{rel} by hand +{sorted(new)}")
    return "; ".join(done)


def change_weighted_facts(rng: random.Random, world: FoldWorld, facts: WeightedFacts) -> str:
    """Delete, reweigh and add a few edges and flip flags; `facts` follows."""
    fold, done = world.program.fold, []
    for rel, rows in facts.edges.items():
        gone = rng.sample(sorted(rows), min(len(rows), rng.randint(0, 2)))
        world.drop_edges(rel, gone)
        for key in gone:
            del rows[key]
        new = {random_edge(rng, fold, facts.nodes): rng.choice(fold.weights) for _ in range(3)}
        new = dict(itertools.islice(new.items(), rng.randint(0, len(new))))
        world.put_edges(rel, new)
        rows.update(new)
        done.append(f"{rel} -{sorted(gone)} +{dict(sorted(new.items()))}")
    flips = set(rng.sample(facts.nodes, rng.randint(0, 2)))
    facts.flagged ^= flips
    if flips:
        set_flags(world.model, facts.flagged)
    done.append(f"flag flipped {sorted(flips)}")
    return "; ".join(done)
