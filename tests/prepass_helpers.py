"""Query trees built the way the prepass tests need them: fields set directly, unchecked."""

from __future__ import annotations

from typing import Any

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.query import Query


def query_of(model: Any, *projections: Any, filters: Any = ()) -> Query:
    built = Query(model)
    built.filters = list(filters)
    built.projections = list(projections)
    return built


def count(arg: Any) -> AggregateExpression:
    return AggregateExpression("count", arg)
