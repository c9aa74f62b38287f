"""Differential test where the parts meet: random shops with a relationship of three
concepts and one of two, whose bridges also hold rows naming entities that do not
exist, asked random questions; each answer against plain Python over the same rows.

Each world holds customers (text keys, a city or none), products (integer keys) and
stores (text keys, a city or none); `bought` relates a customer, a product and a store,
`visited` a customer and a store. Some bridge rows name a customer, product or store
that does not exist: written by SQL through the model's connection (one by one or in a
transaction), before or after the rules that read them are declared.

The families:

- negation: a positive call of `bought` beside a negated call (or an existence test)
  of it, each role of which is bound to the positive call's variable, to another outer
  variable, or to a variable of its own, with a condition of its own now and then. The
  negation holds where no bridge row with the bound roles (and some binding of its own
  variables) exists.
- aggregate: a count of distinct stores or products per customer over `bought`, with a
  condition now and then; a key without rows counts 0. An aggregate `.per` one role
  selected beside another role's key is refused, naming the window form.
- rule: the negation family's body as a rule deriving `could`, and a head aggregate
  `c.stores(count(s).per(c))`, on the in-memory and the SQL road.
- unknown ends: `visited` read by a query, with and without a rule reading it (one
  recursive, so that the in-memory road reads it), and by the rule's own rows.
- refined twice: one per-customer count refined by two `.where`s, beside itself; each
  column counts under its own conditions only.
- forgotten link: an aggregate multiplying a product nothing relates to the rest (in a
  projection, a filter, its own `where`, an ungrouped total), or such a projected value,
  is refused naming it.
- plain SQL: a define of one more bought row, then the bridge counted by plain SQL
  through `execute`, `sql`, `query`, a cursor or `table`: each reads the define applied.

A bridge row counts only where each of its ends is an entity. Rows are compared as
bags; every query is also run as its `to_sql()` text. A failure names the seed, the
question and the rows.
"""

from __future__ import annotations

import random
from collections import Counter
from dataclasses import dataclass, field
from typing import Any

import pytest

import korvo_duckdb as kd
from korvo_duckdb import Integer, Model, String, not_

SEEDS = range(16)
QUESTIONS_PER_WORLD = 10
CITIES = ["L", "N"]
BOUGHT = "rel_customer_bought_store"
VISITED = "rel_customer_visited_store"


def _bag(rows) -> Counter:
    return Counter(tuple(None if v != v else v for v in row) for row in rows)  # NaN is None


# ----------------------------------------------------------------------
# Worlds
# ----------------------------------------------------------------------


@dataclass
class World:
    model: Any
    C: Any
    P: Any
    S: Any
    customers: dict[str, str | None]  # key -> city
    products: list[int]
    stores: dict[str, str | None]
    bought: set[tuple[str, int, str]] = field(default_factory=set)  # every stored row
    visited: set[tuple[str, str]] = field(default_factory=set)

    def bought_rows(self) -> list[tuple[str, int, str]]:
        """The rows of `bought` whose three ends exist."""
        return sorted(
            (c, p, s)
            for c, p, s in self.bought
            if c in self.customers and p in self.products and s in self.stores
        )

    def visited_rows(self) -> list[tuple[str, str]]:
        return sorted((c, s) for c, s in self.visited if c in self.customers and s in self.stores)

    def describe(self) -> str:
        return (
            f"customers {self.customers}\nproducts {self.products}\nstores {self.stores}\n"
            f"bought {sorted(self.bought)}\nvisited {sorted(self.visited)}"
        )


def _city(rng: random.Random) -> str | None:
    return None if rng.random() < 0.2 else rng.choice(CITIES)


def _declare(model: Any, rng: random.Random) -> World:
    C = model.Concept("Customer", identify_by={"id": String})
    C.city = model.Property(f"{C} lives in {String:city}")
    P = model.Concept("Product", identify_by={"id": Integer})
    S = model.Concept("Store", identify_by={"code": String})
    S.city = model.Property(f"{S} is in {String:city}")
    C.bought = model.Relationship(f"{C} bought {P} at {S}")
    C.visited = model.Relationship(f"{C} visited {S}")
    customers = {f"c{i}": _city(rng) for i in range(1, rng.randint(2, 4) + 1)}
    products = list(range(10, 10 * rng.randint(2, 3) + 1, 10))
    stores = {f"S{i}": _city(rng) for i in range(1, rng.randint(2, 4) + 1)}
    model.define(*(C.new(id=k, **({"city": v} if v else {})) for k, v in customers.items()))
    model.define(*(P.new(id=k) for k in products))
    model.define(*(S.new(code=k, **({"city": v} if v else {})) for k, v in stores.items()))
    return World(model, C, P, S, customers, products, stores)


def _write_rows(world: World, rng: random.Random) -> None:
    """Random bridge rows, a few naming an entity that does not exist, by SQL."""
    triples = {
        (c, p, s)
        for c in world.customers
        for p in world.products
        for s in world.stores
        if rng.random() < 0.3
    }
    unknown = [("c99", world.products[0], "S1"), ("c1", 99, "S1"), ("c1", 10, "S99")]
    triples |= {row for row in unknown if rng.random() < 0.5}
    pairs = {(c, s) for c in world.customers for s in world.stores if rng.random() < 0.4}
    pairs |= {row for row in (("c99", "S1"), ("c1", "S99")) if rng.random() < 0.6}
    world.bought |= triples
    world.visited |= pairs
    con = world.model.con
    together = rng.random() < 0.5
    if together:
        con.execute("BEGIN TRANSACTION")
    for c, p, s in sorted(triples):
        con.execute(f"INSERT INTO {BOUGHT} VALUES (?, ?, ?)", [c, str(p), s])
    if pairs:
        con.execute(
            f"INSERT INTO {VISITED} VALUES " + ", ".join("(?, ?)" for _ in pairs),
            [v for pair in sorted(pairs) for v in pair],
        )
    if together:
        con.execute("COMMIT")


# ----------------------------------------------------------------------
# Negations of the three-concept call
# ----------------------------------------------------------------------

# What each role of a negated call is bound to: the positive call's variable, another
# variable outside the negation (selected too), or a variable only the negation reads.
BINDINGS = ("same", "outer", "own")
ROLES = ("customer", "product", "store")
# A negation's own condition, for the roles it reads: another store than the positive
# call's, a store in the customer's city (NULL cities match nothing), a later product.
CONDITIONS = {"other store": "store", "same city": "store", "later product": "product"}


@dataclass
class Negation:
    text: str
    filters: list
    selected: tuple  # customer, product and store of the positive call, then the outer ones
    expected: list  # rows of keys


def random_negation(w: World, rng: random.Random) -> Negation:
    C, P, S = w.C, w.P, w.S
    same = dict(zip(ROLES, (C.ref(), P.ref(), S.ref()), strict=True))
    outer = dict(zip(ROLES, (C.ref(), P.ref(), S.ref()), strict=True))
    own = dict(zip(ROLES, (C.ref(), P.ref(), S.ref()), strict=True))
    bound = {role: rng.choice(BINDINGS) for role in ROLES}
    args = [{"same": same, "outer": outer, "own": own}[bound[r]][r] for r in ROLES]
    owned = [r for r in ROLES if bound[r] == "own"]
    condition = rng.choice(["none", *(k for k, r in CONDITIONS.items() if r in owned)])
    parts = [C.bought(*args)]
    if condition == "other store":
        parts.append(own["store"].code != same["store"].code)
    elif condition == "same city":
        parts.append(own["store"].city == same["customer"].city)
    elif condition == "later product":
        parts.append(own["product"].id > same["product"].id)
    kind = rng.choice(["not", "exists", "not_exists"]) if owned else "not"
    if kind == "not":
        body = parts[0]
        for part in parts[1:]:
            body = body & part
        test = not_(body)
    else:
        builder = kd.exists if kind == "exists" else kd.not_exists
        test = builder(own[owned[0]]).where(*parts)
    outers = [r for r in ROLES if bound[r] == "outer"]
    stored = set(w.bought_rows())
    domains = {"customer": list(w.customers), "product": w.products, "store": list(w.stores)}

    def held(row: tuple, outer_keys: dict) -> bool:
        positive = dict(zip(ROLES, row, strict=True))
        choices = [
            [positive[r]] if bound[r] == "same" else [outer_keys[r]] if bound[r] == "outer"
            else domains[r]
            for r in ROLES
        ]  # fmt: skip
        for candidate in _product(choices):
            key = dict(zip(ROLES, candidate, strict=True))
            if candidate not in stored:
                continue
            if condition == "other store" and key["store"] == positive["store"]:
                continue
            if condition == "same city" and (
                w.stores[key["store"]] is None
                or w.stores[key["store"]] != w.customers[positive["customer"]]
            ):
                continue
            if condition == "later product" and key["product"] <= positive["product"]:
                continue
            return True
        return False

    expected = []
    for row in sorted(stored):
        for outer_values in _product([domains[r] for r in outers]):
            outer_keys = dict(zip(outers, outer_values, strict=True))
            if held(row, outer_keys) == (kind == "exists"):
                expected.append(row + outer_values)
    selected = (same["customer"], same["product"], same["store"], *(outer[r] for r in outers))
    text = f"{kind} bought({', '.join(bound[r] for r in ROLES)}), {condition}"
    return Negation(text, [C.bought(same["customer"], same["product"], same["store"]), test],
                    selected, expected)  # fmt: skip


def _product(choices: list) -> list[tuple]:
    combos: list[tuple] = [()]
    for options in choices:
        combos = [combo + (option,) for combo in combos for option in options]
    return combos


def _key_of(variable: Any) -> Any:
    return variable.code if "code" in variable.concept.identify_by else variable.id


def _select(w: World, filters: list, variables: tuple) -> Any:
    projections = [_key_of(v).alias(f"k{i}") for i, v in enumerate(variables)]
    return w.model.where(*filters).select(*projections).cross_join()


def _answers(w: World, query: Any) -> dict[str, Counter]:
    sql = query.to_sql()
    return {
        "to_df": _bag(query.to_df().itertuples(index=False)),
        "to_sql": _bag(w.model.con.execute(sql).fetchall()),
    }


def negation(w: World, rng: random.Random) -> tuple[str, dict[str, Counter], list]:
    case = random_negation(w, rng)
    return case.text, _answers(w, _select(w, case.filters, case.selected)), case.expected


# ----------------------------------------------------------------------
# Aggregates over the three-concept call
# ----------------------------------------------------------------------


def aggregate(w: World, rng: random.Random) -> tuple[str, dict[str, Counter], list]:
    C, P, S = w.C, w.P, w.S
    c, p, s = C.ref(), P.ref(), S.ref()
    counted = rng.choice(["stores", "products"])
    in_city = rng.random() < 0.4
    conditions = [C.bought(c, p, s)] + ([s.city == "L"] if in_city else [])
    target = s if counted == "stores" else p
    query = w.model.select(c.id, kd.count(target).per(c).where(*conditions) | 0)
    expected = []
    for key in w.customers:
        found = {
            (ss if counted == "stores" else pp)
            for cc, pp, ss in w.bought_rows()
            if cc == key and (not in_city or w.stores[ss] == "L")
        }
        expected.append((key, len(found)))
    text = f"count {counted} per customer{' in L' if in_city else ''}"
    return text, _answers(w, query), expected


def regrouping_refused(w: World, rng: random.Random) -> tuple[str, dict[str, Counter], list]:
    """A `.per` aggregate beside a key it does not group by: refused, never regrouped."""
    C, P, S = w.C, w.P, w.S
    c, p, s = C.ref(), P.ref(), S.ref()
    name = rng.choice(["count", "sum", "max"])
    value = kd.count(c) if name == "count" else getattr(kd, name)(p.id)
    query = w.model.where(C.bought(c, p, s)).select(c.id, s.code, value.per(s))
    refusals = Counter()
    for run in (query.to_df, query.to_dict):
        try:
            run()
        except Exception as error:  # noqa: BLE001 - the refusal is what is compared
            # the library's refusal alone, none of DuckDB's advice
            said = str(error)
            refusals[(f"{name}_over" in said and "ANY_VALUE" not in said,)] += 1
    return f"{name}(...).per(store) beside the customer", {"refused": refusals}, [(True,)] * 2


# ----------------------------------------------------------------------
# Rules reading the three-concept call
# ----------------------------------------------------------------------


def negation_rule(w: World, rng: random.Random) -> tuple[str, dict[str, Counter], list]:
    case = random_negation(w, rng)
    C, P, S = w.C, w.P, w.S
    name = f"could{len(w.model.datalog_rules)}"
    setattr(C, name, w.model.Relationship(f"{C} {name} {P} at {S}"))
    head = getattr(C, name)
    # The head writes a customer, a product and a store: for each role the outer
    # variable where the negation reads one, else the positive call's (a variable
    # only the negation read would be its own in the rule's body).
    picked = []
    for position, role_class in enumerate((C, P, S)):
        outer = [i for i in range(3, len(case.selected)) if case.selected[i].concept is role_class]
        picked.append(outer[0] if outer else position)
    variables = tuple(case.selected[i] for i in picked)
    w.model.where(*case.filters).define(head(*variables))
    derived = _select(w, [head(*variables)], variables)
    expected = sorted({tuple(row[i] for i in picked) for row in case.expected})
    return f"rule: {case.text}", _answers(w, derived), expected


def head_aggregate(w: World, rng: random.Random) -> tuple[str, dict[str, Counter], list]:
    C, P, S = w.C, w.P, w.S
    name = f"stores{len(w.model.datalog_rules)}"
    setattr(C, name, w.model.Property(f"{C} has {Integer:{name}}"))
    c, p, s = C.ref(), P.ref(), S.ref()
    w.model.where(C.bought(c, p, s)).define(getattr(c, name)(kd.count(s).per(c)))
    query = w.model.where(getattr(c, name) > 0).select(c.id, getattr(c, name))
    per: dict[str, set] = {}
    for cc, _pp, ss in w.bought_rows():
        per.setdefault(cc, set()).add(ss)
    return (
        "rule: c.stores(count(s).per(c))",
        _answers(w, query),
        [(k, len(v)) for k, v in per.items()],
    )


# ----------------------------------------------------------------------
# One aggregate refined two ways; an aggregate pairing unrelated concepts
# ----------------------------------------------------------------------


def _refinements(w: World, p: Any, s: Any) -> list[tuple[str, Any, Any]]:
    """(name, condition, the same condition over a bought row)."""
    return [
        ("in L", s.city == "L", lambda row: w.stores[row[2]] == "L"),
        ("in N", s.city == "N", lambda row: w.stores[row[2]] == "N"),
        ("product over 10", p.id > 10, lambda row: row[1] > 10),
        ("product 10", p.id == 10, lambda row: row[1] == 10),
    ]


def refined_twice(w: World, rng: random.Random) -> tuple[str, dict[str, Counter], list]:
    """`base.where(a)` and `base.where(b)` beside `base`: each counts under its own
    conditions only."""
    C, P, S = w.C, w.P, w.S
    c, p, s = C.ref(), P.ref(), S.ref()
    (first, c1, h1), (second, c2, h2) = rng.sample(_refinements(w, p, s), 2)
    base = kd.count(s).per(c).where(C.bought(c, p, s))
    query = w.model.select(c.id, base.where(c1) | 0, base.where(c2) | 0, base | 0)
    rows = w.bought_rows()

    def stores_of(key: str, held: Any) -> int:
        return len({row[2] for row in rows if row[0] == key and held(row)})

    expected = [
        (k, stores_of(k, h1), stores_of(k, h2), stores_of(k, lambda _row: True))
        for k in w.customers
    ]
    return f"count stores per customer {first} / {second} / all", _answers(w, query), expected


def forgotten_link(w: World, rng: random.Random) -> tuple[str, dict[str, Counter], list]:
    """A value (an aggregate's argument, or a projected value) multiplying a product
    nothing relates to the rest: refused naming the concepts, on every road, never
    answered as a cross product."""
    C, P, S = w.C, w.P, w.S
    c, p, s, other = C.ref(), P.ref(), S.ref(), P.ref()
    value = kd.sum(p.id * other.id)
    form = rng.choice(["projection", "filter", "total", "own where", "plain value"])
    if form == "plain value":
        query = w.model.where(C.bought(c, p, s)).select(c.id, p.id * other.id)
    elif form == "projection":
        query = w.model.where(C.bought(c, p, s)).select(c.id, value.per(c))
    elif form == "filter":
        query = w.model.where(C.bought(c, p, s), value.per(c) > 0).select(c.id)
    elif form == "own where":
        query = w.model.select(c.id, value.per(c).where(C.bought(c, p, s)))
    else:
        query = w.model.select(value)
    refusals = Counter()
    for run in (query.to_df, query.to_sql):
        try:
            run()
        except ValueError as error:
            refusals[("Product" in str(error) and "nothing relates them" in str(error),)] += 1
    return f"sum(p.id * other.id) in a {form}", {"refused": refusals}, [(True,)] * 2


# ----------------------------------------------------------------------
# Plain SQL on every road after a queued define
# ----------------------------------------------------------------------

ROADS = ["execute", "sql", "query", "cursor", "table"]


def plain_sql_after_a_define(w: World, rng: random.Random) -> tuple[str, dict[str, Counter], list]:
    """A define of one more bought row, then the bridge counted by plain SQL on a
    random road of the model's connection: every road reads the define applied."""
    C, P, S = w.C, w.P, w.S
    fresh = [
        (c, p, s)
        for c in w.customers
        for p in w.products
        for s in w.stores
        if (c, p, s) not in w.bought
    ]
    if fresh:
        c, p, s = rng.choice(fresh)
        w.model.define(C.bought(C.lookup(id=c), P.lookup(id=p), S.lookup(code=s)))
        w.bought.add((c, p, s))
    road = rng.choice(ROADS)
    con = w.model.con
    text = f"SELECT count(*) FROM {BOUGHT}"
    if road == "cursor":
        with con.cursor() as cursor:
            rows = cursor.sql(text).fetchall()
    elif road == "table":
        rows = [(len(con.table(BOUGHT).fetchall()),)]
    else:
        rows = getattr(con, road)(text).fetchall()
    return f"a define, then plain SQL through {road}", {road: _bag(rows)}, [(len(w.bought),)]


FAMILIES = [
    negation,
    aggregate,
    regrouping_refused,
    negation_rule,
    head_aggregate,
    refined_twice,
    forgotten_link,
    plain_sql_after_a_define,
]


@pytest.mark.parametrize("seed", SEEDS, ids=lambda s: f"seed{s}")
def test_random_questions_over_three_concept_calls_answer_as_plain_python(seed):
    rng = random.Random(seed)
    model = Model()
    model.con.execute(f"SET drev_datalog_evaluator = '{rng.choice(['auto', 'sql'])}'")
    world = _declare(model, rng)
    _write_rows(world, rng)
    families = FAMILIES + [rng.choice(FAMILIES) for _ in range(QUESTIONS_PER_WORLD - len(FAMILIES))]
    rng.shuffle(families)
    for family in families:
        text, answers, expected = family(world, rng)
        for road, got in answers.items():
            assert got == _bag(expected), f"seed {seed}, {road}, {text}\n{world.describe()}"
    model.con._con.close()


# ----------------------------------------------------------------------
# Bridges with unknown ends, read by rules and by queries
# ----------------------------------------------------------------------

# When the rules are declared: before the rows are written, after, or after a first
# query already read the relation.
ORDERS = ["rules first", "rows first", "query, rules, rows"]


def _declare_visit_rules(model: Any, C: Any, S: Any) -> None:
    """Rules reading `visited`: a copy, and a recursive one the in-memory road can take."""
    a, b, a2, a3 = C.ref(), S.ref(), C.ref(), C.ref()
    model.where(C.visited(a, b)).define(C.liked(a, b))
    model.where(C.visited(a, b), C.visited(a2, b)).define(C.meets(a, a2))
    model.where(C.meets(a, a2), C.meets(a2, a3)).define(C.meets(a, a3))


def _closure(pairs: set) -> set:
    while True:
        grown = pairs | {(x, z) for x, y in pairs for y2, z in pairs if y == y2}
        if grown == pairs:
            return pairs
        pairs = grown


def _visits_answered(seed: int, order: str, road: str, with_rules: bool) -> dict[str, Counter]:
    """What the queries over `visited` (and the rules' relations) answer, against what
    they should, in one world."""
    rng = random.Random(seed)
    model = Model()
    model.con.execute(f"SET drev_datalog_evaluator = '{road}'")
    world = _declare(model, rng)
    C, S = world.C, world.S
    C.liked = model.Relationship(f"{C} liked {S:liked}")
    C.meets = model.Relationship(f"{C} meets {C:other}")
    a, b, a2 = C.ref(), S.ref(), C.ref()
    visits = model.where(C.visited(a, b)).select(a.id, b.code)
    if order == "query, rules, rows":
        visits.to_df()
    if with_rules and order != "rows first":
        _declare_visit_rules(model, C, S)
    _write_rows(world, rng)
    if with_rules and order == "rows first":
        _declare_visit_rules(model, C, S)
    got = {"visited": _bag(visits.to_df().itertuples(index=False))}
    rows = world.visited_rows()
    expected = {"visited": _bag(rows)}
    if with_rules:
        liked = model.where(C.liked(a, b)).select(a.id, b.code)
        meets = model.where(C.meets(a, a2)).select(a.id, a2.id)
        got["liked"] = _bag(liked.to_df().itertuples(index=False))
        got["meets"] = _bag(meets.to_df().itertuples(index=False))
        expected["liked"] = _bag(rows)
        expected["meets"] = _bag(_closure({(x, y) for x, s in rows for y, t in rows if s == t}))
    text = f"seed {seed}, {order}, {road}, rules {with_rules}\n{world.describe()}"
    model.con._con.close()
    assert got == expected, text
    return got


@pytest.mark.parametrize("seed", range(12), ids=lambda s: f"seed{s}")
def test_a_relation_with_unknown_ends_answers_alike_whether_rules_read_it_or_not(seed):
    order = ORDERS[seed % len(ORDERS)]
    road = random.Random(1000 + seed).choice(["auto", "sql", "memory"])
    without = _visits_answered(seed, order, road, with_rules=False)
    with_rules = _visits_answered(seed, order, road, with_rules=True)
    assert without["visited"] == with_rules["visited"]


def test_a_frame_naming_a_missing_entity_is_answered_alike_whether_a_rule_reads_it_or_not():
    """A load from a frame whose rows name a customer that does not exist either is
    refused whole or leaves rows no query answers: never one answer with a rule
    reading the relation and another without."""
    import pandas as pd

    outcomes = []
    for with_rule in (False, True):
        model = Model()
        C = model.Concept("Customer", identify_by={"id": String})
        S = model.Concept("Store", identify_by={"code": String})
        C.visited = model.Relationship(f"{C} visited {S}")
        C.liked = model.Relationship(f"{C} liked {S:liked}")
        model.define(C.new(id="c1"), S.new(code="S1"))
        frame = model.data(pd.DataFrame({"c": ["c1", "c99"], "s": ["S1", "S1"]}))
        a, b = C.ref(), S.ref()
        if with_rule:
            model.where(C.visited(a, b)).define(C.liked(a, b))
        try:
            model.define(C.visited(C.lookup(id=frame.c), S.lookup(code=frame.s)))
            visits = model.where(C.visited(a, b)).select(a.id, b.code).to_df()
            answer = sorted(map(tuple, visits.values.tolist()))
            if with_rule:
                liked = model.where(C.liked(a, b)).select(a.id, b.code).to_df()
                assert sorted(map(tuple, liked.values.tolist())) == answer
        except ValueError as refused:
            answer = ("refused", "c99" in str(refused))
        outcomes.append(answer)
        model.con._con.close()
    assert outcomes[0] == outcomes[1]
    assert outcomes[0] in ([("c1", "S1")], ("refused", True))
