// The graphs the engine has built (for graph algorithms and path searches),
// and the answers it gave over them, kept by the graph's content between
// statements.
//
// A graph is named by a key that stands for everything it is built from: the
// SQL that reads it together with a fingerprint of the rows of every table
// that SQL reads (computed inside the caller's statement, so it sees the
// caller's transaction), or a fingerprint of the rows themselves when the SQL
// reads something that cannot be fingerprinted. Equal keys mean equal input,
// so a kept graph is never stale: any write that changes what is read
// changes the key. Entries are kept most recently used first within a byte
// budget (a setting); a graph past the budget alone is used once and not kept.
// One cache lives per database, in the engine state.
#pragma once

#include <algorithm>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "graph/algorithms.hpp"

namespace drev::graph {

// The answers kept per graph, besides the byte budget.
inline constexpr size_t kAnswersPerGraph = 16;
inline constexpr int64_t kDefaultGraphCacheBytes = int64_t(1) << 30;
inline constexpr const char *kSettingGraphCacheBytes = "drev_graph_cache_bytes";
// drev_graph_stale(key, budget): whether a statement must read the rows of the
// graph under `key` (the engine holds no such graph); sets the budget.
inline constexpr const char *kGraphStaleFunction = "drev_graph_stale";
// drev_graph_read(key): the same with the budget its caller's setting holds,
// read when the call is bound: one call where the other takes two more.
inline constexpr const char *kGraphReadFunction = "drev_graph_read";
// A key's tail in place of its tables' epochs when one is missing: its reader
// read the rows and keys the graph by them ("<sql hash>:" then a fingerprint of
// the rows). No epoch ("e...") and no row print ("<count>.<sum>") equals it.
inline constexpr const char *kKeyByReadRows = "rows";
// drev_table_epochs_key(prefix, table, ...): "<prefix>:" and the tables' held
// epochs joined by ':', or "<prefix>:rows" when one of them is missing; the
// key of a graph whose reader keys it by the rows it read where an epoch is
// missing, in one call (at most kMaxEpochsKeyTables tables).
inline constexpr const char *kTableEpochsKeyFunction = "drev_table_epochs_key";
inline constexpr size_t kMaxEpochsKeyTables = 8;
inline bool KeysByReadRows(std::string_view key) {
	constexpr std::string_view tail = ":rows";
	return key.size() >= tail.size() && key.substr(key.size() - tail.size()) == tail;
}
// The types of kept edge lists (functions/graph_edges.cpp), counted apart in
// the stats; the algorithms' and path searches' graphs take 1 to 4.
inline constexpr int kEdgeListIntegerType = 5, kEdgeListTextType = 6;

// The bytes an answer's rows hold.
size_t AnswerBytes(const AlgorithmRows &rows);

struct GraphCacheStats {
	size_t graphs = 0, answers = 0, pinned = 0;
	// Of `graphs`, the edge lists kept for edge reads.
	size_t edge_lists = 0;
	// What pinned graphs hold that `bytes` does not: those evicted while pinned.
	size_t pinned_bytes = 0;
	size_t bytes = 0, budget = 0;
	uint64_t hits = 0, misses = 0, evictions = 0;
	// Graphs made by updating a kept graph of the same SQL after a write.
	uint64_t updates = 0;
};

class GraphCache {
public:
	// Graphs a gate found kept, held until this many later gates have pinned
	// others: a statement that skipped reading its rows still finds its graph
	// when another statement's build evicts it in between.
	static constexpr size_t kPins = 8;

	void SetBudget(size_t bytes) {
		std::lock_guard<std::mutex> lock(mutex_);
		budget_ = bytes;
		Evict();
	}

	// Whether the graph under `key` is kept (counted as a hit or a miss); a kept
	// one is pinned for the statement that asked.
	bool Pin(const std::string &key) {
		std::lock_guard<std::mutex> lock(mutex_);
		Entry *entry = Touch(key);
		Pinned pin;
		if (entry) {
			pin = {key, entry->type, entry->graph, entry->graph_bytes};
		} else {
			for (auto &held : pins_) {
				if (held.key == key) {
					pin = held;
				}
			}
		}
		if (!pin.graph) {
			++misses_;
			return false;
		}
		++hits_;
		pins_.remove_if([&](const Pinned &held) { return held.key == key; });
		pins_.push_front(std::move(pin));
		if (pins_.size() > kPins) {
			pins_.pop_back();
		}
		return true;
	}

	// The graph stored or pinned under `key`, or null. Its storer chose its type
	// and names it by `type`: a graph of another type is none.
	std::shared_ptr<const void> FindGraph(const std::string &key, int type) {
		std::lock_guard<std::mutex> lock(mutex_);
		if (Entry *entry = Touch(key)) {
			return entry->type == type ? entry->graph : nullptr;
		}
		for (auto &pin : pins_) {
			if (pin.key == key) {
				return pin.type == type ? pin.graph : nullptr;
			}
		}
		return nullptr;
	}

	// The most recently used graph of `type` whose key begins with `prefix`, or
	// null: the graph an earlier read of the same SQL built, to update.
	std::shared_ptr<const void> FindGraphLike(const std::string &prefix, int type) {
		std::lock_guard<std::mutex> lock(mutex_);
		for (auto &entry : entries_) {
			if (entry.type == type && entry.key.compare(0, prefix.size(), prefix) == 0) {
				return entry.graph;
			}
		}
		return nullptr;
	}

	// A kept graph ran a call for a statement that named it by its key alone, without a gate.
	void NoteHit() {
		std::lock_guard<std::mutex> lock(mutex_);
		++hits_;
	}

	// A graph was made by updating a kept one rather than built (the stats count them).
	void NoteUpdate() {
		std::lock_guard<std::mutex> lock(mutex_);
		++updates_;
	}

	void StoreGraph(const std::string &key, int type, std::shared_ptr<const void> graph, size_t bytes) {
		std::lock_guard<std::mutex> lock(mutex_);
		if (Touch(key)) {
			return; // another statement built the same graph first
		}
		entries_.push_front({key, type, std::move(graph), bytes, {}, {}, 0});
		bytes_ += bytes;
		Evict();
	}

	std::shared_ptr<const AlgorithmRows> FindAnswer(const std::string &key, const std::string &call) {
		return std::static_pointer_cast<const AlgorithmRows>(FindAnswer(key, call, kAlgorithmAnswer));
	}
	void StoreAnswer(const std::string &key, const std::string &call, std::shared_ptr<const AlgorithmRows> answer) {
		size_t bytes = AnswerBytes(*answer);
		StoreAnswer(key, call, kAlgorithmAnswer, std::move(answer), bytes);
	}

	// An answer of any kind over the graph under `key`: its storer names its
	// type (as for graphs) and counts its bytes; an answer of another type is none.
	std::shared_ptr<const void> FindAnswer(const std::string &key, const std::string &call, int type) {
		std::lock_guard<std::mutex> lock(mutex_);
		Entry *entry = Touch(key);
		if (!entry) {
			return nullptr;
		}
		auto found = entry->answers.find(call);
		if (found == entry->answers.end() || found->second.type != type) {
			return nullptr;
		}
		// The least recently used answer leaves first.
		auto at = std::find(entry->order.begin(), entry->order.end(), call);
		entry->order.splice(entry->order.end(), entry->order, at);
		return found->second.rows;
	}

	// Kept only while its graph is; the graph's least recently used answer makes room. An
	// answer past a quarter of the budget is not kept: it would push out the
	// graphs, its own among them, that make the next question cheap.
	void StoreAnswer(const std::string &key, const std::string &call, int type, std::shared_ptr<const void> answer,
	                 size_t bytes) {
		std::lock_guard<std::mutex> lock(mutex_);
		Entry *entry = Touch(key);
		bytes += call.size();
		if (!entry || entry->answers.count(call) || bytes > budget_ / 4) {
			return;
		}
		entry->answers[call] = {type, std::move(answer), bytes};
		entry->order.push_back(call);
		entry->answer_bytes += bytes;
		bytes_ += bytes;
		if (entry->order.size() > kAnswersPerGraph) {
			const std::string &oldest = entry->order.front();
			size_t freed = entry->answers[oldest].bytes;
			entry->answer_bytes -= freed;
			bytes_ -= freed;
			entry->answers.erase(oldest);
			entry->order.pop_front();
		}
		Evict();
	}

	// Forgets every graph, pinned ones included.
	void Clear() {
		std::lock_guard<std::mutex> lock(mutex_);
		entries_.clear();
		pins_.clear();
		bytes_ = 0;
	}

	GraphCacheStats Stats() {
		std::lock_guard<std::mutex> lock(mutex_);
		GraphCacheStats stats;
		stats.graphs = entries_.size();
		for (auto &entry : entries_) {
			stats.answers += entry.answers.size();
			if (entry.type == kEdgeListIntegerType || entry.type == kEdgeListTextType) {
				++stats.edge_lists;
			}
		}
		stats.pinned = pins_.size();
		for (auto &pin : pins_) {
			bool kept = false;
			for (auto &entry : entries_) {
				kept = kept || entry.key == pin.key;
			}
			stats.pinned_bytes += kept ? 0 : pin.bytes;
		}
		stats.bytes = bytes_;
		stats.budget = budget_;
		stats.hits = hits_;
		stats.misses = misses_;
		stats.evictions = evictions_;
		stats.updates = updates_;
		return stats;
	}

private:
	static constexpr int kAlgorithmAnswer = 0;
	struct Answer {
		int type = 0;
		std::shared_ptr<const void> rows;
		size_t bytes = 0; // with its call's
	};
	struct Entry {
		std::string key;
		int type = 0;
		std::shared_ptr<const void> graph;
		size_t graph_bytes = 0;
		std::map<std::string, Answer> answers;
		std::list<std::string> order;
		size_t answer_bytes = 0;
	};

	// The entry, moved to the front; null when absent.
	Entry *Touch(const std::string &key) {
		for (auto at = entries_.begin(); at != entries_.end(); ++at) {
			if (at->key == key) {
				entries_.splice(entries_.begin(), entries_, at);
				return &entries_.front();
			}
		}
		return nullptr;
	}

	// The least recently used graphs leave until the rest fit; one graph past
	// the budget on its own leaves too.
	void Evict() {
		while (!entries_.empty() && bytes_ > budget_) {
			Entry &last = entries_.back();
			bytes_ -= last.graph_bytes + last.answer_bytes;
			entries_.pop_back();
			++evictions_;
		}
	}

	std::mutex mutex_;
	std::list<Entry> entries_;
	struct Pinned {
		std::string key;
		int type = 0;
		std::shared_ptr<const void> graph;
		size_t bytes = 0;
	};
	std::list<Pinned> pins_;
	size_t bytes_ = 0;
	size_t budget_ = size_t(kDefaultGraphCacheBytes);
	uint64_t hits_ = 0, misses_ = 0, evictions_ = 0, updates_ = 0;
};

inline size_t AnswerBytes(const AlgorithmRows &rows) {
	size_t bytes = sizeof(AlgorithmRows) + rows.integers.capacity() * sizeof(rows.integers[0]) +
	               rows.reals.capacity() * sizeof(rows.reals[0]) + rows.flags.capacity() * sizeof(rows.flags[0]);
	for (auto &column : rows.nodes) {
		bytes += column.capacity() * sizeof(column[0]);
	}
	return bytes;
}

} // namespace drev::graph
