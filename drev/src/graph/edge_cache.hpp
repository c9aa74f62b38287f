// Edges reported by the library as rows are written (table, source column,
// target column, source value, target value). A hint for graph work, never the
// truth: readers confirm against the tables, and the cache may drop entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "graph/edge_set.hpp"

namespace drev {

class EdgeCache {
public:
	// Beyond this many bytes of edge text and bookkeeping the cache stops
	// recording and marks itself incomplete rather than growing without bound.
	static constexpr size_t kDefaultMaxBytes = size_t(64) << 20;
	// Bookkeeping charged per edge and per (table, columns) group besides the texts.
	// An edge's real share is below its charge: its slot (16 bytes at a load of
	// at least 3/8), an 8-byte header and under 1/64 of its text in block tails.
	static constexpr size_t kEdgeOverhead = 96;
	static constexpr size_t kGroupOverhead = 160;

	explicit EdgeCache(size_t max_bytes = kDefaultMaxBytes) : max_bytes_(max_bytes) {
	}

	struct Stats {
		size_t edges, bytes, max_bytes;
		bool complete;
	};

	struct Edge {
		std::string_view source, target;
	};

	void Add(std::string_view table, std::string_view source_column, std::string_view target_column,
	         std::string_view source_value, std::string_view target_value) {
		Edge edge {source_value, target_value};
		AddBatch(table, source_column, target_column, &edge, 1);
	}

	// Adds `count` edges of one (table, columns) group under one lock, with the
	// same outcome as adding them one by one in order: a duplicate costs
	// nothing, and the first edge over the budget marks the cache incomplete
	// and ends the batch.
	void AddBatch(std::string_view table, std::string_view source_column, std::string_view target_column,
	              const Edge *edges, size_t count) {
		if (count == 0) {
			return;
		}
		// Hashed before the lock: threads reporting at once wait only for the table.
		thread_local std::vector<uint64_t> hashes;
		hashes.resize(count);
		for (size_t i = 0; i < count; ++i) {
			hashes[i] = EdgeSet::Hash(edges[i].source, edges[i].target);
		}
		Key key {std::string(table), std::string(source_column), std::string(target_column)};
		std::lock_guard lock(mutex_);
		if (!complete_) {
			return;
		}
		auto found = groups_.find(key);
		EdgeSet *group = found == groups_.end() ? nullptr : &found->second;
		for (size_t i = 0; i < count; ++i) {
			const Edge &edge = edges[i];
			uint64_t hash = hashes[i];
			if (group && i + kPrefetchDistance < count) {
				group->Prefetch(hashes[i + kPrefetchDistance]);
			}
			size_t cost = edge.source.size() + edge.target.size() + kEdgeOverhead;
			if (!group) {
				cost += table.size() + source_column.size() + target_column.size() + kGroupOverhead;
			} else if (group->Contains(edge.source, edge.target, hash)) {
				continue;
			}
			if (bytes_ + cost > max_bytes_) {
				complete_ = false;
				return;
			}
			if (!group) {
				group = &groups_[key];
			}
			group->Insert(edge.source, edge.target, hash);
			bytes_ += cost;
			++size_;
		}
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

	// Whether the edge is held (a reader's check; an incomplete cache may lack edges).
	bool Contains(std::string_view table, std::string_view source_column, std::string_view target_column,
	              std::string_view source_value, std::string_view target_value) const {
		std::lock_guard lock(mutex_);
		auto group = groups_.find(Key {std::string(table), std::string(source_column), std::string(target_column)});
		if (group == groups_.end()) {
			return false;
		}
		return group->second.Contains(source_value, target_value, EdgeSet::Hash(source_value, target_value));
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
		groups_.clear();
		size_ = 0;
		bytes_ = 0;
		complete_ = true;
	}

private:
	// Edges looked up ahead of the current one: their slots load while it is placed.
	static constexpr size_t kPrefetchDistance = 8;

	using Key = std::tuple<std::string, std::string, std::string>;

	const size_t max_bytes_;
	mutable std::mutex mutex_;
	std::map<Key, EdgeSet> groups_;
	size_t size_ = 0;
	size_t bytes_ = 0;
	bool complete_ = true;
};

} // namespace drev
