// The in-memory road for recursive strata: the rules' shapes read off their
// bound bodies, the fixpoint found by memory.cpp, the rows read and written
// through DuckDB's C API (so this part of datalog/ is built into the loadable
// extension, not drev_core). See drev/README.md, "Datalog".
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "catalog/catalog.hpp"
#include "common/error.hpp"
#include "compiler/compiler.hpp"
#include "datalog/program.hpp"
#include "engine/internal_sql.hpp"

namespace drev {

namespace graph {
class GraphCache;
}

// Where the in-memory road keeps what it may read again: the engine's graph
// cache, and the caller's byte budget for it (setting drev_graph_cache_bytes,
// as text; empty when unknown, leaving the budget as it stands).
struct KeptGraphs {
	graph::GraphCache *cache = nullptr;
	std::string budget;
};

// A stratum the in-memory road took and could not evaluate: a statement that
// failed, a body that does not compile, a fold that reaches no fixpoint. The
// message names the rule where one is at fault.
class MemoryRunError : public StageError<Stage::Datalog> {
public:
	using StageError::StageError;
};

// Evaluates a recursive stratum in memory: the relations it reads are read
// once, the fixpoint is found in the engine's memory, and the new rows are
// written back in bulk. `options` compile the bodies it reads (its
// `check_select` set); `write` is the setting drev_datalog_write ("auto",
// "rebuild" or "insert"). Answers the rows written or taken away, or nothing
// when the stratum's rules are of a shape it does not take (`why` then names
// the rule and the reason); by then at most the rebuild of SQL rounds has run,
// which running it again undoes nothing of. Failures are MemoryRunError.
// `kept`, when it holds a cache, keeps the rows a fold (of a column or of a
// relationship's value per pair) reads as its edges between
// evaluations, under the same key as a kept graph's (see drev/README.md,
// "Kept graphs"): an evaluation over unchanged edges reads none of them.
std::optional<int64_t> RunStratumInMemory(SqlSession &sql, const CatalogSnapshot &catalog,
                                          const DatalogStratum &stratum, const CompileOptions &options,
                                          const std::string &write, std::string &why,
                                          const KeptGraphs &kept = {});

} // namespace drev
