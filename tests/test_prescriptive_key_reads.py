"""A problem's instance keys, read on both of the grounding's roads.

Over small tables the engine reads every grounding query in one statement,
keys as text; over big ones (more rows than the `drev_grounding_batch_rows`
setting) each query runs on its own and a key of one integer column is read
as the integer. Both roads must give the same program: the same optimum (the
solver's own on the same data, built by hand), the same flows written back,
the same key texts in the solution and constraint tables. Setting the limit
to 0 sends these small problems down the second road.
"""

from __future__ import annotations

import highspy
import numpy as np
import pandas as pd
import pytest
from db_helpers import logged_statements, stopped_at_update
from transport_problem import declare_transport

from korvo_duckdb.reasoners.prescriptive import Problem
from korvo_duckdb.std import aggregates as agg
from korvo_duckdb.types import Float, Integer, String

ROADS = {"one statement": None, "a statement per query": 0}

# Per key type: three source keys and three sink keys at its edges.
INTEGER_KEYS = {
    "TINYINT": ([-128, 0, 127], [-1, 5, 126]),
    "SMALLINT": ([-32768, 7, 32767], [-300, 1, 300]),
    "INTEGER": ([-(2**31), 12, 2**31 - 1], [-5, 0, 99]),
    "BIGINT": ([-(2**63), 3, 2**63 - 1], [-(2**40), 8, 2**40]),
    "UTINYINT": ([0, 200, 255], [1, 2, 254]),
    "UINTEGER": ([0, 70000, 2**32 - 1], [4, 9, 2**31]),
}
# Per key type, the ids of the routes (and of the stray one, last) at its edges:
# the flows are written back joined on these.
ROUTE_IDS = {
    "TINYINT": [-128, -127, -1, 0, 1, 125, 126, 127],
    "SMALLINT": [-32768, -32767, -7, 0, 9, 32765, 32766, 32767],
    "INTEGER": [-(2**31), -(2**31) + 1, -3, 0, 4, 2**31 - 3, 2**31 - 2, 2**31 - 1],
    "BIGINT": [-(2**63), -(2**63) + 1, -(2**40), 0, 2**40, 2**63 - 3, 2**63 - 2, 2**63 - 1],
    "UTINYINT": [0, 1, 2, 100, 200, 253, 254, 255],
    "UINTEGER": [0, 1, 2, 70000, 2**31, 2**32 - 3, 2**32 - 2, 2**32 - 1],
}
# Texts that read as the same number must stay apart.
TEXT_KEYS = (["007", "7", "-0"], ["0", "x_1", "1e3"])

SUPPLY = [30.0, 25.0, 20.0]
DEMAND = [15.0, 20.0, 25.0]
# Cost per (source, sink) place; a missing pair has no route.
COST = {(0, 0): 4.0, (0, 1): 6.0, (0, 2): 9.0, (1, 0): 5.0, (1, 2): 3.0, (2, 1): 2.0, (2, 2): 7.0}


def _optimum(cost: dict, stray: float | None = None, supplies: list | None = None) -> float:
    """The solver's optimum built by hand; `stray` is the cost of a route into
    sink 0 from no source, which no supply bounds."""
    h = highspy.Highs()
    h.silent()
    flows = {pair: h.addVariable(lb=0) for pair in cost}
    extra = h.addVariable(lb=0) if stray is not None else None
    for s, supply in enumerate(supplies or SUPPLY):
        h.addConstr(sum(flows[p] for p in cost if p[0] == s) <= supply)
    for d, demand in enumerate(DEMAND):
        into = sum(flows[p] for p in cost if p[1] == d)
        h.addConstr((into + extra if d == 0 and extra is not None else into) >= demand)
    objective = sum(flows[p] * c for p, c in cost.items())
    h.minimize(objective + extra * stray if extra is not None else objective)
    assert h.getModelStatus() == highspy.HighsModelStatus.kOptimal
    return h.getInfo().objective_function_value


def _retype(model, table: str, columns: dict[str, str], key: str | None) -> None:
    """The table made again with some columns of another type (a key's type cannot be altered)."""
    names = [row[0] for row in model.con.execute(f"SELECT * FROM {table} LIMIT 0").description]
    select = ", ".join(f"CAST({n} AS {columns[n]}) AS {n}" if n in columns else n for n in names)
    model.con.execute(f"CREATE OR REPLACE TABLE {table} AS SELECT {select} FROM {table}")
    if key:
        model.con.execute(f"ALTER TABLE {table} ADD PRIMARY KEY ({key})")


def _transport(model, sources, sinks, key_type, *, composite=False, stray=False, route_ids=None):
    """Sources and sinks keyed by `sources`/`sinks`; a route per COST pair.

    A composite route is identified by its source and sink; otherwise it has
    an integer id, one of `route_ids` (the stray route's the last). `stray`
    adds a route with no source, which no supply constraint may count.
    """
    route_ids = route_ids or [10 * n - 30 for n in range(len(COST))] + [999]
    Source = model.Concept("Source", identify_by={"id": key_type})
    Source.supply = model.Property(f"{Source} has {Float:supply}")
    Sink = model.Concept("Sink", identify_by={"id": key_type})
    Sink.demand = model.Property(f"{Sink} has {Float:demand}")
    if composite:
        Route = model.Concept("Route", identify_by={"src": Source, "dst": Sink})
    else:
        Route = model.Concept("Route", identify_by={"id": Integer})
        Route.src = model.Property(f"{Route} from {Source:src}")
        Route.dst = model.Property(f"{Route} to {Sink:dst}")
    Route.cost = model.Property(f"{Route} costs {Float:cost}")
    Route.flow = model.Property(f"{Route} carries {Float:flow}")
    model.define(*[Source.new(id=k, supply=v) for k, v in zip(sources, SUPPLY, strict=True)])
    model.define(*[Sink.new(id=k, demand=v) for k, v in zip(sinks, DEMAND, strict=True)])
    routes = []
    for n, ((s, d), c) in enumerate(COST.items()):
        src, dst = Source.lookup(id=sources[s]), Sink.lookup(id=sinks[d])
        if composite:
            routes.append(Route.new(src=src, dst=dst, cost=c))
        else:
            routes.append(Route.new(id=route_ids[n], src=src, dst=dst, cost=c))
    if stray:
        routes.append(Route.new(id=route_ids[-1], dst=Sink.lookup(id=sinks[0]), cost=0.5))
    model.define(*routes)
    return Source, Sink, Route


def _transport_problem(model, road, Source, Sink, Route):
    """The transport problem declared on `road`, not solved: (problem, flow)."""
    if ROADS[road] is not None:
        model.con.execute(f"SET drev_grounding_batch_rows = {ROADS[road]}")
    return declare_transport(model, Source, Sink, Route)


def _solve(model, road, Source, Sink, Route):
    problem, flow = _transport_problem(model, road, Source, Sink, Route)
    problem.solve()
    info = problem.solve_info()
    assert info.termination_status == "OPTIMAL", info.error
    return problem, flow, info


def _written(model, flow) -> tuple[dict, set]:
    """The flows written back by route id, and the key texts of the solution table."""
    flows = dict(model.con.execute("SELECT id, flow FROM route").fetchall())
    texts = {
        r[0] for r in model.con.execute(f'SELECT key_id FROM "{flow.temp_table_name}"').fetchall()
    }
    return flows, texts


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("key_type", INTEGER_KEYS)
def test_integer_keys_of_every_width_give_the_solvers_optimum(model, road, key_type):
    sources, sinks = INTEGER_KEYS[key_type]
    route_ids = ROUTE_IDS[key_type]
    Source, Sink, Route = _transport(
        model, sources, sinks, Integer, stray=True, route_ids=route_ids
    )
    _retype(model, "source", {"id": key_type}, "id")
    _retype(model, "sink", {"id": key_type}, "id")
    _retype(model, "route", {"id": key_type, "src_id": key_type, "dst_id": key_type}, "id")
    _, flow, info = _solve(model, road, Source, Sink, Route)
    # The route from no source is the cheapest into sink 0 and counts against
    # no supply.
    assert info.objective_value == pytest.approx(_optimum(COST, stray=0.5))
    flows, texts = _written(model, flow)
    assert texts == {str(k) for k in flows}
    assert set(flows) == set(route_ids) and None not in flows.values()
    # The kept rows carry the integers the engine read the keys as, on both roads:
    # the batch of one statement keeps an integer key an integer too.
    kept = model.con._con.execute(
        "SELECT key, key_integer FROM drev_solve_kept(?)", [flow.name]
    ).fetchall()
    assert sorted(kept) == sorted((str(k), k) for k in route_ids)
    assert flows[route_ids[-1]] == pytest.approx(DEMAND[0])
    cost = dict(model.con.execute("SELECT id, cost FROM route").fetchall())
    assert sum(cost[k] * f for k, f in flows.items()) == pytest.approx(info.objective_value)
    sent = model.con.execute(
        "SELECT s.id, s.supply, sum(r.flow) FROM source s JOIN route r ON r.src_id = s.id GROUP BY ALL"
    ).fetchall()
    assert all(total <= supply + 1e-6 for _, supply, total in sent)
    assert {r[0] for r in model.con.execute("SELECT source FROM within_supply").fetchall()} == set(
        sources
    )
    assert {r[0] for r in model.con.execute("SELECT sink FROM meets_demand").fetchall()} == set(
        sinks
    )


@pytest.mark.parametrize("road", ROADS)
def test_a_first_solve_stopped_before_its_update_leaves_no_flow_and_no_view(
    model, road, monkeypatch
):
    """Ctrl-C in the call that writes the flows, once its views are made: no flow
    is written, no view of the solve stands (each constraint's table reads as the
    empty table it is), and the next solve writes the solver's optimum."""
    Source, Sink, Route = _transport(model, [0, 1, 2], [0, 1, 2], Integer)
    problem, flow = _transport_problem(model, road, Source, Sink, Route)
    with monkeypatch.context() as patch:
        stopped = stopped_at_update(patch, "route")
        with pytest.raises(KeyboardInterrupt):
            problem.solve()
    assert len(stopped) == 1
    assert model.con.execute("SELECT count(flow) FROM route").fetchall() == [(0,)]
    names = [flow.temp_table_name, flow.table_name, "within_supply", "meets_demand"]
    views = "SELECT count(*) FROM duckdb_views() WHERE view_name IN (?, ?, ?, ?)"
    assert model.con.execute(views, names).fetchall() == [(0,)]
    for table in ("within_supply", "meets_demand"):
        assert model.con.execute(f"SELECT count(*) FROM {table}").fetchall() == [(0,)]
    problem.solve()
    info = problem.solve_info()
    assert info.objective_value == pytest.approx(_optimum(COST))
    flows = dict(model.con.execute("SELECT id, flow FROM route").fetchall())
    cost = dict(model.con.execute("SELECT id, cost FROM route").fetchall())
    assert sum(cost[k] * f for k, f in flows.items()) == pytest.approx(info.objective_value)
    assert model.con.execute(views, names).fetchall() == [(4,)]
    shown = model.con.execute("SELECT sink, shadow_price FROM meets_demand").fetchall()
    assert sorted(sink for sink, _ in shown) == [0, 1, 2]
    assert all(price is not None for _, price in shown)


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("key_type", [Integer, String])
def test_a_concept_over_a_view_has_its_keys_read_as_the_view_types_them(model, road, key_type):
    """The sinks' table is a view (the catalog describes no table of that name), an
    integer key narrowed by it: its keys are read as the view types them, and a text
    key that reads as no number ("x_1") stays a text. The optimum is the solver's own."""
    sources, sinks = INTEGER_KEYS["INTEGER"] if key_type is Integer else TEXT_KEYS
    Source, Sink, Route = _transport(model, sources, sinks, key_type)
    raw = model.con._con
    raw.execute("ALTER TABLE sink RENAME TO sink_rows")
    key = "CAST(id AS SMALLINT)" if key_type is Integer else "id"
    raw.execute(f"CREATE VIEW sink AS SELECT {key} AS id, demand FROM sink_rows")
    _, _flow, info = _solve(model, road, Source, Sink, Route)
    assert info.objective_value == pytest.approx(_optimum(COST))
    instances = raw.execute("SELECT key FROM drev_solve_kept_constraint('meets_demand')").fetchall()
    assert sorted(row[0] for row in instances) == sorted(str(k) for k in sinks)


@pytest.mark.parametrize("road", ROADS)
def test_text_keys_that_read_as_one_number_stay_apart(model, road):
    sources, sinks = TEXT_KEYS
    Source, Sink, Route = _transport(model, sources, sinks, String)
    _, flow, info = _solve(model, road, Source, Sink, Route)
    assert info.objective_value == pytest.approx(_optimum(COST))
    assert {r[0] for r in model.con.execute("SELECT source FROM within_supply").fetchall()} == set(
        sources
    )
    # "007" and "7" are two sources, each within its own supply.
    sent = model.con.execute(
        "SELECT s.id, s.supply, sum(r.flow) FROM source s JOIN route r ON r.src_id = s.id GROUP BY ALL"
    ).fetchall()
    assert len(sent) == 3 and all(total <= supply + 1e-6 for _, supply, total in sent)


@pytest.mark.parametrize("road", ROADS)
def test_a_composite_key_of_integers_gives_the_solvers_optimum(model, road):
    sources, sinks = INTEGER_KEYS["BIGINT"]
    Source, Sink, Route = _transport(model, sources, sinks, Integer, composite=True)
    _, flow, info = _solve(model, road, Source, Sink, Route)
    assert info.objective_value == pytest.approx(_optimum(COST))
    rows = model.con.execute("SELECT src, dst, cost, flow FROM route").fetchall()
    texts = {
        r[0] for r in model.con.execute(f'SELECT key_id FROM "{flow.temp_table_name}"').fetchall()
    }
    assert texts == {f"{s}_{d}" for s, d, _, _ in rows}
    assert sum(c * f for _, _, c, f in rows) == pytest.approx(info.objective_value)


def _answer_in_sql(model, flow) -> tuple:
    """(the written flows' cost, routes without a flow, the solution view's values' cost)."""
    return tuple(
        model.con.execute(
            "SELECT sum(r.cost * r.flow), count(*) - count(r.flow), "
            f'sum(r.cost * s.val) FROM route r JOIN "{flow.temp_table_name}" s '
            "ON s.key_id = CAST(r.id AS VARCHAR)"
        ).fetchone()
    )


@pytest.mark.parametrize("road", ROADS)
def test_a_re_solve_grounds_the_changed_data(model, road):
    """The kept grounding's integer keys answer the unchanged queries again, and each
    re-solve writes its own flows back over the last, on either road."""
    sources, sinks = INTEGER_KEYS["INTEGER"]
    Source, Sink, Route = _transport(model, sources, sinks, Integer)
    problem, flow, info = _solve(model, road, Source, Sink, Route)
    assert info.objective_value == pytest.approx(_optimum(COST))
    cost = dict(COST)
    for n, pair in enumerate(COST):
        if pair == (2, 1):
            model.con.execute("UPDATE route SET cost = 20 WHERE id = ?", [10 * n - 30])
            cost[pair] = 20.0
    problem.solve()
    optimum = _optimum(cost)
    assert problem.solve_info().objective_value == pytest.approx(optimum)
    assert _answer_in_sql(model, flow) == (pytest.approx(optimum), 0, pytest.approx(optimum))
    model.con.execute("UPDATE source SET supply = 60 WHERE id = ?", [sources[0]])
    problem.solve()
    supplies = [60.0, *SUPPLY[1:]]
    optimum = _optimum(cost, supplies=supplies)
    assert problem.solve_info().objective_value == pytest.approx(optimum)
    assert _answer_in_sql(model, flow) == (pytest.approx(optimum), 0, pytest.approx(optimum))


@pytest.mark.parametrize("ended_by", ["ROLLBACK", "COMMIT"])
def test_a_re_solve_in_the_callers_transaction_on_the_per_query_road(model, ended_by):
    """Inside the caller's transaction the flows are written from the answer table, joined
    on the integer keys: SQL reads the new answer there, and the first again after a
    rollback; a solve after it writes its own."""
    sources, sinks = INTEGER_KEYS["BIGINT"]
    Source, Sink, Route = _transport(model, sources, sinks, Integer)
    problem, flow, info = _solve(model, "a statement per query", Source, Sink, Route)
    first = _optimum(COST)
    assert _answer_in_sql(model, flow) == (pytest.approx(first), 0, pytest.approx(first))
    model.con.execute("UPDATE source SET supply = 10 WHERE id = ?", [sources[2]])
    second = _optimum(COST, supplies=[*SUPPLY[:2], 10.0])
    assert second > first + 1
    model.con.execute("BEGIN TRANSACTION")
    problem.solve()
    assert problem.solve_info().objective_value == pytest.approx(second)
    assert _answer_in_sql(model, flow) == (pytest.approx(second), 0, pytest.approx(second))
    model.con.execute(ended_by)
    standing = first if ended_by == "ROLLBACK" else second
    assert _answer_in_sql(model, flow) == (pytest.approx(standing), 0, pytest.approx(standing))
    model.con.execute("UPDATE source SET supply = 60 WHERE id = ?", [sources[0]])
    problem.solve()
    third = _optimum(COST, supplies=[60.0, SUPPLY[1], 10.0])
    assert _answer_in_sql(model, flow) == (pytest.approx(third), 0, pytest.approx(third))


def test_a_variable_of_many_instances_reads_back_in_order_and_writes_each_its_own(model):
    """Rows enough for the engine's rows to be read by several threads at once: the
    flows' UPDATE, whose join takes them so, gives each item its own value, and a
    plain read still gives them in the instances' order, as one thread reads them."""
    count = 300_000
    ids = np.arange(count, dtype=np.int64) * 7 - 1_000_000
    Item = model.Concept("Item", identify_by={"id": Integer})
    Item.floor = model.Property(f"{Item} has {Float:floor}")
    Item.level = model.Property(f"{Item} has {Float:level}")
    rows = model.data(pd.DataFrame({"id": ids, "floor": (ids % 1000) / 8.0}))
    model.define(Item.new(id=rows.id, floor=rows.floor))
    problem = Problem(model)
    level = problem.solve_for(Item.level, lower=Item.floor)
    problem.minimize(agg.sum(Item.level))
    problem.solve()
    assert problem.solve_info().termination_status == "OPTIMAL"
    assert model.con.execute(
        "SELECT count(*), count(*) FILTER (WHERE level = floor) FROM item"
    ).fetchone() == (count, count)
    raw = model.con._con
    read = f"SELECT key, key_integer, value FROM drev_solve_kept('{level.name}')"
    parallel = raw.execute(read).fetchall()
    raw.execute("SET threads = 1")
    try:
        assert raw.execute(read).fetchall() == parallel
    finally:
        raw.execute("RESET threads")
    assert len(parallel) == count and all(key == str(whole) for key, whole, _ in parallel)


def test_a_first_solve_reads_the_tables_as_they_are_whatever_size_was_counted_before(model):
    """A problem declared anew chooses how to read its tables by the sizes an earlier
    grounding counted; a table that grew past the limit since (through DuckDB's own
    connection, which the model never sees) is read on the road those sizes chose,
    and the next problem's on the other, each answering over the rows as they are."""
    sources, sinks = INTEGER_KEYS["INTEGER"]
    Source, Sink, Route = _transport(model, sources, sinks, Integer)
    model.con.execute(f"SET drev_grounding_batch_rows = {len(COST)}")
    _, _, info = _solve(model, "one statement", Source, Sink, Route)
    assert info.objective_value == pytest.approx(_optimum(COST))
    # A route into sink 0 from no source, cheaper than any: one row past the limit.
    model.con._con.execute("INSERT INTO route (id, dst_id, cost) VALUES (999, ?, 0.5)", [sinks[0]])
    solved: list = []

    def solve() -> None:
        solved.append(_solve(model, "one statement", Source, Sink, Route))

    for batched in (True, False):
        logged = logged_statements(model, solve)
        assert any("drev_query" in text for text in logged) == batched
        _, flow, info = solved[-1]
        optimum = _optimum(COST, stray=0.5)
        assert info.objective_value == pytest.approx(optimum)
        assert _answer_in_sql(model, flow) == (pytest.approx(optimum), 0, pytest.approx(optimum))


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("key_type", [Integer, String])
def test_a_constraint_over_an_empty_table_then_its_rows_added_and_deleted(model, road, key_type):
    """A first solve whose one constraint ranges over a table without rows grounds
    none of it; the rows added later bound the flows, and once deleted bound none."""
    sources, sinks = INTEGER_KEYS["INTEGER"] if key_type is Integer else TEXT_KEYS
    Source, Sink, Route = _transport(model, sources, sinks, key_type)
    Cap = model.Concept("Cap", identify_by={"id": Integer})
    Cap.source = model.Property(f"{Cap} caps {Source:source}")
    Cap.most = model.Property(f"{Cap} allows {Float:most}")
    model.define(Cap.new(id=1, source=Source.lookup(id=sources[2]), most=10.0))
    model.con.execute("DELETE FROM cap")
    problem, _ = _transport_problem(model, road, Source, Sink, Route)
    problem.satisfy(
        agg.sum(Route.flow).per(Cap).where(Route.src == Cap.source) <= Cap.most,
        keyed_by={"cap": Cap},
        name="within_cap",
    )
    capped = [*SUPPLY[:2], 10.0]  # binds: the optimum moves
    for step, supplies in (("empty", SUPPLY), ("added", capped), ("deleted", SUPPLY)):
        if step == "added":
            model.con.execute(
                "INSERT INTO cap (id, source_id, most) VALUES (1, ?, 10.0)", [sources[2]]
            )
        elif step == "deleted":
            model.con.execute("DELETE FROM cap")
        problem.solve()
        info = problem.solve_info()
        assert info.termination_status == "OPTIMAL", (step, info.error)
        assert info.objective_value == pytest.approx(_optimum(COST, supplies=supplies)), step
        sent = model.con.execute(
            "SELECT sum(flow) FROM route WHERE src_id = ?", [sources[2]]
        ).fetchone()[0]
        assert sent <= supplies[2] + 1e-6, step
