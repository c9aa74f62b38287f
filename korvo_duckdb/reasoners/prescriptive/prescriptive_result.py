"""The record of one solve of a prescriptive problem."""

from __future__ import annotations

from typing import Any

__all__ = ["ProblemSolveInfo"]

# Statuses under which the solver's answer stands as final: an enumeration that
# stopped at the requested number of solutions is complete, not an incumbent.
_FINAL_STATUSES = ("OPTIMAL", "SOLUTION_LIMIT")


class ProblemSolveInfo:
    """Status, objective value, gap, conflict, time and write-back errors of one solve."""

    def __init__(
        self,
        termination_status: str = "OPTIMAL",
        objective_value: Any = None,
        printed_model: Any = None,
        error: Any = None,
        solve_time_sec: Any = 0.0,
        conflict: bool = False,
        conflict_status: str = "NO_CONFLICT_EXISTS",
        num_points: Any = None,
        sensitivity: Any = False,
        write_back_errors: Any = None,
        relative_gap: Any = None,
    ) -> None:
        self.termination_status = termination_status
        self.objective_value = objective_value
        self.printed_model = printed_model
        self.error = error
        self.solve_time_sec = solve_time_sec
        self.conflict = conflict
        self.conflict_status = conflict_status
        if num_points is None:
            num_points = 1 if termination_status in _FINAL_STATUSES else 0
        self.num_points = num_points
        self.sensitivity = sensitivity
        self.relative_gap = relative_gap
        self.proven_optimal = termination_status in _FINAL_STATUSES
        self.write_back_errors = list(write_back_errors) if write_back_errors else []
        # Why the engine could not ground or solve the problem, in its own words.
        self.error_detail: Any = None
        # Seconds the engine spent reading the problem and its data into the
        # solver's matrix (None when it did not say).
        self.ground_time_sec: Any = None

    @property
    def is_proven_optimal(self) -> bool:
        """Whether the solver proved the optimum (a solution-limit sample is no proof)."""
        return self.termination_status == "OPTIMAL"

    def display(self) -> None:
        """Print the solve's report, one line per fact that applies."""
        print(f"Termination Status: {self.termination_status}")
        if self.objective_value is not None:
            print(f"Objective Value: {self.objective_value}")
        if self.relative_gap is not None and self.termination_status != "OPTIMAL":
            print(
                f"Optimality Gap: {self.relative_gap * 100:.4f}% (objective is NOT proven optimal)"
            )
        if self.objective_value is not None and not self.proven_optimal:
            print(
                "NOT PROVEN OPTIMAL: this is the best solution found before the solve stopped "
                f"({self.termination_status}); any values written back to concept tables are "
                "that incumbent, not a proven optimum."
            )
        if self.conflict:
            print(f"Conflict status: {self.conflict_status}")
        if self.solve_time_sec is not None and self.solve_time_sec != 0:
            print(f"Solve Time: {self.solve_time_sec:.4f} sec")
        if self.error is not None and self.error != "":
            print(f"Error: {self.error}")
        if self.error_detail:
            print(f"Detail: {self.error_detail}")
        if self.write_back_errors:
            print(f"Write-back errors ({len(self.write_back_errors)}):")
            for target, exception in self.write_back_errors:
                print(f"  {target}: {exception}")
