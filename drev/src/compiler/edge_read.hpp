// The statement of an edge read (graph/edge_read_sql.hpp): a compiled query's
// two columns handed to drev_graph_edges, its table scans gated like a graph
// algorithm's, so a repeated read of unchanged tables reads no rows.
#pragma once

#include <string>

#include "compiler/compiler.hpp"

namespace drev {

// `query` selects two columns, the source and target key of each pair;
// `key_type` ("BIGINT" or "VARCHAR") is what both are cast to. Throws CompileError.
std::string EdgeReadSql(plan::Statement query, const std::string &key_type);

} // namespace drev
