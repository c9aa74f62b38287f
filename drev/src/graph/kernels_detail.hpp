// What the kernel files share and callers do not need.
#pragma once

#include <cstdio>
#include <functional>
#include <queue>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "graph/kernels.hpp"

namespace drev::graph {

// A number as a person writes it in a message: 1e-06, -2, 0.85.
inline std::string Number(double value) {
	char text[32];
	std::snprintf(text, sizeof text, "%g", value);
	return text;
}

// `nodes` checked against the graph, or every node when empty.
inline NodeList EveryNodeOr(const Csr &g, const NodeList &nodes) {
	for (NodeId u : nodes) {
		if (u >= g.NumNodes()) {
			throw Error(Stage::Graph, "drev: graph algorithm given node " + std::to_string(u) + " outside 0.." +
			                         std::to_string(int64_t(g.NumNodes()) - 1));
		}
	}
	if (!nodes.empty()) {
		return nodes;
	}
	NodeList all(g.NumNodes());
	for (NodeId u = 0; u < g.NumNodes(); ++u) {
		all[u] = u;
	}
	return all;
}

// Refuses a negative weight, naming the algorithm.
inline void RequireNonNegativeWeights(const Csr &g, const char *algorithm) {
	const Adjacency &out = g.Out();
	for (NodeId u = 0; u < g.NumNodes(); ++u) {
		for (uint64_t i = out.Begin(u); i < out.End(u); ++i) {
			if (out.Weight(i) < 0) {
				throw Error(Stage::Graph, std::string("drev: ") + algorithm +
				                         " needs edge weights of zero or more; edge (" +
				                         std::to_string(u) + ", " + std::to_string(out.target[i]) + ") weighs " +
				                         Number(out.Weight(i)));
			}
		}
	}
}

// The best-first settle of least sums from `source` over weights of zero or
// more, shared by every weighted kernel: `dist` holds -1 for a node not yet
// reached, `settled` is nonzero for one settled. Each node is settled once, in
// order of its distance (`on_settle(v)`); `on_improve(w, v)` is told when `v`
// gives `w` a shorter distance, `on_tie(w, v)` when `v` reaches `w` at the
// distance it already holds. The callers reset `dist` and `settled` for the
// nodes they were told of.
template <class Settled, class ForEachSuccessor, class OnSettle, class OnImprove, class OnTie>
void SettleLeastSums(NodeId source, std::vector<double> &dist, std::vector<Settled> &settled,
                     const ForEachSuccessor &for_each_successor, const OnSettle &on_settle,
                     const OnImprove &on_improve, const OnTie &on_tie) {
	using Item = std::pair<double, NodeId>;
	std::priority_queue<Item, std::vector<Item>, std::greater<>> queue;
	dist[source] = 0;
	queue.push({0.0, source});
	while (!queue.empty()) {
		auto [d, v] = queue.top();
		queue.pop();
		if (settled[v] || d > dist[v]) {
			continue; // settled already, or queued again since at a shorter distance
		}
		settled[v] = 1;
		on_settle(v);
		for_each_successor(v, [&](NodeId w, double weight) {
			if (settled[w]) {
				return;
			}
			double through = d + weight;
			if (dist[w] < 0 || through < dist[w]) {
				dist[w] = through;
				on_improve(w, v);
				queue.push({through, w});
			} else if (through == dist[w]) {
				on_tie(w, v);
			}
		});
	}
}

} // namespace drev::graph
