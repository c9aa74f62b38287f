// The bases of recent solves, by problem: solving the same problem again with
// new data (a what-if loop, a rolling horizon) starts the solver from where
// its last solve of that problem ended, when the grounded model has the same
// shape. A basis is only a starting point: a stale one never gives a wrong
// answer, but it costs more than it saves when the data it came from is not
// this data's near past. A run from a basis skips presolve, and one from the
// basis of a transport problem of 10,000 routes with other costs took seven
// times as long as a cold run. So each database keeps its own (engine/state.hpp):
// another database's problem of the same text is another model over other
// data (a notebook's next run, another scenario).
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>

#include "solve/lp_model.hpp"

namespace drev::solve {

class BasisCache {
public:
	explicit BasisCache(size_t capacity) : capacity_(capacity) {
	}

	// The basis kept for `problem` with this many columns and rows, if any.
	std::optional<SolverBasis> Find(const std::string &problem, size_t columns, size_t rows);
	// Keeps `basis` for `problem`, the most recent first; the oldest entry goes
	// when the cache is full. An empty basis (a MIP, a failed solve) is not kept.
	void Keep(const std::string &problem, SolverBasis basis);

private:
	struct Entry {
		std::string problem;
		SolverBasis basis;
	};
	size_t capacity_;
	std::mutex mutex_;
	std::list<Entry> entries_;
};

} // namespace drev::solve
