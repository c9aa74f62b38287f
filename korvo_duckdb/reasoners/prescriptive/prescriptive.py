"""`Problem`: decision variables, constraints and one objective over a model.

A problem holds declarations, the last solve's record and a little bookkeeping;
checking, serialising and solving belong to the prescriptive compiler, which
`solve` reaches only when it is called.
"""

from __future__ import annotations

import json
import re
from typing import Any

from korvo_duckdb import node_kinds
from korvo_duckdb.compiler.ast_serializer import serialize_node
from korvo_duckdb.concept_reference import ConceptReference
from korvo_duckdb.expression import (
    NegatedExpression,
    PropertyReferenceCall,
    RelationshipCall,
)
from korvo_duckdb.interrupts import raise_if_interrupt
from korvo_duckdb.keyword_options import checked_options
from korvo_duckdb.library_log import log
from korvo_duckdb.model_requirements import RequirementWrapper, violation_detail
from korvo_duckdb.property import parse_fstring_placeholders
from korvo_duckdb.query import Query
from korvo_duckdb.reasoners.prescriptive.prescriptive_compiler import compile_prescriptive_problem
from korvo_duckdb.reasoners.prescriptive.prescriptive_constraint import (
    ProblemConstraint,
    ProblemObjective,
    highest_table_number,
)
from korvo_duckdb.reasoners.prescriptive.prescriptive_dsl import (
    all_different,
    implies,
    special_ordered_set_type_1,
    special_ordered_set_type_2,
)
from korvo_duckdb.reasoners.prescriptive.prescriptive_relations import refuse_unrelated_concepts
from korvo_duckdb.reasoners.prescriptive.prescriptive_result import ProblemSolveInfo
from korvo_duckdb.reasoners.prescriptive.prescriptive_retirement import (
    let_go_of_retired_variables,
    watch_variable,
)
from korvo_duckdb.reasoners.prescriptive.prescriptive_variable import (
    ProblemVariable,
    ProblemVariableValuesExpression,
)
from korvo_duckdb.sql_text import first_row, quote_identifier
from korvo_duckdb.storage_mapping import JoinTable
from korvo_duckdb.types import Float

__all__ = [
    "Problem",
    "ProblemVariableValuesExpression",
    "ProblemVariable",
    "ProblemConstraint",
    "ProblemObjective",
    "ProblemSolveInfo",
    "implies",
    "all_different",
    "special_ordered_set_type_1",
    "special_ordered_set_type_2",
]

VARIABLE_TYPES = ("cont", "int", "bin")
_INTEGER_TYPE_NAMES = ("integer", "int", "int64", "int128", "bigint")
# A variable's own tables ("variable_<n>", "drev_sol_variable_<n>") and those named
# after it ("Variable_<n>_domain_pairs"): another model on the connection, or a
# database file, may hold any of them.
_VARIABLE_TABLE = re.compile(r"^(?:drev_sol_)?Variable_(\d+)(?:_|$)", re.IGNORECASE)


def _requirement_expression(condition: Any, violation_query: Any) -> Any:
    """The condition the user wrote for a requirement, never its negation."""
    if hasattr(condition, "_original_condition"):
        return condition._original_condition
    if hasattr(violation_query, "_original_condition"):
        return violation_query._original_condition
    if isinstance(condition, Query):
        filters = condition.filters
        if filters and isinstance(filters[-1], NegatedExpression):
            return filters[-1].expr
    return condition


def _same_condition(a: Any, b: Any) -> bool:
    """Whether two conditions are one: the same node, or nodes of the same AST text.

    A requirement's violation query holds a copy of the condition the user
    wrote, so identity alone does not find it.
    """
    if a is b:
        return True
    try:
        return serialize_node(a) == serialize_node(b)
    except Exception:
        return False


def _without_requirement_negation(scope: list, condition: Any) -> list:
    """`scope` without the negation of `condition` a violation query carries.

    Only that one negation goes (the last match: the one the requirement added);
    negated conditions the user put in the scope stay.
    """
    for position in range(len(scope) - 1, -1, -1):
        item = scope[position]
        if isinstance(item, NegatedExpression) and _same_condition(item.expr, condition):
            return scope[:position] + scope[position + 1 :]
    return scope


def _called_property_message(label: str) -> str:
    return (
        f"solve_for received a CALLED property -- `{label}(...)`. Calling a property that "
        "spans two concepts (plus an extra index role beyond its value) builds a relationship "
        "call this cannot resolve to a single row set. Pass the property UNCALLED and express "
        f"the indexing with where=:\n    problem.solve_for(Concept.{label}, lower=..., "
        "where=[...])\nVariables indexed by an extra role beyond a property's 2 concepts + "
        "value are not supported yet."
    )


def _conceptless_property_message(prop: Any) -> str:
    fstring = getattr(prop, "fstring", "") or ""
    primitives = [p for p in parse_fstring_placeholders(fstring) if p["type"] == "Primitive"]
    value = primitives[-1] if primitives else None
    indexes = primitives[:-1]
    if value is not None and value["role"]:
        label = value["role"]
    elif getattr(prop, "name", None):
        label = prop.name
    else:
        label = "that property"
    shown = fstring.replace("{Primitive:", "{")
    lines = [
        f'solve_for received `{label}`, declared as f"{shown}" -- a property with no Concept '
        "in it. A variable is created per row of the property's owning concept, and this one "
        "has no owner, so there are no rows to create variables over."
    ]
    if indexes and value is not None:
        keys = ", ".join(f'"{p["role"]}": {p["name"]}' for p in indexes)
        lines.append(
            "Declare what it is indexed by as a concept, and hang the value off it:\n    Day = "
            f'model.Concept("Day", identify_by={{{keys}}})\n    Day.{label} = '
            f'model.Property(f"{{Day}} has {{{value["name"]}:{label}}}")\n    '
            f"problem.solve_for(Day.{label}, type=...)"
        )
    lines.append("Variables over a concept-less property are not supported.")
    return "\n".join(lines)


def _concept_of(ref: Any) -> Any:
    return ref.concept if isinstance(ref, ConceptReference) else ref


class Problem:
    """One optimisation problem over `model`."""

    def __init__(self, model: Any, value_type: Any = Float) -> None:
        self.model = model
        self.value_type = value_type
        self.variables: list = []
        self.constraints: list = []
        self.objectives: list = []
        self._solve_info: Any = None
        self._var_counter = 0
        self._weighted_binary_var_props: dict = {}

    # -- naming --------------------------------------------------------------

    def _next_var_name(self) -> str:
        """A "Variable_<n>" name never drawn before on this model, by any problem.

        The objects named after a variable live in the model's database, and a
        database file keeps those of earlier processes: the sequence is seeded
        from the tables already there.
        """
        sequence = getattr(self.model, "_prescriptive_var_seq", None)
        if sequence is None:
            sequence = self._highest_var_seq_on_disk()
        sequence += 1
        self.model._prescriptive_var_seq = sequence
        self._var_counter = sequence
        return f"Variable_{sequence}"

    def _highest_var_seq_on_disk(self) -> int:
        """The largest N of the database's tables named after a variable "Variable_<N>"; 0 if none."""
        return highest_table_number(self.model, _VARIABLE_TABLE)

    # -- decision variables ----------------------------------------------------

    @staticmethod
    def _default_var_type(prop_ref: Any) -> str:
        """ "int" for an Integer-declared property, else "cont"."""
        target = getattr(getattr(prop_ref, "prop_obj", None), "target_type", None)
        type_name = getattr(target, "name", None) or getattr(target, "__name__", None)
        if not type_name:
            type_name = "" if target is None else str(target)
        return "int" if str(type_name).strip().lower() in _INTEGER_TYPE_NAMES else "cont"

    @checked_options()
    def solve_for(
        self,
        prop_ref: Any,
        type: str | None = None,
        lower: Any = None,
        upper: Any = None,
        where: Any = None,
        name: Any = None,
        populate: bool = True,
    ) -> Any:
        """Declare a decision variable over `prop_ref` (e.g. ``Item.qty``) and return it.

        `type` is "cont", "int" or "bin" (default: "int" for an Integer property,
        else "cont"); `lower`/`upper` bound it (None: unbounded); `where` lists
        conditions on the concept selecting the rows that get a variable.
        """
        if type is None:
            type = self._default_var_type(prop_ref)
        if type not in VARIABLE_TYPES:
            raise ValueError(f"Unsupported variable type: {type}")
        # An earlier round's problem the program let go takes its tables with it.
        let_go_of_retired_variables(self.model)
        if isinstance(prop_ref, PropertyReferenceCall):
            target = prop_ref.target
            prop_obj = getattr(prop_ref.prop_ref, "prop_obj", None)
            if (
                isinstance(target, tuple)
                and len(target) == 2
                and getattr(prop_obj, "is_concept_to_concept", False)
                and getattr(prop_obj, "target_type", None) is not None
            ):
                return self._solve_for_weighted_binary(
                    prop_ref.prop_ref, target, type, lower, upper, where, name, populate
                )
        var_name = self._next_var_name()
        if isinstance(prop_ref, RelationshipCall):
            label = getattr(getattr(prop_ref, "rel", None), "name", None) or "the property"
            raise TypeError(_called_property_message(label))
        if isinstance(prop_ref, PropertyReferenceCall):
            prop_ref = prop_ref.prop_ref
        if not hasattr(prop_ref, "concept_ref"):
            if getattr(prop_ref, "concepts_and_roles", None) or not hasattr(prop_ref, "fstring"):
                raise TypeError(
                    "solve_for expects a concept property reference (e.g., Concept.property), "
                    f"got {_class_name(prop_ref)}"
                )
            raise TypeError(_conceptless_property_message(prop_ref))
        base_concept = _concept_of(prop_ref.concept_ref)
        variable = ProblemVariable(
            problem=self,
            name=var_name,
            base_concept=base_concept,
            prop_ref=prop_ref,
            var_type=type,
            lower=lower,
            upper=upper,
            where=where,
            name_keys=name,
            populate=populate,
        )
        self.variables.append(variable)
        watch_variable(self, variable)
        return variable

    def _solve_for_weighted_binary(
        self,
        source_prop_ref: Any,
        target_pair: Any,
        type: Any,
        lower: Any,
        upper: Any,
        where: Any,
        name: Any,
        populate: Any,
    ) -> ProblemVariable:
        """A variable over the bridge table of a weighted two-concept property.

        The domain is the bridge itself, so solved values written through the
        domain concept are the property's values everywhere in the model.
        """
        prop_obj = source_prop_ref.prop_obj
        mapped = prop_obj.mapped_to
        prop_label = prop_obj.name
        if not isinstance(mapped, JoinTable):
            raise TypeError(
                f"solve_for received `{prop_label}(...)`, a weighted-binary property with no "
                "JoinTable mapping synced yet -- attach it to a concept (e.g. "
                f"`Concept.{prop_label} = ...`) before calling solve_for on it."
            )
        if type is None:
            type = self._default_var_type(source_prop_ref)
        if type not in VARIABLE_TYPES:
            raise ValueError(f"Unsupported variable type: {type}")
        if id(prop_obj) in self._weighted_binary_var_props:
            raise ValueError(
                f"Variables already defined for {prop_label!r}. Each weighted-binary property "
                "can only be used once in solve_for()."
            )
        source_ref = source_prop_ref.concept_ref
        target_ref, _value = target_pair
        source_concept = _concept_of(source_ref)
        target_concept = _concept_of(target_ref)
        model = self.model
        # The model's pending rules settle before the domain's declarations, whose
        # statements would otherwise settle them and report a failing one as theirs.
        _settle_for_domain(model, prop_label)
        var_name = self._next_var_name()
        identity = {mapped.source_key: source_concept, mapped.target_key: target_concept}
        # The bridge table exists already and is only read by its two key
        # columns: the domain concept adopts it without any schema of its own.
        domain = model.Concept(
            f"{var_name}_domain",
            table_name=mapped.table_name,
            identify_by=dict(identity),
            sync=False,
        )
        value_col = prop_obj.column_name or prop_obj.name
        domain.value = model.Property(
            f"{{Concept:{domain._concept_name}}} has "
            f"{{Primitive:{prop_obj.target_type.name}:value}}",
            column_name=value_col,
        )
        extra_where: list = []

        def _normalize_domain_ref(ref: Any) -> Any:
            lookup_fields = _own(ref, "lookup_fields")
            if not lookup_fields:
                return ref
            fresh = ref.concept.ref()
            for field, value in lookup_fields.items():
                extra_where.append(getattr(fresh, field) == value)
            return fresh

        source_ref = _normalize_domain_ref(source_ref)
        target_ref = _normalize_domain_ref(target_ref)
        all_where = [*(where or ()), *extra_where]
        pairs_table = f"{var_name}_domain_pairs"
        pairs = model.Concept(
            f"{var_name}_pairs", table_name=pairs_table, identify_by=dict(identity)
        )
        new_pairs = pairs.new(**{mapped.source_key: source_ref, mapped.target_key: target_ref})
        # The two references stand in the body as well: the engine binds a
        # rule's variables from its body, and with no conditions every
        # combination of the two concepts' entities becomes a pair.
        model.where(source_ref, target_ref, *all_where).define(new_pairs)
        _settle_for_domain(model, prop_label)
        q_bridge = quote_identifier(mapped.table_name)
        q_pairs = quote_identifier(pairs_table)
        q_src = quote_identifier(mapped.source_key)
        q_tgt = quote_identifier(mapped.target_key)
        extra = first_row(
            model.con.execute(
                f"SELECT count(*) FROM {q_bridge} b WHERE NOT EXISTS (SELECT 1 FROM {q_pairs} p "
                f"WHERE p.{q_src} IS NOT DISTINCT FROM b.{q_src} AND p.{q_tgt} IS NOT DISTINCT "
                f"FROM b.{q_tgt})"
            )
        )[0]
        table_label = repr(mapped.table_name)
        if extra:
            raise ValueError(
                f"solve_for({prop_label!r}) would take {extra} row(s) already in {table_label} "
                "as decision variables and overwrite them: they lie outside the (source, target) "
                "pairs this call asks for, and the variable's domain is the whole bridge table.\n"
                f"Either widen `where=` so those pairs are part of the problem, or remove them "
                f"from {table_label} first. Nothing has been written."
            )
        try:
            model.con.execute(
                f"INSERT INTO {q_bridge} ({q_src}, {q_tgt}) SELECT DISTINCT p.{q_src}, "
                f"p.{q_tgt} FROM {q_pairs} AS p WHERE p.{q_src} IS NOT NULL AND p.{q_tgt} IS "
                "NOT NULL ON CONFLICT DO NOTHING"
            )
        except Exception as error:
            raise ValueError(
                f"solve_for({prop_label!r}) could not add its domain rows to bridge table "
                f"{table_label}.\n  {_class_name(error)}: {error}\nsolve_for needs that table "
                f"to carry a UNIQUE or PRIMARY KEY over ({mapped.source_key}, "
                f"{mapped.target_key}) -- it upserts on that key -- and to have no other NOT "
                "NULL column without a default, since it writes only those two columns and the "
                f"value column. A table drev created from JoinTable({table_label}, "
                f"{mapped.source_key!r}, {mapped.target_key!r}) already has that shape. Nothing "
                "has been written."
            ) from error
        variable = ProblemVariable(
            problem=self,
            name=var_name,
            base_concept=domain,
            prop_ref=domain.value,
            var_type=type,
            lower=lower,
            upper=upper,
            where=None,
            name_keys=name,
            populate=populate,
        )
        self.variables.append(variable)
        watch_variable(self, variable)
        self._weighted_binary_var_props[id(prop_obj)] = True
        return variable

    # -- constraints and the objective -----------------------------------------

    def satisfy(self, constraint_expr: Any, name: Any = None, keyed_by: Any = None) -> Any:
        """Add a constraint: an expression, a marker, or a requirement declared on the model.

        A requirement (its wrapper, or the model or a query right after declaring
        it) becomes a solver constraint and stops being checked against the data.
        A list or tuple gives one constraint per item, returned as a list.
        """
        if isinstance(constraint_expr, (list, tuple)):
            return [self.satisfy(item, name, keyed_by) for item in constraint_expr]
        model = self.model
        scope: list = []
        # The requirements this call takes off the model: only once the
        # constraint is known to be one the solver can ground, so a refused
        # call leaves the model checking them still.
        taken_name: Any = None
        if isinstance(constraint_expr, RequirementWrapper):
            taken_name, condition, violation_query = constraint_expr.req_tuple
            if isinstance(violation_query, Query):
                filters = getattr(violation_query, "_prescriptive_filters", None)
                if filters is None:
                    filters = violation_query.filters
                scope = list(filters)
            constraint_expr = _requirement_expression(condition, violation_query)
        elif isinstance(constraint_expr, Query):
            scope = list(constraint_expr.filters)
        last: Any = None
        if node_kinds.is_kind(constraint_expr, "Model") or isinstance(constraint_expr, Query):
            remaining = [r for r in model._requirements if r[0] != taken_name]
            if not remaining:
                _take_requirement(model, taken_name)
                raise ValueError(
                    "satisfy() called with Model/Query but no requirement was registered."
                )
            last = remaining[-1]
            constraint_expr = _requirement_expression(last[1], last[2])
        scope = _without_requirement_negation(scope, constraint_expr)
        label = name[0] if isinstance(name, list) and name else name
        if label:
            what = f"constraint {label!r}"
        elif last is not None or taken_name is not None:
            what = f"requirement {(last[0] if last is not None else taken_name)!r}"
        else:
            what = "this constraint"
        refuse_unrelated_concepts("Problem.satisfy", what, constraint_expr, scope)
        _take_requirement(model, taken_name)
        if last is not None:
            model._requirements = [r for r in model._requirements if r is not last]
            model.constraints.pop(last[0], None)
        constraint = ProblemConstraint(
            self, constraint_expr, name=name, keyed_by=keyed_by, default_filters=scope
        )
        self.constraints.append(constraint)
        return constraint

    def _set_objective(self, objective_expr: Any, name: Any, sense: str) -> ProblemObjective:
        if self.objectives:
            existing = self.objectives[0]
            raise ValueError(
                f"Problem already has an objective ({existing.sense}, name={existing.name!r}); "
                "only a single minimize()/maximize() call per Problem is supported -- combine "
                "multiple goals into one expression instead of calling this twice."
            )
        refuse_unrelated_concepts(f"Problem.{sense}", "the objective", objective_expr, ())
        objective = ProblemObjective(self, objective_expr, name, sense)
        self.objectives.append(objective)
        return objective

    def minimize(self, objective_expr: Any, name: Any = None) -> ProblemObjective:
        """Set the problem's single objective: minimise `objective_expr`."""
        return self._set_objective(objective_expr, name, "minimize")

    def maximize(self, objective_expr: Any, name: Any = None) -> ProblemObjective:
        """Set the problem's single objective: maximise `objective_expr`."""
        return self._set_objective(objective_expr, name, "maximize")

    # -- solving ----------------------------------------------------------------

    @checked_options()
    def solve(self, solver_name: str = "highs", **kwargs: Any) -> None:
        """Check, serialise and solve the problem, then write the solution into the model.

        Options (any other keyword is refused with `TypeError`):

        - `conflict` (False): on an infeasible problem, flag an irreducible set
          of conflicting constraint instances in their tables ("in_conflict");
        - `solution_limit` (1): keep up to this many solutions of a problem
          with integer variables in the variables' solution tables;
        - `time_limit_sec` (none): stop the solver after this many seconds;
        - `sensitivity` (False): recorded on the solve's `solve_info()`.

        `solver_name` is "highs" ("minizinc" is taken as "highs").

        >>> problem.solve(time_limit_sec=10)  # doctest: +SKIP
        >>> problem.solve_info().termination_status  # doctest: +SKIP
        'OPTIMAL'
        """
        if solver_name == "minizinc":
            solver_name = "highs"
        if solver_name != "highs":
            raise ValueError(
                f"Solver '{solver_name}' is not supported. DREV only supports the 'highs' solver."
            )
        self.model._writing_solution = True
        try:
            compile_prescriptive_problem(self, **kwargs)
        finally:
            self.model._writing_solution = False
        # The solver itself writes nothing (standard output is the program's);
        # its outcome is a line of the library's log.
        info = self._solve_info
        if info is not None:
            log.debug(
                "Problem.solve: %s, objective %s, %s s",
                info.termination_status,
                info.objective_value,
                info.solve_time_sec,
            )

    def solve_info(self) -> ProblemSolveInfo:
        """The last solve's record."""
        if self._solve_info is None:
            raise ValueError("No solve results available. Call solve() first.")
        return self._solve_info

    def num_variables(self) -> int:
        return len(self.variables)

    def num_constraints(self) -> int:
        return len(self.constraints)

    def num_min_objectives(self) -> int:
        return sum(1 for o in self.objectives if o.sense == "minimize")

    def num_max_objectives(self) -> int:
        return sum(1 for o in self.objectives if o.sense == "maximize")

    def display(self) -> None:
        """Print a one-line summary of the problem's size."""
        print(f"Problem: {self.num_variables()} variables, {self.num_constraints()} constraints")

    def verify(self, *constraints: Any) -> None:
        """Verifies that the specified constraint requirements hold."""
        model = self.model
        for wrapper in constraints:
            req_name, condition, _violation_query = wrapper.req_tuple
            sql = model.constraints.get(req_name)
            if not sql:
                sql = model._build_violation_sql(condition)[0]
            rows = json.loads(model.exec_sql(sql, raise_on_error=True))
            if rows:
                log.error(
                    "VIOLATED REQUIREMENT: %s condition: %s SQL: %s result: %s",
                    req_name, condition, sql, rows,
                )  # fmt: skip
                raise ValueError(
                    f"Requirement '{req_name}' violated" + violation_detail(model, sql)
                )

    def termination_status(self) -> str:
        """The last solve's status, or "UNDEFINED" before any solve."""
        if self._solve_info is None:
            return "UNDEFINED"
        return self._solve_info.termination_status


def _settle_for_domain(model: Any, prop_label: str) -> None:
    """Settle `model`'s pending rules for a weighted-binary variable's domain; a
    failing rule is reported as the reason the domain was not built."""
    try:
        model.flush_and_evaluate()
    except Exception as error:
        raise_if_interrupt(error)  # a Ctrl-C stops the work, not reported as a failing rule
        raise ValueError(
            f"solve_for({prop_label!r}) could not build its domain: settling the model's "
            "pending rules failed, and the failing rule may have nothing to do with this "
            f"call.\n  {_class_name(error)}: {error}\nThe domain table was NOT built, so "
            "solving now would optimize over an empty domain and report OPTIMAL. Fix the "
            "rule above and call solve_for again."
        ) from error


def _take_requirement(model: Any, req_name: Any) -> None:
    """Take the requirement `req_name` (every entry of that name) off the model's checks."""
    if req_name is None:
        return
    if req_name in model.constraints:
        del model.constraints[req_name]
    model._requirements = [r for r in model._requirements if r[0] != req_name]


def _own(value: Any, name: str) -> Any:
    """An attribute the object holds itself (references resolve unknown names as members)."""
    fields = getattr(value, "__dict__", None)
    return fields.get(name) if isinstance(fields, dict) else None


def _class_name(value: Any) -> str:
    return type(value).__name__
