// An incremental view over a join of tables: it learns the tables' rows only
// as they are handed to it (an insert or a delete at a time, with a payload),
// and keeps what its query answers over them, with each answer row's payload
// in the view's semiring. It never reads a table.
//
// State, per table read: the rows received that pass the table's own
// conditions, projected to the columns the query uses, each with the bag of
// payloads it was received with. The join itself is never stored: a new or
// deleted row is joined with the other tables' rows through hash indexes on
// the join columns, and only the answer rows' payload sums change. Cost of a
// row: the number of answer rows it derives (its join partners), plus a hash
// probe per joined table.
//
// Deletes: Boolean and counting views count derivations (a row holds while its
// count is positive); real views keep a sum and a count of derivations;
// tropical (min) views, whose addition has no inverse, keep for each answer row
// the bag of its derivations' values, so a deleted derivation gives way to the
// next best (support counts, no rederivation). A delete of a row the view never
// received changes nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ivm/incremental_view.hpp"
#include "ivm/view_query.hpp"

namespace drev::ivm {

class View final : public IncrementalView {
public:
	// `columns`: the columns of each relation of `query`, in the order rows
	// of its table are handed over.
	View(std::string name, ViewQuery query, Semiring semiring, std::vector<std::vector<std::string>> columns);
	// Its indexes point into its own rows: copies are made by Clone only.
	View(const View &) = delete;
	View &operator=(const View &) = delete;
	std::unique_ptr<IncrementalView> Clone() const override;

	const std::string &Name() const override {
		return name_;
	}
	Semiring GetSemiring() const override {
		return semiring_;
	}
	std::vector<std::string> Columns() const override;
	std::vector<std::string> Tables() const override;
	bool Reads(const std::string &table) const override;

	// Folds in one row of `table`: `op` 1 for a row that now exists, -1 for
	// one that no longer does. `payload`: ignored by a Boolean view; the
	// row's count for a counting view (none: 1); its weight, a number, for a
	// tropical or real view. Throws ViewError for a table the view does not
	// read, a row of the wrong width, another op, or a payload the semiring
	// cannot read; the view is then unchanged.
	void Propagate(const std::string &table, int op, const Row &values,
	               const std::optional<std::string> &payload) override;

	// The answer rows that hold, in no set order, each with its payload as
	// text: "true" (Boolean), the number of derivations (counting), the least
	// (tropical) or the sum (real) of its derivations' values.
	std::vector<std::pair<Row, std::string>> Rows() const override;

	// Throws the ViewError Propagate would for a row of the wrong form; a
	// row that passes is always taken.
	void Check(const std::string &table, int op, const Row &values,
	           const std::optional<std::string> &payload) const override;

private:
	struct Occurrences {
		std::map<double, int64_t> weights; // payload -> how many times received
	};
	struct Relation {
		std::vector<size_t> kept;                        // the table's columns the query uses
		std::map<std::string, size_t> slots;             // column name -> its place in a kept row
		std::map<Row, Occurrences> rows;                 // projected rows received
		std::map<size_t, std::unordered_map<std::string, std::vector<const Row *>>> index; // kept column -> value -> rows
	};
	struct Answer {
		int64_t derivations = 0;            // Boolean, counting (weighted by counts), real
		double sum = 0;                     // real
		std::map<double, int64_t> values;   // tropical: derivation values and how many times
	};

	std::string name_;
	ViewQuery query_;
	Semiring semiring_;
	std::vector<std::vector<std::string>> columns_;
	std::vector<Relation> relations_;
	std::map<Row, Answer> answers_;

	[[noreturn]] void Fail(const std::string &why) const;
	// The relation a row of `table` belongs to and its weight, or a ViewError.
	std::pair<size_t, double> Read(const std::string &table, int op, const Row &values,
	                               const std::optional<std::string> &payload) const;
	size_t RelationOf(const std::string &table) const;
	// Position of `ref`'s column among its relation's kept columns.
	size_t Slot(const ColumnRef &ref) const;
	bool Holds(const Condition &condition, const std::vector<const Row *> &bound) const;
	void Index(size_t relation, const Row &row, bool add);
	// Joins `row` (of `relation`) with every other relation's rows and adds
	// `sign` times each derivation to the answers.
	void Derive(size_t relation, const Row &row, double weight, int64_t sign);
};

} // namespace drev::ivm
