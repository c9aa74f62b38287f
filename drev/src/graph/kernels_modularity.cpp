// Modularity of a labelling on the undirected weighted view of a graph.
#include "graph/kernels_community.hpp"

namespace drev::graph {

double Modularity(const Csr &g, const std::vector<int64_t> &labels, double resolution) {
	using namespace community;
	if (labels.size() != g.NumNodes()) {
		throw Error(Stage::Graph, "drev: modularity needs one label per node: " + std::to_string(labels.size()) +
		                            " labels for " + std::to_string(g.NumNodes()) + " nodes");
	}
	Undirected u = UndirectedView(g);
	if (u.total <= 0) {
		return 0;
	}
	// Dense community ids in order of first appearance.
	std::vector<int64_t> sorted(labels);
	std::sort(sorted.begin(), sorted.end());
	sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
	std::vector<Community> community(u.n);
	for (NodeId v = 0; v < u.n; ++v) {
		community[v] = Community(std::lower_bound(sorted.begin(), sorted.end(), labels[v]) - sorted.begin());
	}
	std::vector<double> tot(sorted.size(), 0), inner(sorted.size(), 0);
	for (NodeId v = 0; v < u.n; ++v) {
		tot[community[v]] += u.degree[v];
		inner[community[v]] += 2 * u.self[v];
		for (uint64_t a = u.arcs.Begin(v); a < u.arcs.End(v); ++a) {
			if (community[u.arcs.target[a]] == community[v]) {
				inner[community[v]] += u.arcs.weight[a];
			}
		}
	}
	double q = 0;
	for (size_t c = 0; c < tot.size(); ++c) {
		double share = tot[c] / u.total;
		q += inner[c] / u.total - resolution * share * share;
	}
	return q;
}

} // namespace drev::graph
