// The graphs the algorithm aggregate has built, and the answers it gave over
// them, kept by the graph's content.
//
// A graph is named by a fingerprint of everything it is built from (its
// nodes and edges as a multiset, its settings, the type of its keys), so a
// graph read again unchanged finds its compressed rows and earlier answers,
// and any change to the data or the catalog that changes what is read is a
// different graph. Entries are kept most recently used first, a few graphs
// and a few answers per graph, so the cache stays bounded; one cache lives
// per database, with the aggregate's registration.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "graph/algorithms.hpp"

namespace drev::graph {

struct GraphFingerprint {
	uint64_t a = 0, b = 0;
	bool operator==(const GraphFingerprint &) const = default;
};

class GraphCache {
public:
	static constexpr size_t kGraphs = 3;
	static constexpr size_t kAnswersPerGraph = 16;

	// The graph stored under `fingerprint` (whatever type its storer chose), or null.
	std::shared_ptr<const void> FindGraph(const GraphFingerprint &fingerprint) {
		std::lock_guard<std::mutex> lock(mutex_);
		Entry *entry = Touch(fingerprint);
		return entry ? entry->graph : nullptr;
	}

	void StoreGraph(const GraphFingerprint &fingerprint, std::shared_ptr<const void> graph) {
		std::lock_guard<std::mutex> lock(mutex_);
		if (Entry *entry = Touch(fingerprint)) {
			entry->graph = std::move(graph);
			return;
		}
		entries_.push_front({fingerprint, std::move(graph), {}, {}});
		if (entries_.size() > kGraphs) {
			entries_.pop_back();
		}
	}

	std::shared_ptr<const AlgorithmRows> FindAnswer(const GraphFingerprint &fingerprint, const std::string &call) {
		std::lock_guard<std::mutex> lock(mutex_);
		Entry *entry = Touch(fingerprint);
		if (!entry) {
			return nullptr;
		}
		auto found = entry->answers.find(call);
		return found == entry->answers.end() ? nullptr : found->second;
	}

	// Kept only while its graph is; the oldest answer of the graph makes room.
	void StoreAnswer(const GraphFingerprint &fingerprint, const std::string &call,
	                 std::shared_ptr<const AlgorithmRows> answer) {
		std::lock_guard<std::mutex> lock(mutex_);
		Entry *entry = Touch(fingerprint);
		if (!entry || entry->answers.count(call)) {
			return;
		}
		entry->answers[call] = std::move(answer);
		entry->order.push_back(call);
		if (entry->order.size() > kAnswersPerGraph) {
			entry->answers.erase(entry->order.front());
			entry->order.pop_front();
		}
	}

	size_t Graphs() {
		std::lock_guard<std::mutex> lock(mutex_);
		return entries_.size();
	}

private:
	struct Entry {
		GraphFingerprint fingerprint;
		std::shared_ptr<const void> graph;
		std::map<std::string, std::shared_ptr<const AlgorithmRows>> answers;
		std::list<std::string> order;
	};

	// The entry, moved to the front; null when absent.
	Entry *Touch(const GraphFingerprint &fingerprint) {
		for (auto at = entries_.begin(); at != entries_.end(); ++at) {
			if (at->fingerprint == fingerprint) {
				entries_.splice(entries_.begin(), entries_, at);
				return &entries_.front();
			}
		}
		return nullptr;
	}

	std::mutex mutex_;
	std::list<Entry> entries_;
};

} // namespace drev::graph
