// The SQL face of path search: the names the compiler writes into a walk's
// SQL and the aggregate functions registered under them (functions/paths.cpp).
//
//   drev_rpq_walk(regex, selector, k, restrictor, labels, starts, budget,
//                 want_hops, kind, label, src, dst, graph, read)
//   drev_path_walk(min_hops, max_hops, budget, kind, src, field, dst, graph, read)
//
// Both aggregate the rows of one input: kind 0 is an edge (label is the index
// of its label in `labels`; the path walk has one relationship, label 0), kind
// 1 a source node in `src`, kind 2 the key of the edges' graph in `graph` and
// whether the statement read the edges in `read` (graph_cache.hpp), when the
// engine may keep that graph. `starts` are literal source values as text, beside
// any kind-1 rows. Each answers one LIST of STRUCTs that the compiled SQL
// unnests: for a regular path query one element per path, for a walk one per
// node of every walk. drev_rpq_ends takes drev_rpq_walk's arguments and answers
// only each path's two ends, for a question that reads nothing else of its
// paths: the rows it writes and unnests are a fifth of the size. Node values keep the type of src and dst: BIGINT (any
// integer key) or VARCHAR.
#pragma once

namespace drev::paths {

inline constexpr const char *kRpqWalkFunction = "drev_rpq_walk";
inline constexpr const char *kRpqEndsFunction = "drev_rpq_ends";
inline constexpr int kGraphKeyRow = 2;
inline constexpr const char *kPathWalkFunction = "drev_path_walk";
inline constexpr const char *kSettingSearchBudget = "drev_path_search_budget";
inline constexpr long long kDefaultSearchBudget = 10'000'000;

// Fields of drev_rpq_walk's elements, in order.
inline constexpr const char *kRpqColumns[] = {"path_id", "length", "src",    "dst",
                                              "nodes",   "labels", "group_num", "rank_num"};
// Fields of drev_path_walk's elements, in order: the walk's own columns, then
// its two ends, which the compiler joins to the walk's end variables.
inline constexpr const char *kPathColumns[] = {"path_id", "step", "length", "fidx", "field_1", "node_id", "drev_src",
                                               "drev_dst"};

} // namespace drev::paths
