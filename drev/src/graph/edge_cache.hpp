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
	// Beyond this many bytes of edge text and bookkeeping the cache stops
	// recording and marks itself incomplete rather than growing without bound.
	static constexpr size_t kDefaultMaxBytes = size_t(64) << 20;
	// Bookkeeping charged per edge and per (table, columns) group besides the texts.
	static constexpr size_t kEdgeOverhead = 96;
	static constexpr size_t kGroupOverhead = 160;

	explicit EdgeCache(size_t max_bytes = kDefaultMaxBytes) : max_bytes_(max_bytes) {
	}

	struct Stats {
		size_t edges, bytes, max_bytes;
		bool complete;
	};

	void Add(const std::string &table, const std::string &source_column, const std::string &target_column,
	         const std::string &source_value, const std::string &target_value) {
		std::lock_guard lock(mutex_);
		if (!complete_) {
			return;
		}
		Key key {table, source_column, target_column};
		auto group = edges_.find(key);
		size_t cost = source_value.size() + target_value.size() + kEdgeOverhead;
		if (group == edges_.end()) {
			cost += table.size() + source_column.size() + target_column.size() + kGroupOverhead;
		} else if (group->second.count({source_value, target_value})) {
			return;
		}
		if (bytes_ + cost > max_bytes_) {
			complete_ = false;
			return;
		}
		edges_[key].emplace(source_value, target_value);
		bytes_ += cost;
		++size_;
	}

	Stats Snapshot() const {
		std::lock_guard lock(mutex_);
		return Stats {size_, bytes_, max_bytes_, complete_};
	}

	size_t Size() const {
		return Snapshot().edges;
	}

	bool Complete() const {
		return Snapshot().complete;
	}

	// For a writer about to report more edges than the cache can hold: the cache
	// ends as such an overflow leaves it (incomplete) without the cost of
	// filling it first.
	void MarkIncomplete() {
		std::lock_guard lock(mutex_);
		complete_ = false;
	}

	void Clear() {
		std::lock_guard lock(mutex_);
		edges_.clear();
		size_ = 0;
		bytes_ = 0;
		complete_ = true;
	}

private:
	using Key = std::tuple<std::string, std::string, std::string>;
	const size_t max_bytes_;
	mutable std::mutex mutex_;
	std::map<Key, std::set<std::pair<std::string, std::string>>> edges_;
	size_t size_ = 0;
	size_t bytes_ = 0;
	bool complete_ = true;
};

} // namespace drev
