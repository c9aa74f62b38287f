// A graph in compressed sparse rows over dense node ids 0..n-1, built once
// from (source, target, weight) triples for the graph algorithms: the SQL
// boundary interns node keys to ids and hands the triples over.
//
// Conventions (those of the usual Python graph library, so answers compare):
// - Undirected: every edge is listed under both ends; a self-loop is listed
//   once under its node (and counts twice towards its degree).
// - Unweighted: every weight is 1, whatever the triples carried.
// - Parallel edges (same ends; undirected: either order) stay separate edges
//   (a multigraph) without an aggregator, else merge into one edge whose
//   weight is the aggregate of theirs, taken in the order the triples came.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "graph/changed_lists.hpp"

namespace drev::graph {

using NodeId = uint32_t;

enum class Aggregator { None, Sum, Min, Max, Mean };

// "" (none), "sum", "min", "max", "mean" and "avg" (the same as "mean");
// anything else is refused with a "drev: " error.
Aggregator ParseAggregator(std::string_view name);

struct EdgeTriple {
	NodeId source = 0;
	NodeId target = 0;
	double weight = 1.0;
};

struct GraphOptions {
	bool directed = true;
	bool weighted = false;
	Aggregator aggregator = Aggregator::None;
};

// The edges leaving (or entering) each node: entries start[u]..start[u + 1]
// of `target`, sorted by target; a multigraph repeats a target once per edge.
struct Adjacency {
	std::vector<uint64_t> start;  // n + 1 running totals
	std::vector<NodeId> target;   // one entry per (node, edge)
	std::vector<double> weight;   // parallel to `target`; empty when every weight is 1

	uint64_t Begin(NodeId u) const {
		return start[u];
	}
	uint64_t End(NodeId u) const {
		return start[u + 1];
	}
	double Weight(uint64_t entry) const {
		return weight.empty() ? 1.0 : weight[entry];
	}
	size_t Bytes() const {
		return start.capacity() * sizeof(uint64_t) + target.capacity() * sizeof(NodeId) +
		       weight.capacity() * sizeof(double);
	}
};

class Csr {
public:
	// Ids must be below `num_nodes`; weights of a weighted graph must be
	// finite. Refusals are "drev: " errors naming the edge at fault.
	static Csr Build(NodeId num_nodes, const std::vector<EdgeTriple> &edges, const GraphOptions &options);

	// The graph `Build(kept.NumNodes(), edges, options)` gives, made from
	// `kept` by rewriting only the lists of the nodes whose edges changed (each
	// node's entries are counted and hashed, old and new, to find them). None
	// when it would rewrite more than kMostUpdated of the entries (and more
	// than kFewestUpdated), or for a
	// graph that merges parallel edges, or when the options differ from
	// `kept`'s: then the caller builds. Ids must be below the node count.
	static std::optional<Csr> Updated(const Csr &kept, const std::vector<EdgeTriple> &edges,
	                                  const GraphOptions &options);
	// Of the entries, the share an update may rewrite; any graph may have this
	// many rewritten (a small graph is cheap either way).
	static constexpr double kMostUpdated = graph::kMostUpdated;
	static constexpr uint64_t kFewestUpdated = graph::kFewestUpdated;

	NodeId NumNodes() const {
		return num_nodes_;
	}
	// Edges after merging; an undirected edge counts once.
	uint64_t NumEdges() const {
		return num_edges_;
	}
	uint64_t NumSelfLoops() const {
		return self_loops_;
	}
	bool Directed() const {
		return directed_;
	}
	bool Weighted() const {
		return weighted_;
	}
	bool Multigraph() const {
		return multigraph_;
	}
	// Undirected: both are the one adjacency.
	const Adjacency &Out() const {
		return out_;
	}
	const Adjacency &In() const {
		return directed_ ? in_ : out_;
	}
	// What the graph holds in memory, for the cache's budget.
	size_t Bytes() const {
		return sizeof(Csr) + out_.Bytes() + in_.Bytes();
	}

private:
	NodeId num_nodes_ = 0;
	uint64_t num_edges_ = 0;
	uint64_t self_loops_ = 0;
	bool directed_ = true;
	bool weighted_ = false;
	bool multigraph_ = true;
	Adjacency out_;
	Adjacency in_;
};

// The simple undirected graph under `g`: each node's distinct neighbours by
// an edge in either direction, itself excluded; no weights.
Adjacency SimpleUndirected(const Csr &g);

// Each node's distinct neighbours by an edge in either direction (itself
// included when it has a self-loop); no weights.
Adjacency DistinctNeighbours(const Csr &g);

} // namespace drev::graph
