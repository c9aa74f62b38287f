"""Reading the rows an unconditional define writes.

A consequence whose values are literals, looked-up entities or DataFrame
columns is a plain fact: the fact loader writes it. A value that reads other
rows (``Senior.new(id=Adult.id)``, ``Person.age(Person.birth_year + 1)``) is
evaluated once, by one select over the define query's conditions, and its
rows come back as a DataFrame whose columns the writers then store.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.compiler.utils import extract_variables
from korvo_duckdb.concept import Concept
from korvo_duckdb.expression import AliasedExpression, BaseExpression
from korvo_duckdb.query import Query, _OrderedVarSetLike
from korvo_duckdb.wrapper import DataFrameWrapper, TableWrapper

__all__ = ["reads_rows", "select_frame"]


def reads_rows(value: Any) -> bool:
    """Whether `value` reads variables that only a query can evaluate.

    Looked-up references (`Concept.lookup`) and DataFrame columns are facts the
    loader writes itself, so they do not count.
    """
    if not isinstance(value, (BaseExpression, Concept)):
        return False
    found = _OrderedVarSetLike()
    extract_variables(value, found)
    for variable in found:
        fields = getattr(variable, "__dict__", {})
        if fields.get("lookup_fields") or fields.get("wrapper") is not None:
            continue
        if type(variable) is DataFrameWrapper or type(variable) is TableWrapper:
            continue
        return True
    return False


def select_frame(query: Any, values: list) -> Any:
    """The rows of `values` over `query`'s conditions, as a DataFrame with columns c0, c1, ...

    Variables that no condition relates give their cross product, as the
    consequence asks for every combination.
    """
    select = Query(query.model, list(query.filters))
    select.select(*(AliasedExpression(value, f"c{i}") for i, value in enumerate(values)))
    select._allow_cross_join = True
    frame = select.to_df()
    frame.columns = [f"c{i}" for i in range(len(values))]
    return frame
