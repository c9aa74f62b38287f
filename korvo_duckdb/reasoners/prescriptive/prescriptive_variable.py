"""Decision variables: one solver-chosen value per row of a concept, for one property.

A `ProblemVariable` is itself a concept keyed like its base concept's rows; after a
solve its rows carry reduced costs and basis statuses. Its solution concept,
"drev_sol_<name>", lives only in the engine's catalog and stands for the table of
all solutions by solution number and key, which `values` nodes read.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.catalog_batch import queue
from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.concept import Concept
from korvo_duckdb.expression import Expression, PropertyReference
from korvo_duckdb.property import Property
from korvo_duckdb.reasoners.prescriptive.prescriptive_owner import OwningProblem
from korvo_duckdb.reasoners.prescriptive.prescriptive_solved_values import SolvedValuesSlot
from korvo_duckdb.relationship import settle_pending_storage
from korvo_duckdb.storage_mapping import ForeignKey
from korvo_duckdb.types import Float, String

__all__ = ["ProblemVariable", "ProblemVariableValuesExpression"]


def _registered(model: Any, fn: str, params: tuple) -> None:
    """Queue one registration with the model's others: they go out together, one
    statement per kind, before the next statement that can read the catalog."""
    queue(model, fn, params)


class ProblemVariableValuesExpression(Expression):
    """The values of `var` in solution `sol_index`, bound to `value_ref` in a query."""

    def __init__(self, var: Any, sol_index: Any, value_ref: Any) -> None:
        super().__init__(var, "drev_values", value_ref)
        self.sol_index = sol_index


class ProblemVariable(Concept):
    """A decision variable over `prop_ref` of `base_concept`, named model-wide.

    `solved_values` is a dict of instance key to the value of solution 0 (empty
    before a solve and after one that failed). `problem` is None once the
    program let its problem go.
    """

    solved_values = SolvedValuesSlot()
    problem = OwningProblem()

    def __init__(
        self,
        problem: Any,
        name: str,
        base_concept: Any,
        prop_ref: Any,
        var_type: str = "cont",
        lower: Any = None,
        upper: Any = None,
        where: Any = None,
        name_keys: Any = None,
        populate: bool = True,
    ) -> None:
        self.problem = problem
        self.base_concept = base_concept
        self.prop_ref = prop_ref
        self.var_type = var_type
        self.lower = lower
        self.upper = upper
        self.where = where
        self.name_keys = name_keys
        self.populate = populate
        self.solved_values = {}
        self.temp_table_name = f"drev_sol_{name.lower()}"
        # Everything the engine's catalog learns of the variable is registered
        # here, with the model's other queued registrations: declaring one does
        # not send the whole model to be registered again before the solve.
        # The model's own deferred storage is made first, outside the block:
        # only the variable's declarations leave the model in step.
        settle_pending_storage(problem.model)
        with compile_state_of(problem.model).schema_flag_kept():
            self._declare_variable(name, base_concept)

    def _declare_variable(self, name: str, base_concept: Any) -> None:
        super().__init__(self.problem.model, name, sync=False)
        model = self.model
        base_name = base_concept._concept_name
        link_name = base_name.lower()
        link = Property(
            model,
            f"{{Concept:{name}}} has {{Concept:{base_name}}}",
            column_name="id",
            mapped_to=ForeignKey("id"),
        )
        # The reading binds the link under the name it infers; the link's name is
        # the base concept's, and the variable keeps exactly its three members.
        for stray in [key for key, member in self.properties.items() if member is link]:
            del self.properties[stray]
            self.__dict__.pop(stray, None)
        link.name = link_name
        link.is_concept_to_concept = True
        self.properties[link_name] = link
        self.__dict__[link_name] = PropertyReference(self, link_name, link)
        try:
            _registered(model, "drev_register_concept", (name, self.table_name, "id", ""))
            _registered(model, "drev_register_relationship", (name, link_name, base_name, "FK:id"))
        except Exception:
            # A connection without the engine's catalog still declares the variable;
            # the solve reports what it lacks.
            pass
        sol_name = f"drev_sol_{self.name.lower()}"

        def _register_sol_concept() -> None:
            _registered(
                model, "drev_register_concept", (sol_name, sol_name, "sol_index,key_id", "")
            )
            _registered(
                model,
                "drev_register_relationship",
                (sol_name, base_name.lower(), base_name, "FK:key_id"),
            )

        self._register_sol_concept = _register_sol_concept
        if not hasattr(model, "_extra_catalog_syncs"):
            model._extra_catalog_syncs = []
        # The catalog is rebuilt whenever the model changes; the solution concept
        # lives only there, so every rebuild registers it again.
        model._extra_catalog_syncs.append(_register_sol_concept)
        try:
            _register_sol_concept()
        except Exception:
            pass
        for prop_name, type_name, target_type in (
            ("reduced_cost", "Float", Float),
            ("basis_status", "String", String),
        ):
            prop = Property(
                model,
                f"{{Concept:{name}}} has {{Primitive:{type_name}:{prop_name}}}",
                column_name=prop_name,
            )
            prop.name = prop_name
            prop.target_type = target_type
            self.properties[prop_name] = prop
        try:
            _registered(model, "drev_register_property", (name, "reduced_cost", "reduced_cost"))
            _registered(model, "drev_register_property", (name, "basis_status", "basis_status"))
        except Exception:
            pass

    def values(self, sol_index: Any, value_ref: Any) -> ProblemVariableValuesExpression:
        """The node that reads this variable's values of solution `sol_index` into `value_ref`."""
        return ProblemVariableValuesExpression(self, sol_index, value_ref)
