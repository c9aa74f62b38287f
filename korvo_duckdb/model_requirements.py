"""Settling a model and checking its requirements.

`flush_and_evaluate` brings a model's derived data up to date: it alternates
Datalog evaluation and the application of pending bodyless rules until neither
has work left. `check_requirements` settles and then verifies identities and
declared requirements. Compiling a requirement's condition into violation SQL
needs the query compiler and arrives with it.
"""

from __future__ import annotations

import itertools
from typing import Any

from korvo_duckdb.loader_helpers import quote_identifier

__all__ = [
    "RuleResult",
    "build_identity_constraint_gql",
    "build_violation_sql",
    "check_requirements",
    "flush_and_evaluate",
    "require",
]

_MAX_SETTLE_PASSES = 10
_QUIET_MODES = ("collect", "skip")
_model_numbers = itertools.count(1)


class RuleResult:
    """One rule's outcome when rules are applied in "collect" or "skip" mode."""

    def __init__(self, rule: Any, description: str, ok: bool, error: Any = None) -> None:
        self.rule = rule
        self.description = description
        self.ok = ok
        self.error = error

    def __repr__(self) -> str:
        status = "ok" if self.ok else f"FAILED: {type(self.error).__name__}: {self.error}"
        return f"RuleResult({self.description}, {status})"


def build_violation_sql(model: Any, condition: Any) -> tuple:
    """The SQL selecting the rows that violate `condition`, and the violation query."""
    raise NotImplementedError(
        "require(...) needs the query compiler to turn its condition into violation SQL, "
        "which this build of korvo_duckdb does not include yet."
    )


def build_identity_constraint_gql(model: Any, concept: Any) -> str:
    """SQL listing `concept`'s identity key values held by more than one row."""
    from korvo_duckdb.compiler.utils import get_pk_column

    scheme = concept.get_identity_scheme()
    keys = [quote_identifier(key) for key in scheme] or [quote_identifier(get_pk_column(concept))]
    key_list = ", ".join(f"c1.{key}" for key in keys)
    return (
        f"SELECT {key_list} FROM {quote_identifier(concept.table_name)} c1 "
        f"GROUP BY {key_list} HAVING COUNT(*) > 1"
    )


def require(model: Any, arg1: Any, arg2: Any = None, name: Any = None) -> Any:
    """Register a requirement: ``require(model, "positive", cond)`` or ``require(model, cond, "positive")``."""
    if isinstance(arg1, str):
        req_name, condition = arg1, arg2
    else:
        condition, req_name = arg1, (name if name else arg2)
    if not req_name:
        number = model.__dict__.setdefault("_requirement_model_number", next(_model_numbers))
        model._requirement_counter = getattr(model, "_requirement_counter", 0) + 1
        req_name = f"requirement_{number}_{model._requirement_counter}"
    violation_sql, violation_query = build_violation_sql(model, condition)
    try:
        model.con.execute(
            "SELECT drev_register_constraint(?, ?)", [req_name, violation_sql]
        ).fetchall()
    except Exception:  # noqa: BLE001, S110 - the next catalog sync registers it again
        pass
    model._requirements.append((req_name, condition, violation_query))
    model.constraints[req_name] = violation_sql
    return (req_name, condition, violation_query)


def flush_and_evaluate(model: Any, on_error: str = "raise") -> Any:
    """Settle `model`: evaluate dirty rules and apply pending ones, alternately, at most 10 passes.

    Nothing happens while evaluation is deferred. Returns nothing under "raise",
    a list of `RuleResult` under "collect" and "skip".
    """
    quiet = on_error in _QUIET_MODES
    results: list = []
    if getattr(model, "_deferring_evaluation", False):
        return results if quiet else None
    from korvo_duckdb.compiler.datalog_compiler import evaluate_datalog_rules

    for _ in range(_MAX_SETTLE_PASSES):
        pending = bool(model._pending_rules)
        if not model.datalog_dirty and not pending:
            break
        if model.datalog_dirty:
            try:
                evaluate_datalog_rules(model)
            except Exception as err:
                if quiet:
                    results.append(RuleResult(None, "datalog evaluation", False, err))
                    break
                raise ValueError(str(err)) from err
        if pending:
            flushed = model.flush_pending_rules(on_error)
            if quiet:
                results.extend(flushed or [])
            if model.datalog_rules:
                model.datalog_dirty = True
    return results if quiet else None


def check_requirements(model: Any) -> None:
    """Settle `model`, then refuse duplicate identities and violated requirements with ValueError."""
    model.flush_and_evaluate()
    if getattr(model, "_bypass_requirements", False):
        return
    enforced = _enforced_unique_keys(model)
    for concept in model.concepts:
        if concept.__dict__.get("_is_cte_backed"):
            continue  # no table: its rows are a query's, with no identity to repeat
        if _identity_enforced(concept, enforced):
            continue  # DuckDB's own key constraint already refuses a repeated identity
        rows = model.con.execute(build_identity_constraint_gql(model, concept)).fetchall()
        if rows:
            raise ValueError(f"Identity uniqueness violation for concept '{concept._concept_name}'")
    for req_name, _condition, _query in model._requirements:
        violation_sql = model.constraints.get(req_name)
        if violation_sql and model.con.execute(violation_sql).fetchall():
            raise ValueError(f"Requirement '{req_name}' violated")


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
    from korvo_duckdb.column_cache import _generation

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


def _identity_enforced(concept: Any, enforced: dict[str, list[frozenset]]) -> bool:
    """Whether a constraint on the concept's table keeps its identity columns unique.

    A scan for repeated identities costs a full GROUP BY of the table on every
    query; a unique constraint on a subset of the identity columns makes one
    impossible.
    """
    from korvo_duckdb.compiler.utils import get_pk_column

    table = str(concept.table_name).lower()
    keys = list(concept.get_identity_scheme()) or [get_pk_column(concept)]
    identity = frozenset(str(k).lower() for k in keys)
    return any(unique <= identity for unique in enforced.get(table, ()))
