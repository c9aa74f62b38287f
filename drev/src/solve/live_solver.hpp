// Solver instances kept between solves, one per problem, each holding the
// model it solved last and the rows its grounding read.
//
// Solving a problem again after its data changed (a what-if loop, a rolling
// horizon) grounds a model that mostly equals the last one. A kept instance
// is handed only the differences (costs, bounds, coefficients) when the model
// has the same shape (columns, rows, the matrix's pattern, the columns' kinds
// and the sense), and runs from where its last run ended; a model of another
// shape is handed over whole, replacing the one held. Either way the solver
// solves exactly the model it is given, so a kept instance is never a stale
// answer, only a faster start.
//
// Kept per database (engine/state.hpp), most recently used first, within a
// count and a byte budget; a solve takes its problem's instance out while it
// runs, so two solves never share one, and one whose run failed or was
// interrupted is not put back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "compiler/plan.hpp"
#include "solve/highs_instance.hpp"
#include "solve/kept_grounding.hpp"
#include "solve/lp_model.hpp"

namespace drev::solve {

class LiveSolver {
public:

	// Solves `model`: in place when it has the shape of the model held,
	// else handed over whole (then starting from `options.start` when that
	// fits). Throws what Solve (lp_model.hpp) throws.
	Solution Solve(const LpModel &model, const SolveOptions &options);

	// Whether the last Solve changed the held model in place.
	bool changed_in_place() const {
		return changed_in_place_;
	}
	// Bytes the instance, the copy of its model and the kept grounding hold, roughly.
	size_t Bytes() const;

	// The rows of the problem's last grounding (solve/kept_grounding.hpp).
	KeptGrounding grounding;
	// The names of the problem's variables, as its last solve read them.
	std::vector<std::string> variables;
	// The key columns holding integers, as asked of the database for the
	// catalog of version `integer_keys_catalog`; none asked yet.
	std::optional<IntegerKeys> integer_keys;
	uint64_t integer_keys_catalog = 0;
	// The grounding queries as the last solves compiled them, by their AST
	// text, for the catalog of version `compiled_catalog`: a re-solve plans
	// the same queries again, and a query's SQL and the table parts it reads
	// follow from its text and the catalog alone.
	struct CompiledQuery {
		std::string sql;
		std::optional<std::vector<TablePart>> parts; // none: not known which it reads
		// The plan `sql` was printed from: a batch of queries writes its own
		// columns into a query's SELECT rather than selecting from it whole.
		std::shared_ptr<const plan::Statement> plan;
	};
	std::map<std::string, CompiledQuery> compiled;
	uint64_t compiled_catalog = 0;

private:
	// Hands the solver what differs between the held model and `model`;
	// false (nothing known to be changed) when the shapes differ or too much
	// of the matrix changed for changes to be cheaper than a new model.
	bool ChangeInPlace(const LpModel &model);

	// Made by the first solve, from the library that solve names.
	std::unique_ptr<HighsInstance> highs_;
	std::string library_path_;
	LpModel held_;
	bool loaded_ = false;
	bool changed_in_place_ = false;
};

struct LiveSolverStats {
	size_t solvers = 0, bytes = 0, max_solvers = 0, max_bytes = 0;
	// Solves that found their problem's instance kept, and those that did not;
	// of the first, those whose model changed in place.
	uint64_t hits = 0, misses = 0, in_place = 0, evictions = 0;
};

class LiveSolvers {
public:
	LiveSolvers(size_t max_solvers, size_t max_bytes) : max_solvers_(max_solvers), max_bytes_(max_bytes) {
	}

	// The instance kept for `problem`, taken out of the cache; null when none
	// is kept (a miss).
	std::unique_ptr<LiveSolver> Take(const std::string &problem);
	// Keeps `solver` for `problem` as the most recently used; the least
	// recently used leave while the count or the bytes are past their bound,
	// and one past the byte bound alone is not kept.
	void Keep(const std::string &problem, std::unique_ptr<LiveSolver> solver);
	// Lets go of the instances of every problem with a variable of this name:
	// its problem is gone, and no solve can ask for them again.
	void LetGoOfVariable(const std::string &variable);
	// Counts a solve of the taken instance that changed its model in place.
	void CountInPlace();
	void Clear();
	LiveSolverStats Stats();

private:
	struct Entry {
		std::string problem;
		std::unique_ptr<LiveSolver> solver;
		size_t bytes = 0;
	};
	size_t max_solvers_, max_bytes_;
	std::mutex mutex_;
	std::list<Entry> entries_;
	size_t bytes_ = 0;
	uint64_t hits_ = 0, misses_ = 0, in_place_ = 0, evictions_ = 0;
};

} // namespace drev::solve
