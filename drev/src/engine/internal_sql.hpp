// SQL the engine runs on its own against the database it is loaded into.
//
// The engine owns three connections per database, opened when the extension
// loads: one runs its statements, one only parses (SQL text arriving in query
// trees and the catalog is checked with DuckDB's own parser there, so a check
// never waits on a statement in progress), and one runs reads that go on
// beside a statement of the same call (two reads of one call at once).
// Statements run in autocommit on that connection, or inside the one
// transaction a settle keeps open (datalog/settle_transaction.hpp): what they
// write is committed when the call returns, so the caller's next statement sees
// it. They do not see the caller's temporary tables or uncommitted rows (see
// drev/README.md).
//
// A held connection keeps DuckDB's database instance alive (its threads, and the
// lock on a database file). So the engine lets go of it once it is the last
// connection left: a watcher looks at every engine connection (soon after it
// opens, then at most once a second) and disconnects those whose database has
// no other connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "engine/capi.hpp"

namespace drev {

class InternalSqlError : public StageError<Stage::Engine> {
public:
	using StageError::StageError;
};

// What DuckDB's parser made of a text: the number of statements, or its error.
struct ParseOutcome {
	size_t statements = 0;
	std::string error;
};

// A result chunk the engine owns; destroyed with its last handle.
struct ResultChunkDeleter {
	void operator()(duckdb_data_chunk chunk) const {
		duckdb_destroy_data_chunk(&chunk);
	}
};
using ResultChunk = std::unique_ptr<std::remove_pointer_t<duckdb_data_chunk>, ResultChunkDeleter>;

class InternalSql;

// A statement's result read a chunk at a time, as its reader asks for the
// next: rows are produced as they are read, and the engine's connection stays
// with the stream's thread until the stream is destroyed (no other statement
// runs on it meanwhile, and the stream's reader must run none).
class ChunkStream {
public:
	ChunkStream() = default;
	ChunkStream(const ChunkStream &) = delete;
	ChunkStream &operator=(const ChunkStream &) = delete;
	~ChunkStream();
	// The next chunk, or null after the last. Throws when the statement failed.
	ResultChunk Next();

private:
	friend class InternalSql;
	std::unique_lock<std::recursive_mutex> lock_;
	PreparedStatement prepared_;
	duckdb_result result_ {};
	bool live_ = false;
	bool done_ = false;
	// Set when the statement is one of the connection's kept ones: it is taken
	// out of their list while it streams (nothing can let it go under a live
	// result) and handed back when the stream ends, unless it failed.
	InternalSql *keeper_ = nullptr;
	std::string kept_text_;
	bool failed_ = false;
};

class InternalSql {
public:
	using Row = std::vector<std::optional<std::string>>;

	InternalSql(duckdb_connection statements, duckdb_connection parser, duckdb_connection beside);
	~InternalSql();
	InternalSql(const InternalSql &) = delete;
	InternalSql &operator=(const InternalSql &) = delete;

	// Runs one statement with VARCHAR parameters ($1, $2, ... or ?) and returns
	// every row; result columns must be VARCHAR (cast in the SQL). Throws on error.
	// `caller` is the connection id of the statement that asked: when that is the
	// engine's own connection, an engine function was reached again from SQL the
	// engine is running, and waiting for the connection would wait forever, so
	// the call is refused instead.
	std::vector<Row> Query(uint64_t caller, const std::string &sql, const std::vector<std::string> &params = {});

	// As Query without parameters, for a statement its caller runs again and
	// again with the same text (a re-solve's prints): prepared at its first run
	// and kept, a few such texts, the most recently run first, so a later run
	// is neither parsed nor planned. DuckDB binds a kept statement again when
	// the catalog changed since; one that fails is let go.
	std::vector<Row> QueryKept(uint64_t caller, const std::string &sql);

	// Prepares `sql` as one of the kept statements, unless it is kept already,
	// and runs nothing: its planning is done while the caller still decides
	// whether to run it (OpenStream with `keep` then finds it prepared).
	void PrepareKept(uint64_t caller, const std::string &sql);

	// The columns of `table` as DuckDB's catalog declares them, each its name
	// and type, looked up as a statement's unqualified name is on the engine's
	// connection: no statement is run (a few microseconds where one costs half
	// a millisecond). None when the name is not a table there (a view, a
	// table that is not there). Asked in no transaction: inside one, DuckDB
	// may take a name that is a view for an error that aborts it.
	std::optional<std::vector<std::pair<std::string, duckdb_type>>> DeclaredColumns(uint64_t caller,
	                                                                               const std::string &table);

	// Runs one statement whose result is not read (DDL, INSERT, DELETE). Throws on error.
	void Execute(uint64_t caller, const std::string &sql);

	// Runs one write (INSERT, UPDATE, DELETE, CREATE TABLE AS) and answers the
	// rows it inserted, updated or deleted, as DuckDB counted them: no second
	// statement to count them. Throws on error.
	int64_t ExecuteChanged(uint64_t caller, const std::string &sql);

	// Runs one statement and hands its column types, then each result chunk as
	// DuckDB produced it, to the callbacks: bulk reads without text conversion.
	void Scan(uint64_t caller, const std::string &sql, const std::function<void(const std::vector<duckdb_type> &)> &types,
	          const std::function<void(duckdb_data_chunk)> &read);
	// The same, each chunk handed with the number of rows the whole result holds.
	void Scan(uint64_t caller, const std::string &sql, const std::function<void(const std::vector<duckdb_type> &)> &types,
	          const std::function<void(duckdb_data_chunk, size_t)> &read);

	// Opens one statement as a stream its caller reads chunk by chunk. With
	// `keep`, the statement is one of the kept ones QueryKept runs: prepared at
	// its first run, neither parsed nor planned at a later one.
	std::unique_ptr<ChunkStream> OpenStream(uint64_t caller, const std::string &sql, bool keep = false);

	// Runs one statement as a stream: DuckDB goes on producing rows while each
	// chunk is read, and every chunk is handed over for the reader to keep (work
	// on it may go on elsewhere, after the next is fetched). `read` must not run
	// statements: the stream holds the engine's connection until its end.
	void Stream(uint64_t caller, const std::string &sql,
	            const std::function<void(const std::vector<duckdb_type> &)> &types,
	            const std::function<void(ResultChunk)> &read);

	// Runs one statement on the connection for reads beside a statement (it
	// may run on another thread while this thread's statement runs), keeps its
	// whole result, then hands its column types and each of its chunks to the
	// callbacks, for the reader to keep. Kept whole, the result is produced on
	// all of DuckDB's threads at once, with no reader to wait for.
	void ReadBeside(uint64_t caller, const std::string &sql,
	                const std::function<void(const std::vector<duckdb_type> &)> &types,
	                const std::function<void(ResultChunk)> &read);

	// Keeps the engine's connection to the calling thread until the lock is
	// let go: the statements of one transaction run with no other call's in
	// between. The thread holding it may run statements meanwhile.
	std::unique_lock<std::recursive_mutex> Hold(uint64_t caller);

	// Throws when `caller` is one of the engine's own connections (see Query).
	void RequireNotReentered(uint64_t caller) const;

	// Whether the thread holding the connection keeps a settle's transaction
	// open on it (datalog/settle_transaction.hpp): a road that would open its
	// own runs inside that one, and nothing is written beside it, where the
	// transaction would not see it.
	bool InSettleTransaction() const {
		return settle_transaction_.load(std::memory_order_relaxed);
	}
	void SetSettleTransaction(bool open) {
		settle_transaction_.store(open, std::memory_order_relaxed);
	}
	// The tables a settle found or made before it (its track tables), for the
	// thread holding the connection: not looked for again. One dropped since
	// fails its road's read, and the settle runs again the way it did before.
	std::set<std::string> &TablesSettled() {
		return tables_settled_;
	}
	// The tables the open settle's strata have written so far: a read of one
	// on the connection for reads would miss those rows.
	std::set<std::string> &TablesWrittenInSettle() {
		return tables_written_in_settle_;
	}

	// Splits `sql` into statements with DuckDB's parser; binds and runs nothing.
	ParseOutcome Parse(const std::string &sql);

	// Disconnects when no other connection to the database is open, beside
	// `closing` connections whose users are about to close them. Returns true
	// once released. Never waits for a statement in progress.
	bool ReleaseIfLastConnection(int64_t closing = 0);

	// Runs the statement that release's probe runs, once, and drops its rows:
	// whatever DuckDB sets up lazily on that path (a static made on first use
	// has its destructor queued at that moment) then exists before the watcher
	// queues its own exit handler, so exit stops the watcher before tearing
	// that state down.
	void WarmReleaseProbe();

	bool Released();

	// Interrupts each statement running on the engine's connections that began
	// before request number `seen` (its start as its watches have it: where the
	// caller's statement began, see WatchStart), from any thread. A statement
	// begun since, or none running, is left alone: a request never outlives the
	// work it was made during and stops the caller's next call. A connection
	// already released is left alone too.
	void InterruptBegunBefore(uint64_t seen);

	// The engine connection's current schema, read once: nothing ever changes it.
	std::string CurrentSchema(uint64_t caller);

private:
	std::recursive_mutex mutex_;
	duckdb_connection connection_;
	uint64_t connection_id_ = 0;
	std::mutex parser_mutex_;
	duckdb_connection parser_;
	std::mutex beside_mutex_;
	duckdb_connection beside_;
	uint64_t beside_id_ = 0;
	bool released_ = false;
	std::atomic<bool> settle_transaction_ {false};
	std::set<std::string> tables_settled_;
	std::set<std::string> tables_written_in_settle_;
	// Held by a release around its disconnects and by Interrupt, which takes no
	// other lock: an interrupt never waits for the statement it interrupts.
	std::mutex lifetime_mutex_;
	// Held through each release's probe and disconnects, and by nothing else.
	std::mutex release_mutex_;
	std::string current_schema_;
	// Per connection that runs statements (the statement one, the one beside),
	// where the running statement's watch starts; empty while none runs. Set
	// and cleared under `running_mutex_`, which an interrupt holds too, so no
	// statement begins between its check and its interrupt.
	std::mutex running_mutex_;
	std::optional<uint64_t> running_since_[2];
	friend class RunningStatement;
	// QueryKept's statements by their text. A prepared statement holds its
	// connection's context, and with it the database: they go before the
	// connection does. A first solve keeps its own two and those it prepares
	// for its re-solves (functions/prescriptive.cpp), with room for more.
	static constexpr size_t kKeptStatements = 16;
	std::list<std::pair<std::string, PreparedStatement>> kept_statements_;
	// The kept statement of `sql`, taken out of the list (prepared now when
	// none is kept); the caller holds `mutex_`.
	PreparedStatement TakeKept(const std::string &sql);
	// Puts a statement taken by TakeKept back, as the most recently run.
	void ReturnKept(const std::string &sql, PreparedStatement prepared);
	friend class ChunkStream;

	std::vector<Row> QueryLocked(const std::string &sql, const std::vector<std::string> &params,
	                             bool read_rows = true);
};

// The engine's SQL on behalf of one call: the caller's connection goes with
// every statement.
class SqlSession {
public:
	// Refuses at once when the call was reached from the engine's own SQL.
	SqlSession(InternalSql &sql, uint64_t caller) : sql_(sql), caller_(caller) {
		sql_.RequireNotReentered(caller_);
	}
	std::vector<InternalSql::Row> Query(const std::string &text, const std::vector<std::string> &params = {}) {
		return sql_.Query(caller_, text, params);
	}
	std::vector<InternalSql::Row> QueryKept(const std::string &text) {
		return sql_.QueryKept(caller_, text);
	}
	void PrepareKept(const std::string &text) {
		sql_.PrepareKept(caller_, text);
	}
	void Execute(const std::string &text) {
		sql_.Execute(caller_, text);
	}
	int64_t ExecuteChanged(const std::string &text) {
		return sql_.ExecuteChanged(caller_, text);
	}
	std::string CurrentSchema() {
		return sql_.CurrentSchema(caller_);
	}
	void Scan(const std::string &text, const std::function<void(const std::vector<duckdb_type> &)> &types,
	          const std::function<void(duckdb_data_chunk)> &read) {
		sql_.Scan(caller_, text, types, read);
	}
	void Scan(const std::string &text, const std::function<void(const std::vector<duckdb_type> &)> &types,
	          const std::function<void(duckdb_data_chunk, size_t)> &read) {
		sql_.Scan(caller_, text, types, read);
	}
	std::optional<std::vector<std::pair<std::string, duckdb_type>>> DeclaredColumns(const std::string &table) {
		return sql_.DeclaredColumns(caller_, table);
	}
	std::unique_ptr<ChunkStream> OpenStream(const std::string &text, bool keep = false) {
		return sql_.OpenStream(caller_, text, keep);
	}
	void Stream(const std::string &text, const std::function<void(const std::vector<duckdb_type> &)> &types,
	            const std::function<void(ResultChunk)> &read) {
		sql_.Stream(caller_, text, types, read);
	}
	void ReadBeside(const std::string &text, const std::function<void(const std::vector<duckdb_type> &)> &types,
	                const std::function<void(ResultChunk)> &read) {
		sql_.ReadBeside(caller_, text, types, read);
	}
	std::unique_lock<std::recursive_mutex> Hold() {
		return sql_.Hold(caller_);
	}
	bool InSettleTransaction() const {
		return sql_.InSettleTransaction();
	}
	void SetSettleTransaction(bool open) {
		sql_.SetSettleTransaction(open);
	}
	std::set<std::string> &TablesSettled() {
		return sql_.TablesSettled();
	}
	std::set<std::string> &TablesWrittenInSettle() {
		return sql_.TablesWrittenInSettle();
	}

private:
	InternalSql &sql_;
	uint64_t caller_;
};

// Opens the engine's own connection and puts it under the watcher.
std::shared_ptr<InternalSql> OpenInternalSql(duckdb_database database);

} // namespace drev
