// What the kernel files share and callers do not need.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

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

} // namespace drev::graph
