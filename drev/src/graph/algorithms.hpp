// The graph-algorithm catalogue: what each algorithm a query can call yields
// (its node columns and value), which parameters it takes and their
// defaults, the runner of each, and one entry point that runs it over a
// `Csr` and answers its rows.
//
// The compiler reads the shapes to type a call's columns and to refuse an
// unknown algorithm or parameter before anything runs; the SQL aggregate
// (functions/graph.cpp) runs the algorithm. Parameters travel as text, as the
// library writes them (numbers in their usual decimal or exponent form,
// flags as 0 or 1).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/csr.hpp"
#include "graph/kernels.hpp"

namespace drev::graph {

enum class ValueKind : uint8_t { None, Integer, Float, Boolean };

// Node-set parameters name nodes of the query; the rest are the algorithm's own.
enum class NodeSetRole : uint8_t { Of, From, To, Between };

using Parameters = std::vector<std::pair<std::string, std::string>>;

struct AlgorithmCall;
using AlgorithmRunner = void (*)(AlgorithmCall &);

// One row of the catalogue: everything about an algorithm is here.
struct AlgorithmShape {
	std::string_view name;
	uint8_t node_columns; // before the value column
	ValueKind value;
	// Every parameter it takes, node sets included, separated by single spaces.
	std::string_view parameters;
	// "name=value" for each parameter a caller may leave out (flags 0 or 1),
	// separated by single spaces; node sets and `full` have none.
	std::string_view defaults;
	AlgorithmRunner run;
};

// Every row, in the library's order.
std::span<const AlgorithmShape> Algorithms();
// The row's defaults as (name, value) text pairs.
Parameters ParameterDefaults(const AlgorithmShape &shape);
// The algorithm of that name, or nullptr.
const AlgorithmShape *FindAlgorithm(std::string_view name);
// Every algorithm's name, sorted and comma-separated, for messages.
std::string AlgorithmNames();
bool TakesParameter(const AlgorithmShape &shape, std::string_view parameter);
// The node-set role of a parameter name (of, from_, to, between), if it is one.
std::optional<NodeSetRole> NodeSetParameter(std::string_view parameter);

// Nodes a query named for a role, sorted ids; absent: no restriction.
struct NodeSets {
	std::optional<NodeList> of, from, to, between;
};

// An algorithm's rows, column by column: `nodes[i]` holds the i-th node column.
struct AlgorithmRows {
	std::vector<NodeId> nodes[3];
	std::vector<int64_t> integers;
	std::vector<double> reals;
	std::vector<uint8_t> flags;
	size_t size = 0;
};

// Runs the algorithm. Parameters are checked against the shape and parsed
// here; bad ones, like the kernels' own refusals, are "drev: " errors naming
// the algorithm. Rows are in node-id order; per-node labels (components,
// communities) are numbered 1, 2, ... in the order of each label's first node.
AlgorithmRows RunAlgorithm(const Csr &g, const AlgorithmShape &shape, const Parameters &parameters,
                           const NodeSets &sets);

} // namespace drev::graph
