"""A problem solved again and again while its data changes.

The engine keeps each problem's solver with the model it solved last and
hands it only what changed; these tests hold every answer of such a loop to
highspy solving that round's data from scratch: random production plans (LP
and MIP) whose capacities, profits, amounts and bounds change, rows come and
go (the model changes shape), writes arrive through another connection or are
rolled back, and the problem itself gains a constraint.
"""

from __future__ import annotations

import gc
import json
import random

import duckdb
import highspy
import pytest
from transport_problem import declare_transport

from korvo_duckdb.model import Model
from korvo_duckdb.reasoners.prescriptive import Problem, prescriptive_writeback
from korvo_duckdb.std import aggregates as agg
from korvo_duckdb.types import Float, Integer, String


def _solver_stats(model) -> dict:
    return json.loads(model.con.execute("SELECT drev_cache_stats()").fetchone()[0])["solvers"]


class Plan:
    """Products made from resources within capacity, each up to its `most`."""

    def __init__(self, model, rng: random.Random, kind: str) -> None:
        self.model, self.rng, self.kind = model, rng, kind
        Product = model.Concept("Product", identify_by={"code": String})
        Product.profit = model.Property(f"{Product} has {Float:profit}")
        Product.most = model.Property(f"{Product} has {Float:most}")
        Product.make = model.Property(f"{Product} has {Float:make}")
        Resource = model.Concept("Resource", identify_by={"code": String})
        Resource.cap = model.Property(f"{Resource} has {Float:cap}")
        Use = model.Concept("Use", identify_by={"product": Product, "resource": Resource})
        Use.amount = model.Property(f"{Use} has {Float:amount}")
        self.Product, self.Resource, self.Use = Product, Resource, Use
        self.products = [f"p{i}" for i in range(8)]
        self.resources = [f"r{j}" for j in range(4)]
        model.define(*(self._product(p) for p in self.products))
        model.define(
            *(Resource.new(code=r, cap=float(rng.randint(10, 40))) for r in self.resources)
        )
        pairs = [(p, r) for p in self.products for r in self.resources if rng.random() < 0.6]
        model.define(*(self._use(p, r) for p, r in pairs))
        self.problem = Problem(model)
        self.problem.solve_for(Product.make, type=kind, lower=0, upper=Product.most)
        u = Use.ref("u")
        self.problem.satisfy(
            agg.sum(u.amount * u.product.make).per(u.resource) <= u.resource.cap, name="capacity"
        )
        self.problem.maximize(agg.sum(Product.profit * Product.make))
        self.limit: float | None = None  # a later round's cap on the total made

    def _product(self, code: str):
        profit = round(self.rng.uniform(1.0, 9.0), 3)
        return self.Product.new(code=code, profit=profit, most=float(self.rng.randint(3, 12)))

    def _use(self, product: str, resource: str):
        return self.Use.new(
            product=self.Product.to_identity(code=product),
            resource=self.Resource.to_identity(code=resource),
            amount=float(self.rng.randint(1, 6)),
        )

    def rows(self, sql: str) -> list:
        return self.model.con.execute(sql).fetchall()

    def solve_fresh(self) -> tuple[float, dict]:
        """This round's data, read with plain SQL, solved by highspy from scratch."""
        products = {code: (profit, most) for code, profit, most in self.rows(
            "SELECT code, profit, most FROM product")}  # fmt: skip
        caps = dict(self.rows("SELECT code, cap FROM resource"))
        uses = self.rows(
            "SELECT u.product, u.resource, u.amount FROM use u JOIN resource r ON r.code = "
            "u.resource JOIN product p ON p.code = u.product"
        )
        h = highspy.Highs()
        h.silent()
        add = h.addIntegral if self.kind == "int" else h.addVariable
        xs = {code: add(lb=0, ub=most) for code, (_, most) in products.items()}
        for resource, cap in caps.items():
            terms = [xs[p] * a for p, r, a in uses if r == resource]
            if terms:
                h.addConstr(sum(terms) <= cap)
        if self.limit is not None:
            h.addConstr(sum(xs.values()) <= self.limit)
        h.maximize(sum(xs[code] * profit for code, (profit, _) in products.items()))
        assert h.getModelStatus() == highspy.HighsModelStatus.kOptimal
        values = {code: h.variableValue(x) for code, x in xs.items()}
        return h.getInfo().objective_function_value, values

    def change(self, how: str) -> None:
        """One random change of the data (or of the problem), as `how` names it."""
        rng, con = self.rng, self.model.con
        product, resource = rng.choice(self.products), rng.choice(self.resources)
        if how == "capacity":
            con.execute(
                "UPDATE resource SET cap = ? WHERE code = ?", [rng.uniform(5, 40), resource]
            )
        elif how == "profit":
            con.execute(
                "UPDATE product SET profit = ? WHERE code = ?", [rng.uniform(1, 9), product]
            )
        elif how == "bound":
            con.execute("UPDATE product SET most = ? WHERE code = ?", [rng.randint(0, 12), product])
        elif how == "amount":
            con.execute("UPDATE use SET amount = amount + 1 WHERE resource = ?", [resource])
        elif how == "cursor":
            # Written through another connection of the same database.
            with con.cursor() as other:
                other.execute("UPDATE resource SET cap = cap * 0.8 WHERE code = ?", [resource])
        elif how == "raw":
            # Past the library altogether: DuckDB's own connection, no upkeep.
            con._con.execute("UPDATE use SET amount = amount * 2 WHERE product = ?", [product])
        elif how == "rolled back":
            con.execute("BEGIN TRANSACTION")
            con.execute("UPDATE resource SET cap = 0")
            con.execute("ROLLBACK")
        elif how == "new use":
            taken = {(p, r) for p, r in self.rows("SELECT product, resource FROM use")}
            free = [(p, r) for p in self.products for r in self.resources if (p, r) not in taken]
            if free:
                self.model.define(self._use(*rng.choice(free)))
        elif how == "drop use":
            con.execute(
                "DELETE FROM use WHERE (product, resource) = (SELECT (product, resource) FROM use "
                "ORDER BY product, resource LIMIT 1 OFFSET ?)",
                [rng.randrange(3)],
            )
        elif how == "new product":
            code = f"p{len(self.products)}"
            self.products.append(code)
            self.model.define(self._product(code))
            self.model.define(self._use(code, resource))
        elif how == "drop resource":
            if len(self.resources) > 1:
                self.resources.remove(resource)
                con.execute("DELETE FROM use WHERE resource = ?", [resource])
                con.execute("DELETE FROM resource WHERE code = ?", [resource])
        elif how == "new constraint":
            if self.limit is None:
                self.limit = float(rng.randint(8, 20))
                self.problem.satisfy(agg.sum(self.Product.make) <= self.limit, name="total")
        else:
            raise AssertionError(how)

    def check(self, label: str) -> None:
        self.problem.solve()
        info = self.problem.solve_info()
        assert info.termination_status == "OPTIMAL", label
        objective, values = self.solve_fresh()
        written = dict(self.rows("SELECT code, make FROM product"))
        if self.kind == "cont":
            assert info.objective_value == pytest.approx(objective, rel=1e-7, abs=1e-7), label
            assert written == pytest.approx(values, abs=1e-6), label
        else:
            # A MIP stops within the solver's gap: the same optimum, maybe another plan.
            assert info.objective_value == pytest.approx(objective, rel=2e-4), label
            profits = dict(self.rows("SELECT code, profit FROM product"))
            made = sum(profits[code] * value for code, value in written.items())
            assert made == pytest.approx(info.objective_value, rel=1e-7), label
            assert all(abs(v - round(v)) <= 1e-6 for v in written.values()), label


CHANGES = (
    "capacity",
    "profit",
    "bound",
    "amount",
    "cursor",
    "raw",
    "rolled back",
    "new use",
    "drop use",
    "new product",
    "drop resource",
    "new constraint",
)


@pytest.fixture
def adopted():
    """A model on a connection its caller still holds: it cannot vouch for the
    writes to its tables, so every re-solve prints every table part it reads."""
    raw = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    built = Model(connection=raw)
    yield built
    raw.close()


# The two roads of a re-solve's grounding: the model's write epochs say which
# table parts changed (its own database), or every part is printed by its rows.
ROADS = ("epochs", "prints")


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize(("seed", "kind"), [(11, "cont"), (12, "cont"), (13, "int"), (14, "int")])
def test_each_re_solve_answers_as_a_fresh_solve_of_that_rounds_data(
    model, adopted, road, seed, kind
):
    model = model if road == "epochs" else adopted
    rng = random.Random(seed)
    plan = Plan(model, rng, kind)
    plan.check(f"seed {seed}: first solve")
    # Every kind of change once, in a random order, then a few more at random.
    order = list(CHANGES)
    rng.shuffle(order)
    for round_number, how in enumerate(order + [rng.choice(CHANGES) for _ in range(4)]):
        plan.change(how)
        plan.check(f"seed {seed}, round {round_number}: after {how!r}")
    stats = _solver_stats(model)
    # Most rounds found the problem's solver kept and changed its model in place.
    assert stats["hits"] >= 12 and stats["in_place"] >= 4, stats
    assert (
        1 <= stats["solvers"] <= stats["max_solvers"] and 0 < stats["bytes"] <= stats["max_bytes"]
    )


def test_a_re_solve_of_unchanged_data_and_a_changed_bound_change_the_model_in_place(model):
    plan = Plan(model, random.Random(3), "cont")
    plan.check("first")
    before = _solver_stats(model)
    plan.check("unchanged")
    plan.change("capacity")
    plan.check("one capacity")
    after = _solver_stats(model)
    assert after["in_place"] - before["in_place"] == 2, (before, after)
    assert after["hits"] - before["hits"] == 2 and after["solvers"] == before["solvers"] == 1


def test_a_re_solve_after_its_table_was_altered_or_made_again_reads_its_rows(model):
    # The stale check's statement is kept prepared between solves: a table
    # altered since, or dropped and made again under its name, is read as it is now.
    Worker = model.Concept("Worker", identify_by={"code": String})
    Worker.hours = model.Property(f"{Worker} works {Float:hours}")
    Worker.most = model.Property(f"{Worker} works at most {Float:most}")
    model.con.execute("INSERT INTO worker VALUES ('a', NULL, 8.0), ('b', NULL, 6.0)").fetchall()
    problem = Problem(model)
    problem.solve_for(Worker.hours, lower=0, upper=Worker.most)
    problem.maximize(agg.sum(Worker.hours))
    raw = model.con._con
    rounds = (
        ("first", [], 8.0),
        ("again", [], 5.0),
        ("a column added", ["ALTER TABLE worker ADD COLUMN note VARCHAR"], 3.0),
        (
            "made again",
            [
                "CREATE TABLE worker_copy AS SELECT code, hours, most FROM worker",
                "DROP TABLE worker",
                "ALTER TABLE worker_copy RENAME TO worker",
            ],
            2.0,
        ),
    )
    for label, statements, most in rounds:
        for statement in statements:
            raw.execute(statement)
        raw.execute("UPDATE worker SET most = ? WHERE code = 'a'", [most])
        problem.solve()
        info = problem.solve_info()
        assert info.termination_status == "OPTIMAL", label
        assert info.objective_value == pytest.approx(most + 6.0), label


def _logged(model, run) -> list[tuple[bool, str]]:
    """The statements `run()` runs, from DuckDB's query log: (on the model's own
    connection, text), the engine's once-a-second polls left out."""
    raw = model.con._con
    marker = "SELECT 'logged run starts'"
    raw.execute("CALL enable_logging('QueryLog')")
    try:
        raw.execute(marker).fetchall()
        run()
    finally:
        raw.execute("CALL disable_logging()")
    rows = raw.execute(
        "SELECT connection_id, message FROM duckdb_logs WHERE type = 'QueryLog'"
    ).fetchall()
    raw.execute("CALL truncate_duckdb_logs()")
    own = next(connection for connection, message in rows if message == marker)
    return [
        (connection == own, message)
        for connection, message in rows
        if message != marker and "duckdb_connection_count()" not in message
    ]


@pytest.mark.parametrize("how", ["capacity", "profit", "bound", "amount"])
def test_a_re_solve_after_a_write_the_model_saw_reads_only_what_changed(model, how):
    # The write's table and column are known from its text: in one transaction
    # the engine reads the queries over what changed, then the prints that
    # check the rest (taken while the solver runs), and no print before the
    # queries; a value written reports no edge to the edge cache.
    plan = Plan(model, random.Random(5), "cont")
    plan.check("first")
    plan.check("unchanged")
    logged = _logged(model, lambda: (plan.change(how), plan.check(how)))
    # (a prepared statement's text is logged as it is prepared and as it runs)
    engine = list(dict.fromkeys(text for own, text in logged if not own))
    prints = [at for at, text in enumerate(engine) if '"drev_place"' in text]
    assert engine[0] == "BEGIN TRANSACTION" and engine[-1] == "COMMIT", engine
    assert len(engine) == 4 and prints == [2], engine
    assert not any("drev_add_edge" in text for _own, text in logged), logged
    # A write past the library is caught by that statement's prints: the
    # answer is that round's all the same.
    plan.change("raw")
    plan.check("raw")


def test_a_key_moved_past_the_library_beside_a_write_it_saw_is_read_again(model):
    # A seen write of the amounts leaves the uses' resource column unwritten by
    # the model's account; a row moved past the library to a resource no use
    # had gives that resource its first capacity row. The re-solve must read
    # the resource column again rather than take it as its last print said.
    plan = Plan(model, random.Random(5), "cont")
    con = plan.model.con
    con.execute("DELETE FROM use WHERE resource = 'r3'")
    con.execute("UPDATE resource SET cap = 1 WHERE code = 'r3'")
    plan.check("r3 unused")
    best = max(plan.rows("SELECT code, profit FROM product"), key=lambda row: row[1])[0]
    moved = con.execute("SELECT resource FROM use WHERE product = ? LIMIT 1", [best]).fetchall()
    if not moved:  # the best product uses nothing yet: it gets its first use
        model.define(plan._use(best, "r0"))
        plan.check("best uses r0")
        moved = [("r0",)]
    con.execute("UPDATE use SET amount = amount + 1 WHERE resource = ?", [moved[0][0]])
    con._con.execute(
        "UPDATE use SET resource = 'r3' WHERE product = ? AND resource = ?", [best, moved[0][0]]
    )
    plan.check("moved to r3")
    made = dict(plan.rows("SELECT code, make FROM product"))
    assert made[best] <= 1.0 + 1e-9  # r3's capacity of 1 now holds it back


def test_a_re_solve_checks_an_empty_table_by_the_prints_its_first_solve_took(model):
    # The first solve prints every table it reads, the empty one too; the
    # re-solve's prints beside the solver must come out the same, or the
    # re-solve would ground again from scratch (more statements).
    plan = Plan(model, random.Random(9), "cont")
    model.con.execute("DELETE FROM use")
    plan.check("no uses")
    logged = _logged(model, lambda: (plan.change("profit"), plan.check("profit")))
    engine = list(dict.fromkeys(text for own, text in logged if not own))
    assert engine[0] == "BEGIN TRANSACTION" and len(engine) == 4, engine


def test_a_malformed_write_epochs_text_is_refused(model):
    with pytest.raises(duckdb.Error, match="write_epochs"):
        model.con._con.execute(
            "SELECT * FROM drev_solve_prescriptive('x', false, 1, variables => false, "
            "write_epochs => 'only a token')"
        ).fetchall()


class Routes:
    """Two sources of a supply of 10, six routes of costs 1 to 6 between them, each
    carrying up to 4: each source ships its supply on its cheapest routes. The
    routes are keyed by integers or by text that an integer road would misread
    ("007" is not 7)."""

    def __init__(self, model, key_type) -> None:
        self.model = model
        Source = model.Concept("Source", identify_by={"id": Integer})
        Source.supply = model.Property(f"{Source} has {Float:supply}")
        Route = model.Concept("Route", identify_by={"id": key_type})
        Route.src = model.Property(f"{Route} from {Source:src}")
        Route.cost = model.Property(f"{Route} costs {Float:cost}")
        Route.flow = model.Property(f"{Route} carries {Float:flow}")
        self.Source, self.Route = Source, Route
        model.define(Source.new(id=0, supply=10.0), Source.new(id=1, supply=10.0))
        self.key = {r: r if key_type is Integer else f"00{r}" for r in range(6)}
        self.costs = {route: 1.0 + route for route in range(6)}
        model.define(
            *(
                Route.new(id=self.key[r], src=Source.lookup(id=r % 2), cost=c)
                for r, c in self.costs.items()
            )
        )

    def problem(self) -> Problem:
        Source, Route = self.Source, self.Route
        problem = Problem(self.model)
        problem.solve_for(Route.flow, lower=0, upper=4)
        problem.satisfy(
            agg.sum(Route.flow).per(Source).where(Route.src == Source) >= Source.supply,
            keyed_by={"source": Source},
            name="ships",
        )
        problem.minimize(agg.sum(Route.cost * Route.flow))
        return problem

    def recost(self, route: int, cost: float) -> None:
        self.costs[route] = cost
        self.model.con.execute("UPDATE route SET cost = ? WHERE id = ?", [cost, self.key[route]])

    def fresh(self) -> dict:
        """Each route's flow, solved by highspy from the costs."""
        h = highspy.Highs()
        h.silent()
        xs = {r: h.addVariable(lb=0, ub=4) for r in self.costs}
        for s in (0, 1):
            h.addConstr(sum(xs[r] for r in self.costs if r % 2 == s) >= 10.0)
        h.minimize(sum(xs[r] * c for r, c in self.costs.items()))
        return {self.key[r]: h.variableValue(x) for r, x in xs.items()}

    def check(self, problem: Problem, label: str) -> None:
        problem.solve()
        assert problem.solve_info().termination_status == "OPTIMAL", label
        written = dict(self.model.con.execute("SELECT id, flow FROM route").fetchall())
        assert written == pytest.approx(self.fresh(), abs=1e-6), label


# The write-back's roads for a variable over one key column, by its type:
# integers looked up in the kept answer row by row (for a variable of few
# instances), or joined as for a text key when it has many (here: when the
# limit of few is 0).
_LOOKED_UP = "drev_solve_kept_value("
_KEY_ROADS = {
    "integers looked up": (Integer, None),
    "integers joined": (Integer, 0),
    "text joined": (String, None),
}


@pytest.fixture(params=list(_KEY_ROADS))
def key_road(request, monkeypatch) -> tuple:
    """(the routes' key type, whether their flows are looked up)."""
    key_type, few = _KEY_ROADS[request.param]
    if few is not None:
        monkeypatch.setattr(prescriptive_writeback, "_LOOKED_UP_INSTANCES", few)
    return key_type, key_type is Integer and few is None


def test_a_re_solve_writes_the_flows_that_moved_and_mends_any_flow_written_since(model, key_road):
    # The write-back writes the rows that moved since the answer its column
    # holds. A flow written by hand since (seen by the model, or a write past
    # it the catch-up announces) is written again.
    key_type, looked_up = key_road
    routes = Routes(model, key_type)
    problem = routes.problem()

    def check(label: str) -> None:
        routes.check(problem, label)

    check("first")
    logged = _logged(model, lambda: check("again"))
    # Nothing moved: the flows are not written at all.
    assert not any(text.lstrip().startswith("UPDATE") for _own, text in logged), logged
    routes.recost(0, 9.0)  # route 0 leaves the plan: its flow and another's move
    logged = _logged(model, lambda: check("one cost"))
    # The solve's rows name the routes that moved: set by their keys alone.
    assert any((_LOOKED_UP if looked_up else _BY_KEYS) in text for _own, text in logged), logged
    assert not any("drev_solve_kept_changes" in text for _own, text in logged), logged
    model.con.execute("UPDATE route SET flow = 3.5 WHERE id = ?", [routes.key[5]])
    check("a flow written by hand")
    model.con._con.execute("UPDATE route SET flow = 2.5 WHERE id = ?", [routes.key[4]])
    model.datalog_dirty = True  # the catch-up for a write past the model
    check("a flow written past the model")


def test_a_kept_value_looked_up_by_key_is_the_kept_answers_or_the_current_one(model):
    routes = Routes(model, Integer)
    problem = routes.problem()
    routes.check(problem, "solved")
    (variable,) = problem.variables
    raw = model.con._con
    kept = dict(
        raw.execute(
            "SELECT key_integer, value FROM drev_solve_kept(?) WHERE sol_index = 0", [variable.name]
        ).fetchall()
    )
    looked_up = raw.execute(
        "SELECT k, drev_solve_kept_value(?, k, c) FROM (VALUES (0, 7.5), (5, NULL), "
        "(6, 7.5), (6, NULL), (NULL, 7.5), (NULL, NULL)) AS t(k, c) ORDER BY ALL",
        [variable.name],
    ).fetchall()
    # an instance's key: its kept value; another key, or none: the current value
    assert looked_up == [
        (0, kept[0]),
        (5, kept[5]),
        (6, 7.5),
        (6, None),
        (None, 7.5),
        (None, None),
    ]
    # Beside a filter the optimizer turns into a join (`= ANY(list)`), the
    # call is copied with its plan: the copy looks up the same answer.
    beside_a_join = raw.execute(
        "SELECT id, drev_solve_kept_value(?, id, -1.0) FROM route "
        "WHERE id = ANY([1, 4, 5]) AND flow IS NOT DISTINCT FROM drev_solve_kept_value(?, id, -1.0) "
        "ORDER BY id",
        [variable.name, variable.name],
    ).fetchall()
    assert beside_a_join == [(key, kept[key]) for key in (1, 4, 5)]
    # Keys far apart (more than the largest BIGINT between the least and the
    # greatest), looked up by hashing.
    Bin = model.Concept("Bin", identify_by={"id": Integer})
    Bin.most = model.Property(f"{Bin} holds at most {Float:most}")
    Bin.fill = model.Property(f"{Bin} holds {Float:fill}")
    far = {-(2**62) - 5: 1.0, 3: 2.0, 2**62 + 7: 3.0}
    model.define(*(Bin.new(id=key, most=most) for key, most in far.items()))
    bins = Problem(model)
    fill = bins.solve_for(Bin.fill, lower=0, upper=Bin.most)
    bins.maximize(agg.sum(Bin.fill))
    bins.solve()
    assert dict(model.con.execute("SELECT id, fill FROM bin").fetchall()) == far
    keys = [*far, 4]
    assert raw.execute(
        "SELECT drev_solve_kept_value(?, unnest(CAST(? AS BIGINT[])), -1.0)", [fill.name, keys]
    ).fetchall() == [(1.0,), (2.0,), (3.0,), (-1.0,)]
    Item = model.Concept("Item", identify_by={"code": String})
    Item.amount = model.Property(f"{Item} takes {Float:amount}")
    model.define(Item.new(code="a"))
    by_text = Problem(model)
    amount = by_text.solve_for(Item.amount, lower=0, upper=2)
    by_text.maximize(agg.sum(Item.amount))
    by_text.solve()
    for call, message in (
        (
            f"drev_solve_kept_value({amount.name!r}, 1, 0.0)",
            "named by integers",
        ),
        ("drev_solve_kept_value('Variable_999', 1, 0.0)", "no solve on this connection kept"),
        ("drev_solve_kept_value(CAST(id AS VARCHAR), id, flow) FROM route", "must be a constant"),
    ):
        with pytest.raises(duckdb.Error, match=message):
            raw.execute(f"SELECT {call}").fetchall()


def test_a_variable_over_some_rows_of_its_table_joins_them_and_leaves_the_others(model):
    # The lookup reads every row of the table: a filtered variable's few rows
    # are joined instead. A row outside the filter keeps what it holds.
    Item = model.Concept("Item", identify_by={"id": Integer})
    Item.most = model.Property(f"{Item} has {Float:most}")
    Item.amount = model.Property(f"{Item} takes {Float:amount}")
    model.define(*(Item.new(id=i, most=float(i + 1)) for i in range(10)))
    model.con.execute("UPDATE item SET amount = 42 WHERE id = 7")
    problem = Problem(model)
    problem.solve_for(Item.amount, lower=0, upper=Item.most, where=[Item.id < 5])
    problem.maximize(agg.sum(Item.amount))
    logged = _logged(model, problem.solve)
    writes = [text for _own, text in logged if text.lstrip().startswith("UPDATE")]
    assert len(writes) == 1 and _LOOKED_UP not in writes[0], logged
    expected = {i: float(i + 1) if i < 5 else (42.0 if i == 7 else None) for i in range(10)}
    assert dict(model.con.execute("SELECT id, amount FROM item").fetchall()) == expected


# A problem declared anew over a column the last one's answer fills: its first
# solve joins the rows of its answer that differ from that one's.
_SINCE_LAST = ", since => "


@pytest.mark.parametrize(
    ("between", "since_last"),
    [
        ("nothing", True),
        ("a cost", True),
        ("a flow by hand", False),
        ("a flow past the model", False),
        ("the last problem let go", False),
    ],
)
def test_a_problem_declared_anew_writes_where_its_answer_differs_from_the_last_ones(
    model, key_road, between, since_last
):
    key_type, looked_up = key_road
    routes = Routes(model, key_type)
    last = routes.problem()
    routes.check(last, "the last problem")
    if between == "a cost":
        routes.recost(0, 9.0)
    elif between == "a flow by hand":
        model.con.execute("UPDATE route SET flow = 3.5 WHERE id = ?", [routes.key[5]])
    elif between == "a flow past the model":
        model.con._con.execute("UPDATE route SET flow = 2.5 WHERE id = ?", [routes.key[4]])
        model.datalog_dirty = True  # the catch-up for a write past the model
    elif between == "the last problem let go":
        del last
        gc.collect()  # its variable is let go as the next one is declared
    problem = routes.problem()
    logged = _logged(model, lambda: routes.check(problem, between))
    writes = [text for _own, text in logged if text.lstrip().startswith("UPDATE")]
    assert len(writes) == 1, logged
    if looked_up:
        assert _LOOKED_UP in writes[0], logged
    else:
        assert (_SINCE_LAST in writes[0]) == since_last, logged
    # The next round's problem again, after the one just solved.
    routes.recost(1, 8.0)
    again = routes.problem()
    logged = _logged(model, lambda: routes.check(again, "one more round"))
    assert any((_LOOKED_UP if looked_up else _SINCE_LAST) in text for _own, text in logged), logged


@pytest.mark.parametrize("change", ["bound replaced", "constraint dropped", "constraint added"])
def test_a_re_solve_after_a_declaration_changed_solves_the_changed_problem(model, change):
    # Three items, profits 3, 2 and 1, each made up to 2, at most 4 in all.
    Item = model.Concept("Item", identify_by={"code": String})
    Item.profit = model.Property(f"{Item} has {Float:profit}")
    Item.make = model.Property(f"{Item} has {Float:make}")
    model.define(*(Item.new(code=c, profit=p) for c, p in (("a", 3.0), ("b", 2.0), ("c", 1.0))))
    problem = Problem(model)
    variable = problem.solve_for(Item.make, lower=0, upper=2)
    problem.satisfy(agg.sum(Item.make) <= 4, name="at_most")
    problem.maximize(agg.sum(Item.profit * Item.make))
    problem.solve()
    assert problem.solve_info().objective_value == pytest.approx(10.0)
    if change == "bound replaced":
        variable.upper = 1.0  # each item up to 1: all three, 6
        expected = {"a": 1.0, "b": 1.0, "c": 1.0}
    elif change == "constraint dropped":
        problem.constraints.pop()  # each item up to 2: all of them, 12
        expected = {"a": 2.0, "b": 2.0, "c": 2.0}
    else:
        problem.satisfy(agg.sum(Item.make) <= 3, name="at_most_three")  # a 2, b 1: 8
        expected = {"a": 2.0, "b": 1.0, "c": 0.0}
    problem.solve()
    written = dict(model.con.execute("SELECT code, make FROM item").fetchall())
    assert written == pytest.approx(expected, abs=1e-6)
    objective = sum(
        value * profit for value, profit in zip(expected.values(), (3, 2, 1), strict=True)
    )
    assert problem.solve_info().objective_value == pytest.approx(objective)


def test_a_re_solve_of_a_variable_over_a_composite_key_writes_its_rows_in_full(model):
    # Keys of two parts are matched by their escaped key text, never by the
    # rows that moved alone: ("a_b", "c") and ("a", "b_c") stay apart.
    Slot = model.Concept("Slot", identify_by={"site": String, "bay": String})
    Slot.value = model.Property(f"{Slot} has {Float:value}")
    Slot.load = model.Property(f"{Slot} has {Float:load}")
    model.define(Slot.new(site="a_b", bay="c", value=1.0), Slot.new(site="a", bay="b_c", value=2.0))
    problem = Problem(model)
    problem.solve_for(Slot.load, lower=0, upper=5)
    problem.satisfy(agg.sum(Slot.load) <= 5, name="room")
    problem.maximize(agg.sum(Slot.value * Slot.load))

    def loads() -> list:
        return model.con.execute("SELECT site, bay, load FROM slot ORDER BY site").fetchall()

    problem.solve()
    assert loads() == [("a", "b_c", 5.0), ("a_b", "c", 0.0)]
    model.con.execute("UPDATE slot SET value = 3.0 WHERE site = 'a_b'")
    logged = _logged(model, problem.solve)
    assert loads() == [("a", "b_c", 0.0), ("a_b", "c", 5.0)]
    assert not any("drev_solve_kept_changes" in text for _own, text in logged), logged


# The write-back's two roads for the values that moved since the answer the
# column holds: set by their keys from the solve's own rows, or joined from
# the engine's kept rows when too many moved to be carried there.
_BY_KEYS = "unnest(CAST(? AS "
_JOINED = "drev_solve_kept_changes"


@pytest.mark.parametrize(
    ("raised", "bound", "road"),
    [
        (3, "constraint", _BY_KEYS),
        (80, "constraint", _BY_KEYS),
        (300, "constraint", _JOINED),
        # the bound re-runs the variable's query: the same keys read again
        (3, "upper", _BY_KEYS),
        (80, "constraint", _LOOKED_UP),
    ],
    ids=["few moved", "tens moved", "many moved", "bound re-read", "looked up"],
)
def test_a_re_solve_writes_back_as_many_moved_values_as_it_finds(
    model, monkeypatch, raised, bound, road
):
    # Each item's best amount is its `most`: raising some moves that many
    # values, and only those rows are written. The joins are those of a
    # variable of many instances.
    if road != _LOOKED_UP:
        monkeypatch.setattr(prescriptive_writeback, "_LOOKED_UP_INSTANCES", 0)
    Item = model.Concept("Item", identify_by={"id": Integer})
    Item.most = model.Property(f"{Item} has {Float:most}")
    Item.amount = model.Property(f"{Item} takes {Float:amount}")
    model.define(*(Item.new(id=i, most=float(i % 5 + 1)) for i in range(max(30, raised))))
    problem = Problem(model)
    if bound == "upper":
        problem.solve_for(Item.amount, lower=0, upper=Item.most)
    else:
        problem.solve_for(Item.amount, lower=0)
        problem.satisfy(Item.amount <= Item.most, name="at_most")
    problem.maximize(agg.sum(Item.amount))

    def check(label: str) -> None:
        problem.solve()
        assert problem.solve_info().termination_status == "OPTIMAL", label
        rows = model.con.execute("SELECT id, amount, most FROM item ORDER BY id").fetchall()
        assert [amount for _id, amount, _most in rows] == pytest.approx(
            [most for _id, _amount, most in rows]
        ), label

    check("first")
    check("again")
    model.con.execute("UPDATE item SET most = most + 0.5 WHERE id < ?", [raised])
    logged = _logged(model, lambda: check(f"{raised} raised"))
    writes = [text for _own, text in logged if text.lstrip().startswith("UPDATE")]
    assert len(writes) == 1 and road in writes[0], logged
    # Another value written past the model since, announced by the catch-up:
    # the column no longer holds the last answer, and is mended whole.
    model.con._con.execute("UPDATE item SET amount = -1 WHERE id = ?", [raised + 1])
    model.datalog_dirty = True
    model.con.execute("UPDATE item SET most = most + 0.5 WHERE id < ?", [raised])
    check(f"{raised} raised again, one value written past the model")


class Transport:
    """Sources shipping within their supply to sinks meeting their demand at the
    least cost, over a route per pair: big enough for its solver to run while
    the engine prepares the statements of its re-solves."""

    def __init__(self, model, rng: random.Random, sources: int = 30, sinks: int = 30) -> None:
        self.model = model
        Source = model.Concept("Source", identify_by={"id": Integer})
        Source.supply = model.Property(f"{Source} has {Float:supply}")
        Sink = model.Concept("Sink", identify_by={"id": Integer})
        Sink.demand = model.Property(f"{Sink} has {Float:demand}")
        Route = model.Concept("Route", identify_by={"id": Integer})
        Route.src = model.Property(f"{Route} from {Source:src}")
        Route.dst = model.Property(f"{Route} to {Sink:dst}")
        Route.cost = model.Property(f"{Route} costs {Float:cost}")
        Route.flow = model.Property(f"{Route} carries {Float:flow}")
        self.supply = {s: rng.uniform(50.0, 150.0) for s in range(sources)}
        self.demand = {k: rng.uniform(30.0, 80.0) for k in range(sinks)}
        self.ends = {s * sinks + k: (s, k) for s in range(sources) for k in range(sinks)}
        self.cost = {r: rng.uniform(1.0, 100.0) for r in self.ends}
        model.define(*(Source.new(id=s, supply=v) for s, v in self.supply.items()))
        model.define(*(Sink.new(id=k, demand=v) for k, v in self.demand.items()))
        model.define(
            *(
                Route.new(id=r, src=Source.lookup(id=s), dst=Sink.lookup(id=k), cost=self.cost[r])
                for r, (s, k) in self.ends.items()
            )
        )
        self.problem, _flow = declare_transport(model, Source, Sink, Route, named=False)

    def fresh(self) -> tuple[float, dict]:
        """This round's optimum and flows, solved by highspy from the data."""
        h = highspy.Highs()
        h.silent()
        xs = {r: h.addVariable(lb=0) for r in self.ends}
        for s, most in self.supply.items():
            h.addConstr(sum(xs[r] for r, (src, _) in self.ends.items() if src == s) <= most)
        for k, least in self.demand.items():
            h.addConstr(sum(xs[r] for r, (_, dst) in self.ends.items() if dst == k) >= least)
        h.minimize(sum(xs[r] * c for r, c in self.cost.items()))
        return h.getInfo().objective_function_value, {r: h.variableValue(x) for r, x in xs.items()}

    def check(self, label: str) -> None:
        self.problem.solve()
        info = self.problem.solve_info()
        assert info.termination_status == "OPTIMAL", label
        objective, flows = self.fresh()
        assert info.objective_value == pytest.approx(objective, rel=1e-9), label
        written = dict(self.model.con.execute("SELECT id, flow FROM route").fetchall())
        assert written == pytest.approx(flows, abs=1e-6), label


def test_re_solves_after_one_value_written_answer_as_highspy_solving_that_rounds_data(model):
    # The first solve prepares, while its solver runs, the statements of a
    # re-solve after a write to one of the columns it reads; each round's
    # flows are those of a fresh solve of its data.
    plan = Transport(model, random.Random(5))
    plan.check("first")
    con = model.con
    busiest = max(plan.supply, key=lambda s: plan.supply[s])
    rounds = (
        ("a supply", "UPDATE source SET supply = ? WHERE id = ?", plan.supply, busiest, 20.0),
        ("a cost", "UPDATE route SET cost = ? WHERE id = ?", plan.cost, 7, 0.5),
        ("a demand", "UPDATE sink SET demand = ? WHERE id = ?", plan.demand, 3, 90.0),
        (
            "the supply again",
            "UPDATE source SET supply = ? WHERE id = ?",
            plan.supply,
            busiest,
            60.0,
        ),
    )
    for label, statement, values, key, value in rounds:
        values[key] = value
        con.execute(statement, [value, key])
        plan.check(label)
    plan.check("nothing changed")
