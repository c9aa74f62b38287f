// What the two evaluators of recursive rules share: names, the bookkeeping of
// derived rows and the rebuild that takes them away before deriving again.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog.hpp"
#include "datalog/program.hpp"
#include "datalog/sql_rounds.hpp"
#include "engine/internal_sql.hpp"
#include "engine/scalar.hpp"

namespace drev {

inline const std::string kEvaluate = "drev_evaluate_datalog_rules";

// The items separated by `separator`, as text (the dependency answers' lists).
std::string Join(const std::vector<std::string> &items, const std::string &separator);

// Takes away what the stratum's heads added last time (rows stored by hand
// stay); `exec` runs each statement on behalf of the rule named.
void RebuildStratum(const DatalogStratum &stratum,
                    const std::function<void(const std::string &rule, const std::string &sql)> &exec);

// Evaluates a recursive stratum in memory: the relations it reads are read
// once, the fixpoint is found in the engine's memory, and the new rows are
// written back in bulk. Answers the rows written or taken away, or nothing
// when the stratum's rules are of a shape it does not take (`why` then names
// the rule and the reason); by then at most the rebuild of SQL rounds has run,
// which running it again undoes nothing of.
std::optional<int64_t> RunStratumInMemory(CallContext &call, SqlSession &sql, const CatalogSnapshot &catalog,
                                          const DatalogStratum &stratum, std::string &why);

} // namespace drev
