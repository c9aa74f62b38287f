"""Random problems over random models, against the same program built by hand for highspy.

Each seed draws a small model: parts (the decision variable `x`, with a profit,
a weight and an upper bound) that sit in bins, links that tie parts to sites
with a weight, and depots that nothing relates to the rest. It then draws
which constraints the problem states, and in which of the forms the library
takes (a sum's `where`, a walked `per(part.bin)`, a requirement scoped by
`where`), and builds the program those constraints mean row by row from the
same data for highspy. The two must agree on the status, and on the optimum
when there is one. The forms mean different instances where the data makes
them differ: a bin no part sits in (capacity possibly negative) is an
instance of the `where` form only.

Every seed also states the constraints a user writes when forgetting a
relation, each over concepts nothing relates; each must be refused naming
them, never solved as their product.
"""

from __future__ import annotations

import random
from dataclasses import dataclass, field

import highspy
import pytest

from korvo_duckdb.reasoners.prescriptive import Problem
from korvo_duckdb.std import aggregates as agg
from korvo_duckdb.types import Float, Integer

SEEDS = range(24)
INF = highspy.kHighsInf


@dataclass
class Data:
    parts: dict  # id -> (profit, weight, upper bound, bin id or None)
    bins: dict  # id -> capacity
    sites: dict  # id -> need
    links: dict  # id -> (part, site, weight)
    depots: dict  # id -> limit
    integral: bool
    bounded_by_data: bool


def draw_data(rng: random.Random) -> Data:
    bins = {b: float(rng.randint(0, 20)) for b in range(rng.randint(1, 3))}
    parts = {}
    for p in range(rng.randint(3, 8)):
        home = rng.choice([*bins, None]) if rng.random() < 0.2 else rng.choice(list(bins))
        parts[p] = (
            float(rng.randint(1, 9)),
            float(rng.randint(1, 5)),
            float(rng.randint(1, 10)),
            home,
        )
    for b in bins:
        # A bin no part sits in may hold a negative capacity: only its `where` form sees it.
        if all(part[3] != b for part in parts.values()) and rng.random() < 0.5:
            bins[b] = -1.0
    sites = {s: float(rng.randint(0, 6)) for s in range(rng.randint(1, 3))}
    links = {}
    for link in range(rng.randint(0, 6)):
        links[link] = (rng.choice(list(parts)), rng.choice(list(sites)), float(rng.randint(1, 4)))
    depots = {d: float(rng.randint(5, 30)) for d in range(rng.randint(1, 2))}
    return Data(parts, bins, sites, links, depots, rng.random() < 0.3, rng.random() < 0.5)


@dataclass
class Shop:
    model: object
    Part: object
    Bin: object
    Site: object
    Link: object
    Depot: object


def load(model, data: Data) -> Shop:
    Bin = model.Concept("Bin", identify_by={"id": Integer})
    Bin.cap = model.Property(f"{Bin} has {Float:cap}")
    Part = model.Concept("Part", identify_by={"id": Integer})
    Part.x = model.Property(f"{Part} has {Float:x}")
    Part.profit = model.Property(f"{Part} has {Float:profit}")
    Part.weight = model.Property(f"{Part} has {Float:weight}")
    Part.hi = model.Property(f"{Part} has {Float:hi}")
    Part.bin = model.Property(f"{Part} sits in {Bin:bin}")
    Site = model.Concept("Site", identify_by={"id": Integer})
    Site.need = model.Property(f"{Site} needs {Float:need}")
    Link = model.Concept("Link", identify_by={"id": Integer})
    Link.part = model.Property(f"{Link} from {Part:part}")
    Link.site = model.Property(f"{Link} to {Site:site}")
    Link.weight = model.Property(f"{Link} weighs {Float:weight}")
    Depot = model.Concept("Depot", identify_by={"id": Integer})
    Depot.limit = model.Property(f"{Depot} allows {Float:limit}")
    shop = Shop(model, Part, Bin, Site, Link, Depot)
    fill(shop, data)
    return shop


def fill(shop: Shop, data: Data) -> None:
    model, Part, Bin, Site, Link, Depot = (
        shop.model,
        shop.Part,
        shop.Bin,
        shop.Site,
        shop.Link,
        shop.Depot,
    )
    model.define(*[Bin.new(id=b, cap=cap) for b, cap in data.bins.items()])
    model.define(
        *[
            Part.new(
                id=p,
                profit=profit,
                weight=weight,
                hi=hi,
                **({} if home is None else {"bin": Bin.lookup(id=home)}),
            )
            for p, (profit, weight, hi, home) in data.parts.items()
        ]
    )
    model.define(*[Site.new(id=s, need=need) for s, need in data.sites.items()])
    if data.links:
        model.define(
            *[
                Link.new(id=k, part=Part.lookup(id=p), site=Site.lookup(id=s), weight=w)
                for k, (p, s, w) in data.links.items()
            ]
        )
    model.define(*[Depot.new(id=d, limit=limit) for d, limit in data.depots.items()])


@dataclass
class Program:
    """The program built by hand: rows of (lower, upper, {part: coefficient})."""

    rows: list = field(default_factory=list)

    def add(self, lower: float, upper: float, terms: dict) -> None:
        self.rows.append((lower, upper, terms))


def bin_rows(data: Data, program: Program, every_bin: bool) -> None:
    """sum(weight * x) per bin <= its capacity: every bin, or those a part sits in."""
    for b, cap in data.bins.items():
        terms = {p: part[1] for p, part in data.parts.items() if part[3] == b}
        if terms or every_bin:
            program.add(-INF, cap, terms)


def site_rows(data: Data, program: Program) -> None:
    """sum(link weight * x of its part) per site >= the site's need, for every site."""
    for s, need in data.sites.items():
        terms: dict = {}
        for p, site, w in data.links.values():
            if site == s:
                terms[p] = terms.get(p, 0.0) + w
        program.add(need, INF, terms)


def depot_rows(data: Data, program: Program) -> None:
    """The total of every x within each depot's limit: a sum no depot relates to."""
    for limit in data.depots.values():
        program.add(-INF, limit, dict.fromkeys(data.parts, 1.0))


def solve_by_hand(data: Data, program: Program) -> tuple[str, float | None]:
    h = highspy.Highs()
    h.silent()
    order = list(data.parts)
    for p in order:
        upper = data.parts[p][2] if data.bounded_by_data else 10.0
        h.addVar(0.0, upper)
        h.changeColCost(order.index(p), -data.parts[p][0])  # maximise the profit
        if data.integral:
            h.changeColIntegrality(order.index(p), highspy.HighsVarType.kInteger)
    for lower, upper, terms in program.rows:
        indices = [order.index(p) for p in terms]
        h.addRow(lower, upper, len(indices), indices, [terms[p] for p in terms])
    h.run()
    status = h.getModelStatus()
    if status == highspy.HighsModelStatus.kOptimal:
        return "OPTIMAL", -h.getInfo().objective_function_value
    assert status == highspy.HighsModelStatus.kInfeasible, h.modelStatusToString(status)
    return "INFEASIBLE", None


def state_problem(shop: Shop, data: Data, rng: random.Random) -> tuple[Problem, Program, list]:
    """A random problem over the shop, the same program by hand, and what was drawn."""
    model, Part, Bin, Site, Link, Depot = (
        shop.model,
        shop.Part,
        shop.Bin,
        shop.Site,
        shop.Link,
        shop.Depot,
    )
    problem = Problem(model)
    upper = Part.hi if data.bounded_by_data else 10
    problem.solve_for(Part.x, type="int" if data.integral else "cont", lower=0, upper=upper)
    program = Program()
    drawn = []
    part, bin_, site, link, depot = Part.ref(), Bin.ref(), Site.ref(), Link.ref(), Depot.ref()
    if rng.random() < 0.7:
        form = rng.choice(["where", "walked", "scoped"])
        drawn.append(f"bins:{form}")
        if form == "where":
            problem.satisfy(
                agg.sum(part.weight * part.x).per(bin_).where(part.bin(bin_)) <= bin_.cap
            )
        elif form == "walked":
            problem.satisfy(agg.sum(part.weight * part.x).per(part.bin) <= part.bin.cap)
        else:
            problem.satisfy(
                model.where(part.bin(bin_)).require(
                    agg.sum(part.weight * part.x).per(bin_) <= bin_.cap
                )
            )
        bin_rows(data, program, every_bin=form == "where")
    if rng.random() < 0.5:
        drawn.append("sites")
        problem.satisfy(
            agg.sum(link.weight * part.x).per(site).where(link.part(part), link.site(site))
            >= site.need
        )
        site_rows(data, program)
    if rng.random() < 0.5:
        drawn.append("depots")
        problem.satisfy(agg.sum(Part.x) <= depot.limit)
        depot_rows(data, program)
    if rng.random() < 0.3:
        total = float(rng.randint(3, 25))
        drawn.append("total")
        problem.satisfy(agg.sum(part.x) <= total)
        program.add(-INF, total, dict.fromkeys(data.parts, 1.0))
    problem.maximize(agg.sum(Part.x * Part.profit))
    return problem, program, drawn


def forgotten_relations(shop: Shop) -> list:
    """(what a user writes with a relation left out, the concepts it leaves unrelated)."""
    Part, Bin, Site, Link, Depot = shop.Part, shop.Bin, shop.Site, shop.Link, shop.Depot
    part, bin_, site, link, depot = Part.ref(), Bin.ref(), Site.ref(), Link.ref(), Depot.ref()
    return [
        ("satisfy", agg.sum(part.weight * part.x).per(bin_) <= bin_.cap, {"Part", "Bin"}),
        (
            "satisfy",
            agg.sum(link.weight * part.x).per(site).where(link.site(site)) >= site.need,
            {"Link", "Part"},
        ),
        ("satisfy", part.x <= depot.limit, {"Part", "Depot"}),
        ("satisfy", agg.sum(part.x * link.weight) <= 10, {"Part", "Link"}),
        ("maximize", agg.sum(part.x * depot.limit), {"Part", "Depot"}),
    ]


@pytest.mark.parametrize("seed", SEEDS)
def test_a_random_problem_matches_the_program_built_by_hand(model, seed):
    rng = random.Random(seed)
    data = draw_data(rng)
    shop = load(model, data)
    problem, program, drawn = state_problem(shop, data, rng)
    problem.solve()
    info = problem.solve_info()
    status, optimum = solve_by_hand(data, program)
    assert info.termination_status == status, (drawn, info.error)
    if optimum is not None:
        assert info.objective_value == pytest.approx(optimum, rel=1e-7, abs=1e-7), drawn
        solved = dict(model.con.execute("SELECT id, x FROM part").fetchall())
        earned = sum(data.parts[p][0] * (solved[p] or 0.0) for p in data.parts)
        assert earned == pytest.approx(optimum, rel=1e-7, abs=1e-7), drawn


@pytest.mark.parametrize("seed", SEEDS[::2])
def test_a_random_problem_read_a_query_at_a_time_matches_too(model, seed):
    """The road of big tables (each query on its own, integer keys read as integers)."""
    model.con.execute("SET drev_grounding_batch_rows = 0")
    test_a_random_problem_matches_the_program_built_by_hand(model, seed)


@pytest.mark.parametrize("seed", SEEDS[:4])
def test_relations_left_out_of_a_random_model_are_refused_naming_the_concepts(model, seed):
    shop = load(model, draw_data(random.Random(seed)))
    refused = Problem(model)
    refused.solve_for(shop.Part.x, lower=0, upper=10)
    for call, expression, unrelated in forgotten_relations(shop):
        with pytest.raises(ValueError, match="nothing relates them") as error:
            getattr(refused, call)(expression)
        assert all(name in str(error.value) for name in unrelated), (call, str(error.value))
    assert refused.constraints == [] and refused.objectives == []


@pytest.mark.parametrize("seed", range(12))
def test_a_problem_solved_in_the_callers_transaction_is_that_of_its_rows(model, seed):
    """The committed rows are one draw, solved once; a transaction replaces them with
    another. The problem solved there again must be the second draw's program."""
    rng = random.Random(seed)
    committed, seen = draw_data(rng), draw_data(rng)
    shop = load(model, committed)
    problem, program, drawn = state_problem(shop, seen, rng)
    problem.solve()
    model.con.execute("BEGIN")
    for table in ("link", "part", "bin", "site", "depot"):
        model.con.execute(f"DELETE FROM {table}")
    fill(shop, seen)
    problem.solve()
    info = problem.solve_info()
    status, optimum = solve_by_hand(seen, program)
    assert info.termination_status == status, (drawn, info.error)
    if optimum is not None:
        assert info.objective_value == pytest.approx(optimum, rel=1e-7, abs=1e-7), drawn
        solved = dict(model.con.execute("SELECT id, x FROM part").fetchall())
        earned = sum(seen.parts[p][0] * (solved[p] or 0.0) for p in seen.parts)
        assert earned == pytest.approx(optimum, rel=1e-7, abs=1e-7), drawn
    model.con.execute("ROLLBACK")
