// What every incremental view offers the registry: it learns rows of the
// tables it reads one at a time (an insert or a delete, with a payload) and
// answers its rows with their payloads at any moment. Join views
// (ivm/view.hpp) and recursive views are its two kinds.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace drev::ivm {

enum class Semiring { Boolean, Counting, Tropical, Real };

// "boolean", "natural" or "counting", "tropical", "real" (any case).
std::optional<Semiring> SemiringNamed(std::string_view name);

// A value as handed to a view: its text (what DuckDB's cast to VARCHAR
// gives), or nothing for NULL.
using Value = std::optional<std::string>;
using Row = std::vector<Value>;
// The same, borrowed from the caller for the length of one call.
using ValueView = std::optional<std::string_view>;
using RowView = std::vector<ValueView>;

// A borrowed row as a row of its own.
inline Row Owned(const ValueView *values, size_t width) {
	Row row;
	row.reserve(width);
	for (size_t column = 0; column < width; ++column) {
		row.push_back(values[column] ? Value(std::string(*values[column])) : std::nullopt);
	}
	return row;
}
inline Row Owned(const RowView &view) {
	return Owned(view.data(), view.size());
}

// Borrowed rows of one width, their values end to end in one array (row `at`
// is values[at * width, (at + 1) * width)): a batch of rows costs no
// allocation per row.
struct FlatRows {
	size_t width = 0;
	size_t count = 0;
	std::vector<ValueView> values;
	// Empty, or one per value: a value the caller had as an integer in
	// [0, 2^31) is that integer plus one here (0 for any other), so a
	// view's integer keys are taken as they came, never parsed back from
	// their texts (which stand all the same).
	std::vector<uint32_t> small;
	// Rows of integers only, in `small` alone (0 there for NULL), with no
	// texts in `values`: what a caller hands a view whose Places say it
	// takes them, sparing it a text per value that nothing reads.
	bool integers_only = false;

	FlatRows() = default;
	explicit FlatRows(size_t width_) : width(width_) {
	}
	// Rows given one by one, all of one width.
	FlatRows(std::initializer_list<RowView> rows) {
		for (auto &row : rows) {
			if (count == 0) {
				width = row.size();
			} else if (row.size() != width) {
				throw std::invalid_argument("rows of one batch have one width");
			}
			Add(row.data());
		}
	}
	const ValueView *Row(size_t at) const {
		return values.data() + at * width;
	}
	void Add(const ValueView *row) {
		values.insert(values.end(), row, row + width);
		++count;
	}
	bool empty() const {
		return count == 0;
	}
	size_t size() const {
		return count;
	}
};

// A row or a rule a view cannot take (the message names the view).
class ViewError : public StageError<Stage::Views> {
public:
	using StageError::StageError;
};

class IncrementalView {
public:
	virtual ~IncrementalView() = default;

	virtual const std::string &Name() const = 0;
	virtual Semiring GetSemiring() const = 0;
	// The names of its output columns, in order.
	virtual std::vector<std::string> Columns() const = 0;
	// The tables it reads, as its queries name them.
	virtual std::vector<std::string> Tables() const = 0;
	// Whether it reads `table` (any case).
	virtual bool Reads(const std::string &table) const = 0;
	// The columns of `table` whose values the view ever reads, in the
	// table's order: a row handed over with NULL in the others is taken as
	// the row itself. None for a view that reads whole rows (or a table it
	// does not read).
	virtual std::optional<std::vector<std::string>> ColumnsRead(const std::string &table) const {
		return std::nullopt;
	}
	// The same as places: the table's width and the indexes of the columns
	// read, in order. None as for ColumnsRead.
	struct Places {
		size_t width = 0;
		std::vector<size_t> read;
		// Whether rows of this table may come as FlatRows::integers_only.
		bool integer_rows = false;
	};
	virtual std::optional<Places> PlacesRead(const std::string &table) const {
		return std::nullopt;
	}

	// Folds in one row of `table`: `op` 1 for a row that now exists, -1 for
	// one that no longer does. Throws ViewError for a row it cannot take (a
	// table it does not read, the wrong width, another op, a payload its
	// semiring cannot read); the view is then unchanged.
	virtual void Propagate(const std::string &table, int op, const Row &values,
	                       const std::optional<std::string> &payload) = 0;

	// Throws the ViewError Propagate would for a row of `width` values whose
	// form it refuses, without taking it, so that a batch can be refused whole
	// before any of it is taken. A view may leave some refusals to Propagate.
	virtual void Check(const std::string &table, int op, size_t width,
	                   const std::optional<std::string> &payload) const {
	}

	// Whether PropagateBatch takes a batch whole or not at all (a refusal
	// comes before any row is taken), so that a transaction may log it whole.
	virtual bool TakesBatchesWhole() const {
		return false;
	}

	// Propagate for each of `rows` in turn, all of `table`, with one op and
	// payload; views that can take a batch faster do so. A view that takes
	// batches whole tells, in `changed` when given, whether each row changed
	// it (an insert always does; a delete of a row it does not hold does not).
	virtual void PropagateBatch(const std::string &table, int op, const FlatRows &rows,
	                            const std::optional<std::string> &payload, std::vector<char> *changed = nullptr) {
		for (size_t at = 0; at < rows.count; ++at) {
			Propagate(table, op, Owned(rows.Row(at), rows.width), payload);
		}
	}

	// Whether a delete of this row (with this payload) would take something
	// back: the view holds it. A row of the wrong form is not held.
	virtual bool Has(const std::string &table, const Row &values,
	                 const std::optional<std::string> &payload) const = 0;

	// The rows that hold, in no set order, each with its payload as text:
	// "true" (Boolean), the number of derivations (counting), the least
	// (tropical) or the sum (real) of its derivations' values.
	virtual std::vector<std::pair<Row, std::string>> Rows() const = 0;

	// An independent copy (a transaction's private state).
	virtual std::unique_ptr<IncrementalView> Clone() const = 0;
};

} // namespace drev::ivm
