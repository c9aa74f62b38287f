// Leiden: modularity local moving from a queue in node id order, refinement
// into well-connected parts, aggregation of the refined parts; deterministic.
#include "graph/kernels_community.hpp"

namespace drev::graph {

namespace community {

namespace {

// Splits each community of `community` into its connected parts.
void SplitDisconnected(const Undirected &g, std::vector<Community> &community) {
	std::vector<Community> part(g.n, kNone);
	std::vector<NodeId> queue;
	Community next = 0;
	for (NodeId s = 0; s < g.n; ++s) {
		if (part[s] != kNone) {
			continue;
		}
		part[s] = next;
		queue.assign(1, s);
		for (size_t head = 0; head < queue.size(); ++head) {
			NodeId v = queue[head];
			for (uint64_t a = g.arcs.Begin(v); a < g.arcs.End(v); ++a) {
				NodeId u = g.arcs.target[a];
				if (part[u] == kNone && community[u] == community[s] && g.arcs.weight[a] > 0) {
					part[u] = next;
					queue.push_back(u);
				}
			}
		}
		++next;
	}
	community = std::move(part);
}

} // namespace

} // namespace community

std::vector<int64_t> Leiden(const Csr &g, const LeidenOptions &options) {
	using namespace community;
	if (!(options.resolution > 0) || !std::isfinite(options.resolution)) {
		BadOption("leiden", "resolution", "a number above 0", Number(options.resolution));
	}
	AtLeastOne("leiden", "max_levels", options.max_levels);
	RequireNonNegativeWeights(g, "leiden");
	const double gamma = options.resolution;
	const Undirected original = UndirectedView(g);
	Undirected level_graph = original;
	// labels: each original node's node at the current level; partition: each
	// current node's community.
	std::vector<Community> labels(original.n), partition(original.n);
	for (NodeId v = 0; v < original.n; ++v) {
		labels[v] = v;
		partition[v] = v;
	}
	InterruptWatch interrupt;
	for (int64_t level = 0; level < options.max_levels; ++level) {
		interrupt.ThrowIfRequested();
		const Undirected &h = level_graph;
		const NodeId n = h.n;
		// Local moving from a queue: every node in id order, then the
		// neighbours of a node that moved which lie outside its new community.
		ModularityState state(h, gamma);
		state.Assign(partition);
		std::vector<NodeId> queue(n);
		std::vector<char> queued(n, 1);
		for (NodeId v = 0; v < n; ++v) {
			queue[v] = v;
		}
		for (size_t head = 0; head < queue.size(); ++head) {
			if (head % kNodesBetweenInterruptChecks == 0) {
				interrupt.ThrowIfRequested();
			}
			NodeId v = queue[head];
			queued[v] = 0;
			if (!state.Move(v)) {
				continue;
			}
			Community now = state.Communities()[v];
			for (uint64_t a = h.arcs.Begin(v); a < h.arcs.End(v); ++a) {
				NodeId u = h.arcs.target[a];
				if (!queued[u] && state.Communities()[u] != now) {
					queued[u] = 1;
					queue.push_back(u);
				}
			}
			// Keep the queue's storage bounded: drop the consumed head now and then.
			if (head > n && head * 2 > queue.size()) {
				queue.erase(queue.begin(), queue.begin() + std::ptrdiff_t(head + 1));
				head = size_t(-1);
			}
		}
		partition = state.Communities();
		Community communities = Renumber(partition);
		if (communities == n) {
			break;
		}
		// Refinement: inside each community, a node still alone that is well
		// connected to the rest joins the well-connected sub-community it
		// gains most modularity with (greedy, in id order); sub-communities
		// grow only along edges, so each is connected.
		std::vector<double> total(communities, 0);
		for (NodeId v = 0; v < n; ++v) {
			total[partition[v]] += h.degree[v];
		}
		const double per = h.total > 0 ? gamma / h.total : 0;
		std::vector<double> to_rest(n, 0); // weight from v to the rest of its community
		for (NodeId v = 0; v < n; ++v) {
			for (uint64_t a = h.arcs.Begin(v); a < h.arcs.End(v); ++a) {
				if (partition[h.arcs.target[a]] == partition[v]) {
					to_rest[v] += h.arcs.weight[a];
				}
			}
		}
		std::vector<Community> refined(n);
		std::vector<double> sub_total(h.degree), sub_out(to_rest);
		std::vector<NodeId> sub_size(n, 1);
		for (NodeId v = 0; v < n; ++v) {
			refined[v] = v;
		}
		Accumulator acc(n);
		for (NodeId v = 0; v < n; ++v) {
			if (sub_size[refined[v]] != 1) {
				continue;
			}
			const double k = h.degree[v], whole = total[partition[v]];
			if (to_rest[v] < per * k * (whole - k)) {
				continue;
			}
			for (uint64_t a = h.arcs.Begin(v); a < h.arcs.End(v); ++a) {
				NodeId u = h.arcs.target[a];
				if (partition[u] == partition[v]) {
					acc.Add(refined[u], h.arcs.weight[a]);
				}
			}
			Community best = kNone;
			double best_gain = 0;
			for (Community s : acc.touched) {
				if (sub_out[s] < per * sub_total[s] * (whole - sub_total[s])) {
					continue;
				}
				double gain = acc.sum[s] - per * k * sub_total[s];
				if (gain > best_gain) {
					best = s;
					best_gain = gain;
				}
			}
			if (best != kNone) {
				sub_size[v] = 0;
				++sub_size[best];
				sub_total[best] += k;
				sub_out[best] += to_rest[v] - 2 * acc.sum[best];
				refined[v] = best;
			}
			acc.Clear();
		}
		Community parts = Renumber(refined);
		if (parts == n) {
			break;
		}
		// The refined parts become nodes, each starting in its community.
		std::vector<Community> next_partition(parts);
		for (NodeId v = 0; v < n; ++v) {
			next_partition[refined[v]] = partition[v];
		}
		Compose(labels, refined);
		level_graph = Aggregate(h, refined, parts);
		partition = std::move(next_partition);
	}
	Compose(labels, partition);
	// A community that local moving left disconnected (the level cap) splits:
	// that only raises modularity.
	SplitDisconnected(original, labels);
	return Labels(labels);
}

} // namespace drev::graph
