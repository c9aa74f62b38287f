// One transaction around a settle: every relation an evaluation writes is
// committed together, so a process killed part-way leaves the file with all of
// the settle's derived rows or none (two columns derived from one table by two
// rules never stand from two states). Runs through DuckDB's C API, so it is
// built into the loadable extension only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/internal_sql.hpp"

namespace drev {

// Runs `evaluate` holding the engine's connection, inside one transaction on
// it: committed when it returns, rolled back when it throws (the error goes
// on). `tables_to_make` are statements making tables the evaluation expects
// (CREATE ... IF NOT EXISTS), run first inside the transaction when a table of
// `table_names` is missing: a road reading one that is not there fails, and a
// failed statement ends every later one's chance inside a transaction. A
// table a settle found or made before is not looked for again.
//
// What the in-memory road kept of the `heads` it wrote describes rows the
// transaction held: when it is rolled back, those are forgotten, so neither the
// run again nor a later settle extends a fixpoint the tables no longer hold.
//
// A road that still recovers from a failed statement of its own (written for
// statements committed one at a time) leaves the transaction aborted; the
// evaluation is then rolled back and run again, one statement at a time, as
// it ran before there was one transaction (unless an interrupt was asked for).
int64_t InSettleTransaction(SqlSession &sql, const std::vector<std::string> &heads,
                            const std::vector<std::string> &table_names, const std::vector<std::string> &tables_to_make,
                            const std::function<int64_t()> &evaluate);

// A test's ordering point: where the environment names a file descriptor in
// DREV_HOLD_SETTLE_BETWEEN_STRATA_FD, writes a line to it once a stratum's rows
// are written and more are to follow, then waits for the process to be
// killed. Nothing otherwise.
void HoldBetweenStrataForTest();

} // namespace drev
