// What the community-detection kernels share (kernels_louvain.cpp,
// kernels_leiden.cpp, kernels_label_propagation.cpp, kernels_infomap.cpp and
// kernels_modularity.cpp): the undirected weighted view of a graph, the
// arrays of arcs and their contraction into communities, the option checks
// and the moves of modularity. Everything runs on flat arrays indexed by
// node or community id, with one scratch accumulator per pass cleared
// through the list of entries it touched, so a sweep costs the adjacency it
// reads. Local moving runs on the calling thread (each move sees the ones
// before it); Infomap's visit rates run on threads in fixed blocks. No answer
// depends on the thread count.
#pragma once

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

namespace drev::graph::community {

using Community = uint32_t;
constexpr Community kNone = std::numeric_limits<Community>::max();

// ---------------------------------------------------------------- option checks

[[noreturn]] inline void BadOption(const char *algorithm, const char *option, const std::string &rule,
                                   const std::string &value) {
	throw Error(Stage::Graph, std::string("drev: ") + algorithm + " " + option + " must be " + rule + ", not " +
	                            value);
}

inline void AtLeastOne(const char *algorithm, const char *option, int64_t value) {
	if (value < 1) {
		BadOption(algorithm, option, "at least 1", std::to_string(value));
	}
}

inline void Tolerance(const char *algorithm, const char *option, double value) {
	if (!(value >= 0) || !std::isfinite(value)) {
		BadOption(algorithm, option, "a number of 0 or more", Number(value));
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

inline Undirected UndirectedView(const Csr &g) {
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
inline Arcs Contract(const Arcs &arcs, NodeId n, const std::vector<Community> &community, Community count,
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
inline Undirected Aggregate(const Undirected &g, const std::vector<Community> &community, Community count) {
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
inline Community Renumber(std::vector<Community> &community) {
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

inline std::vector<int64_t> Labels(const std::vector<Community> &community) {
	return std::vector<int64_t>(community.begin(), community.end());
}

// A random order of 0..n-1 from `rng`, the same on every platform (unlike
// the standard library's shuffle and distributions).
inline void Shuffle(std::vector<NodeId> &order, std::mt19937_64 &rng) {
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

// How many nodes a sweep visits between two looks at the interrupt count: a
// sweep over millions of nodes takes seconds on a loaded machine.
constexpr size_t kNodesBetweenInterruptChecks = size_t(1) << 14;

// Visits `order` in turn, asking memory for the arcs of the nodes a few
// places ahead: the order is random, so each node's arcs are a cache miss.
// Stops with InterruptedError when `interrupt` sees a request.
template <class Visit>
inline void VisitInOrder(const std::vector<NodeId> &order, const Arcs &arcs, const InterruptWatch &interrupt,
                         const Visit &visit) {
	constexpr size_t kAhead = 8;
	const size_t size = order.size();
	for (size_t i = 0; i < size; ++i) {
		if (i % kNodesBetweenInterruptChecks == 0) {
			interrupt.ThrowIfRequested();
		}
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
inline void Compose(std::vector<Community> &labels, const std::vector<Community> &level) {
	for (Community &l : labels) {
		l = level[l];
	}
}

} // namespace drev::graph::community
