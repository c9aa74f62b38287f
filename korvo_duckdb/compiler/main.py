"""The compile pipeline: a `Query` or `UnionQuery` to the SQL the engine compiles.

Every compile takes one road through `compile_plan`: a clone of the caller's
query through the road's passes, catalog synchronisation, serialisation and
one call of ``drev_compile_ast_probed``, which answers the SQL with the
contradiction flag and whether the compile rested on a foreign key the engine
merely asserts; then what the road does to that SQL. A road is a
`CompileRoad`, and there are three:

- `FAST_ROAD`, the rows of ``Query.to_df`` through the engine's ``drev_query_``
  table: the statement is ``SELECT * FROM "drev_query_<AST text>"`` and the
  engine's SQL is run as it came;
- `COMPILE_ROAD`, every caller that needs SQL text (parameterised runs, set
  operations, view concepts and rule bodies): the SQL rewritten by
  `postprocess_sql`;
- `SQL_TEXT_ROAD`, ``to_sql``: the compile road without the columns kept only
  for row post-processing, compiled as a text its user may run on any
  connection (a path search keys its graph by the rows it reads where no
  table epoch is held).

`compile_query` is the compile road behind the plan cache: canonical traversal
names on the caller's query; the cache emptied when the engine's catalog is
out of step; a lookup under the canonical key; on a miss, `compile_plan`, its
text cached. A plan that rested on an asserted foreign key is marked: before
a stored one runs, the keys are judged again if the caller committed writes
since (`settled_on_keys`).

    >>> sql = compile_query(model.where(Person.age > 30).select(Person.name))  # doctest: +SKIP

It takes no lock of its own: callers that share a connection hold its
statement lock across the call.
"""

from __future__ import annotations

import re
from collections.abc import Callable, Mapping
from typing import Any, NamedTuple

import duckdb

from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.compiler.alias_canon import canonical_plan_cache_key, structural_plan_key
from korvo_duckdb.compiler.ast_clone import clone_query
from korvo_duckdb.compiler.ast_serializer_query import serialize_query
from korvo_duckdb.compiler.catalog_sync import (
    catalog_is_current,
    judge_keys_after_commit,
    sync_catalog_to_cpp,
)
from korvo_duckdb.compiler.nesting import with_room
from korvo_duckdb.compiler.plan_cache import new_plan_cache
from korvo_duckdb.compiler.postprocess_columns import (
    contains_aggregate_or_window,
    rows_need_postprocessing,
    strip_postprocess_only_columns,
)
from korvo_duckdb.compiler.projection_names import name_projection_columns
from korvo_duckdb.compiler.query_prepasses import COMPILE_ROAD_PREPASSES, FAST_ROAD_PREPASSES
from korvo_duckdb.compiler.shared_steps import share_repeated_property_steps
from korvo_duckdb.compiler.sql_postprocess import postprocess_sql
from korvo_duckdb.compiler.traversal_canon import canonicalize_traversal_vars
from korvo_duckdb.query import reject_top_projection
from korvo_duckdb.sql_text import first_row, quote_identifier

__all__ = [
    "COMPILE_ROAD",
    "FAST_ROAD",
    "NO_KEPT_ANSWER",
    "QUERY_TABLE_PREFIX",
    "ASSERTED_MARKER",
    "RESULT_ATTRIBUTES",
    "SQL_TEXT_ROAD",
    "CompileRoad",
    "CompiledAst",
    "CompiledPlan",
    "cached_plan",
    "compile_ast",
    "compile_plan",
    "compile_query",
    "kept_answer_sql",
    "model_of",
    "plan_cache_of",
    "plan_key",
    "read_result_attributes",
    "statement_parameters",
]

# Result attributes of a query, always walked in this order between the
# caller's query, its working clone and a plan-cache entry.
RESULT_ATTRIBUTES = ("is_contradiction", "_graph_ctes", "is_unsolvable")
# Marks a plan-cache entry compiled while the engine relied on a foreign key.
ASSERTED_MARKER = "rests_on_asserted_key"

# The engine's table of compiled queries: its name is this prefix and the AST text.
QUERY_TABLE_PREFIX = "drev_query_"

_COMPILE_PROBED_SQL = "SELECT drev_compile_ast_probed(?)"
# The same compile with kept graphs keyed by the table epochs the library holds
# alone (`held_table_epochs`): for a model that opened its database itself.
_COMPILE_EPOCH_KEYED_SQL = "SELECT drev_compile_ast_probed_epoch_keyed(?)"
# The same compile for a text handed to its user, who may run it on any
# connection: a path search's graph is keyed, where no epoch is held, by the
# rows the search reads, so the text plans no pass over the edge tables for a
# key. The library's own statements key it by the tables' row prints instead,
# which a kept graph answers without reading an edge into the search.
_COMPILE_TEXT_SQL = "SELECT drev_compile_ast_probed_text(?)"
# The same again with each graph-algorithm call that names no node set read from
# the answer the engine keeps for it: a statement that fails when none is kept.
_COMPILE_KEPT_ANSWER_SQL = "SELECT drev_compile_ast_probed_kept_answer(?)"
_GRAPH_CALL = "drev_graph_algorithm("
_KEPT_ANSWER_CALL = "drev_graph_kept_answer("
# The engine's refusal of that statement when it keeps no such answer.
NO_KEPT_ANSWER = "drev: no kept answer"
_COMPILE_FAILED = "C++ AST compilation failed"

# A named parameter's name right after its "$" (a parameter's name rule).
_PARAMETER_NAME_RE = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")

# Kept under their former names for the callers that read them here.
_strip_postprocess_only_columns = strip_postprocess_only_columns
_contains_aggregate_or_window = contains_aggregate_or_window


class CompileRoad(NamedTuple):
    """Everything that sets one road's compile apart from another's."""

    name: str
    # Run in order on the working clone, each changing it in place.
    passes: tuple[Callable[[Any], object], ...]
    # What is done to the engine's SQL before anyone runs or keeps it.
    finish_sql: Callable[[str], str] | None
    # The plan runs as a select from the engine's query table, which answers
    # for the engine when its compile gives no SQL.
    through_query_table: bool
    # The clone's result attributes are set on the caller's query.
    hands_back_result_attributes: bool
    # The SQL is handed to the caller to run where it likes (`_COMPILE_TEXT_SQL`).
    handed_out: bool = False


FAST_ROAD = CompileRoad(
    name="fast",
    passes=(name_projection_columns, *FAST_ROAD_PREPASSES, share_repeated_property_steps),
    finish_sql=None,
    through_query_table=True,
    hands_back_result_attributes=False,
)

COMPILE_ROAD = CompileRoad(
    name="compile",
    passes=(name_projection_columns, *COMPILE_ROAD_PREPASSES, share_repeated_property_steps),
    finish_sql=postprocess_sql,
    through_query_table=False,
    hands_back_result_attributes=True,
)

SQL_TEXT_ROAD = COMPILE_ROAD._replace(
    name="sql text",
    passes=(*COMPILE_ROAD.passes, strip_postprocess_only_columns),
    handed_out=True,
)


class CompiledAst(NamedTuple):
    """One compile of AST text by the engine, with its probes."""

    sql: str
    # The filters were proved contradictory: the query can have no rows.
    contradiction: bool
    # The compile rested on a foreign key the engine asserts without checking
    # the data: a stored plan has the keys judged before it runs.
    rests_on_asserted_key: bool
    # False when the engine's answer could not be read for certain: the plan
    # then runs once and is never stored.
    cacheable: bool = True


class CompiledPlan(NamedTuple):
    """A query compiled on one road: what runs it, and what the compile found."""

    # The engine's SQL as the road finishes it.
    sql: str
    # What a run of the plan names: the query-table select on the fast road, else `sql`.
    statement: str
    # The rows are ordered and cut in Python after the database returns them.
    rows_in_python: bool
    contradiction: bool
    # Such a plan depends on the data: it is stored marked (`settled_on_keys`).
    rests_on_asserted_key: bool
    # The `RESULT_ATTRIBUTES` the caller's query holds after the compile.
    result_attributes: dict
    # Whether the plan may be stored at all.
    cacheable: bool = True
    # The statement reading its graph calls' kept answers (`kept_answer_sql`), or None.
    kept_sql: str | None = None


def kept_answer_sql(con: Any, ast_text: str, epoch_keyed_sql: str) -> str | None:
    """The statement answering `ast_text` from the answers the engine keeps for its
    graph calls, when its epoch-keyed compile `epoch_keyed_sql` has a call that
    can be read so; None otherwise. It fails, naming no kept answer, when one is
    not kept (a graph or an epoch moved): the caller then runs `epoch_keyed_sql`."""
    if _GRAPH_CALL not in epoch_keyed_sql:
        return None
    answer = first_row(con.execute(_COMPILE_KEPT_ANSWER_SQL, [ast_text]))
    sql = answer[0][2:] if answer and isinstance(answer[0], str) else None
    return sql if sql and _KEPT_ANSWER_CALL in sql else None


def compile_ast(
    con: Any, ast_text: str, epoch_keyed: bool = False, handed_out: bool = False
) -> CompiledAst | None:
    """The engine's compile of `ast_text` and its probes, in one round trip.

    `epoch_keyed`: a kept graph's key reads only the table epochs the library
    holds; the caller runs the statement only once they are held, and else
    the query table's compile of the same AST, keyed by the rows.
    `handed_out`: the text is for its user (`_COMPILE_TEXT_SQL`).

    The engine answers two flag characters, then the SQL; None when it
    answered no SQL. Anything but "0" or "1" in the asserted-key place counts
    as resting on a key and keeps the plan out of the cache. The
    engine's refusal reaches the caller as DuckDB raised it.
    """
    if epoch_keyed:
        compile_sql = _COMPILE_EPOCH_KEYED_SQL
    else:
        compile_sql = _COMPILE_TEXT_SQL if handed_out else _COMPILE_PROBED_SQL
    row = first_row(con.execute(compile_sql, [ast_text]))
    answer = row[0] if row else None
    if not isinstance(answer, str) or len(answer) <= 2:
        return None
    return CompiledAst(answer[2:], answer[0] == "1", answer[1] != "0", answer[1] in ("0", "1"))


def compile_plan(
    query: Any, road: CompileRoad, on_refusal: Callable[[str], object] | None = None
) -> CompiledPlan:
    """Compile `query` (a `Query` or `UnionQuery`) on `road`; the caller's query is not rewritten.

    A contradiction is set on `query`, and so are the clone's result
    attributes where the road hands them back. When the engine refuses the
    AST text of a query-table road, `on_refusal` is given the statement first
    (running it reports the refusal as a run would), then the refusal is
    raised. Without an answer from the engine, a query-table road's statement
    answers itself, never cached; any other road fails.
    """
    return with_room(query, _compile_plan, query, road, on_refusal)


def _compile_plan(
    query: Any, road: CompileRoad, on_refusal: Callable[[str], object] | None
) -> CompiledPlan:
    for branch in getattr(query, "queries", None) or (query,):
        reject_top_projection(getattr(branch, "projections", ()))
    clone = clone_query(query)
    for compile_pass in road.passes:
        compile_pass(clone)
    model = model_of(clone)
    sync_catalog_to_cpp(model)
    ast_text = serialize_query(clone)
    statement = None
    if road.through_query_table:
        # quote_identifier doubles any double quote; the serialiser writes none
        # and the engine refuses AST text holding one.
        statement = "SELECT * FROM " + quote_identifier(QUERY_TABLE_PREFIX + ast_text)
    try:
        # Only the query-table road has the statement to fall back on.
        epoch_keyed = road.through_query_table and _opened_its_database(model)
        compiled = compile_ast(model.con, ast_text, epoch_keyed, handed_out=road.handed_out)
    except Exception:
        if statement is not None and on_refusal is not None:
            on_refusal(statement)
        raise
    if compiled is None:
        if statement is None:
            raise ValueError(_COMPILE_FAILED)
        compiled = CompiledAst(statement, False, True, cacheable=False)
    if compiled.contradiction:
        query.is_contradiction = True
    if road.hands_back_result_attributes:
        clone_fields = clone.__dict__
        for name in RESULT_ATTRIBUTES:
            if name in clone_fields:
                setattr(query, name, clone_fields[name])
    sql = compiled.sql if road.finish_sql is None else road.finish_sql(compiled.sql)
    kept_sql = None
    if epoch_keyed and road.finish_sql is None and compiled.cacheable:
        kept_sql = kept_answer_sql(model.con, ast_text, compiled.sql)
    query_fields = query.__dict__
    return CompiledPlan(
        sql=sql,
        statement=sql if statement is None else statement,
        rows_in_python=rows_need_postprocessing(query, clone),
        contradiction=compiled.contradiction,
        rests_on_asserted_key=compiled.rests_on_asserted_key,
        result_attributes={n: query_fields[n] for n in RESULT_ATTRIBUTES if n in query_fields},
        cacheable=compiled.cacheable,
        kept_sql=kept_sql,
    )


def _opened_its_database(model: Any) -> bool:
    """Whether the model opened its database itself: no one else writes it unseen,
    so the table epochs it keeps may key its graphs (`held_table_epochs`)."""
    return bool(getattr(model.con, "__dict__", {}).get("_sole_user"))


def model_of(query: Any) -> Any:
    """The model a query compiles against: a union's first member's, else the query's own."""
    members = query.__dict__.get("queries")
    if members:
        return members[0].model
    return query.model


def plan_cache_of(model: Any) -> Any:
    """The model's plan cache, created on first need."""
    return compile_state_of(model).plan_cache_or_new(new_plan_cache)


def cached_plan(model: Any, key: Any, marker: str) -> dict | None:
    """The model's plan-cache entry under `key` when it holds `marker`.

    A catalog out of step with the engine empties the whole cache first: every
    plan was compiled against the schema it replaced.
    """
    cache = plan_cache_of(model)
    if not catalog_is_current(model):
        cache.clear()
        return None
    entry = settled_on_keys(model, cache, key, cache.get(key))
    return entry if entry is not None and marker in entry else None


def settled_on_keys(model: Any, cache: Any, key: Any, entry: dict | None) -> dict | None:
    """`entry`, or None when it rests on a foreign key that writes since have broken.

    A plan that joins through an asserted key (or drops a join to it) is
    stored like any other; before it runs, the keys are judged again when the
    caller has committed writes since, and a dropped key empties the cache.
    """
    if entry is None or not entry.get(ASSERTED_MARKER):
        return entry
    judge_keys_after_commit(model)
    return cache.get(key)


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
    return with_room(query, _plan_key, query)


def _plan_key(query: Any) -> Any:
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
    if key is None:
        key = plan_key(query)
    if for_sql_text:
        key = ("for_sql_text", key)
    entry = cached_plan(model, key, "compiled_sql")
    if entry is not None:
        read_result_attributes(query, entry)
        return entry["compiled_sql"]

    plan = compile_plan(query, SQL_TEXT_ROAD if for_sql_text else COMPILE_ROAD)
    cache = plan_cache_of(model)
    if not plan.cacheable:
        cache.pop(key, None)
        return plan.sql
    # Stored once it is whole: each store charges the entry, its key walked.
    entry = cache.get(key)
    if entry is None:
        entry = {}
    entry["compiled_sql"] = plan.sql
    if plan.rests_on_asserted_key:
        entry[ASSERTED_MARKER] = True
    entry.update(plan.result_attributes)
    # Assigned so the cache charges the grown entry and may evict.
    cache[key] = entry
    return plan.sql


def statement_parameters(sql: str, params: Mapping[str, Any]) -> dict:
    """The entries of `params` whose name `sql` holds as a named parameter ``$name``.

    A compiled statement need not name every parameter of its query: the
    engine drops the filters of a query (or of a set operation's member) it
    proves contradictory, their parameters with them, and DuckDB refuses a
    value for a parameter the statement does not name. DuckDB's own tokenizer
    finds the markers, so a ``$`` inside a string literal, a quoted name or a
    comment names nothing.
    """
    named: set[str] = set()
    tokens = duckdb.tokenize(sql)
    for (start, kind), (following, _) in zip(tokens, tokens[1:], strict=False):
        # The marker is a one-character operator token, its name the token after it.
        if kind != duckdb.token_type.operator or following != start + 1 or sql[start] != "$":
            continue
        found = _PARAMETER_NAME_RE.match(sql, following)
        if found is not None:
            named.add(found.group())
    return {name: value for name, value in params.items() if name in named}
