"""A problem's objective and its constraints; a constraint is a concept of its own.

A constraint concept's table holds, after a solve, one row per solved instance
of the constraint with its conflict flag and shadow price, so users read the
results back with ordinary queries.
"""

from __future__ import annotations

import re
from typing import Any

from korvo_duckdb import column_cache
from korvo_duckdb.catalog_batch import queue_key_of_new_table
from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.concept import Concept
from korvo_duckdb.connection_lock import without_settling_of
from korvo_duckdb.held_table_epochs import sees_every_write
from korvo_duckdb.property import Property
from korvo_duckdb.reasoners.prescriptive.prescriptive_owner import OwningProblem
from korvo_duckdb.relationship import settle_pending_storage
from korvo_duckdb.types import Float, Integer
from korvo_duckdb.write_epochs import table_epoch

__all__ = ["ProblemConstraint", "ProblemObjective", "highest_table_number"]

_CONSTRAINT_TABLE = re.compile(r"^Constraint_(\d+)$", re.IGNORECASE)
# Every table and view of every attached database and schema, temporary ones too.
_NAMES_LISTING = (
    "SELECT table_name FROM duckdb_tables() UNION ALL SELECT view_name FROM duckdb_views()"
)


class ProblemObjective:
    """The expression a problem optimises, its optional name and its sense."""

    problem = OwningProblem()

    def __init__(
        self, problem: Any, objective_expr: Any, name: Any = None, sense: str = "minimize"
    ) -> None:
        self.problem = problem
        self.objective_expr = objective_expr
        self.name = name
        self.sense = sense
        # Equality filters the compiler hoists out of identity lookups in the
        # expression: they restrict the rows the objective ranges over.
        self.filters: list = []


def highest_table_number(model: Any, pattern: re.Pattern) -> int:
    """The largest number `pattern` captures among the database's table names; 0 if none.

    Generated names must also avoid the tables an earlier process left in a
    database file; a catalog that cannot be read counts as holding none. The
    names are read from DuckDB's own listings, at half the cost of the
    information schema's view over them.

    The listing reads DuckDB's catalog and no table of the model, so it settles
    no rule first and sends no queued registration of the engine's catalog
    (tables queued to be made are made first, and listed).
    """
    highest = 0
    con = model.con
    run = getattr(con, "execute_catalog_neutral", None) or con.execute
    try:
        with without_settling_of(con):
            rows = run(_NAMES_LISTING).fetchall()
    except Exception:
        return 0
    for row in rows:
        found = pattern.match(str(row[0]))
        if found:
            highest = max(highest, int(found.group(1)))
    return highest


def _next_constraint_name(problem: Any) -> str:
    """A "Constraint_<n>" name unused on the model, numbered model-wide.

    The constraint's concept and table belong to the model, so two problems on
    one model must not both name theirs Constraint_1: they would share a table
    and overwrite each other's results.
    """
    model = problem.model
    sequence = getattr(model, "_prescriptive_constraint_seq", None)
    if sequence is None:
        sequence = highest_table_number(model, _CONSTRAINT_TABLE)
    concepts = getattr(model, "_concepts", None) or {}
    sequence += 1
    while f"Constraint_{sequence}" in concepts:
        sequence += 1
    model._prescriptive_constraint_seq = sequence
    problem._constraint_counter = sequence
    return f"Constraint_{sequence}"


def _holds_storage_for(previous: Any, constraint: Any) -> bool:
    """Whether `previous`, the model's concept of `constraint`'s name until now, is a
    constraint whose declared storage serves `constraint` unchanged.

    It does when it is a constraint over the same table, keyed by the same names
    on the same concepts, its table still stands, and no foreign key of that
    table was refused or dropped since.
    """
    if not isinstance(previous, ProblemConstraint) or not previous.__dict__.get(
        "_storage_declared"
    ):
        return False
    if previous.table_name != constraint.table_name:
        return False
    keys, earlier = constraint.keyed_by, previous.keyed_by
    if list(keys) != list(earlier) or any(keys[key] is not earlier[key] for key in keys):
        return False
    model = constraint.model
    refused = getattr(model, "_fk_registration_failures", None) or ()
    table = constraint.table_name.lower()
    if any(str(entry["params"][0]).lower() == table for entry in refused):
        return False
    return column_cache.table_exists(model, constraint.table_name)


class ProblemConstraint(Concept):
    """One constraint of a problem, keyed by `keyed_by`, with `in_conflict` and `shadow_price`."""

    problem = OwningProblem()

    def __init__(
        self,
        problem: Any,
        constraint_expr: Any,
        name: Any = None,
        keyed_by: Any = None,
        default_filters: Any = None,
    ) -> None:
        self.problem = problem
        self.constraint_expr = constraint_expr
        self.keyed_by = keyed_by if keyed_by else {}
        self.default_filters = default_filters if default_filters else []
        if name:
            concept_name = name[0] if isinstance(name, list) else name
        else:
            concept_name = _next_constraint_name(problem)
        # The table's DDL and the concept's registrations are queued as any
        # declaration's, and reach the engine before its next statement that can
        # read the catalog: the whole model is not registered again for them.
        model = problem.model
        state = compile_state_of(model)
        previous = model._concepts.get(concept_name)
        # The model's own deferred storage is made first, outside the block:
        # only the constraint's declarations leave the model in step.
        settle_pending_storage(model)
        with state.schema_flag_kept():
            taken_over = self._declare_constraint(concept_name, previous)
        if previous is not None and not taken_over:
            # Another concept of this name is replaced by one of other keys: plans
            # compiled against the old one go with a full registration.
            state.schema_changed()

    def _declare_constraint(self, concept_name: str, previous: Any) -> bool:
        """Declare the concept and its storage; true when `previous`'s storage is taken over."""
        model = self.problem.model
        super().__init__(model, concept_name, identify_by=self.keyed_by, sync=False)
        for prop_name, type_name, target_type in (
            ("in_conflict", "Integer", Integer),
            ("shadow_price", "Float", Float),
        ):
            reading = f"{{Concept:{concept_name}}} has {{Primitive:{type_name}:{prop_name}}}"
            prop = Property(self.model, reading, column_name=prop_name)
            prop.name = prop_name
            prop.target_type = target_type
            self.properties[prop_name] = prop
        if _holds_storage_for(previous, self):
            # A constraint of this name and these keys was declared before (an
            # earlier problem's, say): its table, its registrations and its
            # keys' foreign keys stand, and are taken over as they are.
            self._table_pre_existed = True
            self._storage_declared = True
            return True
        self._sync_schema()
        self._synced = True
        try:
            self.properties["in_conflict"]._sync_schema(self)
            self.properties["shadow_price"]._sync_schema(self)
            for key in self.keyed_by:
                member = self.properties.get(key)
                if member is not None:
                    member._sync_schema(self)
        finally:
            self._synced = False
        self._storage_declared = True
        if self.__dict__.get("_table_pre_existed") is False:
            # Made empty here: while its epoch stands, nothing has written it.
            self._created_empty_at = table_epoch(model, self.table_name)
            # and its keys' columns hold no value a parent could lack
            for key in self.keyed_by:
                column = getattr(self.properties.get(key), "column_name", None)
                if column:
                    queue_key_of_new_table(model, self.table_name, column)
        return False

    def still_as_created(self) -> bool:
        """Whether the constraint's table is as its declaration made it, empty: the
        library created it, and the model, seeing every write to its tables,
        saw none of it since."""
        created = self.__dict__.get("_created_empty_at")
        model = self.model
        return (
            created is not None
            and sees_every_write(model)
            and table_epoch(model, self.table_name) == created
        )

    @property
    def shadow_price(self) -> Any:
        """The reference to the `shadow_price` property, or a value stored here (0.0 if none)."""
        return self.__dict__.get("shadow_price", 0.0)

    @shadow_price.setter
    def shadow_price(self, value: Any) -> None:
        self.__dict__["shadow_price"] = value
