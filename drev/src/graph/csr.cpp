#include "graph/csr.hpp"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstring>
#include <span>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/threads.hpp"
#include "graph/changed_lists.hpp"

namespace drev::graph {

Aggregator ParseAggregator(std::string_view name) {
	if (name.empty()) {
		return Aggregator::None;
	}
	if (name == "sum") {
		return Aggregator::Sum;
	}
	if (name == "min") {
		return Aggregator::Min;
	}
	if (name == "max") {
		return Aggregator::Max;
	}
	if (name == "mean" || name == "avg") {
		return Aggregator::Mean;
	}
	throw std::runtime_error("drev: graph aggregator '" + std::string(name) +
	                         "' is not one of sum, min, max, mean, avg (or none for a multigraph)");
}

namespace {

std::vector<uint64_t> Starts(const std::vector<uint64_t> &counts) {
	std::vector<uint64_t> start(counts.size() + 1, 0);
	for (size_t u = 0; u < counts.size(); ++u) {
		start[u + 1] = start[u] + counts[u];
	}
	return start;
}

// Each node's distinct targets over out and in edges, itself kept or not.
Adjacency MergedNeighbours(const Csr &g, bool keep_self) {
	const Adjacency &out = g.Out(), &in = g.In();
	NodeId n = g.NumNodes();
	auto walk = [&](NodeId u, auto &&emit) {
		uint64_t a = out.Begin(u), ae = out.End(u), b = in.Begin(u), be = in.End(u);
		if (!g.Directed()) {
			b = be; // one adjacency: the in side is the same list
		}
		NodeId last = std::numeric_limits<NodeId>::max();
		bool any = false;
		while (a < ae || b < be) {
			NodeId v;
			if (b >= be || (a < ae && out.target[a] <= in.target[b])) {
				v = out.target[a++];
			} else {
				v = in.target[b++];
			}
			if ((any && v == last) || (!keep_self && v == u)) {
				continue;
			}
			any = true;
			last = v;
			emit(v);
		}
	};
	Adjacency result;
	std::vector<uint64_t> counts(n, 0);
	size_t parts = ThreadsFor(out.target.size() + in.target.size());
	std::vector<size_t> node_bounds(parts + 1);
	for (size_t p = 0; p <= parts; ++p) {
		node_bounds[p] = size_t(n) * p / parts;
	}
	RunParts(parts, [&](size_t p) {
		for (size_t u = node_bounds[p]; u < node_bounds[p + 1]; ++u) {
			walk(NodeId(u), [&](NodeId) { ++counts[u]; });
		}
	});
	result.start = Starts(counts);
	result.target.resize(result.start.back());
	RunParts(parts, [&](size_t p) {
		for (size_t u = node_bounds[p]; u < node_bounds[p + 1]; ++u) {
			uint64_t at = result.start[u];
			walk(NodeId(u), [&](NodeId v) { result.target[at++] = v; });
		}
	});
	return result;
}

} // namespace

namespace {

struct Entry {
	NodeId target;
	uint32_t index; // the triple's position: parallel entries keep the input order
	bool operator<(const Entry &other) const {
		return target != other.target ? target < other.target : index < other.index;
	}
};

// One side's adjacency: each triple listed under `from` with `to` as its
// target (undirected: under both ends, a self-loop once), each node's list
// sorted by target, parallel entries merged when an aggregator is set. A
// triple's entries at both its ends see the same group in the same order, so
// both ends agree on the merged weight.
Adjacency BuildSide(NodeId n, const std::vector<EdgeTriple> &edges, bool undirected, bool by_target,
                    const GraphOptions &options) {
	// A counting sort over chunks of the triples, one thread per chunk: each
	// chunk counts its entries per node, then writes them from its own offsets,
	// so every node's entries stay in input order.
	// Each chunk holds a count per node: no more chunks than edges per node.
	size_t per_node = std::max<size_t>(edges.size() / std::max<size_t>(n, 1), 1);
	size_t chunks = std::min(ThreadsFor(edges.size(), size_t(1) << 17), per_node);
	auto chunk_begin = [&](size_t c) { return edges.size() * c / chunks; };
	std::vector<std::vector<uint64_t>> chunk_at(chunks);
	auto each_entry = [&](size_t c, auto &&body) {
		for (size_t i = chunk_begin(c); i < chunk_begin(c + 1); ++i) {
			const EdgeTriple &e = edges[i];
			NodeId from = by_target ? e.target : e.source, to = by_target ? e.source : e.target;
			body(from, to, i);
			if (undirected && from != to) {
				body(to, from, i);
			}
		}
	};
	RunParts(chunks, [&](size_t c) {
		chunk_at[c].assign(n, 0);
		each_entry(c, [&](NodeId from, NodeId, size_t) { ++chunk_at[c][from]; });
	});
	std::vector<uint64_t> counts(n, 0);
	for (NodeId u = 0; u < n; ++u) {
		for (size_t c = 0; c < chunks; ++c) {
			counts[u] += chunk_at[c][u];
		}
	}
	std::vector<uint64_t> start = Starts(counts);
	for (NodeId u = 0; u < n; ++u) {
		uint64_t at = start[u];
		for (size_t c = 0; c < chunks; ++c) {
			uint64_t here = chunk_at[c][u];
			chunk_at[c][u] = at;
			at += here;
		}
	}
	std::vector<Entry> entries(start.back());
	RunParts(chunks, [&](size_t c) {
		std::vector<uint64_t> &at = chunk_at[c];
		each_entry(c, [&](NodeId from, NodeId to, size_t i) { entries[at[from]++] = {to, uint32_t(i)}; });
	});
	chunk_at.clear();
	size_t parts = ThreadsFor(entries.size(), size_t(1) << 16);
	std::vector<size_t> runs = BalancedRuns(std::vector<size_t>(start.begin(), start.end()), parts);
	RunParts(parts, [&](size_t p) {
		for (size_t u = runs[p]; u < runs[p + 1]; ++u) {
			std::sort(entries.begin() + std::ptrdiff_t(start[u]), entries.begin() + std::ptrdiff_t(start[u + 1]));
		}
	});
	Adjacency side;
	if (options.aggregator == Aggregator::None) {
		side.start = std::move(start);
		side.target.resize(entries.size());
		if (options.weighted) {
			side.weight.resize(entries.size());
		}
		RunParts(parts, [&](size_t p) {
			for (uint64_t i = side.start[runs[p]]; i < side.start[runs[p + 1]]; ++i) {
				side.target[i] = entries[i].target;
				if (options.weighted) {
					side.weight[i] = edges[entries[i].index].weight;
				}
			}
		});
		return side;
	}
	RunParts(parts, [&](size_t p) {
		for (size_t u = runs[p]; u < runs[p + 1]; ++u) {
			uint64_t distinct = 0;
			for (uint64_t i = start[u]; i < start[u + 1]; ++i) {
				distinct += i == start[u] || entries[i].target != entries[i - 1].target;
			}
			counts[u] = distinct;
		}
	});
	side.start = Starts(counts);
	side.target.resize(side.start.back());
	if (options.weighted) {
		side.weight.resize(side.start.back());
	}
	RunParts(parts, [&](size_t p) {
		for (size_t u = runs[p]; u < runs[p + 1]; ++u) {
			uint64_t out = side.start[u];
			for (uint64_t i = start[u]; i < start[u + 1];) {
				uint64_t j = i + 1;
				double value = edges[entries[i].index].weight;
				for (; j < start[u + 1] && entries[j].target == entries[i].target; ++j) {
					double x = edges[entries[j].index].weight;
					switch (options.aggregator) {
					case Aggregator::None:
						break;
					case Aggregator::Sum:
					case Aggregator::Mean:
						value += x;
						break;
					case Aggregator::Min:
						value = std::min(value, x);
						break;
					case Aggregator::Max:
						value = std::max(value, x);
						break;
					}
				}
				if (options.aggregator == Aggregator::Mean) {
					value /= double(j - i);
				}
				side.target[out] = entries[i].target;
				if (options.weighted) {
					side.weight[out] = value;
				}
				++out;
				i = j;
			}
		}
	});
	return side;
}

} // namespace

Csr Csr::Build(NodeId num_nodes, const std::vector<EdgeTriple> &edges, const GraphOptions &options) {
	if (edges.size() > std::numeric_limits<uint32_t>::max()) {
		throw std::runtime_error("drev: graph has more than 4294967295 edges");
	}
	for (size_t i = 0; i < edges.size(); ++i) {
		const EdgeTriple &e = edges[i];
		if (e.source >= num_nodes || e.target >= num_nodes) {
			throw std::runtime_error("drev: graph edge " + std::to_string(i) + " (" + std::to_string(e.source) +
			                         ", " + std::to_string(e.target) + ") names a node outside 0.." +
			                         std::to_string(int64_t(num_nodes) - 1));
		}
		if (options.weighted && !std::isfinite(e.weight)) {
			throw std::runtime_error("drev: graph edge " + std::to_string(i) + " (" + std::to_string(e.source) +
			                         ", " + std::to_string(e.target) + ") has a weight that is not a finite number");
		}
	}
	Csr g;
	g.num_nodes_ = num_nodes;
	g.directed_ = options.directed;
	g.weighted_ = options.weighted;
	g.multigraph_ = options.aggregator == Aggregator::None;
	g.out_ = BuildSide(num_nodes, edges, !options.directed, false, options);
	if (options.directed) {
		g.in_ = BuildSide(num_nodes, edges, false, true, options);
	}
	uint64_t entries = g.out_.target.size();
	for (NodeId u = 0; u < num_nodes; ++u) {
		for (uint64_t i = g.out_.Begin(u); i < g.out_.End(u); ++i) {
			g.self_loops_ += g.out_.target[i] == u;
		}
	}
	// Undirected: every edge but a self-loop is listed twice.
	g.num_edges_ = options.directed ? entries : (entries - g.self_loops_) / 2 + g.self_loops_;
	return g;
}

namespace {

uint64_t EntryHash(NodeId target, double weight) {
	uint64_t bits = 0;
	std::memcpy(&bits, &weight, sizeof bits);
	return MixEntry(target, bits);
}

// One side of `edges` as BuildSide lists it, walked in input order.
template <class Visit>
void EachEntry(std::span<const EdgeTriple> edges, bool undirected, bool by_target, Visit &&visit) {
	for (size_t i = 0; i < edges.size(); ++i) {
		const EdgeTriple &e = edges[i];
		NodeId from = by_target ? e.target : e.source, to = by_target ? e.source : e.target;
		visit(from, to, e.weight);
		if (undirected && from != to) {
			visit(to, from, e.weight);
		}
	}
}

// `kept` with the lists of the nodes whose entries changed written again from
// `edges`, as BuildSide writes them (sorted by target, parallel entries in
// input order); none past `most` rewritten entries.
std::optional<Adjacency> UpdatedSide(const Adjacency &kept, NodeId n, const std::vector<EdgeTriple> &edges,
                                     bool undirected, bool by_target, bool weighted, uint64_t most) {
	auto weight_of = [&](double w) { return weighted ? w : 1.0; };
	auto each_new = [&](size_t first, size_t end, auto &&add) {
		std::span<const EdgeTriple> share(edges.data() + first, edges.data() + end);
		EachEntry(share, undirected, by_target, [&](NodeId from, NodeId to, double w) { add(from, EntryHash(to, weight_of(w))); });
	};
	auto kept_print = [&](NodeId u) {
		ListPrint before;
		for (uint64_t i = kept.Begin(u); i < kept.End(u); ++i) {
			++before.count;
			before.sum += EntryHash(kept.target[i], kept.Weight(i));
		}
		return before;
	};
	std::optional<ChangedLists> found = FindChangedLists(n, edges.size(), each_new, kept_print, most);
	if (!found) {
		return std::nullopt;
	}
	const std::vector<int64_t> &slot = found->slot;
	const std::vector<NodeId> &changed = found->changed;
	const std::vector<ListPrint> &now = found->now;
	struct Listed {
		NodeId target;
		double weight;
	};
	std::vector<std::vector<Listed>> lists(changed.size());
	if (!changed.empty()) {
		EachEntry(edges, undirected, by_target, [&](NodeId from, NodeId to, double w) {
			if (slot[from] >= 0) {
				lists[size_t(slot[from])].push_back({to, weight_of(w)});
			}
		});
	}
	for (auto &list : lists) {
		std::stable_sort(list.begin(), list.end(), [](const Listed &a, const Listed &b) { return a.target < b.target; });
	}
	Adjacency side;
	side.start.resize(size_t(n) + 1, 0);
	for (NodeId u = 0; u < n; ++u) {
		side.start[u + 1] = side.start[u] + (slot[u] >= 0 ? now[u].count : kept.End(u) - kept.Begin(u));
	}
	side.target.resize(side.start.back());
	if (weighted) {
		side.weight.resize(side.start.back());
	}
	// Runs of unchanged nodes are copied whole; a changed node's list is written.
	NodeId u = 0;
	while (u < n) {
		if (slot[u] >= 0) {
			const auto &list = lists[size_t(slot[u])];
			for (size_t k = 0; k < list.size(); ++k) {
				side.target[side.start[u] + k] = list[k].target;
				if (weighted) {
					side.weight[side.start[u] + k] = list[k].weight;
				}
			}
			++u;
			continue;
		}
		NodeId end = u;
		while (end < n && slot[end] < 0) {
			++end;
		}
		std::copy(kept.target.begin() + std::ptrdiff_t(kept.Begin(u)), kept.target.begin() + std::ptrdiff_t(kept.Begin(end)),
		          side.target.begin() + std::ptrdiff_t(side.start[u]));
		if (weighted) {
			std::copy(kept.weight.begin() + std::ptrdiff_t(kept.Begin(u)),
			          kept.weight.begin() + std::ptrdiff_t(kept.Begin(end)),
			          side.weight.begin() + std::ptrdiff_t(side.start[u]));
		}
		u = end;
	}
	return side;
}

} // namespace

std::optional<Csr> Csr::Updated(const Csr &kept, const std::vector<EdgeTriple> &edges, const GraphOptions &options) {
	if (options.aggregator != Aggregator::None || !kept.multigraph_ || options.directed != kept.directed_ ||
	    options.weighted != kept.weighted_ || edges.size() > std::numeric_limits<uint32_t>::max()) {
		return std::nullopt;
	}
	const NodeId n = kept.num_nodes_;
	for (const EdgeTriple &e : edges) {
		// Build names the edge at fault.
		if (e.source >= n || e.target >= n || (options.weighted && !std::isfinite(e.weight))) {
			return std::nullopt;
		}
	}
	const uint64_t most = std::max<uint64_t>(kFewestUpdated, uint64_t(double(kept.out_.target.size()) * kMostUpdated));
	auto out = UpdatedSide(kept.out_, n, edges, !options.directed, false, options.weighted, most);
	if (!out) {
		return std::nullopt;
	}
	std::optional<Adjacency> in;
	if (options.directed) {
		in = UpdatedSide(kept.in_, n, edges, false, true, options.weighted, most);
		if (!in) {
			return std::nullopt;
		}
	}
	Csr g;
	g.num_nodes_ = n;
	g.directed_ = options.directed;
	g.weighted_ = options.weighted;
	g.multigraph_ = true;
	g.out_ = std::move(*out);
	if (in) {
		g.in_ = std::move(*in);
	}
	for (const EdgeTriple &e : edges) {
		g.self_loops_ += e.source == e.target;
	}
	const uint64_t entries = g.out_.target.size();
	g.num_edges_ = options.directed ? entries : (entries - g.self_loops_) / 2 + g.self_loops_;
	return g;
}

Adjacency SimpleUndirected(const Csr &g) {
	return MergedNeighbours(g, false);
}

Adjacency DistinctNeighbours(const Csr &g) {
	return MergedNeighbours(g, true);
}

} // namespace drev::graph
