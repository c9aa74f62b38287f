#include "solve/lp_model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "engine/interrupt.hpp"
#include "solve/highs_instance.hpp"
#include "solve/highs_library.hpp"
#include "solve/solver_threads.hpp"

namespace drev::solve {

// The solver's C API constants this file uses (values of the pinned release).
namespace {

constexpr HighsInt kStatusError = -1;
constexpr HighsInt kMatrixRowwise = 2;
constexpr HighsInt kSenseMinimize = 1;
constexpr HighsInt kSenseMaximize = -1;
constexpr HighsInt kVarContinuous = 0;
constexpr HighsInt kVarInteger = 1;
constexpr HighsInt kSolutionFeasible = 2;
constexpr HighsInt kBasisValid = 1;

enum ModelStatus : HighsInt {
	kNotset = 0,
	kLoadError = 1,
	kModelError = 2,
	kPresolveError = 3,
	kSolveError = 4,
	kPostsolveError = 5,
	kModelEmpty = 6,
	kOptimal = 7,
	kInfeasible = 8,
	kUnboundedOrInfeasible = 9,
	kUnbounded = 10,
	kObjectiveBound = 11,
	kObjectiveTarget = 12,
	kTimeLimit = 13,
	kIterationLimit = 14,
	kUnknown = 15,
	kSolutionLimit = 16,
	kInterrupt = 17,
	kMemoryLimit = 18,
	kHighsInterrupt = 19,
};

void RequireNumber(double value, const char *what) {
	if (std::isnan(value)) {
		throw std::invalid_argument(std::string("drev: LP model: ") + what + " is NaN");
	}
}

SolveStatus StatusOf(HighsInt status) {
	switch (status) {
	case kOptimal:
	case kModelEmpty:
		return SolveStatus::Optimal;
	case kInfeasible:
		return SolveStatus::Infeasible;
	case kUnbounded:
		return SolveStatus::Unbounded;
	case kUnboundedOrInfeasible:
		return SolveStatus::InfeasibleOrUnbounded;
	case kTimeLimit:
		return SolveStatus::TimeLimit;
	case kIterationLimit:
		return SolveStatus::IterationLimit;
	case kObjectiveBound:
	case kObjectiveTarget:
	case kSolutionLimit:
	case kMemoryLimit:
		return SolveStatus::OtherLimit;
	case kInterrupt:
	case kHighsInterrupt:
		return SolveStatus::Interrupted;
	}
	return SolveStatus::Error;
}

std::string DetailOf(HighsInt status) {
	switch (status) {
	case kNotset:
		return "not solved";
	case kLoadError:
		return "load error";
	case kModelError:
		return "model error";
	case kPresolveError:
		return "presolve error";
	case kSolveError:
		return "solve error";
	case kPostsolveError:
		return "postsolve error";
	case kModelEmpty:
		return "empty model";
	case kOptimal:
		return "optimal";
	case kInfeasible:
		return "infeasible";
	case kUnboundedOrInfeasible:
		return "primal infeasible or unbounded";
	case kUnbounded:
		return "unbounded";
	case kObjectiveBound:
		return "objective bound reached";
	case kObjectiveTarget:
		return "objective target reached";
	case kTimeLimit:
		return "time limit reached";
	case kIterationLimit:
		return "iteration limit reached";
	case kUnknown:
		return "unknown";
	case kSolutionLimit:
		return "solution limit reached";
	case kInterrupt:
	case kHighsInterrupt:
		return "interrupted";
	case kMemoryLimit:
		return "memory limit reached";
	}
	return "status " + std::to_string(status);
}

BasisStatus BasisOf(HighsInt status) {
	switch (status) {
	case 0:
		return BasisStatus::Lower;
	case 1:
		return BasisStatus::Basic;
	case 2:
		return BasisStatus::Upper;
	case 3:
		return BasisStatus::Zero;
	}
	return BasisStatus::Nonbasic;
}

// One solver instance, destroyed with the scope.
} // namespace

void LpModel::ReserveColumns(size_t more) {
	size_t total = cost_.size() + more;
	cost_.reserve(total);
	col_lower_.reserve(total);
	col_upper_.reserve(total);
	kind_.reserve(total);
}

void LpModel::ReserveTerms(size_t more) {
	index_.reserve(index_.size() + more);
	value_.reserve(value_.size() + more);
}

void LpModel::AddColumns(const std::vector<double> &lowers, const std::vector<double> &uppers, ColumnKind kind) {
	if (lowers.size() != uppers.size()) {
		throw std::invalid_argument("drev: LP model: as many lower bounds as upper bounds are needed");
	}
	for (size_t i = 0; i < lowers.size(); ++i) {
		RequireNumber(lowers[i], "a column's lower bound");
		RequireNumber(uppers[i], "a column's upper bound");
	}
	if (cost_.size() + lowers.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
		throw std::invalid_argument("drev: LP model: too many columns");
	}
	size_t first = cost_.size();
	cost_.resize(first + lowers.size(), 0.0);
	col_lower_.insert(col_lower_.end(), lowers.begin(), lowers.end());
	col_upper_.insert(col_upper_.end(), uppers.begin(), uppers.end());
	kind_.resize(first + lowers.size(), kind);
	if (kind == ColumnKind::Binary) {
		for (size_t i = first; i < cost_.size(); ++i) {
			col_lower_[i] = std::max(col_lower_[i], 0.0);
			col_upper_[i] = std::min(col_upper_[i], 1.0);
		}
	}
	if (kind != ColumnKind::Continuous) {
		integers_ += lowers.size();
	}
}

void LpModel::AddColumns(size_t count, double lower, double upper, ColumnKind kind) {
	RequireNumber(lower, "a column's lower bound");
	RequireNumber(upper, "a column's upper bound");
	if (cost_.size() + count > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
		throw std::invalid_argument("drev: LP model: too many columns");
	}
	if (kind == ColumnKind::Binary) {
		lower = std::max(lower, 0.0);
		upper = std::min(upper, 1.0);
	}
	size_t total = cost_.size() + count;
	cost_.resize(total, 0.0);
	col_lower_.resize(total, lower);
	col_upper_.resize(total, upper);
	kind_.resize(total, kind);
	if (kind != ColumnKind::Continuous) {
		integers_ += count;
	}
}

int32_t LpModel::AddColumn(double cost, double lower, double upper, ColumnKind kind) {
	RequireNumber(cost, "a column's cost");
	RequireNumber(lower, "a column's lower bound");
	RequireNumber(upper, "a column's upper bound");
	if (cost_.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
		throw std::invalid_argument("drev: LP model: too many columns");
	}
	if (kind == ColumnKind::Binary) {
		lower = std::max(lower, 0.0);
		upper = std::min(upper, 1.0);
	}
	cost_.push_back(cost);
	col_lower_.push_back(lower);
	col_upper_.push_back(upper);
	kind_.push_back(kind);
	if (kind != ColumnKind::Continuous) {
		++integers_;
	}
	return static_cast<int32_t>(cost_.size() - 1);
}

int32_t LpModel::AddRow(double lower, double upper, const std::vector<std::pair<int32_t, double>> &terms) {
	RequireNumber(lower, "a row's lower bound");
	RequireNumber(upper, "a row's upper bound");
	bool ascending = true;
	for (size_t i = 0; i < terms.size(); ++i) {
		auto [column, value] = terms[i];
		if (column < 0 || static_cast<size_t>(column) >= cost_.size()) {
			throw std::invalid_argument("drev: LP model: a row names column " + std::to_string(column) + " of " +
			                            std::to_string(cost_.size()));
		}
		RequireNumber(value, "a row's coefficient");
		ascending = ascending && (i == 0 || terms[i - 1].first < column);
	}
	// Terms usually come in column order, each column once (a row of a
	// million terms is read off a table scan); only other rows are sorted,
	// stably, so the terms of one column are summed in the order they came.
	const std::vector<std::pair<int32_t, double>> *ordered = &terms;
	std::vector<std::pair<int32_t, double>> sorted;
	if (!ascending) {
		sorted = terms;
		std::stable_sort(sorted.begin(), sorted.end(),
		                 [](const auto &a, const auto &b) { return a.first < b.first; });
		ordered = &sorted;
	}
	if (index_.size() + ordered->size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
		throw std::invalid_argument("drev: LP model: too many coefficients");
	}
	for (size_t i = 0; i < ordered->size();) {
		int32_t column = (*ordered)[i].first;
		double value = 0.0;
		for (; i < ordered->size() && (*ordered)[i].first == column; ++i) {
			value += (*ordered)[i].second;
		}
		if (value != 0.0) {
			index_.push_back(column);
			value_.push_back(value);
		}
	}
	row_lower_.push_back(lower);
	row_upper_.push_back(upper);
	start_.push_back(static_cast<int32_t>(index_.size()));
	return static_cast<int32_t>(row_lower_.size() - 1);
}

void LpModel::AddCost(int32_t column, double cost) {
	if (column < 0 || static_cast<size_t>(column) >= cost_.size()) {
		throw std::invalid_argument("drev: LP model: a cost names column " + std::to_string(column) + " of " +
		                            std::to_string(cost_.size()));
	}
	RequireNumber(cost, "a column's cost");
	cost_[column] += cost;
}

LpModel LpModel::WithRows(const std::vector<bool> &keep) const {
	LpModel copy;
	copy.sense_ = sense_;
	copy.offset_ = offset_;
	copy.cost_ = cost_;
	copy.col_lower_ = col_lower_;
	copy.col_upper_ = col_upper_;
	copy.kind_ = kind_;
	copy.integers_ = integers_;
	for (size_t row = 0; row < row_lower_.size(); ++row) {
		if (row < keep.size() && !keep[row]) {
			continue;
		}
		copy.row_lower_.push_back(row_lower_[row]);
		copy.row_upper_.push_back(row_upper_[row]);
		copy.index_.insert(copy.index_.end(), index_.begin() + start_[row], index_.begin() + start_[row + 1]);
		copy.value_.insert(copy.value_.end(), value_.begin() + start_[row], value_.begin() + start_[row + 1]);
		copy.start_.push_back(static_cast<int32_t>(copy.index_.size()));
	}
	return copy;
}

const char *SolveStatusName(SolveStatus status) {
	switch (status) {
	case SolveStatus::Optimal:
		return "optimal";
	case SolveStatus::Infeasible:
		return "infeasible";
	case SolveStatus::Unbounded:
		return "unbounded";
	case SolveStatus::InfeasibleOrUnbounded:
		return "infeasible_or_unbounded";
	case SolveStatus::TimeLimit:
		return "time_limit";
	case SolveStatus::IterationLimit:
		return "iteration_limit";
	case SolveStatus::OtherLimit:
		return "other_limit";
	case SolveStatus::Interrupted:
		return "interrupted";
	case SolveStatus::Error:
		return "error";
	}
	return "error";
}

namespace {

// The solver's own interrupt callbacks (simplex, interior point, branch and
// bound) ask the engine's interrupt watch, so a Ctrl-C stops a long solve.
constexpr int kCallbackSimplexInterrupt = 1;
constexpr int kCallbackIpmInterrupt = 2;
constexpr int kCallbackMipInterrupt = 6;

// The first member of the solver's callback input, as its C API fixes it.
struct CallbackInputHead {
	int user_interrupt;
};

void AskToStop(int, const char *, const void *, void *data_in, void *user_data) {
	if (data_in && static_cast<const InterruptWatch *>(user_data)->Requested()) {
		static_cast<CallbackInputHead *>(data_in)->user_interrupt = 1;
	}
}

void WatchForInterrupts(const HighsApi &api, void *highs, InterruptWatch &watch) {
	if (!api.set_callback || !api.start_callback || api.set_callback(highs, AskToStop, &watch) == kStatusError) {
		return;
	}
	for (int type : {kCallbackSimplexInterrupt, kCallbackIpmInterrupt, kCallbackMipInterrupt}) {
		api.start_callback(highs, type);
	}
}

void CheckOption(HighsInt status, const char *name) {
	if (status == kStatusError) {
		throw std::invalid_argument(std::string("drev: the solver refused its option ") + name);
	}
}

HighsInt IntInfo(const HighsInstance &highs, const char *name) {
	HighsInt value = 0;
	return highs.api().get_int_info(highs.get(), name, &value) == kStatusError ? -1 : value;
}

double DoubleInfo(const HighsInstance &highs, const char *name) {
	double value = 0.0;
	return highs.api().get_double_info(highs.get(), name, &value) == kStatusError ? 0.0 : value;
}

std::vector<double> Clamped(const std::vector<double> &values, double infinity) {
	std::vector<double> out(values);
	for (auto &value : out) {
		value = Clamp(value, infinity);
	}
	return out;
}

// The bounds as the solver is handed them: clamped to its infinity into
// `clamped`, or, when that infinity is infinite (every release so far), the
// model's own values, which clamping would leave as they are, with no copy.
const double *BoundsFor(const std::vector<double> &values, double infinity, std::vector<double> &clamped) {
	if (std::isinf(infinity)) {
		return values.data();
	}
	clamped = Clamped(values, infinity);
	return clamped.data();
}

} // namespace

HighsInstance::HighsInstance(const HighsApi &api) : api_(api), highs_(api.create()) {
	if (!highs_) {
		throw std::runtime_error("drev: could not create a solver instance");
	}
	// Before any other call: the solver writes its banner and notes to the
	// process's standard output from its first call that logs (loading a model
	// does), and that stream is the host program's own. What a solve did comes
	// back in its result, which the library logs.
	try {
		SetOption("output_flag", false);
		SetOption("log_to_console", false);
	} catch (...) {
		api_.destroy(highs_); // the destructor does not run for an object never made
		throw;
	}
}

HighsInstance::~HighsInstance() {
	api_.destroy(highs_);
}

double HighsInstance::Infinity() const {
	return api_.get_infinity(highs_);
}

void HighsInstance::SetOption(const char *name, bool value) {
	CheckOption(api_.set_bool_option(highs_, name, value ? 1 : 0), name);
}

void HighsInstance::SetOption(const char *name, double value) {
	CheckOption(api_.set_double_option(highs_, name, value), name);
}

void HighsInstance::SetOption(const char *name, HighsInt value) {
	CheckOption(api_.set_int_option(highs_, name, value), name);
}

void HighsInstance::SetOption(const char *name, const char *value) {
	CheckOption(api_.set_string_option(highs_, name, value), name);
}

double Clamp(double value, double infinity) {
	return std::clamp(value, -infinity, infinity);
}

void ConfigureRun(HighsInstance &highs, const SolveOptions &options, bool presolve) {
	highs.SetOption("time_limit", std::isfinite(options.time_limit_sec) ? options.time_limit_sec : highs.Infinity());
	if (options.mip_relative_gap >= 0.0) {
		highs.SetOption("mip_rel_gap", options.mip_relative_gap);
	}
	if (options.threads > 0) {
		highs.SetOption("threads", static_cast<HighsInt>(options.threads));
	}
	highs.SetOption("presolve", presolve ? "choose" : "off");
}

void LoadModel(HighsInstance &highs, const LpModel &model) {
	double infinity = highs.Infinity();
	std::vector<double> clamped[4];
	const double *col_lower = BoundsFor(model.column_lower(), infinity, clamped[0]);
	const double *col_upper = BoundsFor(model.column_upper(), infinity, clamped[1]);
	const double *row_lower = BoundsFor(model.row_lower(), infinity, clamped[2]);
	const double *row_upper = BoundsFor(model.row_upper(), infinity, clamped[3]);
	std::vector<HighsInt> integrality;
	if (model.HasIntegers()) {
		integrality.reserve(model.ColumnCount());
		for (auto kind : model.column_kinds()) {
			integrality.push_back(kind == ColumnKind::Continuous ? kVarContinuous : kVarInteger);
		}
	}
	HighsInt columns = static_cast<HighsInt>(model.ColumnCount());
	HighsInt rows = static_cast<HighsInt>(model.RowCount());
	// Without integrality the model is an LP, so that duals are computed.
	HighsInt status = highs.api().pass_mip(
	    highs.get(), columns, rows, static_cast<HighsInt>(model.NonzeroCount()), kMatrixRowwise,
	    model.sense() == Sense::Maximize ? kSenseMaximize : kSenseMinimize, model.offset(), model.costs().data(),
	    col_lower, col_upper, row_lower, row_upper, model.row_starts().data(),
	    model.term_columns().data(), model.term_values().data(), integrality.empty() ? nullptr : integrality.data());
	if (status == kStatusError) {
		throw std::invalid_argument("drev: the solver refused the model (" + std::to_string(columns) + " columns, " +
		                            std::to_string(rows) + " rows)");
	}
}

Solution RunLoaded(HighsInstance &highs, const LpModel &model, const SolverBasis *start) {
	const HighsApi &api = highs.api();
	HighsInt columns = static_cast<HighsInt>(model.ColumnCount());
	HighsInt rows = static_cast<HighsInt>(model.RowCount());
	bool mip = model.HasIntegers();
	if (start && !mip && api.set_basis && start->columns.size() == static_cast<size_t>(columns) &&
	    start->rows.size() == static_cast<size_t>(rows)) {
		// A refused basis leaves the model as it was: the run starts from scratch.
		api.set_basis(highs.get(), start->columns.data(), start->rows.data());
	}
	Solution solution;
	InterruptWatch interrupt;
	WatchForInterrupts(api, highs.get(), interrupt);
	HighsInt run = kStatusError;
	RunOnSolverThread([&] { run = api.run(highs.get()); });
	// Stopped on request: the caller is told so, not handed an unfinished answer.
	interrupt.ThrowIfRequested();
	HighsInt model_status = api.get_model_status(highs.get());
	solution.status = StatusOf(model_status);
	if (run == kStatusError && solution.status == SolveStatus::Optimal) {
		solution.status = SolveStatus::Error;
	}
	solution.detail = DetailOf(model_status);
	solution.iterations = std::max<HighsInt>(0, IntInfo(highs, "simplex_iteration_count"));
	if (run == kStatusError) {
		solution.detail = "the solver reported an error (" + solution.detail + ")";
	}
	solution.has_primal = IntInfo(highs, "primal_solution_status") == kSolutionFeasible;
	// Duals and a basis are read only beside a feasible point: the solver may
	// call the duals of an infeasible LP feasible (phase one's), and the flags
	// must never promise values the vectors below do not hold.
	solution.has_dual = solution.has_primal && !mip && IntInfo(highs, "dual_solution_status") == kSolutionFeasible;
	solution.has_basis = solution.has_primal && !mip && IntInfo(highs, "basis_validity") == kBasisValid;
	if (!solution.has_primal) {
		return solution;
	}
	solution.objective = api.get_objective_value(highs.get());
	if (mip) {
		solution.mip_gap = DoubleInfo(highs, "mip_gap");
	}
	solution.column_values.resize(columns);
	solution.row_values.resize(rows);
	std::vector<double> col_dual(columns), row_dual(rows);
	api.get_solution(highs.get(), solution.column_values.data(), col_dual.data(), solution.row_values.data(),
	                 row_dual.data());
	if (solution.has_dual) {
		solution.reduced_costs = std::move(col_dual);
		solution.row_duals = std::move(row_dual);
	}
	if (solution.has_basis) {
		std::vector<HighsInt> col_basis(columns), row_basis(rows);
		api.get_basis(highs.get(), col_basis.data(), row_basis.data());
		for (auto code : col_basis) {
			solution.column_basis.push_back(BasisOf(code));
		}
		for (auto code : row_basis) {
			solution.row_basis.push_back(BasisOf(code));
		}
		solution.basis.columns = std::move(col_basis);
		solution.basis.rows = std::move(row_basis);
	}
	return solution;
}

namespace {

Solution RunOnce(const HighsApi &api, const LpModel &model, const SolveOptions &options, bool presolve) {
	HighsInstance highs(api);
	ConfigureRun(highs, options, presolve);
	LoadModel(highs, model);
	return RunLoaded(highs, model, options.start);
}

} // namespace

void RequireTimeLimit(const SolveOptions &options) {
	if (std::isnan(options.time_limit_sec) || options.time_limit_sec < 0.0) {
		throw std::invalid_argument("drev: solve: the time limit must be a number of seconds, not negative");
	}
}

Solution Solve(const LpModel &model, const SolveOptions &options) {
	RequireTimeLimit(options);
	const HighsApi &api = LoadHighs(options.library_path);
	Solution solution = RunOnce(api, model, options, true);
	// Presolve may prove only that no finite optimum exists; the plain
	// algorithm tells an infeasible problem from an unbounded one.
	if (solution.status == SolveStatus::InfeasibleOrUnbounded) {
		Solution again = RunOnce(api, model, options, false);
		if (again.status == SolveStatus::Infeasible || again.status == SolveStatus::Unbounded) {
			return again;
		}
	}
	return solution;
}

} // namespace drev::solve
