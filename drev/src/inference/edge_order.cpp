#include "inference/edge_order.hpp"
#include "common/threads.hpp"

#include <algorithm>
#include <thread>

namespace drev::inference {

namespace {

// Fewer edges than this a thread are ordered by fewer threads: starting one
// would cost more than it saves.
constexpr size_t kEdgesPerThread = 1 << 16;

// Runs `work(part)` for every part, on threads of the engine's one splitter
// (which keeps a failure inside a part, or no thread to be had, from taking
// the process down).
template <class Work>
void OnThreads(size_t parts, const Work &work) {
	RunParts(parts, work);
}

} // namespace

void OrderEdgesByTarget(std::vector<int64_t> &edges, size_t nodes, size_t threads) {
	size_t count = edges.size() / 2;
	if (count == 0 || nodes == 0) {
		return;
	}
	size_t parts = std::max<size_t>(1, std::min(threads, count / kEdgesPerThread));
	const int64_t *sources = edges.data();
	const int64_t *targets = edges.data() + count;
	auto first_edge = [&](size_t part) { return count * part / parts; };
	auto first_node = [&](size_t part) { return nodes * part / parts; };

	// A counting sort by target, each part counting its own run of edges: the
	// parts' places for one target follow each other in part order, which
	// keeps the edges' own order within a target.
	std::vector<std::vector<size_t>> places(parts);
	OnThreads(parts, [&](size_t part) {
		places[part].assign(nodes, 0);
		for (size_t edge = first_edge(part); edge < first_edge(part + 1); ++edge) {
			++places[part][static_cast<size_t>(targets[edge])];
		}
	});
	// Counts become places: each part totals its run of targets, then turns
	// them into places from the total of the runs before it.
	std::vector<size_t> run_totals(parts + 1, 0);
	OnThreads(parts, [&](size_t part) {
		size_t total = 0;
		for (size_t node = first_node(part); node < first_node(part + 1); ++node) {
			for (size_t counted = 0; counted < parts; ++counted) {
				total += places[counted][node];
			}
		}
		run_totals[part + 1] = total;
	});
	for (size_t part = 0; part < parts; ++part) {
		run_totals[part + 1] += run_totals[part];
	}
	std::vector<size_t> starts(nodes + 1, count);
	OnThreads(parts, [&](size_t part) {
		size_t at = run_totals[part];
		for (size_t node = first_node(part); node < first_node(part + 1); ++node) {
			starts[node] = at;
			for (size_t counted = 0; counted < parts; ++counted) {
				size_t edges_here = places[counted][node];
				places[counted][node] = at;
				at += edges_here;
			}
		}
	});
	std::vector<int64_t> ordered(edges.size());
	int64_t *ordered_sources = ordered.data();
	int64_t *ordered_targets = ordered.data() + count;
	OnThreads(parts, [&](size_t part) {
		std::vector<size_t> &next = places[part];
		for (size_t edge = first_edge(part); edge < first_edge(part + 1); ++edge) {
			ordered_sources[next[static_cast<size_t>(targets[edge])]++] = sources[edge];
		}
	});
	// A target's edges differ only in their sources: sorting those orders them.
	OnThreads(parts, [&](size_t part) {
		for (size_t node = first_node(part); node < first_node(part + 1); ++node) {
			int64_t *begin = ordered_sources + starts[node], *end = ordered_sources + starts[node + 1];
			std::fill(ordered_targets + starts[node], ordered_targets + starts[node + 1], static_cast<int64_t>(node));
			if (end - begin > 1) {
				std::sort(begin, end);
			}
		}
	});
	edges.swap(ordered);
}

} // namespace drev::inference
