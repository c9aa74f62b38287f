// The incremental views of one database, and what each connection's open
// transaction has handed to them.
//
// A row handed over changes the view at once; inside a connection's
// transaction it is also written to that transaction's undo log (only rows
// that changed something: a delete of a row the view does not hold is not).
// Commit forgets the log; rollback hands the view the inverse of each logged
// row, newest first. Every view keeps bags (counts, sums, bags of values), so
// an inverse cancels its row exactly even after other connections' rows.
// Another connection reading a view while a transaction has logged rows for
// it reads a copy with those rows taken back: it never sees them before they
// commit. The engine learns of transactions from the connection's proxy,
// since a function cannot see its caller's.
//
// Rows of integers only (FlatRows::integers_only) handed over inside a
// transaction are checked (Check) when they come, so that a row of the wrong
// form is refused then, as any other, and are then taken by the registry's
// own thread, copied, while the caller goes on: a write's RETURNING clause
// hands its rows over in chunks, and DuckDB makes the next chunk, finishes
// the statement and hands the answer back while this thread keeps the views.
// Whatever reads or changes the views, or ends a transaction, waits first
// until every row handed over so is taken (a rollback drops its own rows
// not yet taken); a row the thread fails to take (out of memory) is an error
// of the connection's commit.
//
// Cost: a row costs its view's upkeep plus, in a transaction, its values
// appended to the log (and, for a delete, a lookup of whether it is held);
// rollback costs the upkeep of the inverse rows; a read costs O(view) extra
// (a copy) only while another connection's transaction has rows for it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ivm/incremental_view.hpp"

namespace drev::ivm {

class Registry {
public:
	Registry() = default;
	Registry(const Registry &) = delete;
	Registry &operator=(const Registry &) = delete;
	~Registry();

	// Adds a view, with the SQL type of each of its columns (kept for its
	// read-out); a ViewError when one of that name (any case) exists.
	void Create(std::unique_ptr<IncrementalView> view, std::vector<std::string> column_types = {});
	// The SQL types given at creation, one per column.
	std::vector<std::string> ColumnTypes(const std::string &name) const;
	// The view's semiring and column names.
	Semiring SemiringOf(const std::string &name) const;
	std::vector<std::string> Columns(const std::string &name) const;
	bool Exists(const std::string &name) const;
	// Removes a view (any case); a ViewError when there is none. Rows of it in
	// open transactions' logs are then passed over at rollback.
	void Drop(const std::string &name);
	// Runs `change` on the view (for example a rule added to it); not part
	// of any transaction, like the view's creation.
	void Change(const std::string &name, const std::function<void(IncrementalView &)> &change);

	// IncrementalView::ColumnsRead of the view; a ViewError when there is none.
	std::optional<std::vector<std::string>> ColumnsRead(const std::string &view, const std::string &table) const;
	// IncrementalView::PlacesRead of the view; a ViewError when there is none.
	std::optional<IncrementalView::Places> PlacesRead(const std::string &view, const std::string &table) const;

	// The views reading `table` (any case), by name; `semiring` narrows them.
	std::vector<std::string> ViewsReading(const std::string &table, std::optional<Semiring> semiring = {}) const;
	// The views reading `table` that a row handed over with no payload keeps
	// exactly (Boolean and counting views), sorted by name: those a plain
	// INSERT, UPDATE or DELETE of the table can keep current.
	std::vector<std::string> PlainRowViewsReading(const std::string &table) const;

	void Begin(uint64_t connection);
	void Commit(uint64_t connection);
	// Takes back what the connection's open transaction handed over; with
	// `settled`, also what the transaction Settle ended under that token.
	void Rollback(uint64_t connection, std::optional<int64_t> settled = {});
	// Ends the connection's transaction as the last step of the statement
	// that wrote its rows, before the database commits that statement: the
	// rows stand for every connection at once, and their log is kept, under
	// `token`, until the connection's next transaction, so that a statement
	// whose own commit fails still has them taken back (Rollback with the
	// token). No transaction open: nothing.
	void Settle(uint64_t connection, int64_t token);
	bool InTransaction(uint64_t connection) const;

	// Hands one row to the view (see IncrementalView::Propagate), for
	// `connection`. Throws ViewError for an unknown view or a row it refuses;
	// nothing changes then.
	void Propagate(uint64_t connection, const std::string &view, const std::string &table, int op,
	               const Row &values, const std::optional<std::string> &payload);

	// Rows of one table for one view, with one op and payload.
	struct Batch {
		std::string view, table;
		int op;
		FlatRows rows;
		std::optional<std::string> payload;
	};
	// Hands batches of rows to their views, for `connection`: every row is
	// checked first (IncrementalView::Check), so batches with one row of the
	// wrong form change nothing.
	void PropagateAll(uint64_t connection, const std::vector<Batch> &batches);

	// The leading arguments of a call of drev_fivm_keep, which names them by
	// one number: the number for `handed` (the same for the same arguments),
	// and the arguments of a number (null for one never given).
	struct Handed {
		std::string view, table;
		int op = 1;
		std::optional<std::string> payload;
		bool quiet = false, begin = false;
		int64_t width = 0;
		bool operator==(const Handed &) const = default;
	};
	int64_t HandleFor(Handed handed);
	std::shared_ptr<const Handed> HandleNamed(int64_t number) const;

	// What the calls naming one handle handed over on a connection in its
	// open transaction for the views (none is counted outside one): its
	// write's rows, counted by the engine, so that the write's caller need
	// not fetch its RETURNING column to learn how many rows it wrote and
	// whether a view refused them.
	struct Handover {
		int64_t rows = 0;
		bool refused = false; // some quietly (see drev_fivm_propagate)
	};
	void NoteHanded(uint64_t connection, int64_t handle, int64_t rows, bool refused);
	// The most rows any one handle handed over on the connection since its
	// transaction for the views began (every view's call of one write sees
	// all of its rows), and whether any call was refused; the count starts
	// again after this (and at every end of a transaction).
	Handover TakeHanded(uint64_t connection);

	// The last refusal a connection's quiet propagation met (see
	// drev_fivm_propagate), kept until the connection reads it.
	void NoteRefusal(uint64_t connection, std::string message);
	std::optional<std::string> LastRefusal(uint64_t connection);

	// The view's rows as `connection` sees them.
	std::vector<std::pair<Row, std::string>> Rows(uint64_t connection, const std::string &view) const;

private:
	mutable std::mutex mutex_;
	std::map<std::string, std::unique_ptr<IncrementalView>> views_; // by lower-cased name
	std::map<std::string, std::vector<std::string>> column_types_;   // likewise
	// Rows a transaction handed over that changed their view, to take back
	// at rollback: a run of rows of one view, table, op and payload, their
	// values written end to end (no allocation per row). A value is a code:
	// NULL, a small integer the row came with as such (see FlatRows::small),
	// kept as the integer and written out only at rollback, or the length of
	// its text in `texts`.
	struct Logged {
		std::string view, table;
		int op = 1;
		std::optional<std::string> payload;
		size_t width = 0;
		std::string texts;
		std::vector<uint32_t> codes; // per value
		static constexpr uint32_t kNull = 0xFFFFFFFFu;
		static constexpr uint32_t kSmall = 0x80000000u; // | the integer (2^31 - 1 goes as text: kNull)
		size_t Rows() const {
			return width == 0 ? 0 : codes.size() / width;
		}
		// Row `at` of `rows`; `changed`, when given, says which rows to log.
		void Add(const FlatRows &rows, size_t at);
		void AddAll(const FlatRows &rows, const std::vector<char> &changed);
		void AddAll(const FlatRows &rows, size_t from, size_t to, const std::vector<char> *changed);
		void Write(const FlatRows &rows, size_t at, uint32_t *code);
		// The rows logged, newest first (the order they are taken back in);
		// the integers' texts are written to `digits`, which the rows point into.
		FlatRows NewestFirst(std::string &digits) const;
	};
	std::map<uint64_t, std::vector<Logged>> open_;                    // undo logs by connection
	// The log of each connection's last settled transaction, by its token:
	// dropped when the connection begins, commits or rolls back another.
	std::map<uint64_t, std::pair<int64_t, std::vector<Logged>>> settled_;
	std::map<uint64_t, std::string> refusals_;
	std::map<uint64_t, std::map<int64_t, Handover>> handed_; // by connection, then handle
	std::vector<std::shared_ptr<const Handed>> handles_; // number n at n - 1
	// The rows the registry's thread takes (see above), in the order they
	// came, with their view and the log of their transaction (an element of
	// open_, which stays in place until the transaction ends, and that waits).
	struct HeldBack {
		uint64_t connection;
		IncrementalView *view;
		std::vector<Logged> *log;
		Batch batch;
	};
	std::mutex held_mutex_; // guards the members below; taken after mutex_, never before
	std::condition_variable held_come_, held_taken_;
	std::deque<HeldBack> held_back_;
	bool taking_ = false, stopping_ = false;
	std::map<uint64_t, std::exception_ptr> held_failures_; // by connection, until it commits
	std::unique_ptr<std::thread> taker_; // started at the first row held back, under mutex_
	int taker_process_ = 0;              // the process it was started in

	const IncrementalView &Find(const std::string &name) const;
	IncrementalView &Find(const std::string &name);
	// Hands `batch` (checked already) to its view, logging what changed it
	// when `log` is a transaction's.
	void PropagateLocked(IncrementalView &view, const Batch &batch, std::vector<Logged> *log);
	// Whether `batch` (checked) may be held back: integers only, for a view
	// that takes its batches whole.
	bool MayHoldBack(const Batch &batch);
	void HoldBack(uint64_t connection, std::vector<Logged> &log, const Batch &batch);
	// The registry's thread: takes the rows held back as they come.
	void TakeHeldBack();
	// Takes the first of them, `lock` (of held_mutex_) let go meanwhile; one
	// at a time, by that thread or a caller waiting for them.
	void TakeFirstHeldBack(std::unique_lock<std::mutex> &lock);
	// Returns (holding mutex_) once every row held back is taken: those the
	// registry's thread has not begun are taken here. With `dropped`, that
	// connection's rows not yet taken are dropped first.
	void WaitHeldBack(std::optional<uint64_t> dropped = {}) const;
	// The failure to take a row held back of `connection`, once.
	std::exception_ptr HeldFailure(uint64_t connection);
};

} // namespace drev::ivm
