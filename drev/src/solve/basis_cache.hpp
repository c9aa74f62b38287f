// The bases of recent solves, by problem: solving the same problem again with
// new data (a what-if loop, a rolling horizon) starts the solver from where
// its last solve of that problem ended, when the grounded model has the same
// shape. A basis is only a starting point: a stale one costs iterations, never
// a wrong answer, so the cache is shared by every database in the process.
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

	// The process's cache of a few problems.
	static BasisCache &Shared();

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
