"""A question bound at constants on a closure, answered by a search from them.

A relation `R` whose rules are a closure of one edge relation `E`

    R(a, b) :- E(a, b).
    R(a, c) :- R(a, b), E(b, c).     (or E(a, b), R(b, c); or R(a, b), R(b, c))

holds, for a source `k`, exactly the nodes reachable from `k` by one or more
`E` steps, whichever of the three steps it is written with. A question binding
`R`'s source to constants (and reading no other derived relation) is then
answered by the engine's path search from those constants inside the
question's own statement, over `E`'s rows as its rules derive them from the
base tables (or `E`'s own table when no rule writes it): nothing is settled
and nothing is written for either relation. Their tables stay as the last
evaluation left them, and the rules stay due, so any later read of them
(plain SQL, an unbound question, a question the search does not take)
evaluates them first as before.

The search is sound only while `R`'s and `E`'s tables hold nothing but rows
the engine derived: a row stored by hand would take part in the fixpoint. Each
table is checked once (every row listed in its track table) and again after
any write the model saw to it, or to a table it could not name.

A question bound at one start, once answered so, keeps its statement: later
starts run the search alone, with the transaction's number on an adopted
connection, whose other holder may have opened a transaction the model's
connection never saw (the search then answers nothing and the question is
asked again on the judged road). The keys over the tables written since
they were last judged are judged before the search reads: where every write
since was a small plain INSERT, by looking the values those rows carry up
among their parents' keys, in the statement that reads the transaction's
number (`appended_key_values`); else inside the search's own statement, on
the rows it reads, or, where the engine cannot judge those keys so, in a
statement before it. A key found broken sends the question to the judged
road, which judges and drops the key as before.

The answer is kept for the same question (its structural key, which holds
its constants) until the model sees any write: through its connection, a
load, a change of unknown target, `datalog_dirty` set, or the catalog
registered again. That is the judgement the derived tables themselves are
under: a write on another connection is followed from the first write
through the model's connection to the same table, as the README says of
derived rows, and not before.

    >>> frame = closure_search_frame(model.where(reach(x, y), x.id == 7).select(y.id))  # doctest: +SKIP
"""

from __future__ import annotations

import contextlib
import copy
import json
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, NamedTuple

from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.compiler.alias_canon import structural_plan_key
from korvo_duckdb.compiler.appended_key_values import (
    ValuesLookup,
    judgement_by_values,
    values_lookup,
    warm_keys_due,
)
from korvo_duckdb.compiler.catalog_sync import (
    GATE_LIVE,
    GATE_SQL,
    catalog_is_current,
    catalog_locks,
    judge_keys_after_commit,
    keys_judgement_due,
    settle_rows_judgement,
    take_rows_judgement,
)
from korvo_duckdb.compiler.datalog_base_writes import kept_for_the_same_rules
from korvo_duckdb.compiler.datalog_compiler import _in_open_transaction
from korvo_duckdb.compiler.main import compile_query, plan_cache_of
from korvo_duckdb.concept_reference import ConceptReference
from korvo_duckdb.connection_lock import outside_transaction_known, without_settling_of
from korvo_duckdb.expression import Expression, PropertyReference, RelationshipCall
from korvo_duckdb.interrupts import interruptible
from korvo_duckdb.sql_text import first_row, quote_identifier

if TYPE_CHECKING:
    import pandas as pd

__all__ = ["closure_search_frame"]

# Where a model keeps its closures: (the rules, in order; closure relation to its plan).
_CLOSURES_ATTR = "_datalog_closure_searches"
# Where a model keeps the tables found holding derived rows alone: table to the
# write counts (the table's, the unnamed writes') when it was checked.
_CHECKED_ATTR = "_datalog_closure_checked_tables"
# Where a model keeps its last answers: question's structural key to (the
# writes seen and the catalog epoch when it was answered; frame; the closure's
# plan it was answered on, held so no later plan takes its identity).
_ANSWERS_ATTR = "_datalog_closure_answers"
_KEPT_ANSWERS = 64
# Where a model keeps its prepared searches: the text to (its connection, the name).
_PREPARED_ATTR = "_datalog_closure_prepared"
_WIDE_INTEGERS = ("HUGEINT", "UHUGEINT")


class _Closure:
    """A closure relation, its edge relation and the edge rows' SQL (columns s, d)."""

    __slots__ = ("derived_tables", "edge_queries", "rule_ids", "table")

    def __init__(
        self,
        table: str,
        derived_tables: tuple[str, ...],
        edge_queries: list,
        rule_ids: frozenset[int],
    ) -> None:
        self.table = table
        # the tables whose rows rules write: the closure's, and the edges' when derived
        self.derived_tables = derived_tables
        # the edge rows' queries (columns s, d), compiled at each question: a
        # compile stands on the foreign keys as they are judged then
        self.edge_queries = edge_queries
        self.rule_ids = rule_ids

    def edge_sql(self) -> str:
        texts = [compile_query(query, for_sql_text=True) for query in self.edge_queries]
        return " UNION ALL ".join(f"({text})" for text in texts)


def closure_search_frame(
    query: Any,
    rules_read: Callable[[Any], list | None],
    before_reading: Callable[[], None],
    fetch: Callable[[Any, str, dict | None], pd.DataFrame],
) -> pd.DataFrame | None:
    """The rows of `query` by a search from its bound constants (hidden columns
    kept), or None when it is not such a question (then the usual road settles
    the rules and reads).

    `rules_read` answers the rules a question reads (None: every rule, or
    not known: then the closure's must be every rule);
    `before_reading` runs once the search is taken, before it reads; `fetch`
    runs a statement (with its named parameters) on a connection into a frame."""
    model = query.model
    hooks = _Hooks(rules_read, before_reading, fetch)
    if not _road_open(model) or getattr(model, "views", None):
        return None
    fields = query.__dict__
    if set(fields) - {"model", "filters", "projections", "alias"}:
        return None
    with without_settling_of(model.con):
        # the compiles' own statements read no derived rows: nothing to settle
        closures = _closures_of(model)
    if not closures:
        return None
    found = _bound_closure_call(fields.get("filters") or (), closures)
    if found is None:
        return None
    closure, starts, binding = found
    state = compile_state_of(model)
    answers = model.__dict__.setdefault(_ANSWERS_ATTR, {})
    template = _stand_in_question(query, binding) if len(starts) == 1 else None
    # one structural key a question: a stand-in question's with its start
    shape = structural_plan_key(query if template is None else template)
    asked = None if shape is None else (shape, tuple(starts))
    # the rules stand while the closure does: an answer kept for them read no others
    stamp = (state.writes_seen, state.synced_epoch)
    kept = None if asked is None else answers.get(asked)
    if kept is not None and kept[0] == stamp and kept[2] is closure:
        return kept[1].copy()
    frame = _optimistic_search(model, closure, shape, starts, hooks)
    if frame is None:
        frame = _judged_search(model, query, closure, template, shape, starts, hooks)
    if frame is None:
        return None
    if asked is not None:
        if len(answers) >= _KEPT_ANSWERS:
            answers.pop(next(iter(answers)))
        answers[asked] = (stamp, frame.copy(), closure)
    return frame


class _Hooks(NamedTuple):
    """What the search calls back into: the rules a question reads, the check
    before it reads, and a statement's run into a frame."""

    rules_read: Callable[[Any], list | None]
    before_reading: Callable[[], None]
    fetch: Callable[[Any, str, dict | None], pd.DataFrame]


def _judged_search(
    model: Any,
    query: Any,
    closure: _Closure,
    template: Any,
    shape: Any,
    starts: list[int],
    hooks: _Hooks,
) -> pd.DataFrame | None:
    """The search once the connection is known outside a transaction and the
    keys over tables written since are judged, None when the road declines.
    A stand-in question's statement is then kept for the optimistic road."""
    read = hooks.rules_read(query if template is None else template)
    if read is None:
        read = model.datalog_rules
    if not all(id(rule) in closure.rule_ids for rule in read):
        return None
    if _in_open_transaction(model.con):
        return None  # the keys are judged after its COMMIT: the usual road waits
    raw = model.con.__dict__.get("_con", model.con)
    with without_settling_of(model.con), outside_transaction_known(model.con):
        # the keys over tables written since are judged before any compile
        # leans on them, as a question's evaluation judges them
        ahead = judgement_by_values(model)
        judge_keys_after_commit(model)
        text = _question_text(query, closure, template)
        if text is None:
            return None
        if not _holds_derived_rows_alone(model, raw, closure.derived_tables):
            return None
        hooks.before_reading()
        if not _road_open(model):
            return None  # the check settled or queued something: the usual road
        edges = closure.edge_sql()
        kept = None
        if template is not None and shape is not None:
            kept = _keep_optimistic(model, closure, shape, text, edges)
    listed = _ONE_START if template is not None else _listed(starts)
    frame = _search(model, raw, _with_search(text, edges, listed), starts, hooks.fetch)
    if kept is not None:
        # what the next start runs, made ready now: its statement planned, and
        # the keys a judgement like this one's names, for one by the values
        _prepared(model, raw, kept["known" if model.con.__dict__.get("_sole_user") else "unseen"])
        if ahead is not None:
            warm_keys_due(model, raw, ahead, kept["by_values"])
    return frame


def _road_open(model: Any) -> bool:
    """No queued facts, deferral, failing rules or evaluation in the way, and the
    road not turned off (`model.closure_search = False` keeps every bound
    question on the goal-directed evaluation)."""
    state = compile_state_of(model)
    return (
        model.__dict__.get("closure_search", True)
        and getattr(model, "auto_evaluate_rules", True)
        and getattr(model, "use_cpp_compiler", True)
        and not getattr(model, "_deferring_evaluation", False)
        and not getattr(model, "_evaluating_datalog", False)
        and not getattr(model, "_pending_rules", None)
        and state.failing is None
        and not state.schema_dirty
    )


# --------------------------------------------------------------------------
# Which relations are closures
# --------------------------------------------------------------------------


def _closures_of(model: Any) -> dict[int, _Closure]:
    """Closure relation identity to its plan, found again only once the rules changed."""
    rules, kept = kept_for_the_same_rules(model, _CLOSURES_ATTR)
    if kept is not None:
        return kept
    writers: dict[int, list] = {}
    for rule in rules:
        for prop in rule.head_properties:
            writers.setdefault(id(prop), []).append(rule)
    closures: dict[int, _Closure] = {}
    for rule in rules:
        for prop in rule.head_properties:
            if id(prop) not in closures:
                plan = _closure_plan(model, prop, writers)
                if plan is not None:
                    closures[id(prop)] = plan
    model.__dict__[_CLOSURES_ATTR] = (rules, closures)
    return closures


def _pair_head(rule: Any) -> tuple[Any, Any, Any] | None:
    """(relation, a, b) of a rule writing one pair `R(a, b)` and nothing else."""
    if rule.head_aggregate or len(rule.consequences) != 1:
        return None
    head = rule.consequences[0]
    if not isinstance(head, RelationshipCall) or len(head.args) != 2:
        return None
    a, b = head.args
    if not (isinstance(a, ConceptReference) and isinstance(b, ConceptReference)) or a is b:
        return None
    return head.rel, a, b


def _calls(rule: Any) -> list | None:
    """The body's relationship calls of two references, None when it holds anything else."""
    filters = list(rule.query.filters)
    if not filters or any(
        not isinstance(f, RelationshipCall) or len(f.args) != 2 or f.is_optional for f in filters
    ):
        return None
    return filters


def _closure_plan(model: Any, relation: Any, writers: dict[int, list]) -> _Closure | None:
    """The plan of `relation` when its rules are a closure of one edge relation, else None."""
    rules = writers.get(id(relation), [])
    if len(rules) != 2 or not _is_node_pair_table(relation):
        return None
    base = step = base_rule = None
    for rule in rules:
        head, calls = _pair_head(rule), _calls(rule)
        if head is None or calls is None or head[0] is not relation:
            return None
        _, a, c = head
        if len(calls) == 1 and calls[0].rel is not relation and _same_args(calls[0], a, c):
            base, base_rule = calls[0].rel, rule
        elif len(calls) == 2:
            step = calls
        else:
            return None
        if len(calls) == 2:
            first, second = calls
            middle = first.args[1]
            if not (
                first.args[0] is a
                and second.args[1] is c
                and second.args[0] is middle
                and middle is not a
                and middle is not c
            ):
                return None
    if base is None or step is None or base_rule is None:
        return None
    # right step R, E; left step E, R; or both R
    if not all(call.rel is relation or call.rel is base for call in step):
        return None
    if all(call.rel is base for call in step):
        return None
    if not _is_node_pair_table(base) or base.source_concept_name != relation.source_concept_name:
        return None
    edge_queries = _edge_queries(model, base, base_rule, writers.get(id(base), []))
    if edge_queries is None:
        return None
    rule_ids = frozenset(id(rule) for rule in (*rules, *writers.get(id(base), [])))
    derived = (
        (relation.table_name, base.table_name) if writers.get(id(base)) else (relation.table_name,)
    )
    return _Closure(relation.table_name, derived, edge_queries, rule_ids)


def _same_args(call: Any, a: Any, b: Any) -> bool:
    # by identity: `==` on an expression builds one
    return call.args[0] is a and call.args[1] is b


def _is_node_pair_table(relation: Any) -> bool:
    """A relationship of one concept to itself stored as a bridge of two ids."""
    fields = getattr(relation, "__dict__", {})
    return bool(
        fields.get("is_concept_to_concept")
        and not fields.get("fk_on_source")
        and not fields.get("extra_primitive_roles")
        and not fields.get("_is_union_typed")
        and isinstance(getattr(relation, "table_name", None), str)
        and fields.get("source_concept_name")
        and fields.get("source_concept_name") == fields.get("target_concept_name")
    )


def _edge_queries(model: Any, base: Any, base_rule: Any, rules: list) -> list | None:
    """The edge rows' queries, columns s and d: the closure's first rule's body
    when no rule writes the edges (their table read as that rule reads it),
    else each of the edges' rules' bodies, reading base tables alone."""
    derived = {id(prop) for rule in model.datalog_rules for prop in rule.head_properties}
    bodies = []
    for rule in rules or [base_rule]:
        head = _pair_head(rule)
        if head is None or len(rule.head_properties) != 1:
            return None
        if rules and (
            head[0] is not base or any(id(p) in derived for p, _ in rule.body_properties)
        ):
            return None
        _, a, b = head
        bodies.append(model.where(*rule.query.filters).select(a.id.alias("s"), b.id.alias("d")))
    return bodies


# --------------------------------------------------------------------------
# The question
# --------------------------------------------------------------------------


def _bound_closure_call(filters: Any, closures: dict[int, _Closure]) -> tuple | None:
    """(closure, its start values, the filter binding the one start when it is
    one equality of its own) of the one closure call whose source the filters
    bind to integer literals, else None."""
    calls = [f for f in filters if isinstance(f, RelationshipCall) and id(f.rel) in closures]
    if len(calls) != 1:
        return None
    source = calls[0].args[0]
    starts: set[int] = set()
    binding = None
    for condition in filters:
        before = len(starts)
        _collect_bound(condition, source, starts)
        if len(starts) > before and condition.__dict__.get("op") in ("=", "=="):
            binding = condition
    if not starts:
        return None
    return closures[id(calls[0].rel)], sorted(starts), binding


def _collect_bound(node: Any, source: Any, starts: set[int]) -> None:
    """The integers `node` (a conjunction) binds `source.id` to."""
    if not isinstance(node, Expression):
        return
    if node.op == "&":
        _collect_bound(node.left, source, starts)
        _collect_bound(node.right, source, starts)
        return
    if node.op not in ("=", "=="):
        return
    for reference, value in ((node.left, node.right), (node.right, node.left)):
        if (
            isinstance(reference, PropertyReference)
            and reference.__dict__.get("name") == "id"
            and reference.__dict__.get("concept_ref") is source
            and isinstance(value, int)
            and not isinstance(value, bool)
        ):
            starts.add(value)


def _stand_in_question(query: Any, binding: Any) -> Any:
    """`query` with its one start written as a stand-in value, or None without
    `binding` (the filter binding it): its text is the same for every start."""
    if binding is None:
        return None
    asked = copy.copy(query)
    left = binding.left
    reference = left if isinstance(left, PropertyReference) else binding.right
    stand_in = reference == _STAND_IN
    asked.filters = [stand_in if f is binding else f for f in query.filters]
    return asked


def _question_text(query: Any, closure: _Closure, template: Any) -> str | None:
    """The question's SQL with the closure's table read by the search (written
    in its place as NUL), None when its text reads the closure other than once
    or another derived table at all.

    From `template` (the question for a stand-in start) the text is the same
    for every start: the start is the statement's parameter."""
    if template is not None:
        sql = compile_query(template, for_sql_text=True)
        if sql.count(str(_STAND_IN)) != 1:
            return None
        sql = sql.replace(str(_STAND_IN), "$drev_start")
    else:
        sql = compile_query(query, for_sql_text=True)
    named = f"FROM {quote_identifier(closure.table)} AS "
    if sql.count(quote_identifier(closure.table)) != 1 or sql.count(named) != 1:
        return None
    derived = {
        prop.table_name
        for rule in query.model.datalog_rules
        for prop in rule.head_properties
        if isinstance(getattr(prop, "table_name", None), str)
    }
    derived.discard(closure.table)
    if any(quote_identifier(table) in sql for table in derived):
        return None
    return sql.replace(named, "FROM (\0) AS ", 1)


# A start no question writes, whose digits the compiled text holds once.
_STAND_IN = 7_315_906_228_104_551_903


_SEARCH = (
    'SELECT CAST("w"[\'src\'] AS BIGINT) AS "source_id", CAST("w"[\'dst\'] AS BIGINT) AS "target_id" '
    "FROM (SELECT unnest(drev_rpq_ends('(`e`)+', 'REACHABLE', 0, 'WALK', ['e'], {starts}, "
    'current_setting(\'drev_path_search_budget\'), false, "i"."kind", "i"."label", '
    '"i"."src", "i"."dst", CAST(NULL AS VARCHAR), CAST(NULL AS BOOLEAN))) AS "w" '
    'FROM (SELECT 0 AS "kind", 0 AS "label", "e"."s" AS "src", "e"."d" AS "dst" '
    'FROM "drev_closure_edges" AS "e") AS "i")'
)


_ONE_START = "[CAST($drev_start AS VARCHAR)]"


def _search(
    model: Any,
    raw: Any,
    sql: str,
    starts: list[int],
    fetch: Callable[[Any, str, dict | None], pd.DataFrame],
    transaction: int | None = None,
) -> pd.DataFrame:
    """The rows of `sql`, a question's text with the search in it.

    A text of one start is prepared on the connection after its first run
    (which learns its columns' shape): DuckDB then plans it once for every
    start, a third of the statement's time. Other texts list their starts."""
    if "$drev_start" not in sql:
        return fetch(raw, sql, None)
    params: dict[str, int] = {"drev_start": starts[0]}
    if transaction is not None:
        params["drev_tx"] = transaction
    entry = model.__dict__.setdefault(_PREPARED_ATTR, {}).get(sql)
    if entry is None or entry[0] is not raw:
        frame = fetch(raw, sql, params)
        _prepared(model, raw, sql)
        return frame
    arguments = ", ".join(str(int(value)) for value in params.values())
    with interruptible(raw):
        result = raw.execute(f"EXECUTE {entry[1]}({arguments})")
        if any(str(column[1]) in _WIDE_INTEGERS for column in result.description):
            return fetch(raw, sql, params)  # integers past 64 bits, read exactly
        return result.df()


def _prepared(model: Any, raw: Any, sql: str) -> None:
    """Have `sql`, a text of one start, prepared on `raw` (once per connection)."""
    prepared = model.__dict__.setdefault(_PREPARED_ATTR, {})
    entry = prepared.get(sql)
    if entry is not None and entry[0] is raw:
        return
    name = f"drev_closure_search_{id(model):x}_{len(prepared)}"
    numbered = sql.replace("$drev_start", "$1").replace("$drev_tx", "$2")
    with interruptible(raw):
        raw.execute(f"PREPARE {name} AS {numbered}")
    prepared[sql] = (raw, name)


def _listed(starts: list[int]) -> str:
    return "[" + ", ".join(f"'{value}'" for value in starts) + "]"


def _with_search(text: str, edges: str, starts: str) -> str:
    search = _SEARCH.format(starts=starts)
    return f'WITH "drev_closure_edges" AS ({edges}) ' + text.replace("\0", search)


# --------------------------------------------------------------------------
# The optimistic road: the keys judged inside the search, or in a statement before it
# --------------------------------------------------------------------------

# The plan-cache key's head of a stand-in question's optimistic statement: the
# cache is emptied whenever a key a plan may rest on is dropped, or the catalog
# changes, and with it these.
_OPTIMISTIC = "drev_closure_search_optimistic"
_TRANSACTION_NUMBER = "txid_current()"
_TRANSACTION = f"SELECT {_TRANSACTION_NUMBER}"
# Outside the transaction whose number the statement is given.
_OUTSIDE = "txid_current() <> $drev_tx"
# How a statement judging the keys inside it says one does not hold.
_KEYS_BROKEN = "drev_foreign_keys_hold: a foreign key the statement rests on does not hold"
_KEPT_GATES = 8
_TRANSACTION_AND_KEYS = "SELECT txid_current(), drev_recheck_foreign_keys(?, 'rows', ?)"
_KEYS = "SELECT NULL, drev_recheck_foreign_keys(?, 'rows', ?)"


def _keep_optimistic(
    model: Any, closure: _Closure, shape: Any, text: str, edges: str
) -> dict[str, Any]:
    """Keep the optimistic statements of a stand-in question whose texts were just
    compiled on judged keys: the search as it ran, and the search with its
    edges empty inside a transaction (two statements of an explicit
    transaction share its number, and the statement is given the one before
    it's), for a connection whose other holder may have opened one unseen."""
    entry = plan_cache_of(model)[(_OPTIMISTIC, shape)] = {
        "closure": closure,
        "known": _with_search(text, edges, _ONE_START),
        "unseen": _with_search(text, _edges_where(edges, _OUTSIDE), _ONE_START),
        # the searches judging the keys themselves, made at their first need:
        # the keys' judgement's arguments to (known, unseen), or None where the
        # engine cannot judge those keys inside a statement
        "gated": {},
        # the keys due per judgement, for one judged by the values INSERTs carried
        "by_values": {},
        "text": text,
        "edges": edges,
    }
    return entry


def _edges_where(edges: str, condition: str) -> str:
    return f'SELECT * FROM ({edges}) AS "drev_edges" WHERE {condition}'


def _gated_searches(raw: Any, entry: dict, judgement: tuple[str, str]) -> tuple[str, str] | None:
    """The kept search of `entry` with the keys' judgement `judgement` inside it,
    as (known, unseen); None where the engine cannot judge those keys so.

    The edges are read only once the keys the judgement names hold on the rows
    the statement reads: a key broken fails the statement with `_KEYS_BROKEN`.
    Unseen, inside a transaction, the rows are not judged and no edge is read."""
    gated = entry["gated"]
    if judgement in gated:
        return gated[judgement]
    with interruptible(raw):
        (gate,) = first_row(raw.execute(GATE_SQL, list(judgement)))
    searches = None
    if gate is not None:
        head, live, tail = gate.rpartition(GATE_LIVE)
        if live:
            text, edges = entry["text"], entry["edges"]
            known = _edges_where(edges, f"{head}true{tail}")
            unseen = _edges_where(edges, f"{_OUTSIDE} AND {head}{_OUTSIDE}{tail}")
            searches = (
                _with_search(text, known, _ONE_START),
                _with_search(text, unseen, _ONE_START),
            )
    if len(gated) >= _KEPT_GATES:
        gated.pop(next(iter(gated)))
    gated[judgement] = searches
    return searches


def _optimistic_search(
    model: Any, closure: _Closure, shape: Any, starts: list[int], hooks: _Hooks
) -> pd.DataFrame | None:
    """The answer by the kept statements of a stand-in question: the keys'
    judgement on the rows of the tables written since, when one is due, then
    the search. On a connection the model opened itself, which sees every
    BEGIN, that is all; on an adopted one the first statement also reads the
    transaction's number and the search answers nothing inside a transaction.
    None (nothing kept, a key dropped, or an empty answer on an adopted
    connection, which may mean a transaction is open): the judged road asks."""
    if shape is None or len(starts) != 1:
        return None
    entry = plan_cache_of(model).get((_OPTIMISTIC, shape))
    con = model.con
    fields = con.__dict__
    if (
        entry is None
        or entry["closure"] is not closure
        or not catalog_is_current(model)
        or fields.get("_in_transaction")
    ):
        return None
    raw = fields.get("_con", con)
    # the connection follows every BEGIN on it when no one else holds it
    seen = bool(fields.get("_sole_user"))
    with without_settling_of(con):
        if not _holds_derived_rows_alone(model, raw, closure.derived_tables):
            return None
        hooks.before_reading()
        if not _road_open(model):
            return None
        with catalog_locks(model):
            judgement = take_rows_judgement(model)
            if judgement is None and keys_judgement_due(model):
                return None  # a judgement of every key: the judged road's
            if judgement is not None:
                try:
                    lookup = values_lookup(
                        model,
                        raw,
                        judgement,
                        "NULL" if seen else _TRANSACTION_NUMBER,
                        entry["by_values"],
                    )
                    gated = None if lookup is not None else _gated_searches(raw, entry, judgement)
                except BaseException:
                    settle_rows_judgement(model, None, ran=False)
                    raise
                if lookup is not None:
                    sql = entry["known" if seen else "unseen"]
                    return _judged_by_values(
                        model, raw, sql, starts, hooks, seen, entry, judgement, lookup
                    )
                if gated is not None:
                    sql = gated[0 if seen else 1]
                    return _judged_inside(model, raw, sql, starts, hooks, seen, entry, judgement)
            sql = entry["known" if seen else "unseen"]
            return _judged_in_turn(model, raw, sql, starts, hooks, judgement, seen)


def _judged_inside(
    model: Any,
    raw: Any,
    sql: str,
    starts: list[int],
    hooks: _Hooks,
    seen: bool,
    entry: dict,
    judgement: tuple[str, str],
) -> pd.DataFrame | None:
    """The search `sql`, which judges the keys of the judgement taken over inside
    it; unless the connection is `seen` outside a transaction, the statement
    before it reads the transaction's number. None (a key does not hold, or
    no answer on an adopted connection, which may mean a transaction is open):
    the judgement is handed back and the judged road asks."""
    try:
        transaction = None
        if not seen:
            with interruptible(raw):
                (transaction,) = first_row(raw.execute(_TRANSACTION))
        frame = _search(model, raw, sql, starts, hooks.fetch, transaction)
    except Exception as error:
        settle_rows_judgement(model, None, ran=False)  # the statement dropped no key
        if _KEYS_BROKEN not in str(error):
            raise
        entry["gated"].pop(judgement, None)  # the keys due may have changed: built afresh
        return None
    except BaseException:
        settle_rows_judgement(model, None, ran=False)
        raise
    return _settled_outside_transaction(model, frame, seen)


def _settled_outside_transaction(
    model: Any, frame: pd.DataFrame, seen: bool
) -> pd.DataFrame | None:
    """`frame`, with the judgement taken over settled as held: the keys were
    judged outside a transaction and every one held. None, the judgement handed
    back, for an empty answer on an adopted connection (not `seen`), which may
    mean a transaction is open there and the search stood outside it."""
    if not seen and not len(frame):
        settle_rows_judgement(model, None, ran=False)
        return None
    with outside_transaction_known(model.con):
        settle_rows_judgement(model, "[]")
    return frame


def _judged_by_values(
    model: Any,
    raw: Any,
    sql: str,
    starts: list[int],
    hooks: _Hooks,
    seen: bool,
    entry: dict,
    judgement: tuple[str, str],
    lookup: ValuesLookup,
) -> pd.DataFrame | None:
    """The keys of the judgement taken over judged by the values the INSERTs
    since carried, in the statement that reads the transaction's number (on an
    adopted connection); then the search `sql`, which judges nothing. None (a
    value without a parent, the keys due changed, or no answer on an adopted
    connection): the judgement is handed back, and the judged road judges the
    keys on their rows and drops a broken one."""
    try:
        with interruptible(raw):
            transaction, keys, *found = first_row(raw.execute(lookup.sql, lookup.params))
        if keys != lookup.keys:
            entry["by_values"].pop(judgement, None)  # asked afresh next time
        if keys != lookup.keys or tuple(found) != lookup.found:
            settle_rows_judgement(model, None, ran=False)
            return None
        frame = _search(model, raw, sql, starts, hooks.fetch, None if seen else int(transaction))
    except BaseException:
        settle_rows_judgement(model, None, ran=False)
        raise
    return _settled_outside_transaction(model, frame, seen)


def _judged_in_turn(
    model: Any,
    raw: Any,
    sql: str,
    starts: list[int],
    hooks: _Hooks,
    judgement: tuple | None,
    seen: bool,
) -> pd.DataFrame | None:
    """The keys' judgement (`judgement`'s arguments, taken over) and, unless the
    connection is `seen` outside a transaction, its number; then the search.
    The judgement is kept as done once the connection is known outside a
    transaction (`seen`, or the search answered), else handed back."""
    transaction = dropped = None
    if judgement is not None or not seen:
        try:
            with interruptible(raw):
                if judgement is None:
                    (transaction,) = first_row(raw.execute(_TRANSACTION))
                else:
                    transaction, dropped = first_row(
                        raw.execute(_KEYS if seen else _TRANSACTION_AND_KEYS, list(judgement))
                    )
        except BaseException:
            if judgement is not None:
                settle_rows_judgement(model, None, ran=True)
            raise
    if dropped is not None and (seen or json.loads(dropped)):
        with contextlib.ExitStack() as held:
            if seen:
                held.enter_context(outside_transaction_known(model.con))
            settle_rows_judgement(model, dropped)  # any dropped: reported, plans forgotten
        if json.loads(dropped):
            return None
        dropped = None
    try:
        frame = _search(model, raw, sql, starts, hooks.fetch, None if seen else int(transaction))
    except BaseException:
        if dropped is not None:
            settle_rows_judgement(model, None, ran=False)
        raise
    if seen:
        return frame
    if not len(frame):
        if dropped is not None:
            settle_rows_judgement(model, None, ran=False)
        return None
    if dropped is not None:
        # the search ran outside a transaction, right after the judgement
        with outside_transaction_known(model.con):
            settle_rows_judgement(model, dropped)
    return frame


def _holds_derived_rows_alone(model: Any, raw: Any, tables: tuple[str, ...]) -> bool:
    """Whether every row of each table is one the engine derived (listed in its
    track table), checked once per write the model saw to it."""
    state = compile_state_of(model)
    checked = model.__dict__.setdefault(_CHECKED_ATTR, {})
    for table in tables:
        stamp = state.write_epochs.epoch(table)
        if checked.get(table) == stamp:
            continue
        if not _every_row_tracked(raw, table):
            checked.pop(table, None)
            return False
        checked[table] = stamp
    return True


def _every_row_tracked(raw: Any, table: str) -> bool:
    track = f"__drev_derived__{table}__source_id_target_id"
    (exists,) = first_row(
        raw.execute(
            "SELECT count(*) FROM duckdb_tables() "
            "WHERE table_name = ? AND schema_name = current_schema()",
            [track],
        )
    )
    quoted = quote_identifier(table)
    if not exists:
        (rows,) = first_row(raw.execute(f"SELECT count(*) FROM {quoted}"))
        return bool(rows == 0)
    (untracked,) = first_row(
        raw.execute(
            f'SELECT count(*) FROM (SELECT "source_id", "target_id" FROM {quoted} '
            f'EXCEPT ALL SELECT "source_id", "target_id" FROM {quote_identifier(track)})'
        )
    )
    return bool(untracked == 0)
