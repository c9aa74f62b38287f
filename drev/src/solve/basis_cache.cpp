#include "solve/basis_cache.hpp"

#include <utility>

namespace drev::solve {

namespace {

// 32 million status codes: 128 MB.
constexpr size_t kMaxCodes = size_t {1} << 25;

} // namespace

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
	// At most `capacity_` problems, and the codes of all of them within a bound:
	// a few problems of ten million columns do not hold their bases for ever.
	auto codes = [](const Entry &entry) { return entry.basis.columns.size() + entry.basis.rows.size(); };
	size_t held = 0;
	for (const Entry &entry : entries_) {
		held += codes(entry);
	}
	while (entries_.size() > 1 && (entries_.size() > capacity_ || held > kMaxCodes)) {
		held -= codes(entries_.back());
		entries_.pop_back();
	}
}

} // namespace drev::solve
