// The incremental views of one database, and what each connection's open
// transaction has handed to them.
//
// A row handed over outside a transaction changes the view at once. Inside a
// connection's transaction it changes that connection's copy of the view
// (made at its first row there), which that connection reads; the others go on
// reading the view as it was. Commit replays the transaction's rows onto the
// view as it is then (another connection may have committed rows since);
// rollback drops the copy and the rows. The engine learns of transactions
// from the connection's proxy, since a function cannot see its caller's.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ivm/incremental_view.hpp"

namespace drev::ivm {

class Registry {
public:
	// Adds a view, with the SQL type of each of its columns (kept for its
	// read-out); a ViewError when one of that name (any case) exists.
	void Create(std::unique_ptr<IncrementalView> view, std::vector<std::string> column_types = {});
	// The SQL types given at creation, one per column.
	std::vector<std::string> ColumnTypes(const std::string &name) const;
	// The view's semiring and column names.
	Semiring SemiringOf(const std::string &name) const;
	std::vector<std::string> Columns(const std::string &name) const;
	bool Exists(const std::string &name) const;
	// Runs `change` on the view (for example a rule added to it); not part
	// of any transaction, like the view's creation.
	void Change(const std::string &name, const std::function<void(IncrementalView &)> &change);

	// The views reading `table` (any case), by name; `semiring` narrows them.
	std::vector<std::string> ViewsReading(const std::string &table, std::optional<Semiring> semiring = {}) const;

	void Begin(uint64_t connection);
	void Commit(uint64_t connection);
	void Rollback(uint64_t connection);
	bool InTransaction(uint64_t connection) const;

	// Hands one row to the view (see View::Propagate), for `connection`.
	// Throws ViewError for an unknown view or a row it refuses; nothing changes then.
	void Propagate(uint64_t connection, const std::string &view, const std::string &table, int op, const Row &values,
	               const std::optional<std::string> &payload);

	// Hands a batch of rows to the views, for `connection`: each row is
	// checked first (IncrementalView::Check), so a batch with one row of the
	// wrong form changes nothing.
	struct Handed {
		std::string view, table;
		int op;
		Row values;
		std::optional<std::string> payload;
	};
	void PropagateAll(uint64_t connection, const std::vector<Handed> &batch);

	// The view's rows as `connection` sees them.
	std::vector<std::pair<Row, std::string>> Rows(uint64_t connection, const std::string &view) const;

private:
	struct Transaction {
		std::vector<Handed> rows;
		std::map<std::string, std::unique_ptr<IncrementalView>> copies; // by view key
	};

	mutable std::mutex mutex_;
	std::map<std::string, std::unique_ptr<IncrementalView>> views_; // by lower-cased name
	std::map<std::string, std::vector<std::string>> column_types_;   // likewise
	std::map<uint64_t, Transaction> open_;

	const IncrementalView &Find(const std::string &name) const;
	IncrementalView &Find(const std::string &name);
	void PropagateLocked(uint64_t connection, const Handed &row);
};

} // namespace drev::ivm
