#include "solve/prescriptive_solve.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace drev::solve {

namespace {

using Clock = std::chrono::steady_clock;

class Timer {
public:
	double Elapsed() const {
		return std::chrono::duration<double>(Clock::now() - start_).count();
	}
	// What is left of `limit` seconds (infinite stays infinite).
	double Left(double limit) const {
		return std::isfinite(limit) ? std::max(0.0, limit - Elapsed()) : kInfinity;
	}

private:
	Clock::time_point start_ = Clock::now();
};

SolveOptions OptionsFor(const SolveRequest &request, double time_limit) {
	SolveOptions options;
	options.time_limit_sec = time_limit;
	options.library_path = request.library_path;
	return options;
}

bool Feasible(const Solution &solution) {
	return solution.status == SolveStatus::Optimal || solution.has_primal;
}

// The same constraints with no objective: only feasibility is asked.
LpModel FeasibilityOnly(const LpModel &model, const std::vector<bool> &keep) {
	LpModel copy = model.WithRows(keep);
	for (size_t column = 0; column < copy.ColumnCount(); ++column) {
		copy.AddCost(static_cast<int32_t>(column), -copy.costs()[column]);
	}
	copy.SetOffset(0.0);
	return copy;
}

// A deletion filter: drop each group in turn and keep it dropped when the rest
// stays infeasible. What remains is an irreducible infeasible set of groups.
// Returns per group whether it is in the set; empty when the rows alone are
// feasible (the bounds of the variables conflict) or time ran out.
std::vector<bool> ConflictingGroups(const GroundProblem &ground, const std::vector<int32_t> &group_of_row,
                                    size_t groups, const SolveRequest &request, const Timer &timer) {
	size_t rows = ground.model.RowCount();
	std::vector<bool> in_set(groups, true);
	auto keep_rows = [&]() {
		std::vector<bool> keep(rows);
		for (size_t row = 0; row < rows; ++row) {
			keep[row] = in_set[group_of_row[row]];
		}
		return keep;
	};
	auto infeasible = [&](const std::vector<bool> &keep) -> std::optional<bool> {
		double left = timer.Left(request.time_limit_sec);
		if (left <= 0.0) {
			return std::nullopt;
		}
		Solution check = Solve(FeasibilityOnly(ground.model, keep), OptionsFor(request, left));
		if (check.status == SolveStatus::Infeasible) {
			return true;
		}
		if (Feasible(check)) {
			return false;
		}
		return std::nullopt;
	};
	auto all = infeasible(keep_rows());
	if (!all || !*all) {
		return {};
	}
	for (size_t group = 0; group < groups; ++group) {
		in_set[group] = false;
		auto still = infeasible(keep_rows());
		if (!still) {
			return {};
		}
		if (!*still) {
			in_set[group] = true;
		}
	}
	return in_set;
}

} // namespace

const char *BasisText(BasisStatus status) {
	switch (status) {
	case BasisStatus::Basic:
		return "BASIC";
	case BasisStatus::Lower:
		return "NONBASIC_AT_LOWER";
	case BasisStatus::Upper:
		return "NONBASIC_AT_UPPER";
	case BasisStatus::Zero:
		return "SUPERBASIC";
	case BasisStatus::Nonbasic:
		break;
	}
	return "NONBASIC";
}

const char *StatusText(SolveStatus status) {
	switch (status) {
	case SolveStatus::Optimal:
		return "OPTIMAL";
	case SolveStatus::Infeasible:
		return "INFEASIBLE";
	case SolveStatus::Unbounded:
		return "UNBOUNDED";
	case SolveStatus::InfeasibleOrUnbounded:
		return "INFEASIBLE_OR_UNBOUNDED";
	case SolveStatus::TimeLimit:
		return "TIME_LIMIT";
	case SolveStatus::IterationLimit:
		return "ITERATION_LIMIT";
	case SolveStatus::OtherLimit:
		return "OTHER_LIMIT";
	case SolveStatus::Interrupted:
		return "INTERRUPTED";
	case SolveStatus::Error:
		break;
	}
	return "ERROR";
}

SolveReport FailureReport(const std::string &message) {
	SolveReport report;
	report.status = "ERROR";
	report.texts.push_back(message);
	report.rows.resize(2);
	report.rows[0].element_type = "status";
	report.rows[0].in_conflict = 0;
	report.rows[1].element_type = "error";
	report.rows[1].name = report.texts.back();
	return report;
}

SolveReport SolveGrounded(const ProblemSpec &problem, const GroundProblem &ground, const SolveRequest &request) {
	Timer timer;
	const LpModel &model = ground.model;
	SolveOptions first_options = OptionsFor(request, request.time_limit_sec);
	first_options.start = request.start;
	Solution first = request.live ? request.live->Solve(model, first_options) : Solve(model, first_options);
	std::vector<Solution> solutions;
	if (first.has_primal) {
		solutions.push_back(first);
	}

	// Further solutions: each excludes the binary assignments found before.
	if (request.solution_limit > 1 && !solutions.empty() && model.HasIntegers() && ground.only_binary_integers &&
	    !ground.binary_columns.empty()) {
		LpModel search = model.WithRows({});
		while (static_cast<int64_t>(solutions.size()) < request.solution_limit) {
			const Solution &last = solutions.back();
			std::vector<std::pair<int32_t, double>> terms;
			double ones = 0.0;
			for (int32_t column : ground.binary_columns) {
				if (last.column_values[column] > 0.5) {
					terms.emplace_back(column, -1.0);
					ones += 1.0;
				} else {
					terms.emplace_back(column, 1.0);
				}
			}
			search.AddRow(1.0 - ones, kInfinity, terms);
			double left = timer.Left(request.time_limit_sec);
			if (left <= 0.0) {
				break;
			}
			Solution next = Solve(search, OptionsFor(request, left));
			if (!next.has_primal) {
				break;
			}
			solutions.push_back(std::move(next));
		}
	}

	// Conflicts: the constraint instances (or, for a large problem, whole
	// constraints) of an irreducible infeasible set.
	size_t constraint_count = problem.constraints.size();
	std::vector<std::vector<bool>> conflicting(constraint_count);
	for (size_t c = 0; c < constraint_count; ++c) {
		conflicting[c].assign(ground.instances[c].size(), false);
	}
	bool conflict_found = false;
	bool infeasible = first.status == SolveStatus::Infeasible || first.status == SolveStatus::InfeasibleOrUnbounded;
	if (request.conflict && infeasible && model.RowCount() > 0) {
		constexpr size_t kMaxInstanceGroups = 400;
		size_t instance_count = 0;
		for (auto &instances : ground.instances) {
			instance_count += instances.size();
		}
		bool by_instance = instance_count <= kMaxInstanceGroups;
		std::vector<size_t> group_base(constraint_count, 0);
		size_t groups = 0;
		for (size_t c = 0; c < constraint_count; ++c) {
			group_base[c] = groups;
			groups += by_instance ? std::max<size_t>(ground.instances[c].size(), 1) : 1;
		}
		std::vector<int32_t> group_of_row(model.RowCount());
		for (size_t row = 0; row < model.RowCount(); ++row) {
			const RowOrigin &origin = ground.row_origins[row];
			group_of_row[row] = static_cast<int32_t>(group_base[origin.constraint] +
			                                         (by_instance ? std::max(origin.instance, 0) : 0));
		}
		auto in_set = ConflictingGroups(ground, group_of_row, groups, request, timer);
		for (size_t c = 0; c < constraint_count && !in_set.empty(); ++c) {
			for (size_t i = 0; i < conflicting[c].size(); ++i) {
				size_t group = group_base[c] + (by_instance ? i : 0);
				conflicting[c][i] = in_set[group];
				conflict_found = conflict_found || in_set[group];
			}
		}
	}

	SolveReport report;
	report.status = StatusText(first.status);
	report.basis = first.basis;
	report.problem = &problem;
	report.ground = &ground;
	std::vector<ResultRow> &rows = report.rows;
	size_t instance_rows = 0;
	for (auto &instances : ground.instances) {
		instance_rows += instances.size();
	}
	rows.reserve(instance_rows + 4);
	ResultRow head;
	head.element_type = "status";
	head.in_conflict = conflict_found ? 1 : 0;
	if (first.has_primal) {
		head.value = first.objective;
	}
	rows.push_back(head);
	if (model.HasIntegers() && first.has_primal) {
		ResultRow gap;
		gap.element_type = "mip_gap";
		gap.value = first.mip_gap;
		rows.push_back(gap);
	}
	ResultRow time;
	time.element_type = "solve_time";
	time.value = timer.Elapsed();
	rows.push_back(time);

	// The variable rows stand here, read from the solutions (SolveReport::Reader).
	report.variables_at = rows.size();

	// A constraint instance's shadow price is the dual of its main row.
	std::vector<std::vector<std::optional<double>>> prices(constraint_count);
	for (size_t c = 0; c < constraint_count; ++c) {
		prices[c].assign(ground.instances[c].size(), std::nullopt);
	}
	if (first.has_dual) {
		for (size_t row = 0; row < model.RowCount(); ++row) {
			const RowOrigin &origin = ground.row_origins[row];
			if (origin.main && origin.instance >= 0 &&
			    static_cast<size_t>(origin.instance) < prices[origin.constraint].size()) {
				prices[origin.constraint][origin.instance] = first.row_duals[row];
			}
		}
	}
	for (size_t c = 0; c < constraint_count; ++c) {
		for (size_t i = 0; i < ground.instances[c].size(); ++i) {
			ResultRow row;
			row.element_type = "constraint";
			row.name = problem.constraints[c].name;
			row.key = ground.instances[c][i];
			row.value = prices[c][i];
			row.in_conflict = conflicting[c][i] ? 1 : 0;
			rows.push_back(std::move(row));
		}
	}
	report.solutions = std::move(solutions);
	return report;
}

size_t SolveReport::VariableRowCount() const {
	if (!ground) {
		return 0;
	}
	size_t instances = 0;
	for (auto &keys : ground->variable_keys) {
		instances += keys->size();
	}
	return instances * solutions.size();
}

bool SolveReport::Reader::Next(ResultRow &row) {
	const SolveReport &report = report_;
	if (at_ == report.variables_at && report.ground) {
		const auto &variables = report.problem->variables;
		while (solution_ < report.solutions.size()) {
			if (variable_ >= variables.size()) {
				++solution_;
				variable_ = 0;
				continue;
			}
			const auto &keys = *report.ground->variable_keys[variable_];
			if (instance_ >= keys.size()) {
				++variable_;
				instance_ = 0;
				continue;
			}
			const Solution &solution = report.solutions[solution_];
			size_t column = static_cast<size_t>(report.ground->first_column[variable_]) + instance_;
			row = ResultRow {};
			row.element_type = "variable";
			row.name = variables[variable_].name;
			row.key = keys.Text(instance_, key_text_);
			row.value = solution.column_values[column];
			if (solution.has_dual) {
				row.reduced_cost = solution.reduced_costs[column];
			}
			if (solution.has_basis) {
				row.basis_status = BasisText(solution.column_basis[column]);
			}
			row.sol_index = static_cast<int64_t>(solution_);
			++instance_;
			return true;
		}
	}
	if (at_ >= report.rows.size()) {
		return false;
	}
	row = report.rows[at_++];
	return true;
}

std::vector<ResultRow> SolveReport::AllRows() {
	std::vector<ResultRow> all;
	Reader reader(*this);
	ResultRow row;
	while (reader.Next(row)) {
		if (row.element_type == "variable") {
			row.key = texts.emplace_back(row.key);
		}
		all.push_back(row);
	}
	return all;
}

} // namespace drev::solve
