// Rebuilding a relation's table in bulk on the engine's connection, for a
// write-back that adds or takes away many of its rows (see drev/README.md,
// "Two roads"), and the transaction and setting around the write. Runs
// through DuckDB's C API, so it is built into the loadable extension only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "datalog/write_back.hpp"
#include "engine/internal_sql.hpp"

namespace drev {

// The catalog's description of `table` in the engine connection's schema;
// nothing when no such table is there.
std::optional<datalog::TableShape> ReadTableShape(SqlSession &sql, const std::string &table);

// Replaces `table` by a copy built without its key and keyed at the end, in
// bulk. `fill` fills the copy, named by its argument, which has the table's
// columns and types and nothing else; `in_swap` runs inside the transaction
// that puts the copy in the table's place. Returns false, having changed
// nothing, when the table holds what a rebuild cannot make again (`why` says
// what). Any failure leaves the table, its rows and its definition as they
// were, and is thrown. The caller holds the session (SqlSession::Hold).
// `before_swap`, when given, runs once the copy is keyed, before the swap's
// transaction begins: what other connections commit by then, the swap sees.
// With `fill_makes_copy`, `fill` makes the copy itself (CREATE OR REPLACE
// TABLE ... AS, of the table's columns and types: a copy of other columns or
// types comes out of another definition, and the table is left as it was).
bool RebuildTable(SqlSession &sql, const std::string &table, const datalog::TableShape &shape,
                  const std::function<void(const std::string &build)> &fill, const std::function<void()> &in_swap,
                  std::string &why, const std::function<void()> &before_swap = {}, bool fill_makes_copy = false);

// Runs `body` in one transaction on the engine's connection: committed when it
// returns, rolled back when it throws (the error goes on).
void InTransaction(SqlSession &sql, const std::function<void()> &body);

// Runs `body` with insertion order not kept on the engine's connection, so
// that an INSERT reading `drev_datalog_rows` (datalog/row_source.hpp)
// appends on many threads: each thread scans whole blocks of a row group's
// size, so the rows of every row group keep their order, only the row groups'
// order among themselves is lost (a key built afterwards costs the same).
// Whatever the outcome, the connection's setting is back as it was when it
// returns.
void WithoutInsertionOrder(SqlSession &sql, const std::function<void()> &body);

// Runs one statement on some connection of the engine's.
using StatementRunner = std::function<void(const std::string &)>;
// The same on the connection `run` executes on (the one for reads, say).
void WithoutInsertionOrder(const StatementRunner &run, const std::function<void()> &body);

} // namespace drev
