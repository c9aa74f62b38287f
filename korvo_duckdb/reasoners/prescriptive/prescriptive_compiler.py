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
from korvo_duckdb.compiler.utils import bind_definition, get_alias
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
from korvo_duckdb.keyword_options import (
    FLAG,
    NUMBER,
    WHOLE,
    OptionKind,
    check_options,
    optional,
)
from korvo_duckdb.reasoners.prescriptive.prescriptive_result import ProblemSolveInfo
from korvo_duckdb.reasoners.prescriptive.prescriptive_writeback import (
    made_scratch_tables,
    write_back_solution,
)
from korvo_duckdb.relationship import Relationship
from korvo_duckdb.sql_text import first_row, quote_identifier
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


# The solver's rows land in this temporary table of the connection and are read
# there with SQL: a million "variable" rows never become Python objects. It is
# emptied, not dropped, between solves, so a repeated solve makes no table.
ANSWER_TABLE = "drev_solve_answer"
# Marks, among the connection's made scratch tables, that the answer table stands empty.
_EMPTY_ANSWER = "answer table emptied"
_ANSWER_COLUMNS = (
    "element_type VARCHAR, name VARCHAR, key VARCHAR, value DOUBLE, in_conflict BIGINT, "
    "status VARCHAR, reduced_cost DOUBLE, basis_status VARCHAR, sol_index BIGINT"
)


def _run_solver(
    con: Any, ast_text: str, conflict: bool, solution_limit: int, time_limit: float | None
) -> SolverRows:
    """Solve `ast_text` into the connection's answer table and gather what its rows say.

    The caller holds the connection's statement lock until it has written the
    answer back, so no other solve on the connection replaces the rows first.
    """
    if time_limit is None:
        call = f"{_SOLVER_FUNCTION}(?, ?, ?)"
        params: list = [ast_text, conflict, solution_limit]
    else:
        call = f"{_SOLVER_FUNCTION}(?, ?, ?, time_limit_sec => ?)"
        params = [ast_text, conflict, solution_limit, time_limit]
    table = quote_identifier(ANSWER_TABLE)
    # The scratch table is the driver's alone: made and emptied on the raw
    # connection, it is no write the model's upkeep has to follow.
    # Every solve empties it once it has written the answer back; only a solve
    # that failed on the way may have left rows, and only that one clears the
    # mark that it stands empty.
    raw = getattr(con, "_con", con)
    made = made_scratch_tables(con)
    if table not in made:
        made.discard(_EMPTY_ANSWER)
        raw.execute(f"CREATE TEMP TABLE IF NOT EXISTS {table} ({_ANSWER_COLUMNS})")
    if _EMPTY_ANSWER not in made:
        raw.execute(f"DELETE FROM {table}")
    made.discard(_EMPTY_ANSWER)
    insert = f"INSERT INTO {table} SELECT {_SOLVER_COLUMNS} FROM {call}"
    try:
        # The solver reads the problem's tables and writes none: its rows land
        # in the scratch table, over which no foreign key stands.
        with vouched_write(con, None):
            try:
                con.execute(insert, params)
            except duckdb.CatalogException:
                if table not in made or inside_transaction(con):
                    raise
                # The table the connection was known to hold is gone (dropped by
                # hand); outside a transaction nothing was aborted: make it again.
                made.discard(table)
                raw.execute(f"CREATE TEMP TABLE IF NOT EXISTS {table} ({_ANSWER_COLUMNS})")
                con.execute(insert, params)
    except duckdb.CatalogException as error:
        made.discard(table)
        # Asked only when the call failed: a solve that works runs no catalog query.
        if _engine_has_solver(con):
            raise
        raise RuntimeError(
            "Problem.solve: the engine's prescriptive solver is not available in this build "
            f"(the drev extension has no {_SOLVER_FUNCTION} table function). The problem was "
            "checked and serialised; nothing was solved and no table was written."
        ) from error
    return SolverRows.from_table(con, table)


_ROW_COLUMNS = [column.strip() for column in _SOLVER_COLUMNS.split(",")]
_VARIABLE_COLUMNS = ["name", "key", "value", "sol_index", "reduced_cost", "basis_status"]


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
    `SolverRows.from_table` reads the rows the driver left in a table instead.
    Either way the "variable" rows (a million for a problem of a million
    instances) are not gathered here: the write-back reads them with SQL
    from `variable_rows`, and the dictionaries over them are built only when
    asked for.
    """

    def __init__(self, rows: Any) -> None:
        if isinstance(rows, pandas.DataFrame):
            frame = rows
        else:
            records = []
            for row in rows:
                element_type, name, key, value, in_conflict, status, reduced, basis, sol = row
                records.append(
                    (element_type, name, key, value, in_conflict, status, reduced, basis, sol)
                )
            frame = pandas.DataFrame.from_records(records, columns=_ROW_COLUMNS)
        frame = frame.reset_index(drop=True)
        # the position of each row, so that "the last row of a key wins" holds in SQL too
        frame.insert(0, "pos", range(len(frame)))
        is_variable = frame["element_type"] == "variable"
        variables = frame.loc[is_variable, ["pos", *_VARIABLE_COLUMNS]]
        self._frame: pandas.DataFrame | None = frame
        self._variable_frame: pandas.DataFrame | None = variables
        self._table: str | None = None
        self._con: Any = None
        zero = variables[variables["sol_index"] == 0]
        constraints = frame[frame["element_type"] == "constraint"]
        self._repeating = set(zero.loc[zero.duplicated(["name", "key"]), "name"]) | set(
            constraints.loc[constraints.duplicated(["name", "key"]), "name"]
        )
        status = _scalar(frame["status"].iloc[-1]) if len(frame) else "ERROR"
        self._gather(
            frame.loc[~is_variable, _ROW_COLUMNS].itertuples(index=False, name=None),
            status,
            list(dict.fromkeys(variables["name"])),
            {int(sol) for sol in variables["sol_index"].unique()} if len(variables) else set(),
        )

    @classmethod
    def from_table(cls, con: Any, table: str) -> SolverRows:
        """The rows the engine answered into `table` (quoted), read where they lie."""
        answer = cls.__new__(cls)
        # One statement: every row but the "variable" ones, and one row per
        # variable and solution standing for those, each with its first and
        # last position; the last row's status is the one that counts.
        rows = con.execute(
            "SELECT rowid, rowid, element_type, name, key, value, in_conflict, status, sol_index "
            f"FROM {table} WHERE element_type IS DISTINCT FROM 'variable' "
            "UNION ALL SELECT min(rowid), max(rowid), 'variable', name, NULL, NULL, NULL, "
            f"arg_max(status, rowid), sol_index FROM {table} WHERE element_type = 'variable' "
            "GROUP BY name, sol_index"
        ).fetchall()
        # a few hundred rows as tuples: no frame is built for them
        rows.sort(key=lambda row: row[0])
        status = max(rows, key=lambda row: row[1])[7] if rows else None
        names = list(dict.fromkeys(row[3] for row in rows if row[2] == "variable"))
        sols = {int(row[8]) for row in rows if row[2] == "variable"}
        others = [
            (kind, name, key, value, in_conflict, row_status, None, None, sol)
            for _first, _last, kind, name, key, value, in_conflict, row_status, sol in rows
            if kind != "variable"
        ]
        answer._frame = None
        answer._variable_frame = None
        answer._table = table
        answer._con = con
        # The engine grounds one column per instance key of a variable, and
        # one instance per key of a constraint.
        answer._repeating = set()
        answer._gather(
            others,
            status if status is not None else "ERROR",
            names,
            sols,
        )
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

    def repeats_keys(self, name: str) -> bool:
        """Whether the variable (solution 0) or constraint `name` names one key on several rows."""
        return name in self._repeating

    @contextlib.contextmanager
    def rows_relation(self, con: Any) -> Iterator[str]:
        """A relation of all the rows, readable by the block's statements.

        Its columns are `pos` (the row's position) and the nine columns of
        the solver's rows.
        """
        if self._table is not None:
            yield f"(SELECT rowid AS pos, {_SOLVER_COLUMNS} FROM {self._table})"
            return
        with registered_frame(con, self._frame, "korvo_solver_rows_") as name:
            yield name

    def _variables(self) -> pandas.DataFrame:
        if self._variable_frame is None:
            self._variable_frame = self._con.execute(
                f"SELECT rowid AS pos, {', '.join(_VARIABLE_COLUMNS)} FROM "
                f"{self._table} WHERE element_type = 'variable' ORDER BY rowid"
            ).df()
        return self._variable_frame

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
            for name, part in self._variables().groupby("name", sort=False)
        }

    def _solution_zero(self, column: str) -> dict:
        out: dict = {}
        for name, part in self._variables().groupby("name", sort=False):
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


def compile_prescriptive_problem(problem: Any, **options: Any) -> None:
    """Check, serialise and solve `problem`; the outcome is left in its `_solve_info`.

    Options: `conflict` (find the conflicting constraints of an infeasible
    problem), `solution_limit` (>= 1), `time_limit_sec` (> 0), `sensitivity`;
    any other keyword is refused before anything runs.
    """
    check_options("Problem.solve", options, SOLVE_OPTIONS, _SOLVE_SYNONYMS)
    model = problem.model
    model.check_requirements()
    con = model.con
    _validate_constraints(problem.constraints)
    conflict, solution_limit, time_limit = _solver_options(options)
    ast_text = serialize_prescriptive_problem(problem)
    # The engine grounds the problem against its catalog: registered again
    # first when a declaration (the problem's own, on its first solve) changed
    # it, and left alone when nothing did.
    if not catalog_is_current(model):
        sync_catalog_to_cpp(model)
    with statement_lock_of(con):
        raw = getattr(con, "_con", con)
        empty_answer = f"DELETE FROM {quote_identifier(ANSWER_TABLE)}"
        try:
            answer = _run_solver(con, ast_text, conflict, solution_limit, time_limit)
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
        try:
            _validate_variables(unanswered)
        except BaseException:
            with contextlib.suppress(duckdb.Error):
                raw.execute(empty_answer)
            raise
        info = answer.solve_info(options.get("sensitivity", False))
        problem._solve_info = info
        if answer.messages:
            # The solve's record keeps the fixed error text; the reason goes with it
            # and is shown, since a failed solve raises nothing.
            info.error_detail = "; ".join(answer.messages)
            warnings.warn(f"Problem.solve: {info.error_detail}", RuntimeWarning, stacklevel=3)
        try:
            write_back_solution(problem, answer)
        except BaseException:
            # In a caller's transaction that the failure aborted this cannot run,
            # and the failure that got there is the one to report.
            with contextlib.suppress(duckdb.Error):
                raw.execute(empty_answer)
            raise
        # The rows are written where they belong; the scratch copy is let go.
        raw.execute(empty_answer)
        if not inside_transaction(con):
            # committed: the table stands, empty, for the next solve
            made_scratch_tables(con).update((quote_identifier(ANSWER_TABLE), _EMPTY_ANSWER))
