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
construction alone (before `solve`) and HiGHS's own run are printed too.

The two objective values must agree within a relative 1e-6 before any ratio
is printed, and the library's written-back flows are checked with plain SQL:
every source within its supply, every sink's demand met, and the cost of the
flows equal to the objective.

With --repeat, the sides solve in turns and each figure is the median.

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


def solve_library(concepts: TransportModel) -> Outcome:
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
    info = problem.solve_info()
    assert info.termination_status == "OPTIMAL", (info.termination_status, info.error)
    assert not info.write_back_errors, info.write_back_errors
    in_solver = float(info.solve_time_sec or 0.0)
    return Outcome(float(info.objective_value), end_to_end, in_solver, in_solver)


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
    )


def warm_up() -> None:
    """Both sides solve a tiny problem first: imports, loading the solver library, its threads."""
    data = transport_data(5, 5, seed=0)
    concepts, _ = load_model(data)
    ours = solve_library(concepts)
    theirs, _ = solve_linopy(data)
    same_objective(ours.objective, theirs.objective)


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
    constructions: list[float] = []
    for _ in range(args.repeat):
        theirs, built = solve_linopy(data)
        theirs_runs.append(theirs)
        constructions.append(built)
        ours = solve_library(concepts)
        ours_runs.append(ours)
        same_objective(ours.objective, theirs.objective)
    check_written_flows(concepts, ours_runs[-1].objective)
    ours, theirs = median_outcome(ours_runs), median_outcome(theirs_runs)
    print(
        f"objective {ours.objective:.6f}, linopy's {theirs.objective:.6f} (equal within "
        f"{OBJECTIVE_TOLERANCE:g}); written flows checked against supplies, demands and the cost"
    )
    print(
        f"library: end to end {ours.end_to_end:.2f} s, inside the solver {ours.in_solver:.2f} s; "
        f"build {ours.build:.2f} s"
    )
    print(
        f"linopy:  end to end {theirs.end_to_end:.2f} s, inside the solver "
        f"{theirs.in_solver:.2f} s (HiGHS's run {theirs.solver_run:.2f} s); build "
        f"{theirs.build:.2f} s (model construction alone {statistics.median(constructions):.2f} s)"
    )
    print(f"ratio build time ours / linopy's: {ours.build / theirs.build:.3f} (goal <= 1.0)")
    print(
        f"ratio end to end ours / linopy's: {ours.end_to_end / theirs.end_to_end:.3f} (goal <= 1.1)"
    )


if __name__ == "__main__":
    main()
