#include "solve/live_solver.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

namespace drev::solve {

namespace {

constexpr HighsInt kChangeRefused = -1;

// Changing more coefficients than this share of the matrix one by one costs
// more than handing the solver a new matrix.
constexpr size_t kMaxChangedShare = 8;

void Require(HighsInt status, const char *what) {
	if (status == kChangeRefused) {
		throw std::invalid_argument(std::string("drev: the solver refused a change of its model's ") + what);
	}
}

bool SameShape(const LpModel &a, const LpModel &b) {
	return a.ColumnCount() == b.ColumnCount() && a.RowCount() == b.RowCount() &&
	       a.NonzeroCount() == b.NonzeroCount() && a.sense() == b.sense() && a.column_kinds() == b.column_kinds() &&
	       a.row_starts() == b.row_starts() && a.term_columns() == b.term_columns();
}

// The indices where two equally long bound pairs differ.
std::vector<HighsInt> ChangedPairs(const std::vector<double> &lower, const std::vector<double> &upper,
                                   const std::vector<double> &held_lower, const std::vector<double> &held_upper) {
	std::vector<HighsInt> changed;
	for (size_t i = 0; i < lower.size(); ++i) {
		if (lower[i] != held_lower[i] || upper[i] != held_upper[i]) {
			changed.push_back(static_cast<HighsInt>(i));
		}
	}
	return changed;
}

void ChangeBounds(const std::vector<HighsInt> &set, const std::vector<double> &lower, const std::vector<double> &upper,
                  double infinity, void *highs,
                  HighsInt (*change)(void *, HighsInt, const HighsInt *, const double *, const double *),
                  const char *what) {
	if (set.empty()) {
		return;
	}
	std::vector<double> lows, ups;
	lows.reserve(set.size());
	ups.reserve(set.size());
	for (HighsInt i : set) {
		lows.push_back(Clamp(lower[i], infinity));
		ups.push_back(Clamp(upper[i], infinity));
	}
	Require(change(highs, static_cast<HighsInt>(set.size()), set.data(), lows.data(), ups.data()), what);
}

} // namespace

bool LiveSolver::ChangeInPlace(const LpModel &model) {
	if (!loaded_ || !highs_->api().ChangesInPlace() || !SameShape(model, held_)) {
		return false;
	}
	const auto &values = model.term_values();
	const auto &held_values = held_.term_values();
	std::vector<size_t> coefficients;
	for (size_t i = 0; i < values.size(); ++i) {
		if (values[i] != held_values[i]) {
			coefficients.push_back(i);
			if (coefficients.size() > values.size() / kMaxChangedShare) {
				return false;
			}
		}
	}
	// From here the solver holds neither model until Solve has made a copy.
	loaded_ = false;
	const HighsApi &api = highs_->api();
	double infinity = highs_->Infinity();
	void *highs = highs_->get();
	std::vector<HighsInt> costs;
	std::vector<double> cost_values;
	for (size_t c = 0; c < model.ColumnCount(); ++c) {
		if (model.costs()[c] != held_.costs()[c]) {
			costs.push_back(static_cast<HighsInt>(c));
			cost_values.push_back(model.costs()[c]);
		}
	}
	if (!costs.empty()) {
		Require(api.change_cols_cost_by_set(highs, static_cast<HighsInt>(costs.size()), costs.data(),
		                                    cost_values.data()),
		        "costs");
	}
	ChangeBounds(ChangedPairs(model.column_lower(), model.column_upper(), held_.column_lower(), held_.column_upper()),
	             model.column_lower(), model.column_upper(), infinity, highs, api.change_cols_bounds_by_set,
	             "column bounds");
	ChangeBounds(ChangedPairs(model.row_lower(), model.row_upper(), held_.row_lower(), held_.row_upper()),
	             model.row_lower(), model.row_upper(), infinity, highs, api.change_rows_bounds_by_set, "row bounds");
	if (!coefficients.empty()) {
		// The row of each changed term: the rows' starts are ascending.
		const auto &starts = model.row_starts();
		size_t row = 0;
		for (size_t term : coefficients) {
			while (static_cast<size_t>(starts[row + 1]) <= term) {
				++row;
			}
			Require(api.change_coeff(highs, static_cast<HighsInt>(row), model.term_columns()[term], values[term]),
			        "coefficients");
		}
	}
	if (model.offset() != held_.offset()) {
		Require(api.change_objective_offset(highs, model.offset()), "objective offset");
	}
	return true;
}

Solution LiveSolver::Solve(const LpModel &model, const SolveOptions &options) {
	RequireTimeLimit(options);
	if (!highs_ || library_path_ != options.library_path) {
		highs_ = std::make_unique<HighsInstance>(LoadHighs(options.library_path));
		library_path_ = options.library_path;
		loaded_ = false;
	}
	try {
		changed_in_place_ = ChangeInPlace(model);
	} catch (const std::invalid_argument &) {
		// A change the solver refused leaves its model half changed: it is
		// handed the whole model instead.
		changed_in_place_ = false;
	}
	if (!changed_in_place_) {
		// A load that throws half-way leaves a model no copy describes.
		loaded_ = false;
		LoadModel(*highs_, model);
	}
	held_ = model;
	loaded_ = true;
	ConfigureRun(*highs_, options, true);
	// A model changed in place starts from the basis its last run ended with.
	Solution solution = RunLoaded(*highs_, model, changed_in_place_ ? nullptr : options.start);
	// Presolve may prove only that no finite optimum exists; the plain
	// algorithm tells an infeasible problem from an unbounded one.
	if (solution.status == SolveStatus::InfeasibleOrUnbounded) {
		ConfigureRun(*highs_, options, false);
		Solution again = RunLoaded(*highs_, model, nullptr);
		if (again.status == SolveStatus::Infeasible || again.status == SolveStatus::Unbounded) {
			return again;
		}
	}
	return solution;
}

size_t LiveSolver::Bytes() const {
	size_t columns = held_.ColumnCount(), rows = held_.RowCount(), terms = held_.NonzeroCount();
	size_t model = columns * (3 * sizeof(double) + sizeof(ColumnKind)) + rows * (2 * sizeof(double) + sizeof(int32_t)) +
	               terms * (sizeof(double) + sizeof(int32_t));
	// The copy here, the solver's own copy and its factorisation and work arrays.
	size_t queries = 0;
	for (auto &[ast, query] : compiled) {
		queries += ast.size() + query.sql.size() + 256;
	}
	return 3 * model + 4096 + grounding.Bytes() + queries;
}

std::unique_ptr<LiveSolver> LiveSolvers::Take(const std::string &problem) {
	std::lock_guard<std::mutex> lock(mutex_);
	for (auto at = entries_.begin(); at != entries_.end(); ++at) {
		if (at->problem == problem) {
			std::unique_ptr<LiveSolver> solver = std::move(at->solver);
			bytes_ -= at->bytes;
			entries_.erase(at);
			++hits_;
			return solver;
		}
	}
	++misses_;
	return nullptr;
}

void LiveSolvers::Keep(const std::string &problem, std::unique_ptr<LiveSolver> solver) {
	size_t bytes = solver->Bytes() + problem.size();
	std::lock_guard<std::mutex> lock(mutex_);
	for (auto at = entries_.begin(); at != entries_.end(); ++at) {
		if (at->problem == problem) {
			// Another solve of the same problem put its instance back first.
			bytes_ -= at->bytes;
			entries_.erase(at);
			break;
		}
	}
	if (bytes > max_bytes_) {
		++evictions_;
		return;
	}
	entries_.push_front(Entry {problem, std::move(solver), bytes});
	bytes_ += bytes;
	while (entries_.size() > max_solvers_ || bytes_ > max_bytes_) {
		bytes_ -= entries_.back().bytes;
		entries_.pop_back();
		++evictions_;
	}
}

void LiveSolvers::LetGoOfVariable(const std::string &variable) {
	std::list<Entry> gone;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		for (auto at = entries_.begin(); at != entries_.end();) {
			const auto &names = at->solver->variables;
			auto next = std::next(at);
			if (std::find(names.begin(), names.end(), variable) != names.end()) {
				bytes_ -= at->bytes;
				gone.splice(gone.end(), entries_, at);
			}
			at = next;
		}
	}
	// The instances are freed here, outside the lock.
}

void LiveSolvers::CountInPlace() {
	std::lock_guard<std::mutex> lock(mutex_);
	++in_place_;
}

void LiveSolvers::Clear() {
	std::lock_guard<std::mutex> lock(mutex_);
	entries_.clear();
	bytes_ = 0;
}

LiveSolverStats LiveSolvers::Stats() {
	std::lock_guard<std::mutex> lock(mutex_);
	LiveSolverStats stats;
	stats.solvers = entries_.size();
	stats.bytes = bytes_;
	stats.max_solvers = max_solvers_;
	stats.max_bytes = max_bytes_;
	stats.hits = hits_;
	stats.misses = misses_;
	stats.in_place = in_place_;
	stats.evictions = evictions_;
	return stats;
}

} // namespace drev::solve
