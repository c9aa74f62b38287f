"""The transport problem the solver tests declare over their own Source, Sink and
Route concepts: ship `Route.flow` (>= 0) within each source's supply so that
every sink's demand is met, at the least cost."""

from __future__ import annotations

from typing import Any

from korvo_duckdb.reasoners.prescriptive import Problem
from korvo_duckdb.std import aggregates as agg


def declare_transport(
    model: Any, source: Any, sink: Any, route: Any, *, named: bool = True
) -> tuple[Any, Any]:
    """The problem declared, not solved: (problem, flow). Its constraints are keyed
    by their concept, and `named` "within_supply" and "meets_demand"."""
    problem = Problem(model)
    flow = problem.solve_for(route.flow, lower=0)
    problem.satisfy(
        agg.sum(route.flow).per(source).where(route.src == source) <= source.supply,
        keyed_by={"source": source},
        name="within_supply" if named else None,
    )
    problem.satisfy(
        agg.sum(route.flow).per(sink).where(route.dst == sink) >= sink.demand,
        keyed_by={"sink": sink},
        name="meets_demand" if named else None,
    )
    problem.minimize(agg.sum(route.cost * route.flow))
    return problem, flow
