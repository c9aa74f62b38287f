"""A transport problem solved through the library's `Problem` against linopy, same process.

Sources with a supply, sinks with a demand and a route between every source
and every sink with a cost per unit; choose each route's flow (>= 0) so that
no source ships more than its supply and every sink receives at least its
demand, at the least total cost. At full size (1,000 sources x 1,000 sinks)
that is 1,000,000 variables, 2,000 rows and 2,000,000 nonzeros.

The library declares it over concepts (Source, Sink, Route with a `flow`
property) whose rows were loaded from the same arrays linopy is given;
loading is timed apart and is neither side's build. linopy builds the same
model from labelled arrays and solves it through highspy (`io_api="direct"`,
its fastest road: no file). Both sides run HiGHS 1.16.1: the engine its own
copy of the library, linopy the one in highspy.

Each side is timed end to end, from the arrays (linopy) or the loaded
concepts (library) to the solution read back: linopy's solution in its
arrays, the library's flows written into the `route` table. Its build time is
that less the time spent inside the solver library: handing it the matrix,
its run and reading the answer out. The engine reports that span as the solve
record's `solve_time_sec`; on linopy's side the bench adds up the time of
every highspy call the solve makes (see `time_inside_highspy`). What is left
is the modelling layer's work: declaring, turning the declarations into the
solver's rows and columns, and bringing the answer back. linopy's model
construction alone (before `solve`) and HiGHS's own run are printed too, and
of the library's build the part the engine spends grounding (reading the
problem and its data into the matrix, `ground_time_sec`).

A third side is highspy called directly, the floor a modelling layer is
measured against: the column-wise matrix built with NumPy from the same arrays
and handed over in one call, HiGHS's run, and the flows read back as a
DataFrame. Its total is compared with the library's end to end plus reading
the flows back as a DataFrame through a query. Then one source's supply is
changed and both solve again, each from its last basis: the library's same
`Problem` after an UPDATE of the table (ground again, solve, write back, the
flows as a DataFrame), highspy's model after `changeRowBounds`.

The objective values must agree within a relative 1e-6 before any ratio
is printed, and the library's written-back flows are checked with plain SQL:
every source within its supply, every sink's demand met, and the cost of the
flows equal to the objective.

With --repeat, the sides solve in turns and each figure is the median: of
each turn's build (its end to end less its time in the solver), and for the
ratios against linopy, of each turn's pair (linopy, then the library). Last,
one more first solve runs with DuckDB's query log on, and the statements it
ran are counted: on the model's connection, and on the engine's own (its
grounding queries and view lookups), its once-a-second interrupt polls left out.

Run: .venv/bin/python bench/prescriptive.py [--sources N] [--sinks M] [--repeat R]
     .venv/bin/python bench/prescriptive.py --quick      (100 x 100)
"""

from __future__ import annotations

import argparse
import statistics
import time
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass

import highspy
import linopy
import numpy as np
import pandas as pd
import xarray as xr

from korvo_duckdb import Model
from korvo_duckdb.concept import Concept
from korvo_duckdb.reasoners.prescriptive import Problem
from korvo_duckdb.std import aggregates as agg
from korvo_duckdb.types import Float, Integer

OBJECTIVE_TOLERANCE = 1e-6
# Slack allowed on a row of the written-back flows, relative to the row's bound:
# the solver meets its rows only to its feasibility tolerance.
FEASIBILITY_TOLERANCE = 1e-6
QUICK = 100
# The highspy calls linopy's direct road makes between building its arrays and
# holding the solution: the same span the engine times around the solver.
HIGHSPY_CALLS = (
    "addVars",
    "changeColsIntegrality",
    "changeColsCost",
    "addRows",
    "getModel",
    "passModel",
    "passHessian",
    "changeObjectiveSense",
    "run",
    "getModelStatus",
    "getObjectiveValue",
    "getSolution",
    "getInfo",
    "getRunTime",
)


@dataclass
class Transport:
    supply: np.ndarray  # per source
    demand: np.ndarray  # per sink
    cost: np.ndarray  # sources x sinks


@dataclass
class Outcome:
    objective: float
    end_to_end: float  # seconds
    in_solver: float  # inside the solver library: handing over, the run, reading out
    solver_run: float  # HiGHS's own run, where the side can tell it apart
    grounding: float = 0.0  # the engine reading the problem and its data into the matrix

    @property
    def build(self) -> float:
        return self.end_to_end - self.in_solver


@dataclass
class TransportModel:
    model: Model
    source: Concept
    sink: Concept
    route: Concept


def transport_data(sources: int, sinks: int, seed: int) -> Transport:
    """Random supplies and demands (total demand 90% of total supply) and costs in [1, 100)."""
    rng = np.random.default_rng(seed)
    supply = rng.uniform(50.0, 150.0, sources)
    demand = rng.uniform(50.0, 150.0, sinks)
    demand *= 0.9 * supply.sum() / demand.sum()
    cost = rng.uniform(1.0, 100.0, (sources, sinks))
    return Transport(supply, demand, cost)


def load_model(data: Transport) -> tuple[TransportModel, float]:
    """The concepts holding the data, and the seconds loading took."""
    sources, sinks = data.cost.shape
    model = Model(f"transport_{sources}x{sinks}")
    source = model.Concept("Source", identify_by={"id": Integer})
    source.supply = model.Property(f"{source} has {Float:supply}")
    sink = model.Concept("Sink", identify_by={"id": Integer})
    sink.demand = model.Property(f"{sink} has {Float:demand}")
    route = model.Concept("Route", identify_by={"id": Integer})
    route.src = model.Property(f"{route} from {source:src}")
    route.dst = model.Property(f"{route} to {sink:dst}")
    route.cost = model.Property(f"{route} costs {Float:cost}")
    route.flow = model.Property(f"{route} carries {Float:flow}")
    model.con.execute("SELECT 1").fetchall()  # flushes queued registrations
    start = time.perf_counter()
    rows = model.data(pd.DataFrame({"id": np.arange(sources), "supply": data.supply}))
    model.define(source.new(id=rows.id, supply=rows.supply))
    rows = model.data(pd.DataFrame({"id": np.arange(sinks), "demand": data.demand}))
    model.define(sink.new(id=rows.id, demand=rows.demand))
    src, dst = np.divmod(np.arange(sources * sinks, dtype=np.int64), sinks)
    rows = model.data(
        pd.DataFrame({"id": src * sinks + dst, "src": src, "dst": dst, "cost": data.cost.ravel()})
    )
    model.define(
        route.new(
            id=rows.id,
            src=source.lookup(id=rows.src),
            dst=sink.lookup(id=rows.dst),
            cost=rows.cost,
        )
    )
    loaded = time.perf_counter() - start
    count = model.con.execute("SELECT count(*) FROM route WHERE src_id IS NOT NULL").fetchall()
    assert count[0][0] == sources * sinks, count
    return TransportModel(model, source, sink, route), loaded


def solve_library(concepts: TransportModel) -> tuple[Outcome, Problem]:
    """Declare the problem over the concepts and solve it; the flows land in `route.flow`."""
    model, source, sink, route = concepts.model, concepts.source, concepts.sink, concepts.route
    start = time.perf_counter()
    problem = Problem(model)
    problem.solve_for(route.flow, lower=0)
    problem.satisfy(
        agg.sum(route.flow).per(source).where(route.src == source) <= source.supply,
        keyed_by={"source": source},
        name="within_supply",
    )
    problem.satisfy(
        agg.sum(route.flow).per(sink).where(route.dst == sink) >= sink.demand,
        keyed_by={"sink": sink},
        name="meets_demand",
    )
    problem.minimize(agg.sum(route.cost * route.flow))
    problem.solve()
    end_to_end = time.perf_counter() - start
    return library_outcome(problem, end_to_end), problem


def library_outcome(problem: Problem, end_to_end: float) -> Outcome:
    info = problem.solve_info()
    assert info.termination_status == "OPTIMAL", (info.termination_status, info.error)
    assert not info.write_back_errors, info.write_back_errors
    in_solver = float(info.solve_time_sec or 0.0)
    grounding = float(info.ground_time_sec or 0.0)
    return Outcome(float(info.objective_value), end_to_end, in_solver, in_solver, grounding)


def library_flows(concepts: TransportModel) -> pd.DataFrame:
    """The solved flows as a DataFrame, read through a query."""
    route = concepts.route
    return concepts.model.select(route.id, route.flow).to_df()


def resolve_library(concepts: TransportModel, problem: Problem, source: int, supply: float):
    """One source's supply changed in its table, the same problem solved again, flows read."""
    start = time.perf_counter()
    concepts.model.con.execute("UPDATE source SET supply = ? WHERE id = ?", [supply, source])
    problem.solve()
    flows = library_flows(concepts)
    end_to_end = time.perf_counter() - start
    assert flows["flow"].notna().all()
    return library_outcome(problem, end_to_end)


def recost_library(concepts: TransportModel, problem: Problem, route: int, cost: float):
    """One route's cost changed in its table, the same problem solved again, flows read."""
    start = time.perf_counter()
    concepts.model.con.execute("UPDATE route SET cost = ? WHERE id = ?", [cost, route])
    problem.solve()
    flows = library_flows(concepts)
    end_to_end = time.perf_counter() - start
    assert flows["flow"].notna().all()
    return library_outcome(problem, end_to_end)


@dataclass
class Direct:
    """highspy called directly: its build, run and read-out timed apart."""

    highs: highspy.Highs
    objective: float
    build: float
    run: float
    answer: float  # the flows read out into a DataFrame

    @property
    def total(self) -> float:
        return self.build + self.run + self.answer


def read_direct(highs: highspy.Highs, build: float, start_run: float) -> Direct:
    highs.run()
    ran = time.perf_counter()
    assert highs.getModelStatus() == highspy.HighsModelStatus.kOptimal
    flows = np.asarray(highs.getSolution().col_value)
    frame = pd.DataFrame({"id": np.arange(len(flows)), "flow": flows})
    answered = time.perf_counter()
    assert len(frame) == len(flows)
    objective = float(highs.getInfo().objective_function_value)
    return Direct(highs, objective, build, ran - start_run, answered - ran)


def solve_direct(data: Transport) -> Direct:
    """The same LP as flat column-wise arrays, handed to highspy in one call."""
    start = time.perf_counter()
    sources, sinks = data.cost.shape
    columns = sources * sinks
    src, dst = np.divmod(np.arange(columns, dtype=np.int32), sinks)
    index = np.empty(2 * columns, dtype=np.int32)
    index[0::2] = src
    index[1::2] = sources + dst
    lp = highspy.HighsLp()
    lp.num_col_ = columns
    lp.num_row_ = sources + sinks
    lp.col_cost_ = data.cost.ravel()
    lp.col_lower_ = np.zeros(columns)
    lp.col_upper_ = np.full(columns, highspy.kHighsInf)
    lp.row_lower_ = np.concatenate([np.full(sources, -highspy.kHighsInf), data.demand])
    lp.row_upper_ = np.concatenate([data.supply, np.full(sinks, highspy.kHighsInf)])
    lp.a_matrix_.format_ = highspy.MatrixFormat.kColwise
    lp.a_matrix_.start_ = np.arange(0, 2 * columns + 1, 2, dtype=np.int32)
    lp.a_matrix_.index_ = index
    lp.a_matrix_.value_ = np.ones(2 * columns)
    highs = highspy.Highs()
    highs.silent()
    highs.passModel(lp)
    built = time.perf_counter()
    return read_direct(highs, built - start, built)


def resolve_direct(direct: Direct, source: int, supply: float) -> Direct:
    """The same model with one row's bound changed, solved again from HiGHS's last basis."""
    start = time.perf_counter()
    direct.highs.changeRowBounds(source, -highspy.kHighsInf, supply)
    built = time.perf_counter()
    return read_direct(direct.highs, built - start, built)


def recost_direct(direct: Direct, column: int, cost: float) -> Direct:
    """The same model with one column's cost changed, solved again from HiGHS's last basis."""
    start = time.perf_counter()
    direct.highs.changeColCost(column, cost)
    built = time.perf_counter()
    return read_direct(direct.highs, built - start, built)


@contextmanager
def time_inside_highspy() -> Iterator[list[float]]:
    """Seconds spent inside highspy's calls while the block runs, summed into the list's one item.

    linopy's solve interleaves its own work (building the matrix, mapping the
    solution back to labels) with calls into the solver; timing the calls
    themselves is the only way to split the two without reaching into linopy.
    """
    spent = [0.0]
    originals = {name: getattr(highspy.Highs, name) for name in HIGHSPY_CALLS}

    def timed(call):
        def run(self, *args, **kwargs):
            start = time.perf_counter()
            try:
                return call(self, *args, **kwargs)
            finally:
                spent[0] += time.perf_counter() - start

        return run

    for name, call in originals.items():
        setattr(highspy.Highs, name, timed(call))
    try:
        yield spent
    finally:
        for name, call in originals.items():
            setattr(highspy.Highs, name, call)


def solve_linopy(data: Transport) -> tuple[Outcome, float]:
    """The same model built and solved by linopy; also the seconds its construction took."""
    sources, sinks = data.cost.shape
    start = time.perf_counter()
    source_index = pd.RangeIndex(sources, name="source")
    sink_index = pd.RangeIndex(sinks, name="sink")
    model = linopy.Model()
    flow = model.add_variables(lower=0, coords=[source_index, sink_index], name="flow")
    supply = xr.DataArray(data.supply, coords=[source_index])
    demand = xr.DataArray(data.demand, coords=[sink_index])
    cost = xr.DataArray(data.cost, coords=[source_index, sink_index])
    model.add_constraints(flow.sum("sink") <= supply, name="within_supply")
    model.add_constraints(flow.sum("source") >= demand, name="meets_demand")
    model.add_objective((cost * flow).sum())
    built = time.perf_counter() - start
    with time_inside_highspy() as in_solver:
        status, condition = model.solve(solver_name="highs", io_api="direct", output_flag=False)
    end_to_end = time.perf_counter() - start
    assert (status, condition) == ("ok", "optimal"), (status, condition)
    run = float(model.solver_model.getRunTime())
    return Outcome(float(model.objective.value), end_to_end, in_solver[0], run), built


def check_written_flows(concepts: TransportModel, objective: float) -> None:
    """The flows the library wrote back, read with plain SQL: feasible and as cheap as claimed."""
    con = concepts.model.con
    missing, negative, cost = con.execute(
        "SELECT count(*) FILTER (WHERE flow IS NULL), count(*) FILTER (WHERE flow < -1e-9), "
        "sum(cost * flow) FROM route"
    ).fetchall()[0]
    assert (missing, negative) == (0, 0), f"{missing} routes without a flow, {negative} negative"
    over_supply = con.execute(
        "SELECT count(*) FROM (SELECT s.id, any_value(s.supply) AS supply, sum(r.flow) AS sent "
        "FROM source s JOIN route r ON r.src_id = s.id GROUP BY s.id) "
        "WHERE sent > supply + ? * greatest(1, supply)",
        [FEASIBILITY_TOLERANCE],
    ).fetchall()[0][0]
    short_demand = con.execute(
        "SELECT count(*) FROM (SELECT k.id, any_value(k.demand) AS demand, sum(r.flow) AS got "
        "FROM sink k JOIN route r ON r.dst_id = k.id GROUP BY k.id) "
        "WHERE got < demand - ? * greatest(1, demand)",
        [FEASIBILITY_TOLERANCE],
    ).fetchall()[0][0]
    assert (over_supply, short_demand) == (0, 0), (
        f"written flows: {over_supply} sources over supply, {short_demand} sinks short"
    )
    assert abs(cost - objective) <= OBJECTIVE_TOLERANCE * abs(objective), (
        f"written flows cost {cost}, the solve reported {objective}"
    )


def same_objective(ours: float, theirs: float) -> None:
    difference = abs(ours - theirs) / max(abs(theirs), 1.0)
    assert difference <= OBJECTIVE_TOLERANCE, (
        f"objective {ours!r} against linopy's {theirs!r} (relative difference {difference:.2e})"
    )


def median_outcome(outcomes: list[Outcome]) -> Outcome:
    return Outcome(
        statistics.median(o.objective for o in outcomes),
        statistics.median(o.end_to_end for o in outcomes),
        statistics.median(o.in_solver for o in outcomes),
        statistics.median(o.solver_run for o in outcomes),
        statistics.median(o.grounding for o in outcomes),
    )


# The engine asks DuckDB once a second during a long solve whether to stop: a
# poll, not part of the work, and as many as the solve has seconds.
INTERRUPT_POLL = "duckdb_connection_count()"


def first_solve_statements(concepts: TransportModel) -> tuple[int, int]:
    """The statements one more first solve runs, read from DuckDB's query log.

    Returns (on the model's own connection, on the engine's: its grounding
    queries and the view lookups), the engine's interrupt polls left out.
    """
    return logged_statements(concepts, lambda: solve_library(concepts))


def logged_statements(concepts: TransportModel, run) -> tuple[int, int]:
    """The statements `run()` runs, read from DuckDB's query log: (on the model's
    own connection, on every other), the engine's interrupt polls left out."""
    raw = concepts.model.con._con
    marker = "SELECT 'counted run starts'"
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
    counted = [(c, m) for c, m in rows if m != marker and INTERRUPT_POLL not in m]
    on_own = sum(1 for connection, _ in counted if connection == own)
    return on_own, len(counted) - on_own


def warm_up() -> None:
    """Both sides solve a tiny problem first: imports, loading the solver library, its threads."""
    data = transport_data(5, 5, seed=0)
    concepts, _ = load_model(data)
    ours, _ = solve_library(concepts)
    theirs, _ = solve_linopy(data)
    same_objective(ours.objective, theirs.objective)
    same_objective(solve_direct(data).objective, theirs.objective)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--sources", type=int, default=1000)
    parser.add_argument("--sinks", type=int, default=1000)
    parser.add_argument("--quick", action="store_true", help=f"{QUICK} sources x {QUICK} sinks")
    parser.add_argument("--repeat", type=int, default=1, help="solves per side, taken in turns")
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()
    sources, sinks = (QUICK, QUICK) if args.quick else (args.sources, args.sinks)

    warm_up()
    data = transport_data(sources, sinks, args.seed)
    concepts, loaded = load_model(data)
    print(
        f"transport problem: {sources:,} sources x {sinks:,} sinks "
        f"({sources * sinks:,} variables, {sources + sinks:,} rows); loaded in {loaded:.1f} s"
    )
    ours_runs: list[Outcome] = []
    theirs_runs: list[Outcome] = []
    direct_runs: list[Direct] = []
    totals: list[float] = []  # the library's end to end and the flows as a DataFrame
    constructions: list[float] = []
    again_ours: list[Outcome] = []
    again_direct: list[Direct] = []
    # The source that ships most keeps a tenth of its supply: the routes it served are
    # shared out anew.
    shipped = np.asarray(solve_direct(data).highs.getSolution().col_value).reshape(data.cost.shape)
    source = int(shipped.sum(axis=1).argmax())
    supply = float(data.supply[source]) * 0.1
    # The route that carries most costs three times as much: its flow goes elsewhere.
    route = int(shipped.argmax())
    cost = float(data.cost.ravel()[route]) * 3.0
    recost_ours: list[Outcome] = []
    recost_theirs: list[Direct] = []
    for turn in range(args.repeat):
        theirs, built = solve_linopy(data)
        theirs_runs.append(theirs)
        constructions.append(built)
        direct = solve_direct(data)
        direct_runs.append(direct)
        concepts.model.con.execute(
            "UPDATE source SET supply = ? WHERE id = ?", [float(data.supply[source]), source]
        )
        concepts.model.con.execute(
            "UPDATE route SET cost = ? WHERE id = ?", [float(data.cost.ravel()[route]), route]
        )
        ours, problem = solve_library(concepts)
        start = time.perf_counter()
        library_flows(concepts)
        totals.append(ours.end_to_end + time.perf_counter() - start)
        ours_runs.append(ours)
        same_objective(ours.objective, theirs.objective)
        same_objective(direct.objective, theirs.objective)
        # One capacity changed: the same problem solved again on each side.
        again = resolve_direct(direct, source, supply * (1 + turn * 1e-3))
        again_direct.append(again)
        resolved = resolve_library(concepts, problem, source, supply * (1 + turn * 1e-3))
        again_ours.append(resolved)
        same_objective(resolved.objective, again.objective)
        # Then one cost changed, on each side's same model again.
        recost = recost_direct(direct, route, cost * (1 + turn * 1e-3))
        recost_theirs.append(recost)
        recosted = recost_library(concepts, problem, route, cost * (1 + turn * 1e-3))
        recost_ours.append(recosted)
        same_objective(recosted.objective, recost.objective)
    check_written_flows(concepts, recost_ours[-1].objective)
    own_statements, engine_statements = first_solve_statements(concepts)
    # One more of each re-solve form, its statements counted: the UPDATE, the
    # solve and the flows read back as a DataFrame, all of it.
    _, problem = solve_library(concepts)
    resolve_counts = logged_statements(
        concepts, lambda: resolve_library(concepts, problem, source, supply * 0.9)
    )
    recost_counts = logged_statements(
        concepts, lambda: recost_library(concepts, problem, route, cost * 0.9)
    )
    ours, theirs = median_outcome(ours_runs), median_outcome(theirs_runs)
    direct_total = statistics.median(d.total for d in direct_runs)
    direct_build = statistics.median(d.build for d in direct_runs)
    direct_run = statistics.median(d.run for d in direct_runs)
    direct_answer = statistics.median(d.answer for d in direct_runs)
    again_total = statistics.median(d.total for d in again_direct)
    ours_again = median_outcome(again_ours)
    recost_total = statistics.median(d.total for d in recost_theirs)
    ours_recost = median_outcome(recost_ours)
    total = statistics.median(totals)
    # A build is a turn's end to end less its time in the solver: the median of
    # the builds, not the difference of two medians taken from other turns
    # (HiGHS's run moves by more than a build from turn to turn).
    ours_build = statistics.median(o.build for o in ours_runs)
    theirs_build = statistics.median(t.build for t in theirs_runs)
    # Each turn runs linopy, then the library: the ratios are the median of
    # those pairs.
    pairs = list(zip(ours_runs, theirs_runs, strict=True))
    build_ratio = statistics.median(o.build / t.build for o, t in pairs)
    end_to_end_ratio = statistics.median(o.end_to_end / t.end_to_end for o, t in pairs)
    print(
        f"objective {ours.objective:.6f}, linopy's {theirs.objective:.6f}, highspy's "
        f"{statistics.median(d.objective for d in direct_runs):.6f} (equal within "
        f"{OBJECTIVE_TOLERANCE:g}); after one supply changed, {ours_again.objective:.6f} and "
        f"highspy's {statistics.median(d.objective for d in again_direct):.6f}; then one cost "
        f"changed, {ours_recost.objective:.6f} and highspy's "
        f"{statistics.median(d.objective for d in recost_theirs):.6f}; written "
        "flows checked against supplies, demands and the cost"
    )
    print(
        f"library: end to end {ours.end_to_end * 1e3:.1f} ms, inside the solver "
        f"{ours.in_solver * 1e3:.1f} ms; build {ours_build * 1e3:.1f} ms, of which the "
        f"engine's grounding {ours.grounding * 1e3:.1f} ms; with the flows as a DataFrame "
        f"{total * 1e3:.1f} ms"
    )
    print(
        f"statements of one more first solve (DuckDB's query log): {own_statements} on the "
        f"model's connection, {engine_statements} by the engine (grounding queries, view lookups)"
    )
    print(
        f"linopy:  end to end {theirs.end_to_end * 1e3:.1f} ms, inside the solver "
        f"{theirs.in_solver * 1e3:.1f} ms (HiGHS's run {theirs.solver_run * 1e3:.1f} ms); build "
        f"{theirs_build * 1e3:.1f} ms (model construction alone "
        f"{statistics.median(constructions) * 1e3:.1f} ms)"
    )
    print(
        f"highspy: build {direct_build * 1e3:.1f} ms, run {direct_run * 1e3:.1f} ms, flows as "
        f"a DataFrame {direct_answer * 1e3:.1f} ms; total {direct_total * 1e3:.1f} ms"
    )
    print(
        "statements of one more re-solve, the UPDATE and the flows read back included: after a "
        f"supply changed {resolve_counts[0]} on the model's connection and {resolve_counts[1]} on "
        f"others; after a cost changed {recost_counts[0]} and {recost_counts[1]}"
    )
    print(
        f"re-solve after one supply changed: library {ours_again.end_to_end * 1e3:.1f} ms "
        f"(inside the solver {ours_again.in_solver * 1e3:.1f} ms), highspy "
        f"{again_total * 1e3:.1f} ms"
    )
    print(
        f"re-solve after one cost changed: library {ours_recost.end_to_end * 1e3:.1f} ms "
        f"(inside the solver {ours_recost.in_solver * 1e3:.1f} ms), highspy "
        f"{recost_total * 1e3:.1f} ms"
    )
    print(
        f"ratio build time ours / linopy's: {build_ratio:.3f} (goal <= 1.5 at 1M variables, <= 0.2 at 100 x 100)"
    )
    print(f"ratio end to end ours / linopy's: {end_to_end_ratio:.3f} (goal <= 1.1 at 1M variables)")
    # linopy's build moves from run to run more than ours: each turn's pair, in order.
    print(
        "per turn, ours / linopy's: build "
        + ", ".join(f"{o.build / t.build:.2f}" for o, t in pairs)
        + "; end to end "
        + ", ".join(f"{o.end_to_end / t.end_to_end:.2f}" for o, t in pairs)
        + "; linopy's build "
        + ", ".join(f"{t.build * 1e3:.0f}" for _, t in pairs)
        + " ms"
    )
    print(
        f"ratio total with the flows ours / highspy direct: {total / direct_total:.3f} "
        "(goal <= 2 at 100 x 100)"
    )
    # Each turn's own pair against highspy, in order: the spread the medians hide.
    turns = {
        "total with the flows": [o / d.total for o, d in zip(totals, direct_runs, strict=True)],
        "re-solve after a supply": [
            o.end_to_end / d.total for o, d in zip(again_ours, again_direct, strict=True)
        ],
        "after a cost": [
            o.end_to_end / d.total for o, d in zip(recost_ours, recost_theirs, strict=True)
        ],
    }
    print(
        "per turn, ours / highspy direct: "
        + "; ".join(
            f"{label} {', '.join(f'{r:.2f}' for r in ratios)} (min {min(ratios):.2f})"
            for label, ratios in turns.items()
        )
    )
    print(
        f"ratio re-solve after one supply ours / highspy direct: "
        f"{ours_again.end_to_end / again_total:.3f} (goal <= 3 at 100 x 100)"
    )
    print(
        f"ratio re-solve after one cost ours / highspy direct: "
        f"{ours_recost.end_to_end / recost_total:.3f} (goal <= 3 at 100 x 100)"
    )


if __name__ == "__main__":
    main()
