// Solving a grounded prescriptive problem and reporting it as rows.
//
// The rows are what drev_solve_prescriptive returns: one "status" row (the
// objective value, and whether conflicting constraints were found), a
// "mip_gap" row for a problem with integer variables, a "solve_time" row, one
// "variable" row per decision variable instance and solution, and one
// "constraint" row per constraint instance (its shadow price and conflict
// flag). Every row carries the final status, so a reader may take any row's.
// A problem the engine cannot ground or solve is reported the same way: a
// "status" row with status "ERROR" and an "error" row whose name is the message.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "solve/live_solver.hpp"
#include "solve/problem_grounding.hpp"

namespace drev::solve {

struct SolveRequest {
	// Find an irreducible set of conflicting constraints when infeasible.
	bool conflict = false;
	// Solutions to report (more than one only for problems whose integer
	// decision variables are all binary).
	int64_t solution_limit = 1;
	double time_limit_sec = kInfinity;
	std::string library_path;
	// Where the first solve may start (see SolveOptions::start).
	const SolverBasis *start = nullptr;
	// The instance the first solve runs on, kept from the problem's last
	// solve (solve/live_solver.hpp); null solves on an instance of its own.
	LiveSolver *live = nullptr;
};

// One result row. Its texts are views: into the problem and its grounding
// (names, keys), which the caller keeps alive while it reads the rows, or into
// the report itself.
struct ResultRow {
	std::string_view element_type;
	std::string_view name;
	std::string_view key;
	std::optional<double> value;
	std::optional<int64_t> in_conflict;
	std::optional<double> reduced_cost;
	std::optional<std::string_view> basis_status;
	int64_t sol_index = 0;
};

struct SolveReport {
	// The final status, carried by every row.
	std::string status;
	// Every row but the "variable" ones: those stand before rows[variables_at]
	// and are made as they are read, from `solutions` and the grounding's keys
	// (a million instances are not a million rows held).
	std::vector<ResultRow> rows;
	size_t variables_at = 0;
	std::vector<Solution> solutions;
	const ProblemSpec *problem = nullptr;
	const GroundProblem *ground = nullptr;
	// Texts rows point at that live nowhere else (a failure's message).
	std::deque<std::string> texts;
	// The first solve's basis, for a later solve of the same problem to start from.
	SolverBasis basis;

	size_t VariableRowCount() const;

	// The rows in order, each made when it is read.
	class Reader {
	public:
		explicit Reader(const SolveReport &report) : report_(report) {
		}
		// The next row into `row`; false after the last. A variable row's key
		// may point into the reader: valid until the next call.
		bool Next(ResultRow &row);

	private:
		const SolveReport &report_;
		std::string key_text_; // an integer key written out
		size_t at_ = 0;                        // into report_.rows
		size_t solution_ = 0, variable_ = 0, instance_ = 0; // within the variable rows
	};
	// Every row at once, for a small report; the keys written out for them
	// are kept in `texts`.
	std::vector<ResultRow> AllRows();
};

// "OPTIMAL", "INFEASIBLE", "UNBOUNDED", "INFEASIBLE_OR_UNBOUNDED", "TIME_LIMIT",
// "ITERATION_LIMIT", "OTHER_LIMIT", "INTERRUPTED" or "ERROR".
const char *StatusText(SolveStatus status);

// "BASIC", "NONBASIC_AT_LOWER", "NONBASIC_AT_UPPER", "SUPERBASIC" or "NONBASIC".
const char *BasisText(BasisStatus status);

// Solves `ground` and reports it. Throws HighsUnavailable without a solver.
// The report's rows point into `problem` and `ground`.
SolveReport SolveGrounded(const ProblemSpec &problem, const GroundProblem &ground, const SolveRequest &request);

// The report of a problem that could not be solved, naming why.
SolveReport FailureReport(const std::string &message);

} // namespace drev::solve
