// The database's optimizer settings the engine depends on, set once at load.
#pragma once

#include "engine/capi.hpp"

namespace drev {

// DuckDB's optimizer that merges subplans it judges identical into one
// materialized CTE mistakes two joins of the same tables for one when they
// read different copies of a table (a concept's table joined twice, once per
// end of an edge): the second arm of a UNION ALL then answers the first arm's
// columns. The rules' rounds and our compiled questions join a concept's table
// to both ends of a relationship and union such bodies, so the optimizer is
// added to the database's disabled optimizers (a global setting), keeping any
// the user disabled. Throws when the setting cannot be read or written.
void DisableMisMergingOptimizers(duckdb_connection connection);

} // namespace drev
