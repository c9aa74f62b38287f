// A linear or mixed-integer program as columns and sparse rows, and its solution
// by the solver library (solve/highs_library.hpp).
//
//   minimise / maximise   c'x + offset
//   subject to            row_lower <= A x <= row_upper
//                         col_lower <= x <= col_upper,  some x integer
//
// Bounds may be infinite (kInfinity); an equality row has equal bounds.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace drev::solve {

inline constexpr double kInfinity = std::numeric_limits<double>::infinity();

enum class ColumnKind { Continuous, Integer, Binary };
enum class Sense { Minimize, Maximize };

class LpModel {
public:
	// Adds a column and returns its index. A binary column is an integer one with
	// its bounds narrowed to [0, 1]. Throws std::invalid_argument on a NaN.
	int32_t AddColumn(double cost, double lower = 0.0, double upper = kInfinity,
	                  ColumnKind kind = ColumnKind::Continuous);
	// Room for `more` columns beyond those there are, so a million added one
	// by one are not copied as their arrays grow.
	void ReserveColumns(size_t more);
	// Room for `more` row terms beyond those there are.
	void ReserveTerms(size_t more);
	// Adds a column of cost 0 and of `kind` per pair of bounds, as AddColumn
	// would one by one, in one pass over each array.
	void AddColumns(const std::vector<double> &lowers, const std::vector<double> &uppers, ColumnKind kind);
	// `count` columns of cost 0 between the same two bounds.
	void AddColumns(size_t count, double lower, double upper, ColumnKind kind);
	// Adds a row over (column, coefficient) terms and returns its index. Terms on
	// the same column are summed; zero coefficients are dropped. Throws
	// std::invalid_argument on an unknown column or a NaN.
	int32_t AddRow(double lower, double upper, const std::vector<std::pair<int32_t, double>> &terms);

	void SetSense(Sense sense) {
		sense_ = sense;
	}
	void SetOffset(double offset) {
		offset_ = offset;
	}
	// Adds to a column's objective coefficient. Throws std::invalid_argument on
	// an unknown column or a NaN.
	void AddCost(int32_t column, double cost);
	// The same model holding only the rows `keep` marks (columns unchanged).
	LpModel WithRows(const std::vector<bool> &keep) const;

	size_t ColumnCount() const {
		return cost_.size();
	}
	size_t RowCount() const {
		return row_lower_.size();
	}
	size_t NonzeroCount() const {
		return index_.size();
	}
	bool HasIntegers() const {
		return integers_ > 0;
	}
	Sense sense() const {
		return sense_;
	}
	double offset() const {
		return offset_;
	}
	const std::vector<double> &costs() const {
		return cost_;
	}
	const std::vector<double> &column_lower() const {
		return col_lower_;
	}
	const std::vector<double> &column_upper() const {
		return col_upper_;
	}
	const std::vector<ColumnKind> &column_kinds() const {
		return kind_;
	}
	const std::vector<double> &row_lower() const {
		return row_lower_;
	}
	const std::vector<double> &row_upper() const {
		return row_upper_;
	}
	// Row-wise sparse matrix: the terms of row r are [row_starts()[r], row_starts()[r + 1]).
	const std::vector<int32_t> &row_starts() const {
		return start_;
	}
	const std::vector<int32_t> &term_columns() const {
		return index_;
	}
	const std::vector<double> &term_values() const {
		return value_;
	}

private:
	Sense sense_ = Sense::Minimize;
	double offset_ = 0.0;
	std::vector<double> cost_, col_lower_, col_upper_;
	std::vector<ColumnKind> kind_;
	size_t integers_ = 0;
	std::vector<double> row_lower_, row_upper_;
	std::vector<int32_t> start_ {0};
	std::vector<int32_t> index_;
	std::vector<double> value_;
};

enum class SolveStatus {
	Optimal,
	Infeasible,
	Unbounded,
	// The solver proved only that there is no finite optimum.
	InfeasibleOrUnbounded,
	TimeLimit,
	IterationLimit,
	// Stopped by a limit other than time or iterations (solutions, objective bound, memory).
	OtherLimit,
	Interrupted,
	// The solver failed or could not say.
	Error,
};

// "optimal", "infeasible", "unbounded", "infeasible_or_unbounded", "time_limit",
// "iteration_limit", "other_limit", "interrupted", "error".
const char *SolveStatusName(SolveStatus status);

enum class BasisStatus { Lower, Basic, Upper, Zero, Nonbasic };

// A solved LP's basis in the solver's own status codes, one per column and row:
// where a later solve of a model of the same shape may start.
struct SolverBasis {
	std::vector<int32_t> columns, rows;
};

struct SolveOptions {
	double time_limit_sec = kInfinity;
	// Relative optimality gap at which a MIP search stops; negative keeps the solver's default.
	double mip_relative_gap = -1.0;
	// Solver threads; 0 lets the solver choose. The solver keeps one thread pool
	// per process, sized by the first solve: a later solve asking for another
	// count ends with status Error.
	int32_t threads = 0;
	// Where the solver library is (see LoadHighs); "" looks in the default places.
	std::string library_path;
	// An LP starts from this basis when its shape matches (a MIP ignores it);
	// a basis the solver refuses only means a start from scratch.
	const SolverBasis *start = nullptr;
};

struct Solution {
	SolveStatus status = SolveStatus::Error;
	// The solver's own words for its status, for messages.
	std::string detail;
	// Values are filled only when the solver has them: a feasible point (also
	// under a limit, for a MIP), duals and a basis for an LP.
	bool has_primal = false;
	bool has_dual = false;
	bool has_basis = false;
	double objective = 0.0; // with the offset; meaningful when has_primal
	double mip_gap = 0.0;   // relative gap of a MIP's answer
	std::vector<double> column_values, row_values;
	std::vector<double> reduced_costs, row_duals;
	std::vector<BasisStatus> column_basis, row_basis;
	// The same basis as the solver hands it out, when has_basis.
	SolverBasis basis;
	// The simplex iterations the run took (fewer from a good starting basis).
	int64_t iterations = 0;
};

// Solves `model` with the solver library. Throws HighsUnavailable without a
// library and std::invalid_argument when the solver refuses the model.
Solution Solve(const LpModel &model, const SolveOptions &options = {});

} // namespace drev::solve
