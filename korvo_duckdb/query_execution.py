"""Running a `Query`: the roads from a built query to a pandas DataFrame.

`run_query` is the body of ``Query.to_df``, called with the connection's
statement lock and the database's catalog lock held (in that order):

- first the splits (`_SPLITS`, in order) are offered the query: a set
  operation used as a filter is answered by its recombination, and shapes the
  engine cannot answer in one statement by a rewrite into other queries;
- with `params` (an empty mapping counts) the query is compiled to text by
  `compile_query` and run with the values of the ``$name`` parameters its text
  names bound (a filter the engine proved contradictory leaves its own out);
- without, a query holding a parameter is refused before any split, and after
  them requirements are checked, rules evaluated, and the query is compiled on
  the fast road (`compile_plan` with `FAST_ROAD`): it runs as the engine's
  compile of ``SELECT * FROM "drev_query_<AST text>"``, which the model's plan
  cache keeps under the query's canonical key once its rows came back.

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
from collections.abc import Callable, Mapping
from typing import Any, NamedTuple

import duckdb

from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.compiler import datalog_compiler
from korvo_duckdb.compiler.alias_canon import structural_plan_key
from korvo_duckdb.compiler.datalog_closure_search import closure_search_frame
from korvo_duckdb.compiler.main import (
    ASSERTED_MARKER,
    FAST_ROAD,
    NO_KEPT_ANSWER,
    RESULT_ATTRIBUTES,
    CompiledPlan,
    cached_plan,
    compile_plan,
    compile_query,
    plan_cache_of,
    plan_key,
    read_result_attributes,
    settled_on_keys,
    statement_parameters,
)
from korvo_duckdb.compiler.tree import child_fields
from korvo_duckdb.compiler.utils import get_projection_columns
from korvo_duckdb.connection_lock import statement_lock_of
from korvo_duckdb.group_by_guidance import _augment_group_by_error
from korvo_duckdb.heavy_modules import pandas as pd
from korvo_duckdb.held_table_epochs import hold_epochs_for
from korvo_duckdb.interrupts import interruptible
from korvo_duckdb.keyword_options import refuse_unknown_options
from korvo_duckdb.library_log import warn
from korvo_duckdb.parameter import Parameter
from korvo_duckdb.preflight import before_question, serving_question
from korvo_duckdb.query_aggregate_split import split_multi_ref_aggregate_query
from korvo_duckdb.query_independent_aggregate_split import split_independent_scalar_aggregates
from korvo_duckdb.query_postprocess import (
    fetch_frame,
    may_have_wide_columns,
    post_process_results,
)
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
_RULES_FAILED_ADVICE = (
    "Every concept these rules derive is empty, so any result below this is computed over "
    'underived data. Fix the rule, or set model.rule_evaluation_on_error = "warn" to proceed '
    "anyway."
)


def run_query(query: Any, params: Mapping[str, Any] | None) -> pd.DataFrame:
    """The rows of `query`; the caller holds the statement lock, then the catalog lock.

    While it runs, the library's own statements on the model's connection do
    not evaluate rules whose rows were derived for this query's constants
    alone (plain SQL outside a query does).
    """
    with serving_question(query.model):
        return _run_query(query, params)


def _run_query(query: Any, params: Mapping[str, Any] | None) -> pd.DataFrame:
    if params is not None:
        return _parameterised_road(query, params)
    searched, stepped = _closure_search_road(query)
    if searched is not None:
        return searched
    warm, entered, key = _warm_road(query, stepped)
    if warm is not None:
        return warm
    if query_has_parameter(query):
        raise ValueError(_PARAMETER_GUARD_MESSAGE)
    split = _answer_by_split(query, None)
    if split is not None:
        return split
    model = query.model
    if not entered:
        # A warm road that took the step and found its entry gone (the catalog
        # registered again) leaves the question settled: it enters once; after
        # a search that took its step and declined, it is settled here, uncounted.
        _before_question(model, query, lambda: _evaluate_rules(model, query), stepped)
    if getattr(model, "use_cpp_compiler", True):
        return _fast_road(query, key)
    return _json_tail(query, model.exec_sql(compile_query(query), raise_on_error=True))


# ----------------------------------------------------------------------
# The splits
# ----------------------------------------------------------------------


class _Split(NamedTuple):
    """A rewrite tried before the query is compiled as it stands: its rows, or None
    when it declines the query."""

    answer: Callable[[Any, Mapping[str, Any] | None], pd.DataFrame | None]
    # Tried on a parameterised run too.
    with_params: bool = True


def _recombine_union_filter(query: Any, params: Mapping[str, Any] | None) -> pd.DataFrame | None:
    recombined = _build_union_filter_recombination(query)
    if recombined is None:
        return None
    return run_union_filter_recombination(query, recombined, params)


def _split_multi_ref_aggregate(query: Any, params: Mapping[str, Any] | None) -> pd.DataFrame | None:
    return split_multi_ref_aggregate_query(query, params)


def _as_outer_query(
    rewrite: Callable[[Any], Any],
) -> Callable[[Any, Mapping[str, Any] | None], pd.DataFrame | None]:
    """The answer of a split that rewrites the query into an outer query run as a query."""

    def answer(query: Any, params: Mapping[str, Any] | None) -> pd.DataFrame | None:
        outer = rewrite(query)
        if outer is None:
            return None
        # the library's own run: the caller's names were judged against the query asked
        return outer.to_df() if params is None else outer._to_df_locked(params)

    return answer


def _as_outer_text(
    rewrite: Callable[[Any], Any],
) -> Callable[[Any, Mapping[str, Any] | None], pd.DataFrame | None]:
    """The answer of a split that rewrites the query into an outer query: run as a query,
    or with parameters as its text, their values bound as a compiled query's are."""

    def answer(query: Any, params: Mapping[str, Any] | None) -> pd.DataFrame | None:
        outer = rewrite(query)
        if outer is None:
            return None
        if params is None:
            return outer.to_df()
        sql = outer.to_sql()
        return drop_hidden_columns(_fetch_df(query, sql, statement_parameters(sql, params)))

    return answer


# In the order they are tried; the first to answer gives the rows.
_SPLITS = (
    _Split(_recombine_union_filter),
    _Split(_split_multi_ref_aggregate),
    _Split(_as_outer_query(split_topk_aggregate_query)),
    _Split(_as_outer_text(split_topk_distinct_query)),
    _Split(_as_outer_query(split_independent_scalar_aggregates), with_params=False),
    _Split(_as_outer_text(split_topk_distinct_limit_query)),
)


def _answer_by_split(query: Any, params: Mapping[str, Any] | None) -> pd.DataFrame | None:
    """The rows of `query` from the first split that takes it, else None.

    A top-k distinct limit no split took is refused here, before any compile.
    """
    for split in _SPLITS:
        if params is not None and not split.with_params:
            continue
        answer = split.answer(query, params)
        if answer is not None:
            return answer
    raise_if_unrewritten_topk_distinct_limit(query)
    return None


# ----------------------------------------------------------------------
# The roads
# ----------------------------------------------------------------------


def _closure_search_road(query: Any) -> tuple[pd.DataFrame | None, bool]:
    """The rows of a question bound at constants on a closure, by a search from
    them that settles nothing (`datalog_closure_search`), None: another road;
    and whether the question entered the step before the model, once however
    often the search asks (a road it declines after that takes the question
    over without entering again)."""
    model = query.model
    if (
        not getattr(model, "datalog_rules", None)
        or not compile_state_of(model).rules_due()
        or getattr(model, "requirements", None)
        or getattr(model, "constraints", None)
    ):
        # settled rules answer from their table; a requirement reads every derived row
        return None, False
    stepped = False

    def before_reading() -> None:
        # the search reads no derived row: nothing is settled for it
        nonlocal stepped
        before_question(model, lambda: model._check_requirements_unsettled(query), None, stepped)
        stepped = True

    frame = closure_search_frame(
        query,
        lambda asked: datalog_compiler.question_rules(model, asked),
        before_reading,
        fetch_frame,
    )
    return (None if frame is None else drop_hidden_columns(frame)), stepped


def _warm_road(query: Any, stepped: bool = False) -> tuple[pd.DataFrame | None, bool, Any]:
    """The rows of `query` from its stored plan, or None when the full road must run;
    whether the question took its step before the model (`before_question`),
    counted already when `stepped`; and the query's plan key when it was read
    (the full road stores under it), else None."""
    model = query.model
    if not getattr(model, "use_cpp_compiler", True):
        return None, False, None
    cache = compile_state_of(model).plan_cache
    if not cache:
        return None, False, None
    key = structural_plan_key(query)
    if key is None:
        return None, False, None
    entry, entered = _settled_entry(
        model,
        cache,
        key,
        "sql",
        lambda: _evaluate_rules(model, query),
        settling_for=query,
        stepped=stepped,
    )
    return (None if entry is None else _run_hit(query, entry)), entered, key


def _settled_entry(
    model: Any,
    cache: Any,
    key: Any,
    marker: str,
    evaluate: Callable[[], None],
    settling_for: Any = None,
    stepped: bool = False,
) -> tuple[dict | None, bool]:
    """The plan-cache entry under `key` holding `marker`, after the step a hit
    takes (`before_question`); and whether the step was taken.

    None when there is no such entry, before or after the step: the
    requirement check (settling for the question `settling_for`), rule
    evaluation when due (`evaluate`), and the catalog test. Settling may have
    declared or re-registered something (and emptied the cache), so the
    schema and the entry are judged after it, as the full road judges them.
    `stepped`: the question entered the step already (it is not counted again).
    """
    entry = cache.get(key)
    if entry is None or marker not in entry:
        return None, False
    if not _before_question(model, settling_for, evaluate, stepped):
        return None, True
    entry = settled_on_keys(model, cache, key, cache.get(key))
    return (None if entry is None or marker not in entry else entry), True


def _before_question(
    model: Any, question: Any, evaluate: Callable[[], None] | None, stepped: bool = False
) -> bool:
    """The question's one step before the model: its checks, settling what it reads
    (counted as an entry unless it `stepped` in already)."""
    return before_question(model, lambda: model.check_requirements(question), evaluate, stepped)


def _rules_due(model: Any) -> bool:
    """Whether a run must evaluate the rules: they are dirty, or the last
    evaluation was restricted to another query's constants."""
    return compile_state_of(model).rules_due()


def _parameterised_road(query: Any, params: Mapping[str, Any]) -> pd.DataFrame:
    _before_question(query.model, query, None)
    split = _answer_by_split(query, params)
    if split is not None:
        return split
    # The text `to_sql` gives: nothing post-processes these rows, so the
    # columns kept only for post-processing would be computed for nothing
    # (and beside a lone distinct(...) they cannot be written at all).
    sql = compile_query(query, for_sql_text=True)
    frame = _fetch_df(query, sql, statement_parameters(sql, params))
    return drop_hidden_columns(frame)


def _fast_road(query: Any, key: Any = None) -> pd.DataFrame:
    """The rows of `query` from its stored plan or a compile; `key`: its plan key,
    when the caller read it already."""
    model = query.model
    if key is None:
        key = plan_key(query)
    entry = cached_plan(model, key, "sql")
    if entry is not None:
        return _run_hit(query, entry)
    plan = compile_plan(
        query, FAST_ROAD, on_refusal=lambda statement: _fetch_df(query, statement, None)
    )
    # The plan is stored only once its rows came back.
    if plan.rows_in_python:
        text = model.exec_sql(plan.sql, raise_on_error=True)
        _store_fast_plan(query, key, plan)
        return _json_tail(query, text)
    held = hold_epochs_for(model, plan.sql)
    # A graph kept since an earlier question answers this one's calls by its key
    # alone (a call over a node not asked before runs over the kept graph).
    frame = None if plan.kept_sql is None or not held else _kept_answer_frame(query, plan.kept_sql)
    if frame is None:
        # The engine's SQL of a question reads and writes nothing: run at once
        # when it plainly has no wide column, not bound first on its own.
        run_first = held and not may_have_wide_columns(plan.sql)
        frame = _fetch_df(query, plan.sql if held else plan.statement, None, run_first)
    _store_fast_plan(query, key, plan)
    return drop_hidden_columns(frame)


def _store_fast_plan(query: Any, key: Any, plan: CompiledPlan) -> None:
    _plan_cache_entry(
        query,
        key,
        plan.statement,
        plan.rests_on_asserted_key,
        plan.sql,
        plan.rows_in_python,
        plan.cacheable,
        plan.kept_sql,
    )


def _run_hit(query: Any, entry: dict) -> pd.DataFrame:
    """Run a stored plan: the engine's text compiled once, so the AST is not compiled
    again inside the "drev_query_" table on every run."""
    sql = entry.get("direct_sql") or entry["sql"]
    held = hold_epochs_for(query.model, sql)
    if not held:
        sql = entry["sql"]  # the query table's compile, its graphs keyed by their rows
    read_result_attributes(query, entry)
    if entry.get("rows_in_python"):
        return _json_tail(query, query.model.exec_sql(sql, raise_on_error=True))
    kept_sql = entry.get("kept_sql") if held else None
    frame = None if kept_sql is None else _kept_answer_frame(query, kept_sql)
    if frame is None:
        frame = _fetch_df(query, sql, None)
    return drop_hidden_columns(frame)


def _kept_answer_frame(query: Any, sql: str) -> pd.DataFrame | None:
    """The rows of the statement reading its graph calls' kept answers
    (`kept_answer_sql`), or None when the engine keeps no such answer now.

    It runs on the plain connection: a statement of the engine's alone, which
    reads no table and writes nothing, so none of the connection's upkeep is
    due (the question's own checks ran before). Outside a transaction too (the
    epochs it reads are held only then), so a refusal aborts nothing."""
    con = query.model.con
    raw = getattr(con, "_con", con)
    frame = None
    try:
        with statement_lock_of(con), interruptible(raw):
            frame = fetch_frame(raw, sql, None)
    except duckdb.Error as error:
        if NO_KEPT_ANSWER not in str(error):
            raise
    return frame


def _json_tail(query: Any, text: str) -> pd.DataFrame:
    records = post_process_results(query, json.loads(text))
    if not records:
        return pd.DataFrame(columns=get_projection_columns(query))
    return pd.DataFrame.from_records(records)


def _fetch_df(query: Any, sql: str, params: dict | None, run_first: bool = False) -> pd.DataFrame:
    """Run `sql` on the model's connection (`fetch_frame`'s `run_first`); a GROUP
    BY refusal comes back with advice."""
    con = query.model.con
    try:
        return fetch_frame(con, sql, params, run_first)
    except Exception as exc:
        raise _augment_group_by_error(query, exc) from None


def _evaluate_rules(model: Any, query: Any) -> None:
    try:
        datalog_compiler.evaluate_datalog_rules(model, query)
    except Exception as exc:
        if getattr(model, "rule_evaluation_on_error", "raise") == "warn":
            warn(f"WARNING: datalog rule evaluation failed: {exc}")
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
    with serving_question(union.model):
        return _run_union(union, params)


def _run_union(union: Any, params: Mapping[str, Any] | None) -> pd.DataFrame:
    model = union.model
    if params is not None:
        _before_question(model, union, lambda: _evaluate_union_rules(model, union))
        sql = compile_query(union)
        frame = fetch_frame(model.con, sql, statement_parameters(sql, params))
        return drop_hidden_columns(frame)
    key = structural_plan_key(union)
    entered = False
    if key is not None:
        warm, entered = _warm_union_road(union, key)
        if warm is not None:
            return warm
    if query_has_parameter(union):
        raise ValueError(_UNION_PARAMETER_GUARD_MESSAGE)
    if not entered:
        _before_question(model, union, lambda: _evaluate_union_rules(model, union))
    sql = compile_query(union, key=key)
    frame = fetch_frame(model.con, sql)
    if key is not None:
        _mark_parameter_free(model, key, sql)
    return drop_hidden_columns(frame)


def _warm_union_road(union: Any, key: tuple) -> tuple[pd.DataFrame | None, bool]:
    """The rows of `union` from its stored text, or None when the full road must run;
    and whether the set operation took its step before the model."""
    model = union.model
    cache = compile_state_of(model).plan_cache
    if not cache:
        return None, False
    entry, entered = _settled_entry(
        model,
        cache,
        key,
        _PARAMETER_FREE,
        lambda: _evaluate_union_rules(model, union),
        settling_for=union,
    )
    if entry is None:
        return None, entered
    read_result_attributes(union, entry)
    return drop_hidden_columns(fetch_frame(model.con, entry["compiled_sql"])), True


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
    cacheable: bool = True,
    kept_sql: str | None = None,
) -> dict:
    """Record the fast road's statement under `cache_key`, keeping what `compile_query` stored.

    `direct_sql`, the engine's compiled text of the statement's AST, is what a
    hit runs; `rows_in_python` whether its rows go through the post-processing.
    A statement whose compile rested on an asserted foreign key is marked, so
    a hit judges the keys again first (`settled_on_keys`); one the engine's
    answer left unsure of (`cacheable` false) is not stored, and any entry
    under the key is dropped.
    """
    cache = plan_cache_of(query.model)
    values = _result_attribute_values(query)
    if not cacheable:
        cache.pop(cache_key, None)
        return {"sql": sql, **values}
    # Stored once it is whole: each store charges the entry, its key walked.
    entry = cache.get(cache_key)
    if entry is None:
        entry = {}
    entry["sql"] = sql
    if rested_on_asserted_key:
        entry[ASSERTED_MARKER] = True
    if direct_sql is not None and direct_sql != sql:
        entry["direct_sql"] = direct_sql
    if rows_in_python is not None:
        entry["rows_in_python"] = rows_in_python
    if kept_sql is not None:
        entry["kept_sql"] = kept_sql
    for name in RESULT_ATTRIBUTES:
        entry[name] = values[name]
    # Assigned so the cache charges the grown entry and may evict.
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
    holds a query parameter."""
    return bool(query_parameter_names(query, first_only=True))


def refuse_unknown_parameters(query: Any, params: Mapping[str, Any]) -> None:
    """Refuse a value of `params` for a parameter the query does not hold: a misspelt
    name would otherwise be dropped without a word, and its parameter go unbound."""
    names = query_parameter_names(query)
    refuse_unknown_options("to_df", params, names, what="parameter", within="params")


def query_parameter_names(query: Any, first_only: bool = False) -> set[str]:
    """The names of the query parameters that `query`'s filters and projections hold
    (of each member of a set operation); with `first_only`, the first one found.

    Walks every child of every node, a top filter's limit, and queries and
    unions nested as filters or referenced by a column.
    """
    names: set[str] = set()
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
        if isinstance(node, Parameter):
            names.add(node.name)
            if first_only:
                break
            continue
        if isinstance(node, (list, tuple, set, frozenset)):
            stack.extend(node)
            continue
        stack.extend(_children_of(node))
    return names


def _children_of(node: Any) -> list:
    fields = getattr(node, "__dict__", None)
    if not isinstance(fields, dict):
        return []
    found = [fields.get(name) for name in child_fields(node)]
    # Fields that hold values rather than tree children, and query objects.
    for name in ("limit", "filters", "projections", "queries", "query", "union_query"):
        if name in fields:
            found.append(fields[name])
    return found
