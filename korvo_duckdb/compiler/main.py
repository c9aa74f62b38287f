"""The compile pipeline: a `Query` or `UnionQuery` to the SQL text the engine compiles.

`compile_query` serves every road that needs SQL text rather than rows from the
engine's ``drev_query_`` table: ``to_sql``, parameterised runs, set operations,
view concepts and rule bodies. In one line: canonical traversal names on the
caller's query; the plan cache emptied when the engine's catalog is out of
step; a lookup under the canonical key; on a miss, a clone through the compile
road's prepasses, catalog synchronisation, serialisation and one call of
``drev_compile_ast_probed``, which answers the SQL with the contradiction flag
and whether the compile rested on a foreign key the engine merely asserts; the
text rewritten by `postprocess_sql` and cached, unless it so rested (such a
plan depends on the data, the key only on the query's shape).

    >>> sql = compile_query(model.where(Person.age > 30).select(Person.name))  # doctest: +SKIP

It takes no lock of its own: callers that share a connection hold its
statement lock across the call.
"""

from __future__ import annotations

import re
from typing import Any, NamedTuple

from korvo_duckdb.compiler.alias_canon import canonical_plan_cache_key, structural_plan_key
from korvo_duckdb.compiler.ast_clone import clone_query
from korvo_duckdb.compiler.ast_serializer_query import serialize_query
from korvo_duckdb.compiler.catalog_sync import catalog_is_current, sync_catalog_to_cpp
from korvo_duckdb.compiler.plan_cache import new_plan_cache
from korvo_duckdb.compiler.query_prepasses import run_compile_road_prepasses
from korvo_duckdb.compiler.shared_steps import share_repeated_property_steps
from korvo_duckdb.compiler.sql_postprocess import postprocess_sql
from korvo_duckdb.compiler.traversal_canon import canonicalize_traversal_vars
from korvo_duckdb.compiler.utils import is_aggregate_or_window_shaped

__all__ = [
    "RESULT_ATTRIBUTES",
    "CompiledAst",
    "compile_ast",
    "compile_query",
    "model_of",
    "plan_cache_of",
    "plan_key",
    "read_result_attributes",
]

# Result attributes of a query, always walked in this order between the
# caller's query, its working clone and a plan-cache entry.
RESULT_ATTRIBUTES = ("is_contradiction", "_graph_ctes", "is_unsolvable")

_COMPILE_PROBED_SQL = "SELECT drev_compile_ast_probed(?)"
_COMPILE_FAILED = "C++ AST compilation failed"

# Columns the prepasses add only so that row post-processing can read sort and
# group values back: "__sort_key_" or "__group_key_" and a decimal number.
_POSTPROCESS_ONLY_ALIAS_RE = re.compile(r"__(?:sort|group)_key_[0-9]+")


class CompiledAst(NamedTuple):
    """One compile of AST text by the engine, with its probes."""

    sql: str
    # The filters were proved contradictory: the query can have no rows.
    contradiction: bool
    # The compile rested on a foreign key the engine asserts without checking
    # the data: its plan must not be cached.
    rests_on_asserted_key: bool


def compile_ast(con: Any, ast_text: str) -> CompiledAst | None:
    """The engine's compile of `ast_text` and its probes, in one round trip.

    The engine answers two flag characters, then the SQL; None when it
    answered no SQL. Anything but "0" in the asserted-key place counts as
    resting on a key, which only keeps the plan out of the cache. The
    engine's refusal reaches the caller as DuckDB raised it.
    """
    row = con.execute(_COMPILE_PROBED_SQL, [ast_text]).fetchone()
    answer = row[0] if row else None
    if not isinstance(answer, str) or len(answer) <= 2:
        return None
    return CompiledAst(answer[2:], answer[0] == "1", answer[1] != "0")


def model_of(query: Any) -> Any:
    """The model a query compiles against: a union's first member's, else the query's own."""
    members = query.__dict__.get("queries")
    if members:
        return members[0].model
    return query.model


def plan_cache_of(model: Any) -> Any:
    """The model's plan cache, created on first need."""
    cache = model.__dict__.get("_plan_cache")
    if cache is None:
        cache = new_plan_cache()
        model._plan_cache = cache
    return cache


def read_result_attributes(target: Any, entry: dict) -> None:
    """Set on `target` each result attribute that a plan-cache `entry` holds."""
    for name in RESULT_ATTRIBUTES:
        if name in entry:
            setattr(target, name, entry[name])


def plan_key(query: Any) -> Any:
    """The plan-cache key of `query`, its traversal variables made canonical first.

    A query with no path walk has nothing to rename and takes the structural
    key; one with a path walk has its traversals renamed, then the text key.
    """
    key = structural_plan_key(query)
    if key is not None:
        return key
    canonicalize_traversal_vars(query)
    return canonical_plan_cache_key(query, serialize_query)


def compile_query(query: Any, for_sql_text: bool = False, key: Any = None) -> str:
    """The SQL text of `query` (a `Query` or `UnionQuery`), parameters as ``$name``.

    `for_sql_text` (``to_sql``) leaves out the columns kept only for row
    post-processing and caches under a key of its own. `key`, when given, is
    the query's `plan_key`, already computed by the caller.
    """
    model = model_of(query)
    cache = plan_cache_of(model)
    if key is None:
        key = plan_key(query)
    schema_clean = catalog_is_current(model)
    if not schema_clean:
        cache.clear()
    if for_sql_text:
        key = ("for_sql_text", key)
    if schema_clean:
        entry = cache.get(key)
        if entry is not None and "compiled_sql" in entry:
            read_result_attributes(query, entry)
            return entry["compiled_sql"]

    clone = clone_query(query)
    run_compile_road_prepasses(clone)
    share_repeated_property_steps(clone)
    if for_sql_text:
        _strip_postprocess_only_columns(clone)
    model = model_of(clone)
    sync_catalog_to_cpp(model)
    ast_text = serialize_query(clone)

    compiled = compile_ast(model.con, ast_text)
    if compiled is None:
        raise ValueError(_COMPILE_FAILED)
    if compiled.contradiction:
        query.is_contradiction = True
    rested_on_asserted_key = compiled.rests_on_asserted_key
    clone_fields = clone.__dict__
    for name in RESULT_ATTRIBUTES:
        if name in clone_fields:
            setattr(query, name, clone_fields[name])
    compiled_sql = postprocess_sql(compiled.sql)

    cache = plan_cache_of(model)
    if rested_on_asserted_key:
        cache.pop(key, None)
        return compiled_sql
    entry = cache.setdefault(key, {})
    entry["compiled_sql"] = compiled_sql
    query_fields = query.__dict__
    for name in RESULT_ATTRIBUTES:
        if name in query_fields:
            entry[name] = query_fields[name]
    cache[key] = entry
    return compiled_sql


def _is_postprocess_only(projection: Any) -> bool:
    from korvo_duckdb.expression import AliasedExpression

    if not isinstance(projection, AliasedExpression):
        return False
    name = projection.__dict__.get("alias_name")
    if not isinstance(name, str) or not _POSTPROCESS_ONLY_ALIAS_RE.fullmatch(name):
        return False
    # The only place an aggregate used just in a sort key shows the compiler
    # that the query is grouped: such a column stays.
    return not _contains_aggregate_or_window(projection.__dict__.get("expr"))


def _strip_postprocess_only_columns(query: Any) -> None:
    """Drop from `query` (each member of a union) the columns kept only for row post-processing."""
    members = query.__dict__.get("queries")
    if members is not None:
        for member in members:
            _strip_postprocess_only_columns(member)
        return
    query.projections = [p for p in query.projections if not _is_postprocess_only(p)]


def _contains_aggregate_or_window(node: Any) -> bool:
    """Whether an aggregate or window node is reachable through expr/exprs/arg/args/left/right.

    Reads each node's own attribute dictionary: looking an attribute up on a
    property reference would build a traversal step.
    """
    if node is None:
        return False
    if is_aggregate_or_window_shaped(node):
        return True
    fields = getattr(node, "__dict__", None)
    if not isinstance(fields, dict):
        return False
    if _contains_aggregate_or_window(fields.get("expr")):
        return True
    if any(_contains_aggregate_or_window(e) for e in fields.get("exprs") or ()):
        return True
    if _contains_aggregate_or_window(fields.get("arg")):
        return True
    for item in fields.get("args") or ():
        if isinstance(item, list):
            if any(_contains_aggregate_or_window(x) for x in item):
                return True
        elif _contains_aggregate_or_window(item):
            return True
    return _contains_aggregate_or_window(fields.get("left")) or _contains_aggregate_or_window(
        fields.get("right")
    )
