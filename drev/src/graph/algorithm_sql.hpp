// The SQL face of the graph algorithms: the aggregate the compiler writes into
// a graph-algorithm call's SQL (functions/graph.cpp registers it).
//
//   drev_graph_algorithm(algorithm, directed, weighted, aggregator,
//                        parameter_names, parameter_values, kind, a, b, weight)
//
// It aggregates the rows of one input: kind 0 is an edge from a to b with its
// weight, kind 1 a node a, kinds 2 to 5 a node a named by the call's `of`,
// `from_`, `to` or `between`, kind 9 a row that carries only the options (so
// an empty graph is still answered). It answers one LIST of STRUCTs, one per
// result row, which the compiled SQL unnests: node columns in `a`, `b` and `c`
// (the type of the node keys: BIGINT or VARCHAR), the value in `integer`,
// `real` or `flag` as the algorithm's value kind says.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace drev::graph {

inline constexpr const char *kAlgorithmFunction = "drev_graph_algorithm";

// A call's answer over a graph the engine keeps, as a table:
//
//   drev_graph_kept_answer(key, tables, algorithm, parameter_names, parameter_values, sets)
//
// `key` is the static half of the graph's key and `tables` the tables whose
// held epochs complete it, in the key's order; names, values and tables are
// joined by kKeptAnswerSeparator. `sets` names the call's node sets by key:
// per set, joined by kKeptAnswerSetSeparator, its input kind's digit (kOfRow
// to kBetweenRow) and each key after a kKeptAnswerSeparator, as its literal's
// kind ('n' a number, 's' a text) and text; a set holds the named nodes some
// node row lists. The answer kept is read; when the graph alone is kept, the
// call runs over it and its answer is kept. Its columns are those of the
// answer's elements (a, b, c, then the value's field). A statement naming it
// fails, with kNoKeptAnswer in its message, when an epoch is not held, the
// engine keeps no such graph or a key is not of the graph's type: its caller
// then runs the statement that reads the graph's rows. Only a call whose node
// sets are named by key alone, or that names none, is read this way.
inline constexpr const char *kKeptAnswerFunction = "drev_graph_kept_answer";
inline constexpr char kKeptAnswerSeparator = '\x1f';
inline constexpr char kKeptAnswerSetSeparator = '\x1e';
inline constexpr const char *kNoKeptAnswer = "drev: no kept answer";

// A parameter only the compiler writes (a call's own parameters are checked
// against its algorithm first): some of the answer's node columns are joined to
// the graph's node rows by key, joins the compiler dropped, so each answer row
// comes once per node row holding its node in each such column (none for an
// end no node row holds), as the joins would have kept it. Its value names the
// columns by position, as digits ("0", "01", "1"); "true" names the first.
inline constexpr const char *kListedOnlyParameter = "drev.listed_only";

// Which of the (at most three) node columns kListedOnlyParameter names.
using ListedColumns = std::array<bool, 3>;

inline ListedColumns ParseListedColumns(std::string_view value) {
	ListedColumns listed {};
	if (value == "true") {
		listed[0] = true;
		return listed;
	}
	for (char digit : value) {
		if (digit >= '0' && digit <= '2') {
			listed[size_t(digit - '0')] = true;
		}
	}
	return listed;
}

enum InputKind : int32_t {
	kEdgeRow = 0,
	kNodeRow = 1,
	kOfRow = 2,
	kFromRow = 3,
	kToRow = 4,
	kBetweenRow = 5,
	kOptionsRow = 9,
};

// Fields of the answer's elements, in order.
inline constexpr const char *kNodeFields[] = {"a", "b", "c"};
inline constexpr const char *kIntegerField = "integer";
inline constexpr const char *kRealField = "real";
inline constexpr const char *kFlagField = "flag";

} // namespace drev::graph
