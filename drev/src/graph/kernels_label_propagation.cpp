// Label propagation: each node takes the label weighing most among its
// neighbours, in a seeded random order per sweep.
#include "graph/kernels_community.hpp"

namespace drev::graph {

std::vector<int64_t> LabelPropagation(const Csr &g, const LabelPropagationOptions &options) {
	using namespace community;
	AtLeastOne("label_propagation", "max_sweeps", options.max_sweeps);
	Tolerance("label_propagation", "sweep_tolerance", options.sweep_tolerance);
	RequireNonNegativeWeights(g, "label_propagation");
	const Undirected u = UndirectedView(g);
	std::vector<Community> label(u.n);
	std::vector<NodeId> order(u.n);
	for (NodeId v = 0; v < u.n; ++v) {
		label[v] = v;
		order[v] = v;
	}
	std::mt19937_64 rng(options.seed);
	Accumulator acc(u.n);
	Settled settled(u.n);
	InterruptWatch interrupt;
	for (int64_t sweep = 0; sweep < options.max_sweeps && u.n > 0; ++sweep) {
		Shuffle(order, rng);
		uint64_t changed = 0;
		VisitInOrder(order, u.arcs, interrupt, [&](NodeId v) {
			if (settled.flag[v]) {
				return;
			}
			settled.flag[v] = 1;
			for (uint64_t a = u.arcs.Begin(v); a < u.arcs.End(v); ++a) {
				acc.Add(label[u.arcs.target[a]], u.arcs.weight[a]);
			}
			if (acc.touched.empty()) {
				return;
			}
			double most = 0;
			for (Community c : acc.touched) {
				most = std::max(most, acc.sum[c]);
			}
			Community pick = label[v];
			if (acc.Get(pick) != most) {
				// The seed picks among the tied labels (reservoir of one).
				uint64_t tied = 0;
				for (Community c : acc.touched) {
					if (acc.sum[c] == most && rng() % ++tied == 0) {
						pick = c;
					}
				}
			}
			if (pick != label[v]) {
				label[v] = pick;
				++changed;
				settled.Unsettle(u.arcs, v);
			}
			acc.Clear();
		});
		if (double(changed) < options.sweep_tolerance * double(u.n)) {
			break;
		}
	}
	Renumber(label);
	return Labels(label);
}

} // namespace drev::graph
