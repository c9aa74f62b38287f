"""Checking and serialising a `Problem`, and the solve driver that hands it to the engine.

The problem travels to the engine as one PROBLEM node of AST text holding its
variables, constraints, objective and every concept variable they mention.
Identity lookups (``Item.to_identity(code="a")``) are hoisted out of the
expressions into equality filters first, so the engine sees plain references.
"""

from __future__ import annotations

import contextlib
import warnings
from collections.abc import Iterable, Iterator
from typing import Any

import duckdb
import pandas

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.compiler.ast_serializer import serialize_node
from korvo_duckdb.compiler.ast_text import escape
from korvo_duckdb.compiler.catalog_sync import (
    catalog_is_current,
    sync_catalog_to_cpp,
    vouched_write,
)
from korvo_duckdb.compiler.utils import bind_definition, get_alias, same_held_parts
from korvo_duckdb.concept import Concept
from korvo_duckdb.concept_reference import ConceptReference
from korvo_duckdb.connection_lock import registered_frame, statement_lock_of
from korvo_duckdb.expression import (
    AliasedExpression,
    DistinctExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
)
from korvo_duckdb.held_table_epochs import solve_write_epochs
from korvo_duckdb.keyword_options import (
    FLAG,
    NUMBER,
    WHOLE,
    OptionKind,
    check_options,
    optional,
)
from korvo_duckdb.model_requirements import check_for_reads
from korvo_duckdb.preflight import before_question, serving_question
from korvo_duckdb.reasoners.prescriptive.prescriptive_result import ProblemSolveInfo
from korvo_duckdb.reasoners.prescriptive.prescriptive_writeback import (
    tables_written_by,
    write_back_solution,
)
from korvo_duckdb.relationship import Relationship
from korvo_duckdb.sql_text import first_row
from korvo_duckdb.storage_mapping import inside_transaction

__all__ = [
    "collect_concept_references",
    "compile_prescriptive_problem",
    "serialize_prescriptive_problem",
]

_COMPARISONS = frozenset({"<=", ">=", "=", "==", "!=", "<", ">"})
_EQUALITIES = frozenset({"=", "=="})
_SOS_MARKERS = frozenset({"sos1", "sos2"})

_SOLVER_COLUMNS = (
    "element_type, name, key, value, in_conflict, status, reduced_cost, basis_status, sol_index"
)
_SOLVER_FUNCTION = "drev_solve_prescriptive"


def _field(node: Any, name: str) -> Any:
    """A member the node holds itself: references answer unknown names as properties."""
    fields = getattr(node, "__dict__", None)
    return fields.get(name) if isinstance(fields, dict) else None


# ----------------------------------------------------------------------
# Concept references and alias checks
# ----------------------------------------------------------------------


def _concept_type_name(node: Any) -> Any:
    """The name of the concept behind `node` (a concept or a reference), else None."""
    concept = node.concept if isinstance(node, ConceptReference) else node
    if isinstance(concept, Concept):
        return concept._concept_name
    return None


def _check_alias_collision(alias: Any, node: Any, refs: dict) -> None:
    """Refuse an alias that would stand for two differently named concepts."""
    existing = refs.get(alias)
    if existing is None or existing is node:
        return
    existing_type = _concept_type_name(existing)
    new_type = _concept_type_name(node)
    if existing_type is None or new_type is None:
        return
    if str(existing_type) != str(new_type):
        raise ValueError(
            f'prescriptive solver: alias "{alias}" is ambiguous in this problem -- it refers to '
            f'both a "{existing_type}" concept and a "{new_type}" concept (for example, one may '
            f'be an explicit .ref("{alias}") alias for a different concept type, while the other '
            "is that exact string used elsewhere as a concept's own name/alias). Rename one of "
            "them (e.g. choose a different .ref(...) alias string) to resolve this collision."
        )


def collect_concept_references(node: Any, refs: dict, visited: set | None = None) -> None:
    """Record in `refs` (alias -> node, first insertion order) every concept variable in `node`."""
    if node is None:
        return
    if visited is None:
        visited = set()
    if id(node) in visited:
        return
    visited.add(id(node))

    def walk(child: Any) -> None:
        collect_concept_references(child, refs, visited)

    if isinstance(node, ConceptReference):
        _check_alias_collision(node.alias, node, refs)
        refs[node.alias] = node
        path = _field(node, "relationship_path")
        if path is not None:
            walk(path)
    elif isinstance(node, Concept):
        alias = get_alias(node)
        _check_alias_collision(alias, node, refs)
        refs[alias] = node
        path = _field(node, "relationship_path")
        if path is not None:
            walk(path)
    elif isinstance(node, Relationship):
        companion = _field(node, "concept")
        if companion is not None:
            walk(companion)
    elif isinstance(node, PropertyReference):
        owner = node.concept_ref
        walk(owner)
        definition = getattr(node.prop_obj, "definition", None)
        if definition is not None:
            walk(bind_definition(definition, owner))
    elif isinstance(node, PropertyReferenceCall):
        walk(node.prop_ref)
        walk(node.target)
    elif isinstance(node, RelationshipCall):
        walk(node.rel)
        for arg in node.args:
            walk(arg)
    elif isinstance(node, Expression):
        walk(node.left)
        walk(node.right)
    elif isinstance(node, (AliasedExpression, PresenceExpression, NegatedExpression)):
        walk(node.expr)
    elif isinstance(node, DistinctExpression):
        for expr in node.exprs:
            walk(expr)
    elif isinstance(node, FunctionCallExpression):
        for arg in node.args:
            walk(arg)
    elif isinstance(node, AggregateExpression):
        walk(node.arg)
        for per in node._per:
            walk(per)
        for agg_filter in node._filters:
            walk(agg_filter)


# ----------------------------------------------------------------------
# Lookup hoisting and the PROBLEM text
# ----------------------------------------------------------------------


def _process_lookups(node: Any, target_filters_list: list) -> None:
    """Turn identity lookups in `node` into equality filters appended to the list.

    Lookups inside an aggregate's filters stay with that aggregate; consumed
    lookups are emptied, so each becomes filters once only.
    """
    if node is None:
        return
    if type(node).__name__ == "AggregateExpression":
        kept: list = []
        for agg_filter in _field(node, "_filters") or ():
            _process_lookups(agg_filter, kept)
            kept.append(agg_filter)
        node._filters = kept
        return
    if isinstance(node, ConceptReference):
        lookups = _field(node, "lookup_fields")
        if lookups:
            properties = node.concept.properties
            for field, value in lookups.items():
                reference = PropertyReference(node, field, properties.get(field))
                target_filters_list.append(Expression(reference, "=", value))
            node.lookup_fields = {}
        return
    if isinstance(node, (Concept, PropertyReference)):
        return
    fields = getattr(node, "__dict__", None)
    if not isinstance(fields, dict):
        return
    for member in ("left", "right", "expr"):
        if member in fields:
            _process_lookups(fields[member], target_filters_list)
    if "exprs" in fields:
        for expr in fields["exprs"]:
            _process_lookups(expr, target_filters_list)
    if "arg" in fields:
        _process_lookups(fields["arg"], target_filters_list)
    if "args" in fields:
        for arg in fields["args"]:
            if isinstance(arg, list):
                for item in arg:
                    _process_lookups(item, target_filters_list)
            else:
                _process_lookups(arg, target_filters_list)
    for member in ("prop_ref", "target"):
        if member in fields:
            _process_lookups(fields[member], target_filters_list)


def _hoisted(filters: Any) -> list:
    """A new filter list: each filter preceded by the equality filters of its lookups."""
    result: list = []
    for item in filters or ():
        _process_lookups(item, result)
        result.append(item)
    return result


def _filters_node(filters: list) -> str:
    text = "".join(serialize_node(f) for f in filters)
    return f"[11,,,{text}]" if text else ""


def _bound(value: Any) -> str:
    return "[5,,NULL]" if value is None else serialize_node(value)


def serialize_prescriptive_problem(problem: Any) -> str:
    """The PROBLEM node of `problem`, the text the engine's solver reads.

    Hoists lookups in place first: variables' `where`, constraints'
    `default_filters` and the objective's `filters` become new lists holding the
    equality filters, and serialising again gives the same text.
    """
    for variable in problem.variables:
        variable.where = _hoisted(variable.where)
    for constraint in problem.constraints:
        filters = _hoisted(constraint.default_filters)
        _process_lookups(constraint.constraint_expr, filters)
        constraint.default_filters = filters
    for objective in problem.objectives:
        # A lookup outside an aggregate's filters picks the rows the objective
        # ranges over: it stays as a filter of the objective, never dropped.
        filters = _hoisted(getattr(objective, "filters", None))
        _process_lookups(objective.objective_expr, filters)
        objective.filters = filters

    refs: dict = {}
    for variable in problem.variables:
        collect_concept_references(variable.lower, refs)
        collect_concept_references(variable.upper, refs)
        collect_concept_references(variable.base_concept, refs)
        for item in variable.where:
            collect_concept_references(item, refs)
    for constraint in problem.constraints:
        collect_concept_references(constraint.constraint_expr, refs)
        for item in constraint.default_filters:
            collect_concept_references(item, refs)
    for objective in problem.objectives:
        collect_concept_references(objective.objective_expr, refs)
        for item in objective.filters:
            collect_concept_references(item, refs)

    variables = []
    for variable in problem.variables:
        concept_name = escape(variable.base_concept._concept_name)
        variables.append(
            f"[6,{escape(variable.name)},{escape(variable.var_type)},"
            f"{_bound(variable.lower)}{_bound(variable.upper)}"
            f"[0,{concept_name},Concept][1,{escape(variable.prop_ref.name)},{concept_name}]"
            f"{_filters_node(variable.where)}]"
        )
    constraints = []
    for constraint in problem.constraints:
        keys = "".join(f"[5,,{escape(key)}]" for key in constraint.keyed_by)
        constraints.append(
            f"[6,{escape(constraint.name)},,{serialize_node(constraint.constraint_expr)}"
            f"{_filters_node(constraint.default_filters)}[12,,,{keys}]]"
        )
    objectives = [
        f"[6,{escape(objective.sense)},,{serialize_node(objective.objective_expr)}"
        f"{_filters_node(objective.filters)}]"
        for objective in problem.objectives
    ]
    references = "".join(serialize_node(node) for node in refs.values())
    return (
        f"[18,,,[19,,,{''.join(variables)}][20,,,{''.join(constraints)}]"
        f"[21,,,{''.join(objectives)}][12,,,{references}]]"
    )


# The problem's last text and what it was made from: (declarations, text).
_TEXT_MADE = "_serialized_problem"


def _declarations(problem: Any) -> list:
    """Everything the problem's text is made from, each declaration's parts
    as they stand: a part replaced, or a filter added, gives another list."""
    parts: list = []
    for variable in problem.variables:
        parts += [variable, variable.name, variable.var_type, variable.base_concept]
        parts += [variable.prop_ref, variable.lower, variable.upper, *(variable.where or ())]
    for constraint in problem.constraints:
        parts += [constraint, constraint.name, constraint.constraint_expr]
        parts += [*(constraint.default_filters or ())]
        keys = constraint.keyed_by
        for key in keys:
            parts += [key, keys[key]] if isinstance(keys, dict) else [key]
    for objective in problem.objectives:
        parts += [objective, objective.sense, objective.objective_expr]
        parts += [*(getattr(objective, "filters", None) or ())]
    return parts


def _problem_text(problem: Any) -> str:
    """`serialize_prescriptive_problem(problem)`, made again only when a declaration
    changed: one of the problem's own, or the model's since its catalog was
    last registered with the engine (a re-solve of the same problem over new
    rows reuses its text)."""
    held = problem.__dict__.get(_TEXT_MADE)
    if held is not None and catalog_is_current(problem.model):
        parts, text = held
        if same_held_parts(parts, _declarations(problem), str):
            return text
    text = serialize_prescriptive_problem(problem)
    # Taken after serialising, which replaces the filter lists with hoisted ones.
    problem.__dict__[_TEXT_MADE] = (_declarations(problem), text)
    return text


# ----------------------------------------------------------------------
# Validation
# ----------------------------------------------------------------------


def _validate_constraints(constraints: Any) -> None:
    """Refuse the first constraint whose shape the solver does not accept."""
    for constraint in constraints:
        expr = constraint.constraint_expr
        if isinstance(expr, AggregateExpression) and expr.func == "ALL_DIFFERENT":
            continue
        if isinstance(expr, FunctionCallExpression) and expr.func_name in _SOS_MARKERS:
            if len(expr.args) != 1:
                raise ValueError(
                    "special_ordered_set_type_1/2() requires exactly one variable argument"
                )
            continue
        if not isinstance(expr, Expression):
            raise TypeError("Constraint must be an expression")
        if expr.op == "implies":
            left, right = expr.left, expr.right
            if not (isinstance(left, Expression) and left.op in _EQUALITIES):
                raise ValueError("implies() antecedent must be a binary comparison (e.g. x == 1)")
            if not (isinstance(right, Expression) and right.op in _COMPARISONS):
                raise ValueError(
                    "implies() consequent must be a comparison constraint (<=, >=, ==, !=, <, >)"
                )
            continue
        if expr.op not in _COMPARISONS:
            raise TypeError("Constraint must be a comparison expression (<=, >=, ==, !=, <, >)")


def _validate_variables(variables: Any) -> None:
    """Refuse the first variable without a single instance in the current data."""
    for variable in variables:
        base = variable.base_concept
        scheme = base.get_identity_scheme()
        projections = [getattr(base, field) for field in scheme] if scheme else [base.id]
        query = base.model.select(*projections)
        if variable.where:
            query = query.where(*variable.where)
        # Whether one instance exists, not the instances themselves.
        found = first_row(base.model.con.execute(f"SELECT EXISTS ({query.to_sql()})"))
        if not found[0]:
            raise ValueError(
                f"Problem has 0 variable instances for variable on {base.name}. Make sure your "
                "where= filters match active data."
            )


# ----------------------------------------------------------------------
# The solve driver
# ----------------------------------------------------------------------


def _solver_options(options: dict) -> tuple[bool, int, float | None]:
    conflict = bool(options.get("conflict", False))
    solution_limit = int(options.get("solution_limit", 1) or 1)
    if solution_limit < 1:
        raise ValueError(f"solution_limit must be >= 1, got {solution_limit}")
    time_limit = options.get("time_limit_sec")
    if time_limit is not None:
        time_limit = float(time_limit)
        if not time_limit > 0.0:  # NaN too
            raise ValueError(
                f"time_limit_sec must be a positive number of seconds, got {time_limit}"
            )
    return conflict, solution_limit, time_limit


def _engine_has_solver(con: Any) -> bool:
    rows = first_row(
        con.execute(
            "SELECT count(*) FROM duckdb_functions() WHERE function_name = ?", [_SOLVER_FUNCTION]
        )
    )
    return bool(rows and rows[0])


# The solve's variable rows are handed over by the engine rather than returned
# with its other rows: the write-back reads each variable's, five typed
# columns, straight into the table its solution and variable tables show; a
# million instances never become rows of the solve's wide result.
_VARIABLE_FUNCTION = "drev_solve_variable"
_CONSTRAINT_FUNCTION = "drev_solve_constraint"
_HANDED_COUNTS = "variable_rows"
# The incremental views over each table the write-back may write, as they stand
# once the solver is done: a row per table (in_conflict NULL), then one per view.
_TABLE_VIEWS = "table_views"
_CONSTRAINT_COUNTS = "constraint_rows"
# A "variable_rows" row's key when the variable's rows name each instance by key_integer.
_INTEGER_KEYS = "integer"
# A kept variable's instances whose value moved since the answer its kept one
# replaced, when they are few: a count row, then one row per instance.
_MOVED_COUNTS = "variable_moved_rows"
_MOVED = "variable_moved"
# A variable's rows as the write-back reads them: of all its solutions, in row order.
_HANDED_COLUMNS = ("sol_index", "key", "value", "reduced_cost", "basis_status")


def _run_solver(
    con: Any,
    ast_text: str,
    conflict: bool,
    solution_limit: int,
    time_limit: float | None,
    keep: bool,
    grounding: bytes | None = None,
    write_epochs: str | None = None,
    view_tables: list[str] | None = None,
) -> SolverRows:
    """Solve `ast_text` and gather what its rows say; the variable rows stay handed over.

    With `keep`, a solve that found a solution leaves each variable's rows
    with the engine for its views to read (`drev_solve_kept`) until the
    variable's next such solve; the write-back puts the answer before back
    when this one is not written.

    `write_epochs`, when the model vouches for them (`solve_write_epochs`), let
    a re-solve's grounding tell the table parts no write touched since its last
    one without a pass over their rows.

    `view_tables`: the tables whose incremental views the result reports
    (`SolverRows.table_views`), so that writing them back asks no lookup.

    The caller holds the connection's statement lock until it has written the
    answer back, so no other solve on the connection replaces the handed rows first.
    """
    # The variable and constraint rows stay with the engine, read where they
    # are by the write-back: the result is a few rows whatever the problem's size.
    named = "variables => false, constraints => false"
    if keep:
        named += ", keep => true"
    params: list = [ast_text, conflict, solution_limit]
    if time_limit is not None:
        named = "time_limit_sec => ?, " + named
        params.append(time_limit)
    if grounding is not None:
        # Rows the caller's transaction sees, read on the caller's connection.
        named += ", grounding => ?"
        params.append(grounding)
    if write_epochs is not None:
        named += ", write_epochs => ?"
        params.append(write_epochs)
    if view_tables:
        named += ", view_tables => ?"
        params.append(view_tables)
    # Taken before the engine is asked: its report of the views is remembered
    # only if no view change forgot the views meanwhile.
    views_token = con.view_memo_token() if view_tables else None
    try:
        # The solver reads the problem's tables and writes none.
        with vouched_write(con, None):
            rows = _solve_statement(con, named, params, carry=grounding is None)
    except duckdb.CatalogException as error:
        # Asked only when the call failed: a solve that works runs no catalog query.
        if _engine_has_solver(con):
            raise
        raise RuntimeError(
            "Problem.solve: the engine's prescriptive solver is not available in this build "
            f"(the drev extension has no {_SOLVER_FUNCTION} table function). The problem was "
            "checked and serialised; nothing was solved and no table was written."
        ) from error
    answer = SolverRows.from_engine(con, rows)
    answer.table_views_token = views_token
    return answer


def _solve_statement(con: Any, named: str, params: list, carry: bool) -> list:
    """The solve statement's rows. With `carry`, the model's queued catalog
    registrations (the problem's own declarations, on its first solve) go in
    the statement, registered by the engine before it reads the problem,
    instead of in a statement of their own before it.

    A refused registration fails the statement before anything is solved:
    its rows are then issued on their own, as any flush issues them (a
    refusal reported as that flush reports it), and the problem is solved
    in a statement of its own."""
    carry_into = getattr(con, "registrations_carried", None) if carry else None
    if carry_into is None:
        return con.execute(_solve_text(named), params).fetchall()
    carrying = [*params, None]
    with carry_into(carrying) as taken:
        try:
            return con.execute(_solve_text(named + ", registrations => ?"), carrying).fetchall()
        except BaseException as error:
            if not taken:
                raise
            # Only a refusal's mark tells whether the engine took the rows before
            # the statement failed (an interrupt may come first): they are queued
            # again, and each registration being an upsert, issuing them twice is
            # harmless.
            con.put_back_registrations(taken[0])
            if not isinstance(error, duckdb.Error) or _REGISTRATIONS_REFUSED not in str(error):
                raise
    return con.execute(_solve_text(named), params).fetchall()


# How the engine's refusal of a carried registration opens.
_REGISTRATIONS_REFUSED = f"{_SOLVER_FUNCTION}: registrations: "


def _solve_text(named: str) -> str:
    return f"SELECT {_SOLVER_COLUMNS} FROM {_SOLVER_FUNCTION}(?, ?, ?, {named})"


_ROW_COLUMNS = [column.strip() for column in _SOLVER_COLUMNS.split(",")]


def _scalar(value: Any) -> Any:
    """A value of one result cell as Python has it: NULL (NaN in a frame) is None."""
    if value is None:
        return None
    if isinstance(value, float) and value != value:
        return None
    return value.item() if hasattr(value, "item") else value


class SolverRows:
    """What the solver's rows say, gathered in row order (the last status counts).

    `rows` is the result as a frame of the nine columns, or as a list of rows;
    `SolverRows.from_engine` gathers a solve whose variable rows the engine
    handed over instead, which the write-back reads with SQL where they are
    (`variable_source`) and Python only when asked for (`var_solved_rows`).
    """

    def __init__(self, rows: Any) -> None:
        if isinstance(rows, pandas.DataFrame):
            frame = rows.reset_index(drop=True)
            records = list(frame[_ROW_COLUMNS].itertuples(index=False, name=None))
        else:
            records = [tuple(row) for row in rows]
        grouped: dict = {}
        for row in records:
            if row[0] == "variable":
                grouped.setdefault(row[1], []).append(row)
        self._con: Any = None
        self._constraint_counts: dict = {}
        self.kept: set = set()
        self.kept_constraints: set = set()
        self.integer_keys: set = set()
        self.moved: dict = {}
        self.instance_counts: dict = {}
        # table: (the views a plain write keeps, every view), as the solve reported them
        self.table_views: dict = {}
        self.table_views_token: object = None  # the connection's view memo before the solve
        self._frames = {name: _variable_frame(part) for name, part in grouped.items()}
        others = [row for row in records if row[0] != "variable"]
        keys: dict = {}
        for row in others:
            if row[0] == "constraint":
                keys.setdefault(row[1], []).append(row[2])
        for name, part in grouped.items():
            keys[name] = [row[2] for row in part if _scalar(row[8]) == 0]
        self._repeating = {name for name, seen in keys.items() if len(set(seen)) < len(seen)}
        status = _scalar(records[-1][5]) if records else "ERROR"
        sols = {int(_scalar(row[8])) for part in grouped.values() for row in part}
        self._gather(others, status, list(grouped), sols)

    @classmethod
    def from_engine(cls, con: Any, rows: list) -> SolverRows:
        """The rows of a solve on `con` whose variable rows the engine handed over.

        `rows` are the solve's own rows in order; its "variable_rows" rows name
        each variable with its instance count and the number of solutions, and
        say 1 in in_conflict when the engine kept the variable's answer, and
        "integer" as the key when its rows' key_integer names each instance; its
        "constraint_rows" rows name each constraint with instances, and how many,
        and say 1 in in_conflict when the engine kept them for the constraint's view.
        A kept variable whose values moved at few instances since the answer
        its kept one replaced has a "variable_moved_rows" row (how many) and a
        "variable_moved" row for each (its key text and new value): `moved`.
        Asked with `view_tables`, its "table_views" rows name each table (with
        NULL in in_conflict), then each view over it as the key, with 1 in
        in_conflict for a view a plain write keeps and 0 for one of all views:
        `table_views`.
        """
        answer = cls.__new__(cls)
        answer._con = con
        answer._frames = {}
        answer._constraint_counts = {}
        answer.kept = set()
        answer.kept_constraints = set()
        answer.integer_keys = set()
        answer.moved = {}
        answer.instance_counts = {}
        answer.table_views = {}
        answer.table_views_token = None
        names: list = []
        sols: set = set()
        for kind, name, key, count, flag, _status, _reduced, _basis, solutions in rows:
            if kind == _CONSTRAINT_COUNTS:
                answer._constraint_counts[name] = int(count or 0)
                if flag == 1:
                    answer.kept_constraints.add(name)
            if kind == _HANDED_COUNTS and flag == 1:
                answer.kept.add(name)
            if kind == _HANDED_COUNTS and key == _INTEGER_KEYS:
                answer.integer_keys.add(name)
            if kind == _HANDED_COUNTS:
                answer.instance_counts[name] = int(count or 0)
            if kind == _HANDED_COUNTS and count and solutions:
                names.append(name)
                sols.update(range(int(solutions)))
            if kind == _MOVED_COUNTS:
                answer.moved[name] = []
            elif kind == _MOVED:
                answer.moved[name].append((key, count))
            elif kind == _TABLE_VIEWS:
                plain, every = answer.table_views.setdefault(name, ([], []))
                if flag is not None:  # else the table's own row
                    (plain if flag == 1 else every).append(key)
        # The engine grounds one column per instance key of a variable, and
        # one instance per key of a constraint.
        answer._repeating = set()
        status = rows[-1][5] if rows else "ERROR"
        handed = (_HANDED_COUNTS, _CONSTRAINT_COUNTS, _MOVED_COUNTS, _MOVED, _TABLE_VIEWS)
        others = [row for row in rows if row[0] not in handed]
        answer._gather(others, status if status is not None else "ERROR", names, sols)
        return answer

    def _gather(self, others: Iterable, status: Any, names: list, sols: set) -> None:
        """Read the rows other than "variable" ones, tuples of the nine columns in order."""
        self.status = status
        self.objective_value: Any = None
        self.relative_gap: Any = None
        self.solve_time_sec: Any = 0.0
        self.ground_time_sec: Any = None
        self.conflict_found = False
        self.constraint_solved: dict = {}
        # The engine's own words when it could not ground or solve the problem.
        self.messages: list = []
        self.variable_names: list = names
        self.sol_indices: set = sols
        for element_type, name, key, value, in_conflict, *_rest in others:
            if element_type == "status":
                self.conflict_found = _scalar(in_conflict) == 1
                self.objective_value = _scalar(value)
            elif element_type == "mip_gap":
                self.relative_gap = _scalar(value)
            elif element_type == "solve_time":
                self.solve_time_sec = _scalar(value)
            elif element_type == "ground_time":
                self.ground_time_sec = _scalar(value)
            elif element_type == "constraint":
                self.constraint_solved.setdefault(name, {})[key] = (
                    _scalar(in_conflict),
                    _scalar(value),
                )
            elif element_type == "error":
                self.messages.append(name)

    def has_constraint_rows(self, name: str) -> bool:
        """Whether the solve reported any instance of constraint `name`."""
        return bool(self.constraint_solved.get(name) or self._constraint_counts.get(name))

    def constraint_rows(self, name: str) -> dict:
        """Constraint `name`'s instances: key to (in_conflict, shadow_price), a key on
        several rows once with its last; read from the engine when it kept them."""
        if name in self.constraint_solved or not self._constraint_counts.get(name):
            return self.constraint_solved.get(name) or {}
        raw = getattr(self._con, "_con", self._con)
        read = raw.execute(
            f"SELECT key, in_conflict, shadow_price FROM {_CONSTRAINT_FUNCTION}(?)", [name]
        ).fetchall()
        solved = {key: (_scalar(flag), _scalar(price)) for key, flag, price in read}
        self.constraint_solved[name] = solved
        return solved

    def repeats_keys(self, name: str) -> bool:
        """Whether the variable (solution 0) or constraint `name` names one key on several rows."""
        return name in self._repeating

    @contextlib.contextmanager
    def variable_source(self, con: Any, name: str) -> Iterator[tuple[str, list]]:
        """(relation, its parameters) of variable `name`'s rows for the block's statements.

        Its columns are sol_index, key, value, reduced_cost and basis_status,
        every solution's rows in row order: the engine's handed rows, read
        where they are, or a frame of the rows this was given.
        """
        if self._con is not None:
            yield f"{_VARIABLE_FUNCTION}(?)", [name]
            return
        frame = self._frames.get(name)
        if frame is None:
            frame = _variable_frame([])
        with registered_frame(con, frame, "korvo_solver_rows_") as relation:
            yield relation, []

    @contextlib.contextmanager
    def constraint_source(self, con: Any, name: str) -> Iterator[tuple[str, list]]:
        """(relation, its parameters) of constraint `name`'s instances for the block's statements.

        Its columns are key, in_conflict (NULL for a flag of 0) and
        shadow_price, a key on several rows once with its last: the engine's
        handed rows, read where they are, or a frame of the rows this was given.
        """
        if self._con is not None:
            yield f"{_CONSTRAINT_FUNCTION}(?)", [name]
            return
        solved = self.constraint_solved.get(name) or {}
        frame = pandas.DataFrame(
            {
                "key": pandas.Series([str(key) for key in solved], dtype=object),
                "in_conflict": pandas.Series(
                    [int(flag) if flag else None for flag, _price in solved.values()],
                    dtype="Int64",
                ),
                "shadow_price": pandas.Series(
                    [None if price is None else float(price) for _flag, price in solved.values()],
                    dtype="float64",
                ),
            }
        )
        with registered_frame(con, frame, "korvo_solver_rows_") as relation:
            yield relation, []

    def variable_frame(self, name: str) -> pandas.DataFrame:
        """Variable `name`'s rows: those given, or those the engine handed over on the
        solve's connection (read while it holds them, until its next solve)."""
        frame = self._frames.get(name)
        if frame is None and self._con is not None and name in self.variable_names:
            raw = getattr(self._con, "_con", self._con)
            frame = raw.execute(
                f"SELECT {', '.join(_HANDED_COLUMNS)} FROM {_VARIABLE_FUNCTION}(?)", [name]
            ).df()
            self._frames[name] = frame
        return frame if frame is not None else _variable_frame([])

    @property
    def var_solved_rows(self) -> dict:
        """Variable name to its (sol_index, key, value) rows of all solutions, in row order."""
        return {
            name: [
                (_scalar(sol), key, _scalar(value))
                for sol, key, value in zip(
                    part["sol_index"], part["key"], part["value"], strict=True
                )
            ]
            for name in self.variable_names
            for part in (self.variable_frame(name),)
        }

    def _solution_zero(self, column: str) -> dict:
        out: dict = {}
        for name in self.variable_names:
            part = self.variable_frame(name)
            zero = part[part["sol_index"] == 0]
            out[name] = {
                key: _scalar(item) for key, item in zip(zero["key"], zero[column], strict=True)
            }
        return out

    @property
    def var_reduced_cost(self) -> dict:
        """Variable name to (key to reduced cost) of solution 0."""
        return self._solution_zero("reduced_cost")

    @property
    def var_basis_status(self) -> dict:
        """Variable name to (key to basis status) of solution 0."""
        return self._solution_zero("basis_status")

    @property
    def is_solved(self) -> bool:
        if self.status in ("OPTIMAL", "SOLUTION_LIMIT"):
            return True
        return self.status == "TIME_LIMIT" and bool(self.variable_names)

    def solve_info(self, sensitivity: Any) -> ProblemSolveInfo:
        solved = self.is_solved
        info = ProblemSolveInfo(
            termination_status=self.status,
            objective_value=self.objective_value if solved else None,
            error="Solver error or model error" if self.status == "ERROR" else None,
            conflict=self.conflict_found,
            conflict_status="CONFLICT_FOUND" if self.conflict_found else "NO_CONFLICT_EXISTS",
            num_points=len(self.sol_indices) if self.sol_indices else None,
            sensitivity=sensitivity,
            relative_gap=self.relative_gap if solved else None,
            solve_time_sec=self.solve_time_sec,
        )
        info.ground_time_sec = self.ground_time_sec
        return info


def _variable_frame(rows: list) -> pandas.DataFrame:
    """The frame of one variable's "variable" rows (tuples of the nine columns), typed as
    the engine hands them over."""
    return pandas.DataFrame(
        {
            "sol_index": pandas.Series([_scalar(row[8]) for row in rows], dtype="int32"),
            "key": pandas.Series(
                [None if row[2] is None else str(row[2]) for row in rows], dtype=object
            ),
            "value": pandas.Series([_scalar(row[3]) for row in rows], dtype="float64"),
            "reduced_cost": pandas.Series([_scalar(row[6]) for row in rows], dtype="float64"),
            "basis_status": pandas.Series([_scalar(row[7]) for row in rows], dtype=object),
        }
    )


# The options a solve reads; a misspelt one would otherwise be ignored.
SOLVE_OPTIONS: dict[str, OptionKind] = {
    "conflict": FLAG,
    "solution_limit": optional(WHOLE),
    "time_limit_sec": optional(NUMBER),
    "sensitivity": FLAG,
}
_SOLVE_SYNONYMS = {
    "time_limit": "time_limit_sec",
    "timeout": "time_limit_sec",
    "max_solutions": "solution_limit",
}


def _problem_reads(problem: Any) -> list:
    """The expressions a solve of `problem` reads: its variables' properties,
    filters and bounds, its constraints' formulas, filters and keys, and its
    objectives. (Constraints and variables are concepts, which a walk of what an
    expression reads does not enter: their parts are named here.)"""
    roots: list = [problem.objectives]
    for constraint in problem.constraints:
        roots += [constraint.constraint_expr, constraint.default_filters, constraint.keyed_by]
    for variable in problem.variables:
        roots += [variable.prop_ref, variable.where, variable.lower, variable.upper]
    return roots


def _view_tables(con: Any, problem: Any) -> list[str] | None:
    """The tables a write-back of `problem` may write, for the solve to report their
    views; None on a connection that keeps no record of views (nothing to tell)."""
    if getattr(con, "view_memo_token", None) is None:
        return None
    return sorted(tables_written_by(problem))


def _grounding_in_callers_transaction(con: Any, ast_text: str) -> bytes:
    """The rows the problem grounds on, read in the caller's open transaction.

    The engine's own connection reads committed rows only, so inside the
    caller's transaction the grounding queries run here, in the caller's
    statements, and their rows go to the solve as one BLOB: the problem is
    solved over what the transaction sees, its uncommitted writes included.
    """
    feed = first_row(con.execute("SELECT drev_solve_grounding_sql(?)", [ast_text]))
    # An aggregate without GROUP BY answers one row, rows or none.
    return bytes(first_row(con.execute(str(feed[0])))[0])


def compile_prescriptive_problem(problem: Any, **options: Any) -> None:
    """Check, serialise and solve `problem`; the outcome is left in its `_solve_info`.

    Options: `conflict` (find the conflicting constraints of an infeasible
    problem), `solution_limit` (>= 1), `time_limit_sec` (> 0), `sensitivity`;
    any other keyword is refused before anything runs.
    """
    options = check_options("Problem.solve", options, SOLVE_OPTIONS, _SOLVE_SYNONYMS)
    model = problem.model
    con = model.con
    # The rules the problem reads settle first; rules set aside elsewhere do not
    # keep it back, and a problem reading no derived relation settles nothing.
    check = check_for_reads(model, _problem_reads(problem))
    # The problem's own declarations are serialised below, so the catalog is
    # judged after them rather than by this step's answer. The settle's own
    # statements take no step of their own.
    with serving_question(model):
        before_question(model, check)
    _validate_constraints(problem.constraints)
    conflict, solution_limit, time_limit = _solver_options(options)
    ast_text = _problem_text(problem)
    # The engine grounds the problem against its catalog: registered again
    # first when a declaration (the problem's own, on its first solve) changed
    # it, and left alone when nothing did.
    if not catalog_is_current(model):
        sync_catalog_to_cpp(model)
    with statement_lock_of(con):
        # Inside a caller's transaction, which may roll the write-back back, the
        # engine keeps nothing: the views then read a table the rollback takes too.
        keep = not inside_transaction(con)
        epochs = solve_write_epochs(model) if keep else None
        try:
            # The solver reads the problem's tables and writes none; its statements
            # read what the step above brought up to date.
            with serving_question(model):
                with vouched_write(con, None):
                    grounding = None if keep else _grounding_in_callers_transaction(con, ast_text)
                answer = _run_solver(
                    con,
                    ast_text,
                    conflict,
                    solution_limit,
                    time_limit,
                    keep,
                    grounding,
                    epochs,
                    _view_tables(con, problem),
                )
        except duckdb.Error:
            # A variable without instances is the fault to name, ahead of what
            # the engine made of it; a caller's transaction the failure aborted
            # answers no question, and the failure itself is reported.
            if not inside_transaction(con):
                _validate_variables(problem.variables)
            raise
        # A variable the answer has values of has instances: only the others
        # (all of them, when nothing was solved) are asked whether they have
        # any, so a solve that found values runs no statement for the check.
        unanswered = [v for v in problem.variables if v.name not in answer.variable_names]
        _validate_variables(unanswered)
        info = answer.solve_info(options.get("sensitivity", False))
        problem._solve_info = info
        if answer.messages:
            # The solve's record keeps the fixed error text; the reason goes with it
            # and is shown, since a failed solve raises nothing.
            info.error_detail = "; ".join(answer.messages)
            warnings.warn(f"Problem.solve: {info.error_detail}", RuntimeWarning, stacklevel=3)
        writing = getattr(con, "writing_engine_answer", None)
        with writing() if writing is not None else contextlib.nullcontext():
            write_back_solution(problem, answer)
