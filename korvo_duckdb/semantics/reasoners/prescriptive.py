# The prescriptive reasoner under the second module layout: the very classes
# and markers of korvo_duckdb.reasoners.prescriptive.
# ruff: noqa: F401

from korvo_duckdb.reasoners.prescriptive import (
    Problem,
    ProblemConstraint,
    ProblemObjective,
    ProblemSolveInfo,
    ProblemVariable,
    all_different,
    implies,
    special_ordered_set_type_1,
    special_ordered_set_type_2,
)
