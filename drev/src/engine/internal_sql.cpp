// The engine's own connection.
#include "engine/internal_sql.hpp"

#include "engine/interrupt.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <algorithm>

namespace drev {

namespace {

struct ResultHolder {
	duckdb_result result {};
	bool live = false;
	~ResultHolder() {
		if (live) {
			duckdb_destroy_result(&result);
		}
	}
};

using Chunk = ResultChunk;

std::optional<std::string> ReadText(duckdb_vector vector, idx_t row) {
	uint64_t *validity = duckdb_vector_get_validity(vector);
	if (validity && !duckdb_validity_row_is_valid(validity, row)) {
		return std::nullopt;
	}
	auto *data = static_cast<duckdb_string_t *>(duckdb_vector_get_data(vector));
	return std::string(duckdb_string_t_data(&data[row]), duckdb_string_t_length(data[row]));
}

uint64_t ConnectionIdOf(duckdb_connection connection) {
	duckdb_client_context raw = nullptr;
	duckdb_connection_get_client_context(connection, &raw);
	ClientContext context(raw);
	return context ? duckdb_client_context_get_connection_id(context.get()) : 0;
}

// DREV_TRACE_SQL=1 prints each statement the engine runs, with its time, to
// stderr: the way to see where an evaluation spends its time.
class StatementTrace {
public:
	explicit StatementTrace(const std::string &sql) : sql_(sql) {
		if (Enabled()) {
			start_ = std::chrono::steady_clock::now();
		}
	}
	~StatementTrace() {
		if (Enabled()) {
			auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_);
			// DREV_TRACE_SQL=full shows whole statements, any other value their start
			std::string shown = Full() ? sql_ : sql_.substr(0, 200);
			std::replace(shown.begin(), shown.end(), '\n', ' ');
			std::fprintf(stderr, "drev sql %8.3f ms  %s\n", elapsed.count(), shown.c_str());
		}
	}

private:
	static bool Enabled() {
		static const bool enabled = std::getenv("DREV_TRACE_SQL") != nullptr;
		return enabled;
	}
	static bool Full() {
		static const bool full = std::getenv("DREV_TRACE_SQL") && std::string(std::getenv("DREV_TRACE_SQL")) == "full";
		return full;
	}
	const std::string &sql_;
	std::chrono::steady_clock::time_point start_ {};
};

const char *const kReleased = "drev: the engine's connection to this database was closed with its last user connection";

} // namespace

InternalSql::InternalSql(duckdb_connection statements, duckdb_connection parser, duckdb_connection beside)
    : connection_(statements), connection_id_(ConnectionIdOf(statements)), parser_(parser), beside_(beside),
      beside_id_(ConnectionIdOf(beside)) {
}

InternalSql::~InternalSql() {
	if (!released_) {
		kept_statements_.clear();
		duckdb_disconnect(&connection_);
		duckdb_disconnect(&parser_);
		duckdb_disconnect(&beside_);
	}
}

void InternalSql::RequireNotReentered(uint64_t caller) const {
	if (caller == connection_id_ || caller == beside_id_) {
		throw InternalSqlError("drev: called from SQL the engine itself is running (a view or macro the engine "
		                       "reads calls the engine again); refused rather than waiting on itself");
	}
}

std::vector<InternalSql::Row> InternalSql::Query(uint64_t caller, const std::string &sql,
                                                 const std::vector<std::string> &params) {
	RequireNotReentered(caller);
	std::lock_guard lock(mutex_);
	if (released_) {
		throw InternalSqlError(kReleased);
	}
	return QueryLocked(sql, params);
}

void InternalSql::Execute(uint64_t caller, const std::string &sql) {
	RequireNotReentered(caller);
	std::lock_guard lock(mutex_);
	if (released_) {
		throw InternalSqlError(kReleased);
	}
	QueryLocked(sql, {}, false);
}

// Marks a statement running on one of the engine's connections for as long as
// it runs (its result read too), with where its watches start. A statement run
// while another one's result is read on the same connection (the thread holds
// its recursive lock) is part of the outer one's work: it starts where that one
// did, and the outer mark is put back after it.
class RunningStatement {
public:
	enum Which { kStatements = 0, kBeside = 1 };
	RunningStatement(InternalSql &sql, Which which) : sql_(sql), which_(which) {
		std::lock_guard lock(sql_.running_mutex_);
		outer_ = sql_.running_since_[which_];
		uint64_t start = WatchStart();
		sql_.running_since_[which_] = outer_ ? std::min(*outer_, start) : start;
	}
	~RunningStatement() {
		std::lock_guard lock(sql_.running_mutex_);
		sql_.running_since_[which_] = outer_;
	}
	RunningStatement(const RunningStatement &) = delete;
	RunningStatement &operator=(const RunningStatement &) = delete;

private:
	InternalSql &sql_;
	Which which_;
	std::optional<uint64_t> outer_;
};

namespace {

// A failed statement's error: an interrupt (the host asked to stop) as its own
// kind, which no fallback that retries a failed statement another way catches.
[[noreturn]] void ThrowResultError(duckdb_result &result, const char *fallback) {
	const char *error = duckdb_result_error(&result);
	std::string text = error && *error ? error : fallback;
	if (duckdb_result_error_type(&result) == DUCKDB_ERROR_INTERRUPT || text.rfind("INTERRUPT Error", 0) == 0) {
		throw InterruptedError();
	}
	throw InternalSqlError(text);
}

// Runs one statement whose result the caller reads; the caller holds the lock.
void RunStatement(duckdb_connection connection, const std::string &sql, ResultHolder &holder) {
	StatementTrace trace(sql);
	auto state = duckdb_query(connection, sql.c_str(), &holder.result);
	holder.live = true;
	if (state == DuckDBError) {
		ThrowResultError(holder.result, "internal statement failed");
	}
}

// Hands a result's column types to `types`, then each of its chunks to `read`
// in order, until the result has no more.
void ReadResult(ResultHolder &holder, const std::function<void(const std::vector<duckdb_type> &)> &types,
                const std::function<void(Chunk)> &read) {
	std::vector<duckdb_type> column_types;
	for (idx_t c = 0, n = duckdb_column_count(&holder.result); c < n; ++c) {
		column_types.push_back(duckdb_column_type(&holder.result, c));
	}
	types(column_types);
	while (true) {
		Chunk chunk(duckdb_fetch_chunk(holder.result));
		if (!chunk || duckdb_data_chunk_get_size(chunk.get()) == 0) {
			break;
		}
		read(std::move(chunk));
	}
}

} // namespace

int64_t InternalSql::ExecuteChanged(uint64_t caller, const std::string &sql) {
	RequireNotReentered(caller);
	std::lock_guard lock(mutex_);
	if (released_) {
		throw InternalSqlError(kReleased);
	}
	RunningStatement running(*this, RunningStatement::kStatements);
	ResultHolder holder;
	RunStatement(connection_, sql, holder);
	return static_cast<int64_t>(duckdb_rows_changed(&holder.result));
}

void InternalSql::Scan(uint64_t caller, const std::string &sql,
                       const std::function<void(const std::vector<duckdb_type> &)> &types,
                       const std::function<void(duckdb_data_chunk)> &read) {
	Scan(caller, sql, types, [&](duckdb_data_chunk chunk, size_t) { read(chunk); });
}

void InternalSql::Scan(uint64_t caller, const std::string &sql,
                       const std::function<void(const std::vector<duckdb_type> &)> &types,
                       const std::function<void(duckdb_data_chunk, size_t)> &read) {
	RequireNotReentered(caller);
	std::lock_guard lock(mutex_);
	if (released_) {
		throw InternalSqlError(kReleased);
	}
	RunningStatement running(*this, RunningStatement::kStatements);
	ResultHolder holder;
	RunStatement(connection_, sql, holder);
	auto rows = static_cast<size_t>(duckdb_row_count(&holder.result));
	ReadResult(holder, types, [&](Chunk chunk) { read(chunk.get(), rows); });
}

namespace {

// Every row of a result whose columns are all VARCHAR, as texts (NULL: none).
std::vector<InternalSql::Row> ReadTextRows(ResultHolder &holder) {
	std::vector<InternalSql::Row> rows;
	idx_t columns = duckdb_column_count(&holder.result);
	for (idx_t c = 0; c < columns; ++c) {
		if (duckdb_column_type(&holder.result, c) != DUCKDB_TYPE_VARCHAR) {
			throw InternalSqlError("internal statements must return VARCHAR columns");
		}
	}
	while (true) {
		Chunk chunk(duckdb_fetch_chunk(holder.result));
		if (!chunk) {
			break;
		}
		idx_t size = duckdb_data_chunk_get_size(chunk.get());
		if (size == 0) {
			break;
		}
		for (idx_t r = 0; r < size; ++r) {
			InternalSql::Row row;
			row.reserve(columns);
			for (idx_t c = 0; c < columns; ++c) {
				row.push_back(ReadText(duckdb_data_chunk_get_vector(chunk.get(), c), r));
			}
			rows.push_back(std::move(row));
		}
	}
	return rows;
}

// One statement prepared on `connection`, or its error thrown.
PreparedStatement PrepareOn(duckdb_connection connection, const std::string &sql) {
	duckdb_prepared_statement raw_prepared = nullptr;
	auto prepare_state = duckdb_prepare(connection, sql.c_str(), &raw_prepared);
	PreparedStatement prepared(raw_prepared);
	if (prepare_state == DuckDBError) {
		const char *error = raw_prepared ? duckdb_prepare_error(raw_prepared) : nullptr;
		throw InternalSqlError(error ? error : "could not prepare an internal statement");
	}
	return prepared;
}

// Streams one statement on `connection`; its caller holds the connection's lock.
void StreamOn(duckdb_connection connection, const std::string &sql,
              const std::function<void(const std::vector<duckdb_type> &)> &types,
              const std::function<void(ResultChunk)> &read) {
	StatementTrace trace(sql); // the statement's time with its reading: they overlap
	auto prepared = PrepareOn(connection, sql);
	ResultHolder holder;
	auto state = duckdb_execute_prepared_streaming(prepared.get(), &holder.result);
	holder.live = true;
	if (state == DuckDBError) {
		ThrowResultError(holder.result, "internal statement failed");
	}
	ReadResult(holder, types, read);
	// A failure while streaming ends the stream early; the result carries it.
	const char *error = duckdb_result_error(&holder.result);
	if (error && *error) {
		ThrowResultError(holder.result, "internal statement failed");
	}
}

} // namespace

ChunkStream::~ChunkStream() {
	if (live_) {
		duckdb_destroy_result(&result_);
	}
	if (keeper_ && !failed_ && prepared_) {
		keeper_->ReturnKept(kept_text_, std::move(prepared_)); // still under the stream's lock
	}
}

ResultChunk ChunkStream::Next() {
	if (done_) {
		return nullptr;
	}
	ResultChunk chunk(duckdb_fetch_chunk(result_));
	if (!chunk || duckdb_data_chunk_get_size(chunk.get()) == 0) {
		done_ = true;
		// A failure while streaming ends the stream early; the result carries it.
		const char *error = duckdb_result_error(&result_);
		if (error && *error) {
			failed_ = true;
			ThrowResultError(result_, "internal statement failed");
		}
		return nullptr;
	}
	return chunk;
}

std::unique_ptr<ChunkStream> InternalSql::OpenStream(uint64_t caller, const std::string &sql, bool keep) {
	RequireNotReentered(caller);
	auto stream = std::make_unique<ChunkStream>();
	stream->lock_ = std::unique_lock<std::recursive_mutex>(mutex_);
	if (released_) {
		throw InternalSqlError(kReleased);
	}
	StatementTrace trace(sql);
	stream->prepared_ = keep ? TakeKept(sql) : PrepareOn(connection_, sql);
	if (keep) {
		stream->keeper_ = this;
		stream->kept_text_ = sql;
	}
	auto state = duckdb_execute_prepared_streaming(stream->prepared_.get(), &stream->result_);
	stream->live_ = true;
	if (state == DuckDBError) {
		stream->failed_ = true;
		ThrowResultError(stream->result_, "internal statement failed");
	}
	return stream;
}

void InternalSql::Stream(uint64_t caller, const std::string &sql,
                         const std::function<void(const std::vector<duckdb_type> &)> &types,
                         const std::function<void(ResultChunk)> &read) {
	RequireNotReentered(caller);
	std::lock_guard lock(mutex_);
	if (released_) {
		throw InternalSqlError(kReleased);
	}
	RunningStatement running(*this, RunningStatement::kStatements);
	StreamOn(connection_, sql, types, read);
}

std::optional<std::vector<std::pair<std::string, duckdb_type>>> InternalSql::DeclaredColumns(uint64_t caller,
                                                                                            const std::string &table) {
	RequireNotReentered(caller);
	std::lock_guard lock(mutex_);
	if (released_) {
		throw InternalSqlError(kReleased);
	}
	duckdb_table_description raw = nullptr;
	duckdb_state state = duckdb_table_description_create(connection_, nullptr, table.c_str(), &raw);
	TableDescription description(raw); // it holds the error too
	if (state == DuckDBError || !description) {
		return std::nullopt;
	}
	std::vector<std::pair<std::string, duckdb_type>> columns;
	for (idx_t c = 0, n = duckdb_table_description_get_column_count(description.get()); c < n; ++c) {
		char *name = duckdb_table_description_get_column_name(description.get(), c);
		LogicalType type(duckdb_table_description_get_column_type(description.get(), c));
		if (!name || !type) {
			duckdb_free(name);
			return std::nullopt;
		}
		columns.emplace_back(name, duckdb_get_type_id(type.get()));
		duckdb_free(name);
	}
	return columns;
}

void InternalSql::ReadBeside(uint64_t caller, const std::string &sql,
                             const std::function<void(const std::vector<duckdb_type> &)> &types,
                             const std::function<void(ResultChunk)> &read) {
	RequireNotReentered(caller);
	// Its own lock alone: the statement connection may be busy on another
	// thread. A release holds this lock too when it sets released_.
	std::lock_guard lock(beside_mutex_);
	if (released_) {
		throw InternalSqlError(kReleased);
	}
	RunningStatement running(*this, RunningStatement::kBeside);
	ResultHolder holder;
	RunStatement(beside_, sql, holder);
	ReadResult(holder, types, read);
}

std::unique_lock<std::recursive_mutex> InternalSql::Hold(uint64_t caller) {
	RequireNotReentered(caller);
	return std::unique_lock<std::recursive_mutex>(mutex_);
}

ParseOutcome InternalSql::Parse(const std::string &sql) {
	std::lock_guard lock(parser_mutex_);
	if (released_) {
		throw InternalSqlError(kReleased);
	}
	duckdb_extracted_statements raw = nullptr;
	idx_t count = duckdb_extract_statements(parser_, sql.c_str(), &raw);
	ExtractedStatements statements(raw);
	if (count == 0) {
		const char *error = raw ? duckdb_extract_statements_error(raw) : nullptr;
		return ParseOutcome {0, error ? error : ""};
	}
	return ParseOutcome {count, ""};
}

std::string InternalSql::CurrentSchema(uint64_t caller) {
	{
		std::lock_guard lock(mutex_);
		if (!current_schema_.empty()) {
			return current_schema_;
		}
	}
	auto rows = Query(caller, "SELECT current_schema()");
	std::lock_guard lock(mutex_);
	current_schema_ = rows.empty() || !rows[0][0] ? "main" : *rows[0][0];
	return current_schema_;
}

bool InternalSql::Released() {
	std::lock_guard lock(mutex_);
	return released_;
}

namespace {

constexpr const char *kConnectionCountProbe = "SELECT count::VARCHAR FROM duckdb_connection_count()";

} // namespace

void InternalSql::WarmReleaseProbe() {
	std::lock_guard lock(mutex_);
	QueryLocked(kConnectionCountProbe, {});
}

bool InternalSql::ReleaseIfLastConnection(int64_t closing) {
	// One release at a time: a user closing while the watcher probes waits for
	// that probe instead of taking it for a statement in use.
	std::lock_guard one_release(release_mutex_);
	std::unique_lock lock(mutex_, std::try_to_lock);
	if (!lock.owns_lock()) {
		return false; // busy: a statement is running, so the database is in use
	}
	std::unique_lock parser_lock(parser_mutex_, std::try_to_lock);
	if (!parser_lock.owns_lock()) {
		return false; // a compile is checking SQL text: in use
	}
	std::unique_lock beside_lock(beside_mutex_, std::try_to_lock);
	if (!beside_lock.owns_lock()) {
		return false; // a read is streaming: in use
	}
	if (released_) {
		return true;
	}
	// the engine's three connections are the last ones, but for those closing
	auto rows = QueryLocked(kConnectionCountProbe, {});
	if (rows.empty() || !rows[0][0] || std::stoll(*rows[0][0]) > 3 + closing) {
		return false;
	}
	std::lock_guard lifetime(lifetime_mutex_);
	released_ = true;
	kept_statements_.clear();
	// May destroy the database instance, and with it the engine state that holds
	// this object through a shared pointer; the watcher keeps its own reference.
	duckdb_disconnect(&beside_);
	duckdb_disconnect(&parser_);
	duckdb_disconnect(&connection_);
	return true;
}

void InternalSql::InterruptBegunBefore(uint64_t seen) {
	std::lock_guard lifetime(lifetime_mutex_);
	if (released_) {
		return;
	}
	std::lock_guard running(running_mutex_);
	duckdb_connection connections[] = {connection_, beside_};
	for (int which = 0; which < 2; ++which) {
		if (connections[which] && running_since_[which] && *running_since_[which] < seen) {
			duckdb_interrupt(connections[which]);
		}
	}
}

std::vector<InternalSql::Row> InternalSql::QueryLocked(const std::string &sql, const std::vector<std::string> &params,
                                                       bool read_rows) {
	RunningStatement running(*this, RunningStatement::kStatements);
	ResultHolder holder;
	if (params.empty()) {
		// Nothing to bind: one call parses, plans and runs it, where a prepared
		// statement would be planned, then checked and run again.
		RunStatement(connection_, sql, holder);
	} else {
		StatementTrace trace(sql);
		auto prepared = PrepareOn(connection_, sql);
		for (idx_t i = 0; i < params.size(); ++i) {
			if (duckdb_bind_varchar_length(prepared.get(), i + 1, params[i].data(), params[i].size()) ==
			    DuckDBError) {
				throw InternalSqlError("could not bind parameter " + std::to_string(i + 1));
			}
		}
		auto state = duckdb_execute_prepared(prepared.get(), &holder.result);
		holder.live = true;
		if (state == DuckDBError) {
			ThrowResultError(holder.result, "internal statement failed");
		}
	}
	if (!read_rows) {
		return {};
	}
	return ReadTextRows(holder);
}

std::vector<InternalSql::Row> InternalSql::QueryKept(uint64_t caller, const std::string &sql) {
	RequireNotReentered(caller);
	std::lock_guard lock(mutex_);
	if (released_) {
		throw InternalSqlError(kReleased);
	}
	RunningStatement running(*this, RunningStatement::kStatements);
	StatementTrace trace(sql);
	PreparedStatement prepared = TakeKept(sql);
	ResultHolder holder;
	auto state = duckdb_execute_prepared(prepared.get(), &holder.result);
	holder.live = true;
	if (state == DuckDBError) {
		ThrowResultError(holder.result, "internal statement failed"); // prepared afresh at its next run
	}
	ReturnKept(sql, std::move(prepared));
	return ReadTextRows(holder);
}

void InternalSql::PrepareKept(uint64_t caller, const std::string &sql) {
	RequireNotReentered(caller);
	std::lock_guard lock(mutex_);
	if (released_) {
		throw InternalSqlError(kReleased);
	}
	StatementTrace trace(sql);
	ReturnKept(sql, TakeKept(sql));
}

PreparedStatement InternalSql::TakeKept(const std::string &sql) {
	auto kept = std::find_if(kept_statements_.begin(), kept_statements_.end(),
	                         [&](const auto &entry) { return entry.first == sql; });
	if (kept == kept_statements_.end()) {
		return PrepareOn(connection_, sql);
	}
	PreparedStatement prepared = std::move(kept->second);
	kept_statements_.erase(kept);
	return prepared;
}

void InternalSql::ReturnKept(const std::string &sql, PreparedStatement prepared) {
	if (released_) {
		return; // the connection went: its statements went before it
	}
	kept_statements_.remove_if([&](const auto &entry) { return entry.first == sql; });
	kept_statements_.emplace_front(sql, std::move(prepared));
	if (kept_statements_.size() > kKeptStatements) {
		kept_statements_.pop_back();
	}
}

namespace {

// The watcher: one thread for the process, started with the first engine
// connection. Its state is never destroyed, so it stays valid while the process
// exits; an exit handler stops the thread before DuckDB's own teardown.
struct Watcher {
	using Clock = std::chrono::steady_clock;

	// A database in use is looked at again after a growing pause, so many open
	// databases cost little; a fresh one is looked at soon, so a short-lived
	// database lets go of its file quickly.
	struct Entry {
		std::shared_ptr<InternalSql> sql;
		Clock::duration pause;
		Clock::time_point next;
	};

	std::mutex mutex;
	std::condition_variable wake;
	std::vector<Entry> watched;
	bool stopping = false;
	bool running = false;
	std::thread thread;
	uint64_t interrupts_seen = InterruptRequests();

	static constexpr auto kTick = std::chrono::milliseconds(100);
	static constexpr auto kLongestPause = std::chrono::milliseconds(1000);

	void Loop() {
		std::unique_lock lock(mutex);
		while (!stopping) {
			wake.wait_for(lock, kTick, [this] { return stopping; });
			if (stopping) {
				break;
			}
			auto now = Clock::now();
			std::vector<std::shared_ptr<InternalSql>> due;
			for (auto &entry : watched) {
				if (entry.next <= now) {
					due.push_back(entry.sql);
				}
			}
			std::vector<std::shared_ptr<InternalSql>> to_interrupt;
			uint64_t seen = InterruptRequests();
			if (seen != interrupts_seen) {
				// A SIGINT came: its handler may only count it, so the statements
				// of the engine's connections are interrupted from here (those
				// begun before it: up to a tick late, a statement of the caller's
				// next call may be running by now).
				interrupts_seen = seen;
				for (auto &entry : watched) {
					to_interrupt.push_back(entry.sql);
				}
			}
			lock.unlock();
			for (auto &sql : to_interrupt) {
				sql->InterruptBegunBefore(seen);
			}
			to_interrupt.clear();
			std::vector<InternalSql *> released;
			for (auto &sql : due) {
				try {
					if (sql->ReleaseIfLastConnection()) {
						released.push_back(sql.get());
					}
				} catch (...) {
					// a failed probe leaves the connection in place; it is retried later
				}
			}
			due.clear(); // may run the last destructor of a released connection
			lock.lock();
			auto is_released = [&](const Entry &entry) {
				return std::find(released.begin(), released.end(), entry.sql.get()) != released.end();
			};
			std::erase_if(watched, is_released);
			for (auto &entry : watched) {
				if (entry.next <= now) {
					entry.pause = std::min<Clock::duration>(entry.pause * 2, kLongestPause);
					entry.next = now + entry.pause;
				}
			}
		}
	}

	void Stop() {
		{
			std::lock_guard lock(mutex);
			stopping = true; // also keeps a later Add from starting the thread
			if (!running) {
				return;
			}
			running = false;
		}
		wake.notify_all();
		thread.join();
	}

	void Add(std::shared_ptr<InternalSql> sql) {
		std::lock_guard lock(mutex);
		watched.push_back(Entry {std::move(sql), kTick, Clock::now() + kTick});
		if (!running && !stopping) {
			// Exit handlers run in reverse order of queueing: the probe's lazily made
			// DuckDB state must be queued for teardown before the watcher's stop is.
			try {
				watched.back().sql->WarmReleaseProbe();
			} catch (...) {
				// the probe fails again later and is retried; nothing to warm
			}
			running = true;
			thread = std::thread([this] { Loop(); });
			std::atexit([] { Instance().Stop(); });
		}
	}

	static Watcher &Instance() {
		static Watcher *watcher = new Watcher();
		return *watcher;
	}
};

} // namespace

// For the host process to call while it begins to exit, before its runtime and
// DuckDB's own globals are torn down: C exit handlers run in reverse order of
// registration, so the watcher's own handler may come after teardown has begun
// and find its thread inside a statement. After this the watcher releases
// nothing more; the process is ending anyway.
extern "C" __attribute__((visibility("default"))) void drev_stop_watcher() {
	Watcher::Instance().Stop();
}

// For a host to call when its user asks to stop, where no SIGINT comes: every
// long loop of the engine that watches for it stops, and the watcher
// interrupts every statement running on the engine's own connections within
// its tick, as for a SIGINT. Work started afterwards runs as usual.
extern "C" __attribute__((visibility("default"))) void drev_request_interrupt() {
	NoteInterruptRequest();
}

std::shared_ptr<InternalSql> OpenInternalSql(duckdb_database database) {
	duckdb_connection connection = nullptr, parser = nullptr, beside = nullptr;
	if (duckdb_connect(database, &connection) == DuckDBError) {
		throw InternalSqlError("drev: could not open the engine's own connection");
	}
	if (duckdb_connect(database, &parser) == DuckDBError) {
		duckdb_disconnect(&connection);
		throw InternalSqlError("drev: could not open the engine's own connection");
	}
	if (duckdb_connect(database, &beside) == DuckDBError) {
		duckdb_disconnect(&parser);
		duckdb_disconnect(&connection);
		throw InternalSqlError("drev: could not open the engine's own connection");
	}
	auto sql = std::make_shared<InternalSql>(connection, parser, beside);
	Watcher::Instance().Add(sql);
	return sql;
}

} // namespace drev
