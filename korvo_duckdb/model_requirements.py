"""Settling a model, and its requirements: declaration, violation SQL and checks.

`flush_and_evaluate` brings a model's derived data up to date: it alternates
Datalog evaluation and the application of pending bodyless rules until neither
has work left. `require` compiles a condition into SQL that returns rows
exactly when the condition is violated (`build_violation_sql`), has DuckDB
bind it (a requirement that cannot be checked is refused there, naming it),
registers it with the engine and records it; `check_requirements`, run before
every query, settles and then refuses duplicate identities and violated
requirements (with `rule_evaluation_on_error = "warn"`, a settle or a check
that fails only warns).

    >>> model.require(Order.amount > 0, name="positive")  # doctest: +SKIP
"""

from __future__ import annotations

import itertools
import threading
import warnings
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any

import duckdb

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.column_cache import _generation, created_by_library
from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.compiler import datalog_compiler
from korvo_duckdb.compiler.catalog_sync import judge_keys_after_commit
from korvo_duckdb.compiler.datalog_failing_rules import (
    OWN_CHECK,
    RulesSetAside,
    reading_statement,
    set_aside_error,
)
from korvo_duckdb.compiler.prepass_nodes import has_field
from korvo_duckdb.compiler.rule_result import RuleResult
from korvo_duckdb.compiler.utils import extract_variables, get_pk_column
from korvo_duckdb.compiler.vanished_tables import restore_before_question
from korvo_duckdb.concept import Concept
from korvo_duckdb.concept_helpers import ConceptReference
from korvo_duckdb.connection_lock import without_settling_of
from korvo_duckdb.connection_statements import one_line
from korvo_duckdb.expression import (
    AliasedExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
    declares_direct_supertype,
)
from korvo_duckdb.interrupts import raise_if_interrupt
from korvo_duckdb.query import Query, _OrderedVarSetLike
from korvo_duckdb.requirement_scope import guards
from korvo_duckdb.sql_text import first_row, quote_identifier
from korvo_duckdb.storage_mapping import inside_transaction

__all__ = [
    "RequirementWrapper",
    "RuleResult",
    "build_identity_constraint_gql",
    "build_violation_sql",
    "check_for_reads",
    "check_requirements",
    "flush_and_evaluate",
    "register_constraint",
    "require",
    "requirements_bypassed",
]

_MAX_SETTLE_PASSES = 10
_AGGREGATE_OPERATORS = frozenset({"sum", "count", "avg", "min", "max"})
# Generated requirement names carry a number unique to the model for the life
# of the process (an object's address can be reused once it is collected).
_model_numbers = itertools.count(1)

_UNCONNECTED_MESSAGE = (
    "Requirement condition references multiple concepts ({names}) purely as bare "
    "aggregate/.per() targets, with no relationship_path traversal and no connecting "
    ".where(...) join ever attached between them. Compiling this as-is would silently join "
    "these concepts with an unscoped CROSS JOIN instead of a real per-group aggregate check, "
    "making this requirement pass or fail incorrectly with no error. Add a .where(<join "
    "condition>) call connecting these concepts before this requirement is checked, e.g. "
    "model.require(sum(X.amount).per(Y) <= 100).where(X.some_fk == Y)."
)


# ----------------------------------------------------------------------
# Violation SQL
# ----------------------------------------------------------------------


def rewrite_implies(expr: Any) -> Any:
    """`expr` with every ``A implies B`` turned into ``(not A) | B``.

    Operator nodes are rebuilt; wrappers (negation, presence, alias) are
    rebuilt with their own settings kept; a query's filters are replaced in
    place. Aggregates, function calls and property references are not entered.
    """
    if expr is None:
        return None
    if hasattr(expr, "expr"):
        inner = rewrite_implies(expr.expr)
        if isinstance(expr, NegatedExpression):
            return NegatedExpression(inner, strict_sql=expr.strict_sql)
        if isinstance(expr, AliasedExpression):
            return AliasedExpression(inner, expr.alias_name)
        return type(expr)(inner)
    if isinstance(expr, Expression):
        left = rewrite_implies(expr.left)
        right = rewrite_implies(expr.right)
        if expr.op == "implies":
            return Expression(NegatedExpression(left), "|", right)
        return Expression(left, expr.op, right)
    if isinstance(expr, Query):
        expr.filters = [rewrite_implies(condition) for condition in expr.filters]
        return expr
    return expr


def has_aggregate(expr: Any) -> bool:
    """Whether `expr` holds an aggregate (function calls and queries are not searched)."""
    if isinstance(expr, AggregateExpression):
        return True
    if hasattr(expr, "expr") and has_aggregate(expr.expr):
        return True
    if not isinstance(expr, Expression):
        return False
    if expr.op in _AGGREGATE_OPERATORS:
        return True
    if has_aggregate(getattr(expr, "left", None)) or has_aggregate(getattr(expr, "right", None)):
        return True
    return any(has_aggregate(arg) for arg in getattr(expr, "args", None) or ())


def _variables(*exprs: Any) -> list:
    found = _OrderedVarSetLike()
    for expr in exprs:
        extract_variables(expr, found)
    return list(found)


def _concept_of(variable: Any) -> Any:
    concept = variable.concept if isinstance(variable, ConceptReference) else variable
    return concept if isinstance(concept, Concept) else None


def _distinct_concepts(variables: list, leave_out: frozenset = frozenset()) -> list:
    concepts: list = []
    for variable in variables:
        concept = _concept_of(variable)
        if (
            concept is not None
            and id(concept) not in leave_out
            and all(concept is not seen for seen in concepts)
        ):
            concepts.append(concept)
    return concepts


def _find(parent: dict, cid: int) -> int:
    while parent[cid] != cid:
        parent[cid] = parent[parent[cid]]
        cid = parent[cid]
    return cid


def _union(parent: dict, a: int, b: int) -> None:
    root_a, root_b = _find(parent, a), _find(parent, b)
    if root_a != root_b:
        parent[root_a] = root_b


def _connecting_filters(bare: list, existing_violation_query: Any) -> list:
    """The existing violation query's filters, once they join every bare concept."""
    filters = list(getattr(existing_violation_query, "filters", None) or ())
    parent = {id(concept): id(concept) for concept in bare}
    for condition in filters:
        joined = []
        for concept in _distinct_concepts(_variables(condition)):
            if id(concept) in parent and id(concept) not in joined:
                joined.append(id(concept))
        for other in joined[1:]:
            _union(parent, joined[0], other)
    if len({_find(parent, cid) for cid in parent}) > 1:
        names = ", ".join(concept._concept_name for concept in bare)
        raise ValueError(_UNCONNECTED_MESSAGE.format(names=names))
    return filters


def select_concepts(query: Any) -> Any:
    """Give a violation query without projections one: the concepts its filters read.

    Only whether rows come back matters, so any projection serves; with one,
    the query's own `to_sql` shows the offending rows.
    """
    if not query.projections:
        selectable = [
            variable
            for variable in _variables(*query.filters)
            if isinstance(variable, (Concept, ConceptReference))
        ]
        query.select(*(selectable or [1]))
    return query


def query_sql(query: Any) -> str:
    """The SQL text of a violation query, selecting its concepts when it selects nothing."""
    if isinstance(query, Query) and not query.projections:
        compiled = Query(query.model, list(query.filters))
        if getattr(query, "_allow_cross_join", False):
            compiled._allow_cross_join = True
        return select_concepts(compiled).to_sql()
    return query.to_sql()


def _violation_wrapper(inner_sql: str) -> str:
    return f"SELECT 1 FROM ({inner_sql}) sub WHERE sub.violation"


def _grouped_operands(expr: Any) -> list:
    """The property values `expr` compares outside its aggregates, as projections of their own.

    ``sum(E.salary).per(D) <= D.budget`` groups by D; projected on its own,
    ``D.budget`` joins the grouping keys, so the comparison is made once per
    group against that group's own value.
    """
    found: list = []

    def walk(node: Any) -> None:
        if node is None or isinstance(node, AggregateExpression):
            return
        if isinstance(node, PropertyReference):
            if all(node is not seen for seen in found):
                found.append(node)
            return
        if isinstance(node, Expression):
            if node.op in _AGGREGATE_OPERATORS:
                return
            walk(node.left)
            walk(node.right)
            return
        if isinstance(node, FunctionCallExpression):
            for arg in node.args:
                walk(arg)
            return
        if has_field(node, "expr"):
            walk(node.expr)

    walk(expr)
    return [AliasedExpression(ref, f"group_operand_{i}") for i, ref in enumerate(found)]


def build_violation_sql(model: Any, condition: Any, existing_violation_query: Any = None) -> tuple:
    """(SQL returning rows exactly when `condition` is violated, the violation query).

    A query condition already selects its violating rows; an aggregate
    condition is checked per group ("SELECT 1 FROM (...) sub WHERE
    sub.violation"), the values it compares outside its aggregates projected
    too so that they join the group keys; any other condition selects the rows
    where it fails.
    `existing_violation_query`, the query kept with a requirement, brings the
    filters its `where` added: the joins of an aggregate condition, or the
    extra scope of a plain one.
    """
    condition = rewrite_implies(condition)
    if isinstance(condition, (PropertyReference, PropertyReferenceCall)):
        condition = PresenceExpression(condition)

    if hasattr(condition, "to_sql"):
        # A set operation offers to_sql too, with no filters of its own.
        condition_filters = list(getattr(condition, "filters", None) or ())
        agg_filters = [f for f in condition_filters if has_aggregate(f)]
        if not agg_filters:
            return query_sql(condition), condition
        other_filters = [f for f in condition_filters if not has_aggregate(f)]
        violation_expr = agg_filters[0]
        for extra in agg_filters[1:]:
            violation_expr = Expression(violation_expr, "|", extra)
        concepts = _distinct_concepts(_variables(*condition_filters))
        inner = Query(model, [*concepts, *other_filters])
        inner.select(
            AliasedExpression(violation_expr, "violation"), *_grouped_operands(violation_expr)
        )
        return _violation_wrapper(inner.to_sql()), condition

    variables = _variables(condition)
    if has_aggregate(condition):
        connected = frozenset(
            id(variable.concept)
            for variable in variables
            if isinstance(variable, ConceptReference)
            and variable.__dict__.get("relationship_path") is not None
            and _concept_of(variable) is not None
        )
        bare = _distinct_concepts(variables, connected)
        connecting: list = []
        if existing_violation_query is not None and len(bare) >= 2:
            connecting = _connecting_filters(bare, existing_violation_query)
        inner = Query(model, [*bare, *connecting])
        if existing_violation_query is None and len(bare) >= 2:
            # Declared before its where(...) joins the concepts: a placeholder
            # until then, and the check refuses it still unjoined.
            inner.cross_join()
        inner.select(
            AliasedExpression(NegatedExpression(condition), "violation"),
            *_grouped_operands(condition),
        )
        return _violation_wrapper(inner.to_sql()), Query(model, [])

    if isinstance(existing_violation_query, Query):
        # The query built at declaration, with the filters its `where` added.
        return query_sql(existing_violation_query), existing_violation_query
    violation_query = Query(model, _distinct_concepts(variables))
    violation_query.where(NegatedExpression(condition))
    select_concepts(violation_query)
    return query_sql(violation_query), violation_query


# ----------------------------------------------------------------------
# Identity uniqueness
# ----------------------------------------------------------------------


def build_identity_constraint_gql(model: Any, concept: Any) -> str:
    """The query text listing `concept`'s identity values held by more than one row.

    When the identity includes the concept type, rows of direct sub-concepts
    are excluded by label tests (``NOT (c1:Child)``).
    """
    table = quote_identifier(concept.table_name)
    columns = list(concept.get_identity_scheme()) or ["id"]
    keys = ", ".join(quote_identifier(column) for column in columns)
    clauses: list = []
    if concept.get_identity_includes_type():
        for other in model.concepts:
            if declares_direct_supertype(other, concept):
                name = other._concept_name
                clauses += [f"NOT (c1:{name})", f"NOT (c2:{name})"]
    where = f" WHERE {' AND '.join(clauses)}" if clauses else ""
    return f"SELECT {keys} FROM {table} c1{where} GROUP BY {keys} HAVING COUNT(*) > 1"


def _identity_duplicates_sql(concept: Any) -> str | None:
    scheme = concept.get_identity_scheme()
    if not scheme:
        return None
    keys = ", ".join(quote_identifier(column) for column in scheme)
    table = quote_identifier(concept.table_name)
    return f"SELECT {keys} FROM {table} GROUP BY {keys} HAVING COUNT(*) > 1;"


# ----------------------------------------------------------------------
# Declaring requirements
# ----------------------------------------------------------------------


def register_constraint(model: Any, name: str, violation_sql: str) -> bool:
    """Register a requirement's SQL with the engine; a refusal is recorded and warned.

    The requirement stays declared either way, and every later catalog
    synchronisation registers it again.
    """
    try:
        model.con.execute("SELECT drev_register_constraint(?, ?)", [name, violation_sql]).fetchall()
    except Exception as error:  # noqa: BLE001 - recorded and reported, the next sync retries
        failures = model.__dict__.setdefault("_constraint_registration_failures", [])
        failures.append({"name": name, "error": str(error)})
        warnings.warn(
            f"drev: requirement '{name}' could not be registered with the engine: {error}",
            RuntimeWarning,
            stacklevel=3,
        )
        return False
    return True


def fault_text(error: BaseException) -> str:
    """DuckDB's or the engine's message on one line, without the quoted statement text."""
    message = str(error).split("\nLINE ", 1)[0]
    return one_line(message).rstrip(".") or type(error).__name__


def _refusal(req_name: str, condition: Any, generated: bool, fault: str) -> ValueError:
    # A query's requirement keeps the condition it was given (Query.require).
    condition = getattr(condition, "__dict__", {}).get("_original_condition", condition)
    shown = f"requirement {condition!s}" if generated else f"requirement '{req_name}'"
    return ValueError(
        f"require(...) refused {shown}: it cannot be checked against the model's tables: "
        f"{fault}. Nothing was declared; fix the condition and declare it again."
    )


def _bind_violation_sql(model: Any, violation_sql: str) -> None:
    """Have DuckDB bind the violation statement: DESCRIBE binds it, plans and reads nothing.

    A statement that cannot bind would fail every later check, and every
    query runs the checks: it is refused while its declaration is at hand.
    """
    model.con.execute(f"DESCRIBE {violation_sql}").fetchall()


def require(model: Any, arg1: Any, arg2: Any = None, name: Any = None) -> Any:
    """Registers a constraint requirement check.

    ``require(model, "positive", cond)``, ``require(model, cond, "positive")`` or
    ``require(model, cond, name="positive")``; without a name one is generated.
    A condition whose violation statement DuckDB cannot bind raises ValueError
    naming the requirement, and nothing is declared.
    """
    if isinstance(arg1, str):
        req_name, condition = arg1, arg2
    else:
        condition = arg1
        req_name = name if name is not None and name != "" else arg2
    if req_name is None:
        number = model.__dict__.get("_requirement_model_number")
        if number is None:
            number = model._requirement_model_number = next(_model_numbers)
        model._requirement_counter = getattr(model, "_requirement_counter", 0) + 1
        req_name = f"requirement_{number}_{model._requirement_counter}"
        generated = True
    else:
        generated = False
    try:
        violation_sql, violation_query = build_violation_sql(model, condition)
        _bind_violation_sql(model, violation_sql)
    except duckdb.Error as error:
        raise _refusal(req_name, condition, generated, fault_text(error)) from error
    register_constraint(model, req_name, violation_sql)
    record = (req_name, condition, violation_query)
    model._requirements.append(record)
    model.constraints[req_name] = violation_sql
    return RequirementWrapper(model, record)


class RequirementWrapper:
    """What `require` returns: ``model.require(cond).where(join)`` scopes the requirement.

    `req_tuple` is the record (name, condition, violation query) the model keeps
    in its requirements; `where` extends that very violation query.
    """

    def __init__(self, model: Any, req_tuple: tuple) -> None:
        self.model = model
        self.req_tuple = req_tuple

    def require(self, arg1: Any, arg2: Any = None, name: Any = None) -> RequirementWrapper:
        """Declare a further, independent requirement on the same model."""
        return self.model.require(arg1, arg2, name)

    def where(self, *filters: Any) -> RequirementWrapper:
        """Add filters to this requirement's violation query and register it again."""
        req_name, condition, violation_query = self.req_tuple
        if not isinstance(violation_query, Query):
            return self
        kept = len(violation_query.filters)
        had_prescriptive = "_prescriptive_filters" in violation_query.__dict__
        prescriptive = violation_query.__dict__.get("_prescriptive_filters")
        violation_query.filters.extend(filters)
        violation_query._prescriptive_filters = list(violation_query.filters)
        try:
            # Compiled as the checks compile it: the join filters of an aggregate
            # condition scope its per-group check rather than stand as the check.
            if condition is None:
                violation_sql = query_sql(violation_query)
            else:
                violation_sql = build_violation_sql(self.model, condition, violation_query)[0]
            _bind_violation_sql(self.model, violation_sql)
        except Exception as error:
            # The requirement stays as it was before this call.
            del violation_query.filters[kept:]
            if had_prescriptive:
                violation_query._prescriptive_filters = prescriptive
            else:
                violation_query.__dict__.pop("_prescriptive_filters", None)
            if isinstance(error, duckdb.Error):
                fault = fault_text(error)
                raise ValueError(
                    f"require(...).where(...) refused the filters of requirement '{req_name}': "
                    f"it cannot be checked against the model's tables: {fault}. The "
                    "requirement is kept as it was before this call."
                ) from error
            raise
        self.model.constraints[req_name] = violation_sql
        register_constraint(self.model, req_name, violation_sql)
        return self

    def __repr__(self) -> str:
        return f"RequirementWrapper({self.req_tuple[0]!r})"


# ----------------------------------------------------------------------
# Settling
# ----------------------------------------------------------------------


def flush_and_evaluate(
    model: Any, on_error: str = "raise", query: Any = None, reader: Any = None
) -> Any:
    """Settle `model`: evaluate dirty rules and apply pending ones, alternately, at most 10 passes.

    Nothing happens while evaluation is deferred. Returns nothing under "raise",
    one `RuleResult` per rule attempted under "collect" and "skip". Settling
    for `query` (under "raise") may evaluate recursive rules only for the
    constants the query binds; the next read that binds others evaluates again.
    Rules set aside, failing on their data, stop the settle only where they
    keep back its reader: `reader`, else `query`, else the statement the
    model's connection settles for (not known: any read).
    """
    raising = on_error == "raise"
    if getattr(model, "_deferring_evaluation", False):
        return None if raising else []
    if raising:
        _settle_raising(model, query, reader)
        return None
    return _settle_collecting(model, on_error)


def _has_pending(model: Any) -> bool:
    return bool(getattr(model, "_pending_rules", None))


def _settle_raising(model: Any, query: Any = None, reader: Any = None) -> None:
    if reader is None:
        reader = datalog_compiler.settle_reader(query, model)
    for _ in range(_MAX_SETTLE_PASSES):
        was_dirty = datalog_compiler.rules_due_for(model, query)
        had_pending = _has_pending(model)
        if not was_dirty and not had_pending:
            # Every query passes here: a clean model returns at once. A question
            # reading no derived relation leaves the rules due, but the keys a
            # write may have broken are judged before it compiles, as a settle
            # would have judged them.
            if query is not None and datalog_compiler.reads_no_rule(model, query):
                judge_keys_after_commit(model)
            return
        if was_dirty:
            try:
                datalog_compiler.evaluate_datalog_rules(model, query)
            except RulesSetAside:
                # The others are evaluated; the reader goes on unless it reads
                # what the rules set aside derive. Its queued defines still land.
                if datalog_compiler.set_aside_stops(model, reader):
                    raise
            except Exception as err:
                raise ValueError(str(err)) from err
            if not had_pending and datalog_compiler.rules_due_for(model, query):
                # The evaluation declined to run (deferred, switched off, or
                # already under way): passing again would change nothing.
                return
        if had_pending:
            model.flush_pending_rules()
            if getattr(model, "datalog_rules", None):
                compile_state_of(model).rules_changed()


def _settle_collecting(model: Any, on_error: str) -> list:
    results_by_id: dict = {}

    def record(results: Any) -> None:
        for result in results or ():
            results_by_id[id(result.rule)] = result

    evaluated_with_nothing_pending = False
    for _ in range(_MAX_SETTLE_PASSES):
        was_dirty = compile_state_of(model).rules_dirty
        had_pending = _has_pending(model)
        if not was_dirty and not had_pending:
            break
        if was_dirty:
            if not had_pending and evaluated_with_nothing_pending:
                break
            record(datalog_compiler.evaluate_datalog_rules_incremental(model, on_error))
            evaluated_with_nothing_pending = not had_pending
        if had_pending:
            record(model.flush_pending_rules(on_error))
            if getattr(model, "datalog_rules", None):
                compile_state_of(model).rules_changed()
            evaluated_with_nothing_pending = False
    return list(results_by_id.values())


# ----------------------------------------------------------------------
# Checking
# ----------------------------------------------------------------------


def _check_sql(model: Any, req_name: str, condition: Any, violation_query: Any) -> str:
    """The requirement's violation SQL, compiled again only when something it rests on moved.

    It rests on the condition, the filters of its queries and the catalog the
    compiler read (any re-registration moves the model's synchronised epoch).
    """

    def state() -> tuple:
        return (
            id(condition),
            tuple(id(f) for f in getattr(condition, "filters", None) or ()),
            id(violation_query),
            tuple(id(f) for f in getattr(violation_query, "filters", None) or ()),
            compile_state_of(model).synced_epoch,
        )

    cache = model.__dict__.setdefault("_violation_sql_cache", {})
    cached = cache.get(req_name)
    if cached is not None and cached[0] == state() and not compile_state_of(model).schema_dirty:
        return cached[1]
    sql = build_violation_sql(model, condition, violation_query)[0]
    # Taken after compiling: compiling rewrites a query condition's filters
    # and may re-register the catalog.
    cache[req_name] = (state(), sql)
    return sql


# How many offending rows a violation's message shows, and how much of each.
_SHOWN_ROWS = 3
_SHOWN_COLUMNS = 4
_SHOWN_VALUE_CHARS = 40


def violation_detail(model: Any, sql: str) -> str:
    """ ": N rows break it, first (col=value, ...), ..." for a violation query's rows; the
    empty text when they cannot be read (the requirement is violated all the same)."""
    sql = sql.strip().rstrip(";").rstrip()
    try:
        count = first_row(model.con.execute(f"SELECT count(*) FROM ({sql}) AS violations"))[0]
        result = model.con.execute(f"SELECT * FROM ({sql}) AS violations LIMIT {_SHOWN_ROWS}")
        names = [column[0] for column in result.description]
        rows = result.fetchall()
    except Exception:  # noqa: BLE001 - the detail is an aid; the violation stands
        return ""
    detail = f": {count} row{'s' if count != 1 else ''} break{'' if count != 1 else 's'} it"
    if names == ["1"] or not rows:
        # An aggregate condition's check selects a bare 1 per failing group.
        return detail
    shown = []
    for row in rows:
        pairs = [
            f"{name}={_shown_value(value)}"
            for name, value in list(zip(names, row, strict=True))[:_SHOWN_COLUMNS]
        ]
        more = ", ..." if len(names) > _SHOWN_COLUMNS else ""
        shown.append("(" + ", ".join(pairs) + more + ")")
    return detail + ", first " + ", ".join(shown)


def _shown_value(value: Any) -> str:
    text = repr(value)
    if len(text) > _SHOWN_VALUE_CHARS:
        return text[: _SHOWN_VALUE_CHARS - 3] + "..."
    return text


def _has_rows(model: Any, sql: str) -> bool:
    # Only whether a row exists matters: the first one answers, nothing is
    # serialised, and an error passes unchanged. The answer is one row read to
    # its end, leaving no result open on the connection.
    (exists,) = first_row(model.con.execute(f"SELECT EXISTS ({_without_end(sql)})"))
    return bool(exists)


def _without_end(sql: str) -> str:
    return sql.strip().rstrip(";").rstrip()


# Models whose requirement checks the current thread skips, by id, with a count
# so that nested scopes on one model unwind correctly. Per thread: a long task
# that reads its own half-built data must not switch off the checks of every
# other thread querying the same model.
_BYPASS = threading.local()


@contextmanager
def requirements_bypassed(model: Any) -> Iterator[None]:
    """Within the block, requirement checks on `model` made by this thread only settle rules.

    >>> with requirements_bypassed(model):  # doctest: +SKIP
    ...     frame = query.to_df()
    """
    held: dict[int, int] = _BYPASS.__dict__.setdefault("held", {})
    key = id(model)
    held[key] = held.get(key, 0) + 1
    try:
        yield
    finally:
        if held[key] == 1:
            del held[key]
        else:
            held[key] -= 1


def _bypassed_here(model: Any) -> bool:
    return id(model) in _BYPASS.__dict__.get("held", {})


def check_requirements(model: Any, query: Any = None, settle_first: bool = True) -> None:
    """Settle `model`, then raise ValueError on a duplicate identity or a violated requirement.

    Without `settle_first` nothing is settled: for a question that reads no
    derived rows, of a model holding no requirement (each reads every derived
    row).

    Each requirement's SQL is built afresh from its record; the stored text is
    only read, so checking leaves the model's catalog in sync. Settling before
    `query` evaluates recursive rules only for the constants it binds, when the
    model has no requirement: a requirement reads every derived row.

    A requirement whose check fails to run refuses the question `query` (a
    query, a set operation, or a list of the expressions a question reads;
    None: any) with its name when it guards it, and
    lets the question answer when it reads nothing the requirement constrains.
    """
    # A table dropped since the last question is made again before anything reads it.
    restore_before_question(model)
    if query is not None:

        def settle() -> None:
            settle_for(model, query, checked=True)

    else:
        settle = model.flush_and_evaluate
    if not settle_first:

        def settle() -> None:
            return None

    if getattr(model, "_bypass_requirements", False) or _bypassed_here(model):
        settle()
        return
    warn = getattr(model, "rule_evaluation_on_error", "raise") == "warn"
    if warn:
        try:
            settle()
        except Exception as error:  # noqa: BLE001 - the setting asks for a warning
            warnings.warn(
                f"drev: the model's rules could not be evaluated before this query: {error}",
                RuntimeWarning,
                stacklevel=3,
            )
    else:
        settle()
    # Settled just now: the checks' own statements read what stands, settling
    # nothing again (rules set aside would refuse a check reading none of them).
    with without_settling_of(model.con), reading_statement(model, OWN_CHECK):
        _check_settled(model, query, warn)


def settle_for(model: Any, question: Any, checked: bool = False) -> None:
    """Settle what `question` reads (a query, a set operation, or a list of the
    expressions a question reads) before it is answered, or, `checked`, before the
    requirements are checked for it too (each reads every derived row).

    A query settles for itself: the rules it reads, for the constants it binds.
    A set operation whose members read no derived relation settles nothing but
    queued facts and the keys a write may have broken, as such a query. Anything
    else settles every rule due, and is stopped only by rules set aside that it
    reads.
    """
    if not (checked and getattr(model, "requirements", None)):
        if isinstance(question, Query) or (
            "queries" in getattr(question, "__dict__", {})
            and datalog_compiler.reads_no_rule(model, question)
        ):
            flush_and_evaluate(model, query=question)
            return
    # every derived row for the requirements, but for this question
    flush_and_evaluate(model, reader=question)


def check_for_reads(model: Any, reads: list) -> Callable[[], None]:
    """The check before a question given as the expressions it reads (a solve's
    roots, a prediction's features, edges and targets): `check_requirements`
    for those reads, settling first every rule due but raising for rules set
    aside only where the reads reach what they derive.

    A question reading no derived relation settles nothing, as a query reading
    none: the rules stay due for what reads them. Queued facts and
    requirements (which read every derived row) still settle, except inside
    the caller's transaction: the rules settle once it has ended, the engine
    writing their rows through a connection that cannot see it.
    """
    if datalog_compiler.reads_no_rule_under(model, reads) and (
        inside_transaction(model.con)
        or not (
            getattr(model, "requirements", None)
            or getattr(model, "constraints", None)
            or getattr(model, "_pending_rules", None)
        )
    ):
        return lambda: model._check_requirements_unsettled(reads)
    return lambda: model.check_requirements(reads)


def _check_settled(model: Any, query: Any, warn: bool) -> None:
    """The identity and requirement checks of `check_requirements`, on settled rules."""
    for concept in _identity_scans(model):
        sql = _identity_duplicates_sql(concept)
        if sql is not None and _has_rows(model, sql):
            raise ValueError(f"Identity uniqueness violation for concept '{concept._concept_name}'")
    for req_name, condition, violation_query in list(model.requirements):
        if condition is None:
            sql = model.constraints.get(req_name)
            if not sql:
                continue
        elif datalog_compiler.check_reads_set_aside(model, (condition, violation_query)):
            # Its check would read rows not current: it holds no answer yet.
            failing = compile_state_of(model).failing
            if failing is not None and guards((condition, violation_query), query):
                raise set_aside_error(failing)
            continue
        try:
            if condition is not None:
                sql = _check_sql(model, req_name, condition, violation_query)
            violated = _has_rows(model, sql)
        except Exception as error:
            raise_if_interrupt(error)
            if warn:
                warnings.warn(
                    f"drev: requirement '{req_name}' could not be checked: {fault_text(error)}",
                    RuntimeWarning,
                    stacklevel=3,
                )
                continue
            if not guards((condition, violation_query), query):
                continue  # it says nothing about this question
            raise ValueError(
                f"Requirement '{req_name}' could not be checked, and this question reads what "
                f"it constrains: {fault_text(error)}. Mend the rows its condition reads, or "
                "declare it again in a form that can be checked."
            ) from error
        if violated:
            raise ValueError(f"Requirement '{req_name}' violated" + violation_detail(model, sql))


# Key constraints DuckDB enforces on the tables of the current schema.
_ENFORCED_KEYS_SQL = (
    "SELECT lower(table_name), constraint_column_names FROM duckdb_constraints() "
    "WHERE constraint_type IN ('PRIMARY KEY', 'UNIQUE') "
    "AND database_name = current_database() AND schema_name = current_schema()"
)


def _enforced_unique_keys(model: Any) -> dict[str, list[frozenset]]:
    """Table name (lower case) -> the column sets a PRIMARY KEY or UNIQUE constraint holds unique.

    Read again after every schema change the connection proxy reports (the
    column cache's generation moves); a change it never sees is not noticed.
    """
    generation = _generation(model)
    cached = model.__dict__.get("_enforced_keys_cache")
    if generation is not None and cached is not None and cached[0] == generation:
        return cached[1]
    found: dict[str, list[frozenset]] = {}
    for table, columns in model.con.execute(_ENFORCED_KEYS_SQL).fetchall():
        found.setdefault(table, []).append(frozenset(c.lower() for c in columns))
    if generation is not None and _generation(model) == generation:
        model._enforced_keys_cache = (generation, found)
    return found


def _identity_scans(model: Any) -> list:
    """The concepts whose identities must be scanned for repeats before a query.

    Skipped: a concept without a table of its own (a CTE-backed one's rows are
    a query's, a view concept's its view's, whose table went when it was
    defined) and one whose identity a key constraint keeps unique. Judging
    the constraint costs more than many a warm query, so each concept's
    verdict is kept on the model until the schema generation moves; the
    verdicts hold their concepts, so an identity cannot pass to a new one.
    """
    generation = _generation(model)
    kept = model.__dict__.get("_identity_verdicts")
    verdicts: dict = kept[1] if kept is not None and kept[0] == generation else {}
    enforced = None
    scans = []
    views = getattr(model, "views", None) or {}
    for concept in model.concepts:
        if not getattr(concept, "_synced", True) or concept.__dict__.get("_is_cte_backed"):
            continue
        if concept._concept_name in views:
            continue
        verdict = verdicts.get(id(concept))
        if verdict is None or verdict[0] is not concept:
            if _keyed_by_its_making(model, concept):
                verdict = (concept, True)
            else:
                if enforced is None:
                    enforced = _enforced_unique_keys(model)
                verdict = (concept, _identity_enforced(concept, enforced))
            verdicts[id(concept)] = verdict
        if not verdict[1]:
            scans.append(concept)
    # Verdicts judged now are kept only if no schema change landed meanwhile.
    if enforced is not None and generation is not None and _generation(model) == generation:
        model._identity_verdicts = (generation, verdicts)
    return scans


def _keyed_by_its_making(model: Any, concept: Any) -> bool:
    """Whether the concept's table is the one its declaration made, which the
    library creates with its identity as the primary key, and no statement
    has changed that table's shape since (the column cache follows them): no
    reading of the constraints is needed to know the identity kept unique."""
    return concept.__dict__.get("_table_pre_existed") is False and created_by_library(
        model, concept.table_name
    )


def _identity_enforced(concept: Any, enforced: dict[str, list[frozenset]]) -> bool:
    """Whether a constraint on the concept's table keeps its identity columns unique.

    A scan for repeated identities costs a full GROUP BY of the table on every
    query; a unique constraint on a subset of the identity columns makes one
    impossible.
    """
    table = str(concept.table_name).lower()
    keys = list(concept.get_identity_scheme()) or [get_pk_column(concept)]
    identity = frozenset(str(k).lower() for k in keys)
    return any(unique <= identity for unique in enforced.get(table, ()))
