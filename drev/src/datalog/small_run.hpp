// The small road of a non-recursive stratum of plain rows: one statement reads
// the rows its bodies derive, the rows tracked as derived last time and the
// rows its head tables hold, as one flat tagged UNION ALL (no join); the
// difference is chosen in memory (small_difference.hpp) and written from
// memory, inside one transaction when it takes more than one statement. After
// a small write this costs about half the statements' time of the SQL
// rounds' difference. DuckDB still evaluates every body: only the difference
// moves. Built into the loadable extension (it reads and writes through
// DuckDB's C API).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "catalog/catalog.hpp"
#include "compiler/compiler.hpp"
#include "datalog/program.hpp"
#include "engine/internal_sql.hpp"

namespace drev {

// An input holds more rows than this: the SQL rounds find its difference.
inline constexpr size_t kSmallRows = 16384;

// Evaluates `stratum` (one WritesDifference takes) by the small road and
// answers the rows added and taken away, or nothing when it does not take it:
// an input larger than kSmallRows, a column of a type it does not compare
// byte for byte, a read or a write that failed (the write rolled back; the
// SQL rounds then run and report it).
std::optional<int64_t> RunSmallDifference(SqlSession &sql, const CatalogSnapshot &catalog,
                                          const DatalogStratum &stratum, const CompileOptions &options);

} // namespace drev
