// Which nodes' lists differ between a graph kept from an earlier read and the
// same SQL's rows read again after a write: each node's entries, kept and
// read, are counted and hashed into sums (so threads' shares add up in any
// order), and a node whose count or sum differs has its list written again.
// The kept graphs of graph algorithms (Csr::Updated) and of path searches
// (paths::UpdatedAdjacency) are both updated through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/threads.hpp"

namespace drev::graph {

// Of a graph's entries, the share an update may rewrite; any graph may have
// this many rewritten (a small graph is cheap either way). Past that, the
// caller builds.
inline constexpr double kMostUpdated = 0.125;
inline constexpr uint64_t kFewestUpdated = 64;

// A node's list as a multiset: how many entries and the sum of their hashes.
struct ListPrint {
	uint64_t count = 0, sum = 0;
	bool operator!=(const ListPrint &other) const {
		return count != other.count || sum != other.sum;
	}
};

// A 64-bit mix of one entry's fields.
inline uint64_t MixEntry(uint64_t a, uint64_t b) {
	uint64_t x = (a << 1 | 1) * 0x9e3779b97f4a7c15ULL ^ b;
	x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
	x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
	return x ^ (x >> 31);
}

// The nodes to write again, in id order, with each one's new entry count.
struct ChangedLists {
	std::vector<int64_t> slot; // per node: its index in `changed`, or -1
	std::vector<uint32_t> changed;
	std::vector<ListPrint> now; // per node: its entries as read now
};

// `nodes` nodes; `entries` new entries, where each_new(first, end, add) calls
// add(node, hash) for every new entry of the index range [first, end);
// kept_print(node) is the print of a node's kept list, hashed alike. None
// when the changed nodes' new entries come past `most`.
template <class EachNew, class KeptPrint>
std::optional<ChangedLists> FindChangedLists(uint32_t nodes, size_t entries, const EachNew &each_new,
                                             const KeptPrint &kept_print, uint64_t most) {
	ChangedLists lists;
	lists.now.assign(nodes, ListPrint {});
	const size_t parts = ThreadsFor(entries, size_t(1) << 16);
	RunParts(parts, [&](size_t part) {
		each_new(entries * part / parts, entries * (part + 1) / parts, [&](uint32_t node, uint64_t hash) {
			std::atomic_ref<uint64_t>(lists.now[node].count).fetch_add(1, std::memory_order_relaxed);
			std::atomic_ref<uint64_t>(lists.now[node].sum).fetch_add(hash, std::memory_order_relaxed);
		});
	});
	std::vector<uint8_t> differs(nodes, 0);
	RunParts(parts, [&](size_t part) {
		for (uint32_t u = uint32_t(uint64_t(nodes) * part / parts), end = uint32_t(uint64_t(nodes) * (part + 1) / parts);
		     u < end; ++u) {
			differs[u] = kept_print(u) != lists.now[u];
		}
	});
	lists.slot.assign(nodes, -1);
	uint64_t rewritten = 0;
	for (uint32_t u = 0; u < nodes; ++u) {
		if (differs[u]) {
			lists.slot[u] = int64_t(lists.changed.size());
			lists.changed.push_back(u);
			rewritten += lists.now[u].count;
			if (rewritten > most) {
				return std::nullopt;
			}
		}
	}
	return lists;
}

} // namespace drev::graph
