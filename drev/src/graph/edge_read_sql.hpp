// Names in the SQL of an edge read: a query's (source, target) pairs handed
// back as whole arrays (compiler/edge_read.cpp writes it, functions/graph_edges.cpp
// answers it).
//
//   drev_compile_edge_read(<AST text>, 'BIGINT' | 'VARCHAR') -> the statement
//   drev_graph_edges(kind, a, b, graph, read) -> STRUCT(keys LIST, sources LIST(INTEGER), targets LIST(INTEGER))
//
// `keys` are the distinct ends in the order of their values; `sources` and
// `targets` each pair's ends as positions in `keys`, the pairs ordered by
// source, then target.
#pragma once

namespace drev::graph {

inline constexpr const char *kCompileEdgeReadFunction = "drev_compile_edge_read";
inline constexpr const char *kEdgesFunction = "drev_graph_edges";
// Input rows: a pair, or the one row carrying the graph's key and read flag.
inline constexpr int kEdgeReadPairRow = 0, kEdgeReadOptionsRow = 1;
inline constexpr const char *kEdgeReadKeys = "keys", *kEdgeReadSources = "sources", *kEdgeReadTargets = "targets";

} // namespace drev::graph
