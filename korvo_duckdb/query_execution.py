"""Running a `Query`: the roads from a built query to a pandas DataFrame.

`run_query` is the body of ``Query.to_df``, called with the connection's
statement lock and the database's catalog lock held (in that order):

- with `params` (an empty mapping counts) the query is compiled to text by
  `compile_query` and run with its ``$name`` parameters bound;
- without, a query holding a parameter is refused, requirements are checked,
  rules evaluated, and the query runs through the engine's ``drev_query_``
  table: ``SELECT * FROM "drev_query_<AST text>"``, whose statement text the
  model's plan cache keeps under the query's canonical key;
- a set operation used as a filter is answered by its recombination first.

A query structurally equal to one already answered on the fast road is a
warm hit: its plan-cache entry was stored only after such a query passed the
parameter guard and every split declined it, decisions read from the query's
structure and the model's schema alone (the cache is emptied whenever the
schema moves), so the hit skips them and goes from the requirement check
straight to the stored statement.

A set operation (`run_union`) has a warm road of its own: its key is one
walk over every member, its entry is the one `compile_query` stores, marked
once a run without parameters passed the parameter guard, and a hit runs the
requirement check, rule evaluation when due, the catalog test and the stored
text, nothing else.

Columns whose names begin with "__" are internal and never reach the caller.

    >>> run_query(model.where(Person.age > 30).select(Person.name), None)  # doctest: +SKIP
"""

from __future__ import annotations

import json
import re
from collections.abc import Callable, Mapping
from typing import Any

import pandas as pd

from korvo_duckdb.compiler.alias_canon import structural_plan_key
from korvo_duckdb.compiler.ast_clone import clone_query
from korvo_duckdb.compiler.ast_serializer_query import serialize_query
from korvo_duckdb.compiler.catalog_sync import catalog_is_current, sync_catalog_to_cpp
from korvo_duckdb.compiler.main import (
    RESULT_ATTRIBUTES,
    compile_ast,
    compile_query,
    plan_cache_of,
    plan_key,
    read_result_attributes,
)
from korvo_duckdb.compiler.query_prepasses import run_fast_road_prepasses
from korvo_duckdb.compiler.shared_steps import share_repeated_property_steps
from korvo_duckdb.compiler.utils import get_projection_columns
from korvo_duckdb.group_by_guidance import _augment_group_by_error
from korvo_duckdb.loader_helpers import quote_identifier
from korvo_duckdb.query_aggregate_split import split_multi_ref_aggregate_query
from korvo_duckdb.query_independent_aggregate_split import split_independent_scalar_aggregates
from korvo_duckdb.query_postprocess import _needs_python_postprocess, post_process_results
from korvo_duckdb.query_topk_aggregate_split import split_topk_aggregate_query
from korvo_duckdb.query_topk_distinct_limit_split import (
    raise_if_unrewritten_topk_distinct_limit,
    split_topk_distinct_limit_query,
)
from korvo_duckdb.query_topk_distinct_split import split_topk_distinct_query
from korvo_duckdb.set_operation_filters import (
    _build_union_filter_recombination,
    run_union_filter_recombination,
)

__all__ = ["drop_hidden_columns", "query_has_parameter", "run_query", "run_union"]

_PARAMETER_GUARD_MESSAGE = "Query has parameters, but no 'params' dict was passed to to_df()."
_UNION_PARAMETER_GUARD_MESSAGE = (
    "A member of this union has parameters, but no 'params' dict was passed to to_df()."
)
# Set on a union's plan-cache entry once a run without parameters passed the
# parameter guard: only such an entry answers a warm run.
_PARAMETER_FREE = "parameter_free"
_FAST_ROAD_PREFIX = "drev_query_"
# The hidden columns that row post-processing reads back.
_POSTPROCESS_COLUMN_RE = re.compile(r"__(?:sort|group)_key_[0-9]")
_RULES_FAILED_ADVICE = (
    "Every concept these rules derive is empty, so any result below this is computed over "
    'underived data. Fix the rule, or set model.rule_evaluation_on_error = "warn" to proceed '
    "anyway."
)


def run_query(query: Any, params: Mapping[str, Any] | None) -> pd.DataFrame:
    """The rows of `query`; the caller holds the statement lock, then the catalog lock."""
    if params is not None:
        return _parameterised_road(query, params)
    warm = _warm_road(query)
    if warm is not None:
        return warm
    if query_has_parameter(query):
        raise ValueError(_PARAMETER_GUARD_MESSAGE)
    recombined = _build_union_filter_recombination(query)
    if recombined is not None:
        return run_union_filter_recombination(query, recombined, None)
    split = split_multi_ref_aggregate_query(query)
    if split is not None:
        return split
    aggregated = split_topk_aggregate_query(query)
    if aggregated is not None:
        return aggregated.to_df()
    deduplicated = split_topk_distinct_query(query)
    if deduplicated is not None:
        return deduplicated.to_df()
    independent = split_independent_scalar_aggregates(query)
    if independent is not None:
        return independent.to_df()
    outer = split_topk_distinct_limit_query(query)
    if outer is not None:
        return outer.to_df()
    raise_if_unrewritten_topk_distinct_limit(query)
    model = query.model
    model.check_requirements()
    _evaluate_rules(model, query)
    if getattr(model, "use_cpp_compiler", True):
        return _fast_road(query)
    return _json_tail(query, model.exec_sql(compile_query(query), raise_on_error=True))


# ----------------------------------------------------------------------
# The roads
# ----------------------------------------------------------------------


def _warm_road(query: Any) -> pd.DataFrame | None:
    """The rows of `query` from its stored plan, or None when the full road must run."""
    model = query.model
    if not getattr(model, "use_cpp_compiler", True):
        return None
    cache = model.__dict__.get("_plan_cache")
    if not cache:
        return None
    key = structural_plan_key(query)
    if key is None:
        return None
    entry = _settled_entry(model, cache, key, "sql", lambda: _evaluate_rules(model, query))
    return None if entry is None else _run_hit(query, entry)


def _settled_entry(
    model: Any, cache: Any, key: Any, marker: str, evaluate: Callable[[], None]
) -> dict | None:
    """The plan-cache entry under `key` holding `marker`, after the checks a hit runs.

    None when there is no such entry, before or after them: the requirement
    check, rule evaluation when due (`evaluate`), and the catalog test.
    Settling may have declared or re-registered something (and emptied the
    cache), so the schema and the entry are judged after it, as the full road
    judges them.
    """
    entry = cache.get(key)
    if entry is None or marker not in entry:
        return None
    model.check_requirements()
    if _rules_due(model):
        evaluate()
    if not catalog_is_current(model):
        return None
    entry = cache.get(key)
    return None if entry is None or marker not in entry else entry


def _rules_due(model: Any) -> bool:
    """Whether a run must evaluate the rules: they are dirty, or the last
    evaluation was restricted to another query's constants."""
    return getattr(model, "datalog_dirty", True) or getattr(model, "_datalog_goal_directed", False)


def _parameterised_road(query: Any, params: Mapping[str, Any]) -> pd.DataFrame:
    recombined = _build_union_filter_recombination(query)
    if recombined is not None:
        return run_union_filter_recombination(query, recombined, params)
    split = split_multi_ref_aggregate_query(query, params)
    if split is not None:
        return split
    aggregated = split_topk_aggregate_query(query)
    if aggregated is not None:
        return aggregated.to_df(params)
    outer = split_topk_distinct_query(query) or split_topk_distinct_limit_query(query)
    # The outer query's text runs with the parameter values, as a compiled query's does.
    sql = outer.to_sql() if outer is not None else None
    if sql is None:
        raise_if_unrewritten_topk_distinct_limit(query)
        # The text `to_sql` gives: nothing post-processes these rows, so the
        # columns kept only for post-processing would be computed for nothing
        # (and beside a lone distinct(...) they cannot be written at all).
        sql = compile_query(query, for_sql_text=True)
    frame = _fetch_df(query, sql, dict(params))
    return drop_hidden_columns(frame)


def _fast_road(query: Any) -> pd.DataFrame:
    model = query.model
    key = plan_key(query)
    cache = plan_cache_of(model)
    schema_clean = catalog_is_current(model)
    if not schema_clean:
        cache.clear()
    entry = cache.get(key) if schema_clean else None
    if entry is not None and "sql" in entry:
        return _run_hit(query, entry)
    clone = clone_query(query)
    run_fast_road_prepasses(clone)
    share_repeated_property_steps(clone)
    sync_catalog_to_cpp(model)
    ast_text = serialize_query(clone)
    # quote_identifier doubles any double quote; the serialiser writes none
    # and the engine refuses AST text holding one.
    statement = "SELECT * FROM " + quote_identifier(_FAST_ROAD_PREFIX + ast_text)
    sql, rested = _compile_ast(query, ast_text, statement)
    rows_road = _rows_need_python(query, sql)
    if rows_road:
        text = model.exec_sql(sql, raise_on_error=True)
        _plan_cache_entry(query, key, statement, rested, sql, rows_road)
        return _json_tail(query, text)
    frame = _fetch_df(query, sql, None)
    _plan_cache_entry(query, key, statement, rested, sql, rows_road)
    return drop_hidden_columns(frame)


def _run_hit(query: Any, entry: dict) -> pd.DataFrame:
    """Run a stored plan: the engine's text compiled once, so the AST is not compiled
    again inside the "drev_query_" table on every run."""
    sql = entry.get("direct_sql") or entry["sql"]
    read_result_attributes(query, entry)
    rows_road = entry.get("rows_in_python")
    if rows_road is None:
        rows_road = _rows_need_python(query, sql)
    if rows_road:
        return _json_tail(query, query.model.exec_sql(sql, raise_on_error=True))
    return drop_hidden_columns(_fetch_df(query, sql, None))


def _rows_need_python(query: Any, sql: str) -> bool:
    """Whether the rows of `sql` must be sorted or cut in Python.

    Only a ranking or a top filter asks for it, and only through the hidden
    sort and group columns the compiled text projects: without them the
    database has ordered and cut the rows itself, and the post-processing
    would hand them back as they came.
    """
    return _needs_python_postprocess(query) and _POSTPROCESS_COLUMN_RE.search(sql) is not None


def _compile_ast(query: Any, ast_text: str, statement: str) -> tuple[str, bool]:
    """The engine's SQL for `ast_text`, the very text the "drev_query_" table runs, and
    whether the compile rested on an asserted key.

    One engine call answers the text and both probes; a contradiction is set
    on `query`. An engine refusal is reported as the `statement` would report
    it. Without an answer the statement itself runs, and is not cached.
    """
    try:
        compiled = compile_ast(query.model.con, ast_text)
    except Exception:
        # The statement itself gives the caller the error, with its advice.
        _fetch_df(query, statement, None)
        raise
    if compiled is None:
        return statement, True
    if compiled.contradiction:
        query.is_contradiction = True
    return compiled.sql, compiled.rests_on_asserted_key


def _json_tail(query: Any, text: str) -> pd.DataFrame:
    records = post_process_results(query, json.loads(text))
    if not records:
        return pd.DataFrame(columns=get_projection_columns(query))
    return pd.DataFrame.from_records(records)


def _fetch_df(query: Any, sql: str, params: dict | None) -> pd.DataFrame:
    """Run `sql` on the model's connection; a GROUP BY refusal comes back with advice."""
    con = query.model.con
    try:
        result = con.execute(sql) if params is None else con.execute(sql, params)
        return result.df()
    except Exception as exc:
        raise _augment_group_by_error(query, exc) from None


def _evaluate_rules(model: Any, query: Any) -> None:
    from korvo_duckdb.compiler.datalog_compiler import evaluate_datalog_rules

    try:
        evaluate_datalog_rules(model, query)
    except Exception as exc:
        if getattr(model, "rule_evaluation_on_error", "raise") == "warn":
            print(f"WARNING: datalog rule evaluation failed: {exc}")
            return
        raise RuntimeError(
            f"datalog rule evaluation failed: {exc}\n{_RULES_FAILED_ADVICE}"
        ) from exc


# ----------------------------------------------------------------------
# Set operations
# ----------------------------------------------------------------------


def run_union(union: Any, params: Mapping[str, Any] | None) -> pd.DataFrame:
    """The rows of the set operation `union`; the caller holds the connection's statement lock.

    Its SQL text is always the one `compile_query` returns. Without `params`
    the union is keyed once; a hit on an entry a parameter-free run marked
    goes straight to the stored text.
    """
    model = union.model
    if params is not None:
        model.check_requirements()
        _evaluate_union_rules(model, union)
        sql = compile_query(union)
        return drop_hidden_columns(model.con.execute(sql, dict(params)).df())
    key = structural_plan_key(union)
    if key is not None:
        warm = _warm_union_road(union, key)
        if warm is not None:
            return warm
    if query_has_parameter(union):
        raise ValueError(_UNION_PARAMETER_GUARD_MESSAGE)
    model.check_requirements()
    _evaluate_union_rules(model, union)
    sql = compile_query(union, key=key)
    frame = model.con.execute(sql).df()
    if key is not None:
        _mark_parameter_free(model, key, sql)
    return drop_hidden_columns(frame)


def _warm_union_road(union: Any, key: tuple) -> pd.DataFrame | None:
    """The rows of `union` from its stored text, or None when the full road must run."""
    model = union.model
    cache = model.__dict__.get("_plan_cache")
    if not cache:
        return None
    entry = _settled_entry(
        model, cache, key, _PARAMETER_FREE, lambda: _evaluate_union_rules(model, union)
    )
    if entry is None:
        return None
    read_result_attributes(union, entry)
    return drop_hidden_columns(model.con.execute(entry["compiled_sql"]).df())


def _mark_parameter_free(model: Any, key: tuple, sql: str) -> None:
    """Mark the entry `compile_query` stored for `sql` under `key` as a warm run's to answer."""
    cache = plan_cache_of(model)
    entry = cache.get(key)
    if entry is None or entry.get("compiled_sql") != sql:
        return
    entry[_PARAMETER_FREE] = True
    # Assigned again so the cache charges the grown entry.
    cache[key] = entry


def _evaluate_union_rules(model: Any, union: Any) -> None:
    """Evaluate the rules for each member query, as a query's own road does, when due.

    The requirement check has settled a dirty model already; this matters
    after an evaluation restricted to another query's constants.
    """
    if not _rules_due(model):
        return
    for member in _member_queries(union):
        _evaluate_rules(model, member)


def _member_queries(union: Any) -> list:
    """The queries of `union`, those of nested set operations in their place."""
    found: list = []
    for member in union.queries:
        if "queries" in member.__dict__:
            found.extend(_member_queries(member))
        else:
            found.append(member)
    return found


# ----------------------------------------------------------------------
# The plan-cache entry of the fast road
# ----------------------------------------------------------------------


def _result_attribute_values(query: Any) -> dict:
    fields = query.__dict__
    return {
        "is_contradiction": fields.get("is_contradiction", False),
        "_graph_ctes": fields.get("_graph_ctes", {}),
        "is_unsolvable": fields.get("is_unsolvable", False),
    }


def _plan_cache_entry(
    query: Any,
    cache_key: Any,
    sql: str,
    rested_on_asserted_key: bool = False,
    direct_sql: str | None = None,
    rows_in_python: bool | None = None,
) -> dict:
    """Record the fast road's statement under `cache_key`, keeping what `compile_query` stored.

    `direct_sql`, the engine's compiled text of the statement's AST, is what a
    hit runs; `rows_in_python` whether its rows go through the post-processing.
    A statement whose compile rested on an asserted foreign key
    depends on the data: nothing is stored and any entry under the key is
    dropped.
    """
    cache = plan_cache_of(query.model)
    values = _result_attribute_values(query)
    if rested_on_asserted_key:
        cache.pop(cache_key, None)
        return {"sql": sql, **values}
    entry = cache.setdefault(cache_key, {})
    entry["sql"] = sql
    if direct_sql is not None and direct_sql != sql:
        entry["direct_sql"] = direct_sql
    if rows_in_python is not None:
        entry["rows_in_python"] = rows_in_python
    for name in RESULT_ATTRIBUTES:
        entry[name] = values[name]
    # Assigned again so the cache charges the grown entry and may evict.
    cache[cache_key] = entry
    return entry


# ----------------------------------------------------------------------
# Hidden columns and the parameter guard
# ----------------------------------------------------------------------


def drop_hidden_columns(frame: pd.DataFrame) -> pd.DataFrame:
    """`frame` without its columns whose names begin with "__"."""
    hidden = [c for c in frame.columns if isinstance(c, str) and c.startswith("__")]
    return frame.drop(columns=hidden) if hidden else frame


def query_has_parameter(query: Any) -> bool:
    """Whether any filter or projection of `query` (of each member of a set operation)
    holds a query parameter.

    Walks every child of every node, a top filter's limit, and queries and
    unions nested as filters or referenced by a column.
    """
    seen: set[int] = set()
    fields = query.__dict__
    # A set operation is walked through its member queries.
    stack: list = [
        *fields.get("filters", ()),
        *fields.get("projections", ()),
        *fields.get("queries", ()),
    ]
    while stack:
        node = stack.pop()
        if node is None or id(node) in seen or isinstance(node, (str, bytes, int, float)):
            continue
        seen.add(id(node))
        if type(node).__name__ == "Parameter":
            return True
        if isinstance(node, (list, tuple, set, frozenset)):
            stack.extend(node)
            continue
        stack.extend(_children_of(node))
    return False


def _children_of(node: Any) -> list:
    from korvo_duckdb.compiler.tree import child_fields

    fields = getattr(node, "__dict__", None)
    if not isinstance(fields, dict):
        return []
    found = [fields.get(name) for name in child_fields(node)]
    # Fields that hold values rather than tree children, and query objects.
    for name in ("limit", "filters", "projections", "queries", "query", "union_query"):
        if name in fields:
            found.append(fields[name])
    return found
