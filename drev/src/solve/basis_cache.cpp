#include "solve/basis_cache.hpp"

#include <utility>

namespace drev::solve {

std::optional<SolverBasis> BasisCache::Find(const std::string &problem, size_t columns, size_t rows) {
	std::lock_guard<std::mutex> lock(mutex_);
	for (auto at = entries_.begin(); at != entries_.end(); ++at) {
		if (at->problem == problem) {
			if (at->basis.columns.size() != columns || at->basis.rows.size() != rows) {
				return std::nullopt;
			}
			entries_.splice(entries_.begin(), entries_, at);
			return entries_.front().basis;
		}
	}
	return std::nullopt;
}

void BasisCache::Keep(const std::string &problem, SolverBasis basis) {
	if (basis.columns.empty() && basis.rows.empty()) {
		return;
	}
	std::lock_guard<std::mutex> lock(mutex_);
	for (auto at = entries_.begin(); at != entries_.end(); ++at) {
		if (at->problem == problem) {
			entries_.erase(at);
			break;
		}
	}
	entries_.push_front(Entry {problem, std::move(basis)});
	while (entries_.size() > capacity_) {
		entries_.pop_back();
	}
}

BasisCache &BasisCache::Shared() {
	// A few problems of up to a million columns: tens of megabytes at most.
	static BasisCache cache(8);
	return cache;
}

} // namespace drev::solve
