"""Procedure blocks: ``with model.procedure(*outputs) as p: ...``.

Inside a block the user overwrites (`assign`), merges into
(`with_arity(n).upsert`) or clears (`empty`) the relations given as outputs or
declared inside the block, runs literal SQL (`raw_sql`), and repeats a
recorded body with ``with p.loop():`` until a `break_if` condition holds.

Each operation's statements are built once, when it is called, and run as one
unit: in a transaction of their own when the caller has none open, so that a
failing statement leaves every relation as it was (an `assign` never leaves
its relation emptied); inside the caller's transaction a failure aborts that
transaction, as DuckDB does, and the error says so.
"""

from __future__ import annotations

import contextlib
import re
from collections.abc import Iterable
from typing import Any, Self

from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.compiler.datalog_compiler import _in_open_transaction
from korvo_duckdb.connection_lock import statement_lock_of
from korvo_duckdb.expression import AliasedExpression, PropertyReference
from korvo_duckdb.procedure_sql import (
    build_assign_sql,
    build_empty_sql,
    build_source_select,
    build_upsert_sql,
)
from korvo_duckdb.procedure_storage import resolve_relation_physical
from korvo_duckdb.query import Query
from korvo_duckdb.sql_text import first_row, quote_identifier
from korvo_duckdb.types import Integer

__all__ = ["MAX_LOOP_ITERATIONS", "LoopContext", "ProcedureContext"]

MAX_LOOP_ITERATIONS = 10000
_CONCEPT_PLACEHOLDER_RE = re.compile(r"\{Concept:")
_SINGLETON_NAME = "_ProcSingleton"


def _relation_identity(obj: Any) -> int:
    """One identity for a relation however it is named: all references share `prop_obj`."""
    if isinstance(obj, PropertyReference):
        return id(obj.__dict__.get("prop_obj"))
    return id(obj)


def _relation_name(relation: Any) -> Any:
    name = getattr(relation, "name", relation)
    return str(name) if isinstance(name, str) else name


def _get_singleton_concept(model: Any) -> Any:
    """The model's one-row concept that anchors concept-less procedure properties."""
    concept = getattr(model, "_proc_singleton", None)
    if concept is not None:
        return concept
    concept = model.Concept(_SINGLETON_NAME, identify_by={"id": Integer})
    table = quote_identifier(concept.table_name)
    model.con.execute(f"INSERT OR IGNORE INTO {table} (id) VALUES (0)").fetchall()
    model._proc_singleton = concept
    return concept


def _explained(error: Exception, note: str) -> Exception:
    """`error` again, of its own class, with `note` appended to its message."""
    try:
        explained = type(error)(f"{error}\n{note}")
    except Exception:  # noqa: BLE001 - a class that cannot be rebuilt keeps the note aside
        error.add_note(note)
        return error
    explained.__cause__ = error
    return explained


def _run_atomically(model: Any, stmts: list[str], call: str) -> None:
    """Run `stmts` in order as one unit on the model's connection.

    Without a transaction of the caller's, they run in one of their own and a
    failure rolls it back; inside the caller's, a failure aborts it (DuckDB
    keeps no savepoints) and the error tells the caller to roll back.
    """
    con = model.con
    with statement_lock_of(con):
        owned = bool(stmts) and not _in_open_transaction(con)
        if owned:
            con.execute("BEGIN TRANSACTION;").fetchall()
        try:
            for stmt in stmts:
                con.execute(stmt).fetchall()
            if owned:
                con.execute("COMMIT;").fetchall()
        except BaseException as error:
            if owned:
                with contextlib.suppress(Exception):
                    con.execute("ROLLBACK;").fetchall()
            if not isinstance(error, Exception):
                raise  # an interrupt: undone, and passed on as it is
            if owned:
                note = f"{call} failed and was rolled back: every relation is as it was before it."
            else:
                note = (
                    f"{call} failed inside the caller's open transaction, which DuckDB has now "
                    "aborted: ROLLBACK it (none of the transaction's writes are kept)."
                )
            raise _explained(error, note) from error


class ProcedureContext:
    """The scope of one procedure block over `model`, writing `outputs`."""

    def __init__(self, model: Any, outputs: Any) -> None:
        self.model = model
        self.outputs = tuple(outputs)
        self._output_ids = {_relation_identity(output) for output in self.outputs}
        self._local_ids: set[int] = set()
        self._active_loop: LoopContext | None = None

    # --- scope ------------------------------------------------------------

    def __enter__(self) -> Self:
        model = self.model
        self._orig_concept = model.Concept
        self._orig_property = model.Property
        self._orig_relationship = model.Relationship
        model.Concept = self._wrap_concept
        model.Property = self._wrap_property
        model.Relationship = self._wrap_relationship
        return self

    def __exit__(self, *exc_info: object) -> bool:
        model = self.model
        for name, saved in (
            ("Concept", self._orig_concept),
            ("Property", self._orig_property),
            ("Relationship", self._orig_relationship),
        ):
            # The model's own method again, rather than a bound copy shadowing it.
            if getattr(saved, "__self__", None) is model and getattr(
                saved, "__func__", None
            ) is getattr(type(model), name, None):
                model.__dict__.pop(name, None)
            else:
                setattr(model, name, saved)
        if exc_info[0] is None:
            compile_state_of(model).rules_changed()
        return False

    def _wrap_concept(self, *args: Any, **kwargs: Any) -> Any:
        result = self._orig_concept(*args, **kwargs)
        self._local_ids.add(_relation_identity(result))
        return result

    def _wrap_relationship(self, *args: Any, **kwargs: Any) -> Any:
        result = self._orig_relationship(*args, **kwargs)
        self._local_ids.add(_relation_identity(result))
        return result

    def _wrap_property(self, fstring: Any, *args: Any, **kwargs: Any) -> Any:
        if _CONCEPT_PLACEHOLDER_RE.search(fstring):
            prop = self._orig_property(fstring, *args, **kwargs)
            self._local_ids.add(_relation_identity(prop))
            return prop
        singleton = _get_singleton_concept(self.model)
        anchored = f"{{Concept:{singleton._concept_name}}} {fstring}"
        prop = self._orig_property(anchored, *args, **kwargs)
        reference = getattr(singleton, str(prop.name))
        self._local_ids.add(_relation_identity(prop))
        return reference

    def _check_relation_scope(self, relation: Any) -> None:
        identity = _relation_identity(relation)
        if identity in self._output_ids or identity in self._local_ids:
            return
        raise ValueError(
            f"Relation {_relation_name(relation)!r} is neither a procedure output (pass it as a "
            "model.procedure(...) argument) nor declared inside the procedure body -- a "
            "procedure can't mutate a global relation it wasn't given (mirrors ZUB wendle's "
            "'Global rule found in body')."
        )

    # --- statements ---------------------------------------------------------

    def _dispatch(self, stmts: list[str], call: str = "a procedure statement") -> None:
        """Record `stmts` into the loop being traced, or run them now as one unit."""
        if self._active_loop is not None:
            self._active_loop.statements.append((call, list(stmts)))
            return
        _run_atomically(self.model, list(stmts), call)
        self.model.datalog_dirty = True

    def empty(self, relation: Any) -> None:
        """Clear `relation` (a Property, a Relationship or a reference to one) entirely."""
        self._check_relation_scope(relation)
        shared = relation.prop_obj if isinstance(relation, PropertyReference) else relation
        phys = resolve_relation_physical(shared, self.model)
        self._dispatch(build_empty_sql(phys, self.model), f"p.empty({_relation_name(shared)})")

    def assign(self, cons: Any, *filters: Any) -> None:
        """Overwrite the relation of `cons` with exactly the rows `filters` select."""
        relation, phys, create, tmp = build_source_select(self.model, filters, cons)
        self._check_relation_scope(relation)
        call = f"p.assign({_relation_name(relation)}(...))"
        self._dispatch(build_assign_sql(phys, create, tmp), call)

    def with_arity(self, n: Any) -> _ArityBuilder:
        """A keyed merge: ``p.with_arity(2).upsert(Weight(a, b, w), ...)``."""
        return _ArityBuilder(self, n)

    def raw_sql(self, sql: str | Iterable[str]) -> None:
        """Run literal SQL: one text or an iterable of texts, in order."""
        stmts = [sql] if isinstance(sql, str) else list(sql)
        self._dispatch(stmts, "p.raw_sql(...)")

    # --- loops --------------------------------------------------------------

    def loop(self) -> LoopContext:
        """A do-while loop: ``with p.loop(): ...; p.break_if(...)``."""
        return LoopContext(self)

    def break_if(self, *filters: Any, empty: bool = False) -> None:
        """Stop the loop being traced after an iteration in which some row satisfies
        `filters` (with ``empty=True``: in which none does)."""
        loop = self._active_loop
        if loop is None:
            raise ValueError("p.break_if(...) may only be called inside a `with p.loop():` block.")
        query = Query(self.model, list(filters))
        query.select(AliasedExpression(1, "one"))
        sql = query.to_sql().strip().rstrip(";")
        loop.break_conditions.append((f"SELECT EXISTS ({sql})", empty))


class _ArityBuilder:
    """``p.with_arity(n)``: merges keyed by `arity` columns."""

    def __init__(self, proc: ProcedureContext, arity: Any) -> None:
        self.proc = proc
        self.arity = arity

    def upsert(self, cons: Any, *filters: Any) -> None:
        """Merge the rows `filters` select into the relation of `cons`."""
        proc = self.proc
        relation, phys, create, tmp = build_source_select(proc.model, filters, cons)
        proc._check_relation_scope(relation)
        stmts = build_upsert_sql(phys, create, tmp, self.arity, proc.model)
        call = f"p.with_arity({self.arity!r}).upsert({_relation_name(relation)}(...))"
        proc._dispatch(stmts, call)


class LoopContext:
    """A loop body traced once, then replayed until a stop condition holds."""

    def __init__(self, proc: ProcedureContext) -> None:
        self.proc = proc
        # (the call that recorded them, its statements), in recording order
        self.statements: list[tuple[str, list[str]]] = []
        self.break_conditions: list[tuple[str, Any]] = []

    def __enter__(self) -> Self:
        if self.proc._active_loop is not None:
            raise ValueError(
                "Nested `with p.loop():` blocks are not supported by the current wendle DSL "
                "implementation -- run them sequentially instead."
            )
        self.proc._active_loop = self
        return self

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> bool:
        self.proc._active_loop = None
        if exc_type is None:
            self._drive()
        return False

    def _drive(self) -> None:
        model = self.proc.model
        if not self.break_conditions:
            raise ValueError(
                "`with p.loop():` body recorded no p.break_if(...) condition -- it would never "
                "terminate."
            )
        con = model.con
        stmts = [stmt for _call, recorded in self.statements for stmt in recorded]
        calls = ", ".join(call for call, _ in self.statements) or "no statements"
        for iteration in range(1, MAX_LOOP_ITERATIONS + 1):
            _run_atomically(model, stmts, f"Iteration {iteration} of `with p.loop():` ({calls})")
            model.datalog_dirty = True
            for sql, empty in self.break_conditions:
                with statement_lock_of(con):
                    found = first_row(con.execute(sql))[0]
                if bool(found) != bool(empty):
                    return
        raise RuntimeError(
            f"Loop did not converge within {MAX_LOOP_ITERATIONS} iterations -- check the "
            "break_if(...) condition(s)."
        )
