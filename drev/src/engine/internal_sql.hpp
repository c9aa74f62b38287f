// SQL the engine runs on its own against the database it is loaded into.
//
// The engine owns one connection per database, opened when the extension loads.
// Statements run in autocommit on that connection: what they write is committed
// when the call returns, so the caller's next statement sees it. They do not see
// the caller's temporary tables or uncommitted rows (see drev/README.md).
//
// A held connection keeps DuckDB's database instance alive (its threads, and the
// lock on a database file). So the engine lets go of it once it is the last
// connection left: a watcher looks at every engine connection (soon after it
// opens, then at most once a second) and disconnects those whose database has
// no other connection.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/capi.hpp"

namespace drev {

class InternalSqlError : public std::runtime_error {
public:
	explicit InternalSqlError(const std::string &message) : std::runtime_error(message) {
	}
};

class InternalSql {
public:
	using Row = std::vector<std::optional<std::string>>;

	explicit InternalSql(duckdb_connection connection) : connection_(connection) {
	}
	~InternalSql();
	InternalSql(const InternalSql &) = delete;
	InternalSql &operator=(const InternalSql &) = delete;

	// Runs one statement with VARCHAR parameters ($1, $2, ... or ?) and returns
	// every row; result columns must be VARCHAR (cast in the SQL). Throws on error.
	std::vector<Row> Query(const std::string &sql, const std::vector<std::string> &params = {});

	// Disconnects when no other connection to the database is open. Returns true
	// once released. Never waits for a statement in progress.
	bool ReleaseIfLastConnection();

	bool Released();

	// The engine connection's current schema, read once: nothing ever changes it.
	std::string CurrentSchema();

private:
	std::mutex mutex_;
	duckdb_connection connection_;
	bool released_ = false;
	std::string current_schema_;

	std::vector<Row> QueryLocked(const std::string &sql, const std::vector<std::string> &params);
};

// Opens the engine's own connection and puts it under the watcher.
std::shared_ptr<InternalSql> OpenInternalSql(duckdb_database database);

} // namespace drev
