// Louvain: modularity local moving in a seeded random order, the communities
// then moving as wholes, and the next level over the communities as nodes.
#include "graph/kernels_community.hpp"

namespace drev::graph {

namespace community {

namespace {

struct Moved {
	bool any = false;
	std::vector<Community> community; // renumbered 0..count-1
	Community count = 0;
	double quality = 0;
};

// Louvain's local moving: sweeps in a fresh seeded order each, until a
// sweep moves nothing or gains less than sweep_tolerance, or max_sweeps.
Moved MoveNodes(const Undirected &g, std::mt19937_64 &rng, const LouvainOptions &options,
                const InterruptWatch &interrupt) {
	ModularityState state(g, 1.0);
	Moved result;
	result.quality = state.Quality();
	std::vector<NodeId> order(g.n);
	for (NodeId v = 0; v < g.n; ++v) {
		order[v] = v;
	}
	for (int64_t sweep = 0; sweep < options.max_sweeps; ++sweep) {
		Shuffle(order, rng);
		bool moved = false;
		VisitInOrder(order, g.arcs, interrupt, [&](NodeId v) { moved |= state.Move(v); });
		result.any |= moved;
		double after = state.Quality();
		double gain = after - result.quality;
		result.quality = after;
		if (!moved || gain < options.sweep_tolerance) {
			break;
		}
	}
	result.community = state.Communities();
	result.count = Renumber(result.community);
	return result;
}

} // namespace

} // namespace community

std::vector<int64_t> Louvain(const Csr &g, const LouvainOptions &options) {
	using namespace community;
	AtLeastOne("louvain", "max_levels", options.max_levels);
	AtLeastOne("louvain", "max_sweeps", options.max_sweeps);
	Tolerance("louvain", "level_tolerance", options.level_tolerance);
	Tolerance("louvain", "sweep_tolerance", options.sweep_tolerance);
	RequireNonNegativeWeights(g, "louvain");
	Undirected level_graph = UndirectedView(g);
	std::vector<Community> labels(level_graph.n);
	for (NodeId v = 0; v < level_graph.n; ++v) {
		labels[v] = v;
	}
	std::mt19937_64 rng(options.seed);
	InterruptWatch interrupt;
	for (int64_t level = 0; level < options.max_levels; ++level) {
		interrupt.ThrowIfRequested();
		double level_start = ModularityState(level_graph, 1.0).Quality();
		Moved nodes = MoveNodes(level_graph, rng, options, interrupt);
		if (!nodes.any) {
			break;
		}
		// Single-node moves stall with a group split into parts that no one
		// node can leave with a gain; within the level the communities then
		// move as wholes, so that a single level already joins the parts.
		Undirected parts = Aggregate(level_graph, nodes.community, nodes.count);
		Moved whole = MoveNodes(parts, rng, options, interrupt);
		Compose(nodes.community, whole.community);
		Compose(labels, nodes.community);
		if (level + 1 >= options.max_levels || whole.quality - level_start <= options.level_tolerance) {
			break;
		}
		level_graph = Aggregate(parts, whole.community, whole.count);
	}
	Renumber(labels);
	return Labels(labels);
}

} // namespace drev::graph
