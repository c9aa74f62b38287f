// Community detection: Louvain, Leiden, label propagation and Infomap over
// the undirected weighted view of a graph (Infomap keeps direction for its
// flow). Everything runs on flat arrays indexed by node or community id,
// with one scratch accumulator per pass cleared through the list of entries
// it touched, so a sweep costs the adjacency it reads. Local moving runs on
// the calling thread (each move sees the ones before it); Infomap's visit
// rates run on threads in fixed blocks. No answer depends on the thread count.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "common/threads.hpp"
#include "engine/interrupt.hpp"
#include "graph/kernels.hpp"
#include "graph/kernels_detail.hpp"

namespace drev::graph {

namespace {

using Community = uint32_t;
constexpr Community kNone = std::numeric_limits<Community>::max();

// ---------------------------------------------------------------- option checks

[[noreturn]] void BadOption(const char *algorithm, const char *option, const std::string &rule,
                            const std::string &value) {
	throw std::invalid_argument(std::string("drev: ") + algorithm + " " + option + " must be " + rule + ", not " +
	                            value);
}

void AtLeastOne(const char *algorithm, const char *option, int64_t value) {
	if (value < 1) {
		BadOption(algorithm, option, "at least 1", std::to_string(value));
	}
}

void Tolerance(const char *algorithm, const char *option, double value) {
	if (!(value >= 0) || !std::isfinite(value)) {
		BadOption(algorithm, option, "a number of 0 or more", Number(value));
	}
}

void NonNegativeWeights(const Csr &g, const char *algorithm) {
	const Adjacency &out = g.Out();
	for (NodeId u = 0; u < g.NumNodes(); ++u) {
		for (uint64_t i = out.Begin(u); i < out.End(u); ++i) {
			if (out.Weight(i) < 0) {
				throw std::invalid_argument(std::string("drev: ") + algorithm +
				                            " needs edge weights of zero or more; edge (" + std::to_string(u) +
				                            ", " + std::to_string(out.target[i]) + ") weighs " +
				                            Number(out.Weight(i)));
			}
		}
	}
}

// ---------------------------------------------------------------- weighted arcs

// Arcs in compressed rows: node u's arcs are start[u]..start[u + 1].
struct Arcs {
	std::vector<uint64_t> start;
	std::vector<NodeId> target;
	std::vector<double> weight;

	uint64_t Begin(NodeId u) const {
		return start[u];
	}
	uint64_t End(NodeId u) const {
		return start[u + 1];
	}
};

// The undirected weighted view: each node's distinct other neighbours with
// the summed weight of every edge between the two (either direction), and
// the summed weight of its self-loops apart.
struct Undirected {
	NodeId n = 0;
	Arcs arcs;
	std::vector<double> self;   // self-loop weight
	std::vector<double> degree; // arc weights + 2 * self
	double total = 0;           // sum of degrees: 2m
};

// Sorted runs of (target, weight) merged into one arc per distinct target.
class ArcWriter {
public:
	explicit ArcWriter(Arcs &arcs) : arcs_(arcs) {
	}
	void Add(NodeId target, double weight) {
		if (open_ && arcs_.target.back() == target) {
			arcs_.weight.back() += weight;
			return;
		}
		arcs_.target.push_back(target);
		arcs_.weight.push_back(weight);
		open_ = true;
	}
	void EndNode() {
		arcs_.start.push_back(arcs_.target.size());
		open_ = false;
	}

private:
	Arcs &arcs_;
	bool open_ = false;
};

Undirected UndirectedView(const Csr &g) {
	Undirected u;
	u.n = g.NumNodes();
	u.self.assign(u.n, 0);
	u.degree.assign(u.n, 0);
	const Adjacency &out = g.Out(), &in = g.In();
	u.arcs.start.reserve(size_t(u.n) + 1);
	u.arcs.start.push_back(0);
	uint64_t entries = out.target.size() + (g.Directed() ? in.target.size() : 0);
	u.arcs.target.reserve(entries);
	u.arcs.weight.reserve(entries);
	ArcWriter writer(u.arcs);
	for (NodeId v = 0; v < u.n; ++v) {
		// Out and (directed) In entries are each sorted by the other end: merge them.
		uint64_t i = out.Begin(v), i_end = out.End(v);
		uint64_t j = g.Directed() ? in.Begin(v) : 0, j_end = g.Directed() ? in.End(v) : 0;
		while (i < i_end || j < j_end) {
			bool take_out = j >= j_end || (i < i_end && out.target[i] <= in.target[j]);
			NodeId other = take_out ? out.target[i] : in.target[j];
			double w = take_out ? out.Weight(i) : in.Weight(j);
			if (other == v) {
				// A directed self-loop is listed under both Out and In: count it once.
				if (take_out) {
					u.self[v] += w;
				}
			} else {
				writer.Add(other, w);
			}
			take_out ? ++i : ++j;
		}
		writer.EndNode();
		double d = 2 * u.self[v];
		for (uint64_t a = u.arcs.Begin(v); a < u.arcs.End(v); ++a) {
			d += u.arcs.weight[a];
		}
		u.degree[v] = d;
		u.total += d;
	}
	return u;
}

// The arcs between communities of `arcs` under `community` (ids 0..count-1),
// summed per pair; arcs inside a community add to inside[community] instead.
Arcs Contract(const Arcs &arcs, NodeId n, const std::vector<Community> &community, Community count,
              std::vector<double> &inside) {
	// Members of each community in node order, by counting sort.
	std::vector<uint64_t> first(size_t(count) + 1, 0);
	for (NodeId v = 0; v < n; ++v) {
		++first[community[v] + 1];
	}
	for (Community c = 0; c < count; ++c) {
		first[c + 1] += first[c];
	}
	std::vector<NodeId> members(n);
	{
		std::vector<uint64_t> next(first.begin(), first.end() - 1);
		for (NodeId v = 0; v < n; ++v) {
			members[next[community[v]]++] = v;
		}
	}
	inside.assign(count, 0);
	Arcs result;
	result.start.reserve(size_t(count) + 1);
	result.start.push_back(0);
	std::vector<double> sum(count, 0);
	std::vector<char> seen(count, 0);
	std::vector<Community> touched;
	for (Community c = 0; c < count; ++c) {
		for (uint64_t m = first[c]; m < first[c + 1]; ++m) {
			NodeId v = members[m];
			for (uint64_t a = arcs.Begin(v); a < arcs.End(v); ++a) {
				Community d = community[arcs.target[a]];
				if (d == c) {
					inside[c] += arcs.weight[a];
					continue;
				}
				if (!seen[d]) {
					seen[d] = 1;
					touched.push_back(d);
				}
				sum[d] += arcs.weight[a];
			}
		}
		std::sort(touched.begin(), touched.end());
		for (Community d : touched) {
			result.target.push_back(d);
			result.weight.push_back(sum[d]);
			sum[d] = 0;
			seen[d] = 0;
		}
		touched.clear();
		result.start.push_back(result.target.size());
	}
	return result;
}

// The undirected view with each community of `community` one node.
Undirected Aggregate(const Undirected &g, const std::vector<Community> &community, Community count) {
	Undirected a;
	a.n = count;
	std::vector<double> inside;
	a.arcs = Contract(g.arcs, g.n, community, count, inside);
	a.self.assign(count, 0);
	a.degree.assign(count, 0);
	for (NodeId v = 0; v < g.n; ++v) {
		a.self[community[v]] += g.self[v];
		a.degree[community[v]] += g.degree[v];
	}
	for (Community c = 0; c < count; ++c) {
		// Each edge inside a community was met from both ends.
		a.self[c] += inside[c] / 2;
	}
	a.total = g.total;
	return a;
}

// Community ids renumbered 0.. in order of first appearance by node id; the count.
Community Renumber(std::vector<Community> &community) {
	std::vector<Community> fresh(community.size(), kNone);
	Community count = 0;
	for (Community &c : community) {
		if (fresh[c] == kNone) {
			fresh[c] = count++;
		}
		c = fresh[c];
	}
	return count;
}

std::vector<int64_t> Labels(const std::vector<Community> &community) {
	return std::vector<int64_t>(community.begin(), community.end());
}

// A random order of 0..n-1 from `rng`, the same on every platform (unlike
// the standard library's shuffle and distributions).
void Shuffle(std::vector<NodeId> &order, std::mt19937_64 &rng) {
	for (size_t i = order.size(); i > 1; --i) {
		size_t j = size_t(rng() % i);
		std::swap(order[i - 1], order[j]);
	}
}

// Sums of neighbour weights per community for one node at a time; a
// negative sum marks a community not met (weights are never negative), so
// that one array is all a sweep reads at random.
struct Accumulator {
	std::vector<double> sum;
	std::vector<Community> touched;

	explicit Accumulator(size_t size) : sum(size, -1) {
	}
	void Add(Community c, double w) {
		if (sum[c] < 0) {
			sum[c] = 0;
			touched.push_back(c);
		}
		sum[c] += w;
	}
	bool Seen(Community c) const {
		return sum[c] >= 0;
	}
	double Get(Community c) const {
		return std::max(sum[c], 0.0);
	}
	void Clear() {
		for (Community c : touched) {
			sum[c] = -1;
		}
		touched.clear();
	}
};

// Nodes whose neighbourhood has not changed since they were last visited:
// a sweep passes them by, and a node that moves unsettles its neighbours.
// Label propagation loses nothing by it (a node's choice depends on its
// neighbours' labels alone); Infomap's late sweeps, where few nodes still
// move, cost little more than the moving ones.
struct Settled {
	std::vector<char> flag;

	explicit Settled(NodeId n) : flag(n, 0) {
	}
	void Unsettle(const Arcs &arcs, NodeId v) {
		for (uint64_t a = arcs.Begin(v); a < arcs.End(v); ++a) {
			flag[arcs.target[a]] = 0;
		}
	}
};

// Visits `order` in turn, asking memory for the arcs of the nodes a few
// places ahead: the order is random, so each node's arcs are a cache miss.
template <class Visit>
void VisitInOrder(const std::vector<NodeId> &order, const Arcs &arcs, const Visit &visit) {
	constexpr size_t kAhead = 8;
	const size_t size = order.size();
	for (size_t i = 0; i < size; ++i) {
		if (i + 2 * kAhead < size) {
			__builtin_prefetch(&arcs.start[order[i + 2 * kAhead]]);
		}
		if (i + kAhead < size) {
			uint64_t at = arcs.start[order[i + kAhead]];
			__builtin_prefetch(arcs.target.data() + at);
			__builtin_prefetch(arcs.weight.data() + at);
		}
		visit(order[i]);
	}
}

// ---------------------------------------------------------------- modularity moves

// A partition of an undirected view into communities (ids below n) with each
// community's degree sum, internal weight (an edge inside counted from both
// ends, a self-loop twice) and size, and a stack of unused ids.
class ModularityState {
public:
	ModularityState(const Undirected &g, double resolution)
	    : g_(g), resolution_(resolution), community_(g.n), tot_(g.degree), inner_(g.n), size_(g.n, 1), acc_(g.n) {
		for (NodeId v = 0; v < g.n; ++v) {
			community_[v] = v;
			inner_[v] = 2 * g.self[v];
		}
	}

	// Moves v to the community where modularity rises most (staying unless a
	// move gains clearly more); whether it moved.
	bool Move(NodeId v) {
		Community own = community_[v];
		double k = g_.degree[v];
		for (uint64_t a = g_.arcs.Begin(v); a < g_.arcs.End(v); ++a) {
			acc_.Add(community_[g_.arcs.target[a]], g_.arcs.weight[a]);
		}
		double scale = g_.total > 0 ? resolution_ * k / g_.total : 0;
		double own_links = acc_.Get(own);
		tot_[own] -= k;
		// The gain of joining c, in edge weight: links to c less the expected share.
		double stay = own_links - scale * tot_[own];
		Community best = own;
		double best_gain = stay;
		for (Community c : acc_.touched) {
			double gain = acc_.sum[c] - scale * tot_[c];
			if (c != own && gain > best_gain) {
				best = c;
				best_gain = gain;
			}
		}
		// Alone gains 0; taken only when v is not alone already.
		if (size_[own] > 1 && 0 > best_gain) {
			best = kNone;
			best_gain = 0;
		}
		if (best != own && !(best_gain - stay > 1e-10 * std::max(k, 1e-300))) {
			best = own;
		}
		bool moved = best != own;
		if (moved) {
			inner_[own] -= 2 * own_links + 2 * g_.self[v];
			if (--size_[own] == 0) {
				free_.push_back(own);
			}
			if (best == kNone) {
				best = free_.back();
				free_.pop_back();
			}
			inner_[best] += 2 * acc_.Get(best) + 2 * g_.self[v];
			++size_[best];
			community_[v] = best;
		}
		tot_[best] += k;
		acc_.Clear();
		return moved;
	}

	double Quality() const {
		if (g_.total <= 0) {
			return 0;
		}
		double q = 0;
		for (Community c = 0; c < g_.n; ++c) {
			if (size_[c] > 0) {
				double share = tot_[c] / g_.total;
				q += inner_[c] / g_.total - resolution_ * share * share;
			}
		}
		return q;
	}

	// Starts over from `community` (ids below n).
	void Assign(const std::vector<Community> &community) {
		community_ = community;
		std::fill(tot_.begin(), tot_.end(), 0.0);
		std::fill(inner_.begin(), inner_.end(), 0.0);
		std::fill(size_.begin(), size_.end(), 0);
		for (NodeId v = 0; v < g_.n; ++v) {
			Community c = community_[v];
			tot_[c] += g_.degree[v];
			inner_[c] += 2 * g_.self[v];
			++size_[c];
			for (uint64_t a = g_.arcs.Begin(v); a < g_.arcs.End(v); ++a) {
				if (community_[g_.arcs.target[a]] == c) {
					inner_[c] += g_.arcs.weight[a];
				}
			}
		}
		free_.clear();
		for (Community c = g_.n; c-- > 0;) {
			if (size_[c] == 0) {
				free_.push_back(c);
			}
		}
	}

	const std::vector<Community> &Communities() const {
		return community_;
	}

private:
	const Undirected &g_;
	double resolution_;
	std::vector<Community> community_;
	std::vector<double> tot_;
	std::vector<double> inner_;
	std::vector<NodeId> size_;
	std::vector<Community> free_;
	Accumulator acc_;
};

// Folds one level's communities into the labels of the original nodes.
void Compose(std::vector<Community> &labels, const std::vector<Community> &level) {
	for (Community &l : labels) {
		l = level[l];
	}
}

// ---------------------------------------------------------------- Leiden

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

// ---------------------------------------------------------------- public kernels

double Modularity(const Csr &g, const std::vector<int64_t> &labels, double resolution) {
	if (labels.size() != g.NumNodes()) {
		throw std::invalid_argument("drev: modularity needs one label per node: " + std::to_string(labels.size()) +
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

namespace {

struct Moved {
	bool any = false;
	std::vector<Community> community; // renumbered 0..count-1
	Community count = 0;
	double quality = 0;
};

// Louvain's local moving: sweeps in a fresh seeded order each, until a
// sweep moves nothing or gains less than sweep_tolerance, or max_sweeps.
Moved MoveNodes(const Undirected &g, std::mt19937_64 &rng, const LouvainOptions &options) {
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
		VisitInOrder(order, g.arcs, [&](NodeId v) { moved |= state.Move(v); });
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

std::vector<int64_t> Louvain(const Csr &g, const LouvainOptions &options) {
	AtLeastOne("louvain", "max_levels", options.max_levels);
	AtLeastOne("louvain", "max_sweeps", options.max_sweeps);
	Tolerance("louvain", "level_tolerance", options.level_tolerance);
	Tolerance("louvain", "sweep_tolerance", options.sweep_tolerance);
	NonNegativeWeights(g, "louvain");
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
		Moved nodes = MoveNodes(level_graph, rng, options);
		if (!nodes.any) {
			break;
		}
		// Single-node moves stall with a group split into parts that no one
		// node can leave with a gain; within the level the communities then
		// move as wholes, so that a single level already joins the parts.
		Undirected parts = Aggregate(level_graph, nodes.community, nodes.count);
		Moved whole = MoveNodes(parts, rng, options);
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

std::vector<int64_t> Leiden(const Csr &g, const LeidenOptions &options) {
	if (!(options.resolution > 0) || !std::isfinite(options.resolution)) {
		BadOption("leiden", "resolution", "a number above 0", Number(options.resolution));
	}
	AtLeastOne("leiden", "max_levels", options.max_levels);
	NonNegativeWeights(g, "leiden");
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

std::vector<int64_t> LabelPropagation(const Csr &g, const LabelPropagationOptions &options) {
	AtLeastOne("label_propagation", "max_sweeps", options.max_sweeps);
	Tolerance("label_propagation", "sweep_tolerance", options.sweep_tolerance);
	NonNegativeWeights(g, "label_propagation");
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
	for (int64_t sweep = 0; sweep < options.max_sweeps && u.n > 0; ++sweep) {
		Shuffle(order, rng);
		uint64_t changed = 0;
		VisitInOrder(order, u.arcs, [&](NodeId v) {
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

namespace {

// ---------------------------------------------------------------- Infomap

double Plogp(double p) {
	return p > 0 ? p * std::log2(p) : 0;
}

// Flow over the graph: each node's visit rate and each link's flow, out- and
// in-arcs (the same arrays on an undirected graph), self-loops left out.
struct Flow {
	NodeId n = 0;
	bool symmetric = true;
	Arcs out, in;
	std::vector<double> node;
	std::vector<double> out_total, in_total; // link flow leaving / entering each node

	const Arcs &In() const {
		return symmetric ? out : in;
	}
};

void Totals(Flow &f) {
	f.out_total.assign(f.n, 0);
	f.in_total.assign(f.n, 0);
	for (NodeId v = 0; v < f.n; ++v) {
		for (uint64_t a = f.out.Begin(v); a < f.out.End(v); ++a) {
			f.out_total[v] += f.out.weight[a];
		}
		const Arcs &in = f.In();
		for (uint64_t a = in.Begin(v); a < in.End(v); ++a) {
			f.in_total[v] += in.weight[a];
		}
	}
}

Flow UndirectedFlow(const Csr &g) {
	Undirected u = UndirectedView(g);
	Flow f;
	f.n = u.n;
	f.symmetric = true;
	f.node.assign(u.n, 0);
	double scale = u.total > 0 ? 1 / u.total : 0;
	for (NodeId v = 0; v < u.n; ++v) {
		f.node[v] = u.degree[v] * scale;
	}
	for (double &w : u.arcs.weight) {
		w *= scale;
	}
	f.out = std::move(u.arcs);
	Totals(f);
	return f;
}

// Arcs of one direction of a directed graph, parallel edges summed,
// self-loops left out.
Arcs DirectedArcs(const Adjacency &adj, NodeId n) {
	Arcs arcs;
	arcs.start.reserve(size_t(n) + 1);
	arcs.start.push_back(0);
	arcs.target.reserve(adj.target.size());
	arcs.weight.reserve(adj.target.size());
	ArcWriter writer(arcs);
	for (NodeId v = 0; v < n; ++v) {
		for (uint64_t i = adj.Begin(v); i < adj.End(v); ++i) {
			if (adj.target[i] != v) {
				writer.Add(adj.target[i], adj.Weight(i));
			}
		}
		writer.EndNode();
	}
	return arcs;
}

// Flow of the walk that follows an out-edge by weight, or with probability
// `teleport` (always, from a node without outgoing weight) jumps to a node
// chosen uniformly.
Flow DirectedFlow(const Csr &g, double teleport, double tolerance) {
	const NodeId n = g.NumNodes();
	Flow f;
	f.n = n;
	f.symmetric = false;
	f.out = DirectedArcs(g.Out(), n);
	f.in = DirectedArcs(g.In(), n);
	std::vector<double> out_weight(n, 0); // self-loops included: a step that stays
	const Adjacency &out = g.Out();
	for (NodeId v = 0; v < n; ++v) {
		for (uint64_t i = out.Begin(v); i < out.End(v); ++i) {
			out_weight[v] += out.Weight(i);
		}
	}
	std::vector<double> self(n, 0);
	for (NodeId v = 0; v < n; ++v) {
		for (uint64_t i = out.Begin(v); i < out.End(v); ++i) {
			if (out.target[i] == v) {
				self[v] += out.Weight(i);
			}
		}
	}
	// The power iteration runs over fixed blocks of nodes spread on threads;
	// sums are taken per block and added in block order, so the rates do not
	// depend on the number of threads.
	constexpr size_t kBlock = size_t(1) << 14;
	const size_t blocks = (size_t(n) + kBlock - 1) / kBlock;
	const size_t parts = std::min(ThreadsFor(f.in.target.size() + n, size_t(1) << 16), std::max<size_t>(blocks, 1));
	std::vector<double> partial(blocks);
	auto over_blocks = [&](const auto &body) {
		std::fill(partial.begin(), partial.end(), 0.0);
		RunParts(parts, [&](size_t part) {
			for (size_t b = blocks * part / parts; b < blocks * (part + 1) / parts; ++b) {
				double sum = 0;
				for (NodeId v = NodeId(b * kBlock); v < NodeId(std::min<size_t>(n, (b + 1) * kBlock)); ++v) {
					sum += body(v);
				}
				partial[b] = sum;
			}
		});
		double total = 0;
		for (double x : partial) {
			total += x;
		}
		return total;
	};
	std::vector<double> rate(n, n > 0 ? 1.0 / n : 0), next(n), share(n);
	const int kMaxSteps = 1000;
	double best_change = INFINITY;
	int stalled = 0;
	for (int step = 0; step < kMaxSteps && n > 0; ++step) {
		double jump = over_blocks([&](NodeId v) {
			share[v] = out_weight[v] > 0 ? rate[v] / out_weight[v] : 0;
			return out_weight[v] > 0 ? teleport * rate[v] : rate[v];
		});
		jump /= n;
		double sum = over_blocks([&](NodeId v) {
			double in = self[v] * share[v];
			for (uint64_t a = f.in.Begin(v); a < f.in.End(v); ++a) {
				in += f.in.weight[a] * share[f.in.target[a]];
			}
			return next[v] = jump + (1 - teleport) * in;
		});
		double change = over_blocks([&](NodeId v) {
			next[v] /= sum;
			return std::fabs(next[v] - rate[v]);
		});
		rate.swap(next);
		if (change < tolerance) {
			break;
		}
		// Rounding keeps the change from falling forever: stop once it no
		// longer falls.
		if (change < best_change * 0.999) {
			best_change = change;
			stalled = 0;
		} else if (++stalled >= 20) {
			break;
		}
	}
	// Teleportation is not recorded: the flow is that of the steps along
	// edges, each node's outgoing weight sharing its visit rate, normalised to
	// sum to 1; a node's flow is what arrives at it by those steps (its
	// self-loops included), so each node's flow in and out balance.
	double steps = 0;
	for (NodeId v = 0; v < n; ++v) {
		steps += out_weight[v] > 0 ? rate[v] : 0;
	}
	f.node.assign(n, 0);
	if (steps <= 0) {
		f.out.weight.assign(f.out.weight.size(), 0);
		f.in.weight.assign(f.in.weight.size(), 0);
		Totals(f);
		return f;
	}
	auto per = [&](NodeId v) {
		return out_weight[v] > 0 ? rate[v] / out_weight[v] / steps : 0;
	};
	for (NodeId v = 0; v < n; ++v) {
		f.node[v] += self[v] * per(v);
		for (uint64_t a = f.out.Begin(v); a < f.out.End(v); ++a) {
			f.out.weight[a] *= per(v);
			f.node[f.out.target[a]] += f.out.weight[a];
		}
	}
	for (NodeId v = 0; v < n; ++v) {
		for (uint64_t a = f.in.Begin(v); a < f.in.End(v); ++a) {
			f.in.weight[a] *= per(f.in.target[a]);
		}
	}
	Totals(f);
	return f;
}

Flow AggregateFlow(const Flow &f, const std::vector<Community> &module, Community count) {
	Flow a;
	a.n = count;
	a.symmetric = f.symmetric;
	std::vector<double> inside;
	a.out = Contract(f.out, f.n, module, count, inside);
	if (!f.symmetric) {
		a.in = Contract(f.in, f.n, module, count, inside);
	}
	a.node.assign(count, 0);
	for (NodeId v = 0; v < f.n; ++v) {
		a.node[module[v]] += f.node[v];
	}
	Totals(a);
	return a;
}

// A partition of a flow graph into modules with each module's flow, exit
// and enter flow; the map equation less the (fixed) node entropy.
class MapState {
public:
	explicit MapState(const Flow &f) : f_(f), module_(f.n), mod_(f.n), size_(f.n, 1), to_(f.n), from_(f.n) {
		for (NodeId v = 0; v < f.n; ++v) {
			module_[v] = v;
			mod_[v] = {f.node[v], f.out_total[v], f.in_total[v], Part(f.out_total[v], f.in_total[v], f.node[v])};
			enter_total_ += mod_[v].enter;
		}
	}

	bool Move(NodeId v) {
		Community own = module_[v];
		for (uint64_t a = f_.out.Begin(v); a < f_.out.End(v); ++a) {
			to_.Add(module_[f_.out.target[a]], f_.out.weight[a]);
		}
		const Accumulator &from = f_.symmetric ? to_ : from_;
		if (!f_.symmetric) {
			const Arcs &in = f_.in;
			for (uint64_t a = in.Begin(v); a < in.End(v); ++a) {
				from_.Add(module_[in.target[a]], in.weight[a]);
			}
		}
		const double out_v = f_.out_total[v], in_v = f_.in_total[v], p = f_.node[v];
		// Module `own` without v.
		const double own_to = to_.Get(own), own_from = from.Get(own);
		const double own_exit = mod_[own].exit - (out_v - own_to) + own_from;
		const double own_enter = mod_[own].enter - (in_v - own_from) + own_to;
		const double own_flow = mod_[own].flow - p;
		const double enter_without = enter_total_ - mod_[own].enter + own_enter;
		const double leave = Part(own_exit, own_enter, own_flow) - mod_[own].part - Plogp(enter_total_);
		// The codelength change of v joining a module (to, from: flow between
		// v and the module; e, x, fl: the module's enter, exit and flow).
		auto delta = [&](double to, double from_m, double x, double e, double fl, double old_part) {
			double x_new = x + (out_v - to) - from_m, e_new = e + (in_v - from_m) - to;
			double total = enter_without + e_new - e;
			return leave + Plogp(total) + Part(x_new, e_new, fl + p) - old_part;
		};
		Community best = own;
		double best_delta = 0; // staying changes nothing
		auto consider = [&](Community m) {
			double d = delta(to_.Get(m), from.Get(m), mod_[m].exit, mod_[m].enter, mod_[m].flow, mod_[m].part);
			if (d < best_delta) {
				best = m;
				best_delta = d;
			}
		};
		for (Community m : to_.touched) {
			if (m != own) {
				consider(m);
			}
		}
		if (!f_.symmetric) {
			for (Community m : from_.touched) {
				if (m != own && !to_.Seen(m)) {
					consider(m);
				}
			}
		}
		if (size_[own] > 1) {
			double d = delta(0, 0, 0, 0, 0, 0);
			if (d < best_delta) {
				best = kNone;
				best_delta = d;
			}
		}
		bool moved = best != own && best_delta < -1e-14;
		if (moved) {
			double to_best = best == kNone ? 0 : to_.Get(best), from_best = best == kNone ? 0 : from.Get(best);
			enter_total_ = enter_without;
			mod_[own].exit = own_exit;
			mod_[own].enter = own_enter;
			mod_[own].flow = own_flow;
			if (--size_[own] == 0) {
				// Empty: exactly nothing, not rounding leftovers.
				enter_total_ -= own_enter;
				mod_[own].exit = mod_[own].enter = mod_[own].flow = 0;
				free_.push_back(own);
			}
			if (best == kNone) {
				best = free_.back();
				free_.pop_back();
			}
			double enter_before = mod_[best].enter;
			mod_[best].exit += (out_v - to_best) - from_best;
			mod_[best].enter += (in_v - from_best) - to_best;
			mod_[best].flow += p;
			mod_[own].part = Part(mod_[own].exit, mod_[own].enter, mod_[own].flow);
			mod_[best].part = Part(mod_[best].exit, mod_[best].enter, mod_[best].flow);
			++size_[best];
			enter_total_ += mod_[best].enter - enter_before;
			module_[v] = best;
		}
		to_.Clear();
		from_.Clear();
		return moved;
	}

	// The codelength less the node entropy.
	double Codelength() const {
		double total = 0, l = 0;
		for (Community m = 0; m < f_.n; ++m) {
			if (size_[m] > 0) {
				total += mod_[m].enter;
				l += Part(mod_[m].exit, mod_[m].enter, mod_[m].flow);
			}
		}
		return Plogp(total) + l;
	}

	const std::vector<Community> &Modules() const {
		return module_;
	}

private:
	static double Part(double exit, double enter, double flow) {
		// Undirected flow keeps exit and enter bit for bit equal: one logarithm saved.
		return (exit == enter ? -2 * Plogp(exit) : -Plogp(enter) - Plogp(exit)) + Plogp(exit + flow);
	}
	const Flow &f_;
	std::vector<Community> module_;
	// What a candidate move reads of a module, in one cache line.
	struct Module {
		double flow = 0, exit = 0, enter = 0;
		double part = 0; // Part(exit, enter, flow), kept with them
	};
	std::vector<Module> mod_;
	std::vector<NodeId> size_;
	std::vector<Community> free_;
	double enter_total_ = 0;
	Accumulator to_, from_;
};

} // namespace

std::vector<int64_t> Infomap(const Csr &g, const InfomapOptions &options) {
	AtLeastOne("infomap", "max_levels", options.max_levels);
	AtLeastOne("infomap", "max_sweeps", options.max_sweeps);
	Tolerance("infomap", "level_tolerance", options.level_tolerance);
	Tolerance("infomap", "sweep_tolerance", options.sweep_tolerance);
	if (!(options.teleportation_rate >= 0 && options.teleportation_rate <= 1)) {
		BadOption("infomap", "teleportation_rate", "between 0 and 1", Number(options.teleportation_rate));
	}
	Tolerance("infomap", "visit_rate_tolerance", options.visit_rate_tolerance);
	NonNegativeWeights(g, "infomap");
	Flow flow = g.Directed() ? DirectedFlow(g, options.teleportation_rate, options.visit_rate_tolerance)
	                         : UndirectedFlow(g);
	std::vector<Community> labels(flow.n);
	for (NodeId v = 0; v < flow.n; ++v) {
		labels[v] = v;
	}
	std::mt19937_64 rng(options.seed);
	// The two-level map equation has one level of modules, whatever depth
	// max_levels allows. It is found by passes: local moving, then the
	// modules become nodes and move again, while a pass shortens the
	// codelength by more than level_tolerance (moving single nodes alone
	// stalls with groups split in parts, most of all under directed flow).
	InterruptWatch interrupt;
	while (true) {
		interrupt.ThrowIfRequested();
		MapState state(flow);
		double level_start = state.Codelength(), length = level_start;
		std::vector<NodeId> order(flow.n);
		for (NodeId v = 0; v < flow.n; ++v) {
			order[v] = v;
		}
		bool any_moved = false;
		Settled settled(flow.n);
		for (int64_t sweep = 0; sweep < options.max_sweeps; ++sweep) {
			Shuffle(order, rng);
			bool moved = false;
			VisitInOrder(order, flow.out, [&](NodeId v) {
				if (settled.flag[v]) {
					return;
				}
				settled.flag[v] = 1;
				if (state.Move(v)) {
					moved = true;
					settled.Unsettle(flow.out, v);
					if (!flow.symmetric) {
						settled.Unsettle(flow.in, v);
					}
				}
			});
			any_moved |= moved;
			double after = state.Codelength();
			double gain = length - after;
			length = after;
			if (!moved || gain < options.sweep_tolerance) {
				break;
			}
		}
		if (!any_moved) {
			break;
		}
		std::vector<Community> module = state.Modules();
		Community count = Renumber(module);
		Compose(labels, module);
		if (level_start - length <= options.level_tolerance) {
			break;
		}
		flow = AggregateFlow(flow, module, count);
	}
	Renumber(labels);
	return Labels(labels);
}

} // namespace drev::graph
