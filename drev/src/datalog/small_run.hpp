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
#include <stdexcept>
#include <string>

#include "catalog/catalog.hpp"
#include "compiler/compiler.hpp"
#include "datalog/program.hpp"
#include "engine/internal_sql.hpp"

namespace drev {

// An input holds more rows than this: the SQL rounds find its difference.
inline constexpr size_t kSmallRows = 1024;

// A write of the small road that failed (rolled back: the tables and the
// track tables are as they were); the message names the rule.
class SmallRunError : public std::runtime_error {
public:
	using std::runtime_error::runtime_error;
};

// Evaluates `stratum` (one WritesDifference takes) by the small road and
// answers the rows added and taken away, or nothing when it does not take it:
// an input larger than kSmallRows, a column of a type it does not compare
// byte for byte, a read that failed (the SQL rounds then run and report it).
// Nothing is written before it is taken.
std::optional<int64_t> RunSmallDifference(SqlSession &sql, const CatalogSnapshot &catalog,
                                          const DatalogStratum &stratum, const CompileOptions &options);

} // namespace drev
