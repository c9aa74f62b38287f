// Rebuilding a relation's table in bulk on the engine's connection, for a
// write-back that adds or takes away many of its rows (see drev/README.md,
// "Two roads").
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "compiler/plan.hpp"
#include "datalog/write_back.hpp"
#include "engine/internal_sql.hpp"
#include "engine/state.hpp"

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
bool RebuildTable(SqlSession &sql, const std::string &table, const datalog::TableShape &shape,
                  const std::function<void(const std::string &build)> &fill, const std::function<void()> &in_swap,
                  std::string &why);

// Runs `body` in one transaction on the engine's connection: committed when it
// returns, rolled back when it throws (the error goes on).
void InTransaction(SqlSession &sql, const std::function<void()> &body);

// Runs `body` with insertion order not kept on the engine's connection, so
// that an INSERT reading `drev_datalog_rows` appends on many threads: each
// thread scans whole blocks of a row group's size, so the rows of every row
// group keep their order, only the row groups' order among themselves is
// lost (a key built afterwards costs the same). Whatever the outcome, the
// connection's setting is back as it was when it returns.
void WithoutInsertionOrder(SqlSession &sql, const std::function<void()> &body);

// Rows held in the engine's memory, handed to SQL without a stage table: while
// a source is open, `drev_datalog_rows(token)` scans it, so the rows go
// straight into `INSERT ... SELECT` or `CREATE TABLE ... AS`.
class RowSource {
public:
	virtual ~RowSource() = default;
	virtual std::vector<duckdb_type> Types() const = 0;
	virtual size_t Rows() const = 0;
	// Writes rows [from, from + count) at the chunk's rows 0..count-1.
	virtual void Write(duckdb_data_chunk chunk, size_t from, size_t count) const = 0;
};

// Opens `source` under a token of its own for as long as it lives.
class OpenRowSource {
public:
	explicit OpenRowSource(const RowSource &source);
	~OpenRowSource();
	OpenRowSource(const OpenRowSource &) = delete;
	OpenRowSource &operator=(const OpenRowSource &) = delete;
	// `SELECT * FROM <this>` reads the rows.
	std::string Scan() const;
	// The rows as a relation under `alias`, its columns named `columns`.
	plan::RelPtr Rows(const std::string &alias, std::vector<std::string> columns) const;

private:
	uint64_t token_;
};

// Registers drev_datalog_rows(token).
void RegisterDatalogRows(duckdb_connection connection);

} // namespace drev
