// Path search over a labelled graph: the engine of regular path queries and
// hop-bounded walks.
//
// A pattern is a regular expression over edge labels (`walk_regex.*`),
// compiled to a deterministic automaton so that every edge sequence has at
// most one run: a path is found once, never once per way the pattern could
// match it. The search runs over the product of the graph and the automaton,
// from each source in turn, and hands each path it keeps to a sink.
//
// Nodes and labels are dense ids chosen by the caller (the SQL boundary
// interns the values it reads, in the order of those values, so answers do not
// depend on scan order). Edges are deduplicated by (source, label, target,
// field) before the search: two rows naming the same hop are one hop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace drev::paths {

// Every refusal and budget stop of the search. Messages begin "drev: ".
class PathError : public StageError<Stage::Paths> {
public:
	using StageError::StageError;
};

inline constexpr uint32_t kNoField = UINT32_MAX;

struct Edge {
	uint32_t source = 0;
	uint32_t target = 0;
	uint32_t label = 0;         // index into the label list the pattern was compiled with
	uint32_t field = kNoField;  // the caller's id of the edge's middle value, if any
};

struct Graph {
	uint32_t node_count = 0;
	std::vector<Edge> edges;
};

// Which of the matching paths are kept, per (source, target) pair.
enum class Selector : uint8_t {
	Any,             // one path
	AnyShortest,     // one path of the least length
	AllShortest,     // every path of the least length
	Reachable,       // one row per pair; its length is the least, no nodes or labels
	ShortestK,       // the k shortest paths
	ShortestKGroups, // every path whose length is among the k least lengths; group and rank set
	AnyK,            // any k paths (the k first, as ShortestK)
	AllWalks,        // every path (hop-bounded walks); stops at the budget on an infinite answer
};

// Which walks count as paths at all.
enum class Restrictor : uint8_t {
	Walk,    // any walk
	Trail,   // no hop (source, label, target, field) twice
	Simple,  // no node twice, except that the last may be the first
	Acyclic, // no node twice
};

struct ReachClosure;

struct SearchOptions {
	Selector selector = Selector::AnyShortest;
	uint64_t k = 0; // for ShortestK, ShortestKGroups and AnyK; 0 asks for no paths
	Restrictor restrictor = Restrictor::Walk;
	// Partial paths the search may expand (summed over every source) before it
	// stops with an error naming `budget_setting`.
	uint64_t budget = 10'000'000;
	std::string budget_setting = "drev_path_search_budget";
	// Whether the sink needs each path's hops; without them a search keeps no
	// parent links it would need only to list them.
	bool want_hops = true;
	// Worker threads for independent sources (0: the machine's count).
	unsigned threads = 0;
	// For REACHABLE under WALK without hops: a component whose closure is
	// known (BuildReachClosure over the same adjacency and pattern). A search
	// entering it expands none of its states; after its own paths it hands the
	// sink one FoundPath with `closure` set, standing for the closure's
	// targets it has not met (their lengths unknown).
	const ReachClosure *closure = nullptr;
};

// One hop of a path: the values of the edge taken (rows naming the same four
// values are one hop).
struct Hop {
	uint32_t from = 0;
	uint32_t to = 0;
	uint32_t label = 0;
	uint32_t field = kNoField;
};

// A path handed to the sink. `hops` is empty when SearchOptions::want_hops
// is false, the selector is Reachable or the path has length 0; it views the
// search's own buffer (no copy per path), valid only during the sink's call. group and rank are 0 unless the selector is
// ShortestKGroups (then both count from 1: group is the rank of the path's
// length among the pair's distinct lengths, rank its position in the group).
struct FoundPath {
	uint32_t source = 0;
	uint32_t target = 0;
	uint32_t length = 0;
	uint64_t group = 0;
	uint64_t rank = 0;
	std::span<const Hop> hops;
	// The source reaches every target of SearchOptions::closure besides those
	// of its paths handed before; only `source` is set with it.
	bool closure = false;
};

// The compiled pattern; opaque outside walk_*.cpp.
struct Automaton;

class Pattern {
public:
	// Compiles `regex` in the walker's syntax:
	//   atom      `label`        (backticks; no escape, a label holds no backtick)
	//   group     ( regex )
	//   postfix   * + ? {m,n} {m,} {m}
	//   sequence  a . b          (whitespace around the dot is ignored)
	//   choice    a | b          (binds looser than the dot)
	// `labels` lists every label the caller has edges for; an atom naming
	// another label is refused. The empty pattern and bounds whose minimum
	// exceeds the maximum are refused; {0,0} matches the empty path only.
	Pattern(std::string_view regex, const std::vector<std::string> &labels);
	~Pattern();
	Pattern(Pattern &&) noexcept;
	Pattern &operator=(Pattern &&) noexcept;

	// Whether the empty path matches (a source is its own target at length 0).
	bool MatchesEmpty() const;
	size_t StateCount() const;
	const Automaton &automaton() const {
		return *automaton_;
	}

private:
	std::unique_ptr<Automaton> automaton_;
};

using PathSink = std::function<void(const FoundPath &)>;

// The arrays one search over the product graph marks as it goes (walk_search.cpp).
struct SearchScratch;
struct SearchScratchDelete {
	void operator()(SearchScratch *scratch) const;
};
using SearchScratchPtr = std::unique_ptr<SearchScratch, SearchScratchDelete>;

// Scratch a search hands back for the next search over the same adjacency, so
// that a search over a kept graph allocates no per-node arrays and clears only
// what it marked. What it keeps idle is bounded by the adjacency's own size
// (LabelledAdjacency::Bytes counts that room).
class ScratchShelf {
public:
	SearchScratchPtr Take(size_t bytes) const;
	void Give(SearchScratchPtr scratch, size_t bytes, size_t room) const;

private:
	mutable std::mutex mutex_;
	mutable std::vector<std::pair<SearchScratchPtr, size_t>> idle_; // with each one's bytes
	mutable size_t idle_bytes_ = 0;
};

// A graph's edges made ready for searching, with no pattern yet: bucketed by
// source, deduplicated and sorted by (label, target, field), and listed by
// target too. Built once, it serves every search over the same graph (the
// engine keeps it between statements).
struct LabelledAdjacency {
	uint32_t node_count = 0;
	uint32_t label_bound = 0; // one past the largest label id
	size_t label_edge = 0;    // the first edge with the largest label id
	std::vector<uint32_t> offset, src, dst, lab, fld; // edges by source: offset[v]..offset[v + 1]
	std::vector<uint32_t> roffset, redge;             // edge indexes by target
	// Each edge's target and label side by side, as the breadth-first search
	// reads them (one memory line per node rather than one per array).
	struct Step {
		uint32_t target, label;
	};
	std::vector<Step> steps;
	ScratchShelf shelf;
	// The arrays' bytes; the shelf keeps at most as many again.
	size_t OwnBytes() const;
	size_t Bytes() const;
};

// A strongly connected set of product states (node, automaton state) of one
// adjacency under one pattern, and the targets everything reachable from it
// accepts at: every search that enters the set reaches exactly those targets
// beyond what it met before, so it need not walk them again. Kept beside a
// graph, it turns the searches from the many sources that lead into a large
// component into a search up to the component and a copy of its targets.
struct ReachClosure {
	uint32_t node_count = 0, states = 0;
	std::vector<uint64_t> inside; // a bit per product state node * states + state; empty: no component
	std::vector<uint32_t> targets; // distinct nodes, in the order of a search from the component
	std::vector<uint64_t> targeted; // a bit per node: one of `targets`
	bool Targets(uint32_t node) const {
		return node < node_count && !targeted.empty() && ((targeted[node >> 6] >> (node & 63)) & 1);
	}
	bool Inside(uint32_t node, uint32_t state) const {
		if (inside.empty() || node >= node_count) {
			return false;
		}
		uint64_t key = uint64_t(node) * states + state;
		return (inside[key >> 6] >> (key & 63)) & 1;
	}
	size_t Bytes() const {
		return sizeof(*this) + (inside.capacity() + targeted.capacity()) * sizeof(uint64_t) +
		       targets.capacity() * sizeof(uint32_t);
	}
};

// The component of the product graph around a state that a search from
// `seed` (a node of `adjacency`) passes midway or, where that one's is small,
// earlier (a few tried), with its targets. Null when
// that search reaches fewer than kMinClosureStates states (a later seed may do
// better; telling so costs no more than the seed's own search); a closure with
// no component when the component found is smaller than that (a large reach
// through no large component, or a seed whose search passes it elsewhere).
inline constexpr uint64_t kMinClosureStates = 1024;
std::shared_ptr<const ReachClosure> BuildReachClosure(const LabelledAdjacency &adjacency, const Pattern &pattern,
                                                      uint32_t seed);

// Throws PathError for an edge naming a node past `graph.node_count`.
std::shared_ptr<const LabelledAdjacency> BuildAdjacency(const Graph &graph);
// What BuildAdjacency(graph) gives, made from `kept` (an adjacency over the
// same node ids, built before a write) by writing again only the lists of the
// nodes whose edges changed (graph/changed_lists.hpp); null when the node
// counts differ or more changed than an update may rewrite: then build.
std::shared_ptr<const LabelledAdjacency> UpdatedAdjacency(const LabelledAdjacency &kept, const Graph &graph);

// Searches from every source in `sources` (node ids; a repeated source is
// searched once) and hands the kept paths to `sink`, sources in the order
// given and each source's paths in a fixed order (by length, then by the
// order of the hops' edges): the same graph and options always give the same
// paths in the same order. The sink is called from one thread at a time.
// Throws PathError when the budget is spent; the caller drops what the sink
// received before.
void Search(const Graph &graph, const Pattern &pattern, const std::vector<uint32_t> &sources,
            const SearchOptions &options, const PathSink &sink);
// The same over an adjacency built before; nodes from the adjacency's count up
// to `node_count` are nodes without edges (sources the graph does not hold).
void Search(const LabelledAdjacency &adjacency, uint32_t node_count, const Pattern &pattern,
            const std::vector<uint32_t> &sources, const SearchOptions &options, const PathSink &sink);

// The selector and restrictor named as the library writes them ("ANY_SHORTEST",
// "WALK", ...); PathError naming the valid names otherwise.
Selector ParseSelector(std::string_view name);
Restrictor ParseRestrictor(std::string_view name);

} // namespace drev::paths
