// Edges reported by the library as rows are written (table, source column,
// target column, source value, target value). A hint for graph work, never the
// truth: readers confirm against the tables, and the cache may drop entries.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>

namespace drev {

class EdgeCache {
public:
	// Beyond this many edges the cache stops recording and marks itself
	// incomplete rather than growing without bound.
	static constexpr size_t kMaxEdges = 1u << 20;

	void Add(const std::string &table, const std::string &source_column, const std::string &target_column,
	         const std::string &source_value, const std::string &target_value) {
		std::lock_guard lock(mutex_);
		if (size_ >= kMaxEdges) {
			complete_ = false;
			return;
		}
		auto &edges = edges_[{table, source_column, target_column}];
		if (edges.emplace(source_value, target_value).second) {
			++size_;
		}
	}

	size_t Size() const {
		std::lock_guard lock(mutex_);
		return size_;
	}

	bool Complete() const {
		std::lock_guard lock(mutex_);
		return complete_;
	}

	void Clear() {
		std::lock_guard lock(mutex_);
		edges_.clear();
		size_ = 0;
		complete_ = true;
	}

private:
	using Key = std::tuple<std::string, std::string, std::string>;
	mutable std::mutex mutex_;
	std::map<Key, std::set<std::pair<std::string, std::string>>> edges_;
	size_t size_ = 0;
	bool complete_ = true;
};

} // namespace drev
