// The in-memory road for recursive strata: the rules' shapes read off their
// bound bodies, the fixpoint found by memory.cpp, the rows read and written
// through DuckDB's C API (so this part of datalog/ is built into the loadable
// extension, not drev_core). See drev/README.md, "Datalog".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "catalog/catalog.hpp"
#include "datalog/program.hpp"
#include "engine/internal_sql.hpp"
#include "engine/scalar.hpp"

namespace drev {

// Evaluates a recursive stratum in memory: the relations it reads are read
// once, the fixpoint is found in the engine's memory, and the new rows are
// written back in bulk. Answers the rows written or taken away, or nothing
// when the stratum's rules are of a shape it does not take (`why` then names
// the rule and the reason); by then at most the rebuild of SQL rounds has run,
// which running it again undoes nothing of.
std::optional<int64_t> RunStratumInMemory(CallContext &call, SqlSession &sql, const CatalogSnapshot &catalog,
                                          const DatalogStratum &stratum, std::string &why);

} // namespace drev
