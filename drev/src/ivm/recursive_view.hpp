// An incremental view defined by recursion: rows handed to it directly (seeds,
// through the view's own name), non-recursive rules over base tables, and one
// linear recursive rule that joins the view itself with base tables. It holds
// the least fixpoint of those rules over the rows handed to it, each row with
// its payload in the view's semiring, and like the join view never reads a
// table.
//
// Payloads: a seed carries its own; a row derived by a non-recursive rule
// carries the semiring's one (true, tropical 0, real 1); a row derived by the
// recursive rule carries the product of the self-reference row's payload and
// the joined table rows' payloads (tropical +, real *, combined in the order
// the query names its relations, so the same derivation always has the same
// value to the last bit), and alternative derivations combine by the
// semiring's sum (tropical min, real sum). A Boolean view is kept as a
// tropical one whose value for a row is the fewest recursive steps deriving
// it (seeds and non-recursive derivations 0, each recursive step 1): a row
// holds while it has a value, and deletes then know which rows a lost
// derivation can have supported.
//
// State: the rows received of every table a rule reads, with the bag of
// payloads each came with, and hash indexes on the columns the rules join on
// or output; the seeds received; the view's rows with their payloads and an
// index on its columns. Boolean and tropical views also keep, for each row,
// the bag of values its seeds and non-recursive derivations give it (its
// base support), which the recursion cannot take away.
//
// Boolean and tropical inserts: the rows the new row derives are lowered to
// their new values and the change passes along the recursive rule, each row
// again only while its value improves: a label-setting (least value first)
// walk while no table the recursion reads has a negative weight, else rounds
// of label-correcting passes, where more rounds than the view has rows mean a
// negative cycle: refused. Cost: the rows whose value improves, times their
// join partners.
//
// Boolean and tropical deletes (no inverse to subtract): delete and
// rederive. A row whose value one of the removed derivations achieved is a
// suspect, unless its base support achieves that value; suspects are
// examined least value first, and one that a row of lesser value, not
// deleted, still derives at its value is kept (every row of lesser value is
// settled by then; with negative weights about, no suspect is kept this
// way). The others are deleted, and the rows whose value their derivations
// achieved become suspects in turn. Then each deleted row takes the best
// value its remaining derivations give (its base support, and the recursive
// rule evaluated with its output bound to the row), and the insert walk runs
// from them. Cost: the suspects, each times its derivations in and out; a
// row that keeps a derivation of equal value stops the walk.
//
// Real: the rules are linear in the view, so a change is the delta it
// derives, passed along the recursive rule until it is empty; a delete is the
// insert of the negated contribution. Each row also counts its derivations (a
// row holds while it has one). With a cycle among the rows a delta reaches,
// a row has infinitely many derivations and the sum does not converge: the
// change is refused, and the view left as it was. Cost: the rows the delta
// reaches, times their join partners, per derivation depth. Sums are doubles:
// a delete can leave a rounding residue where the weights are not exact.
//
// A delete of a row never received changes nothing. A row or rule refused
// (ViewError naming the view) leaves the view as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ivm/incremental_view.hpp"
#include "ivm/view_query.hpp"

namespace drev::ivm {

// Reads a recursive view's schema text: per column its name (double-quoted
// with embedded quotes doubled, or plain), a blank and its SQL type, joined
// by ", ". Answers (name, type text) pairs; a ViewError naming `view` for an
// empty or malformed schema or a repeated column name (any case).
std::vector<std::pair<std::string, std::string>> ReadViewSchema(const std::string &schema, const std::string &view);

class RecursiveView final : public IncrementalView {
public:
	// `schema`: the view's column names; `recursive`: the query of its
	// recursive rule, which reads the view by `name`; `columns`: for each
	// relation of `recursive`, the columns rows of its table are handed over
	// with (for the view's own relation, the schema). Throws ViewError for a
	// counting semiring, a recursive rule that does not read the view, or
	// one whose outputs do not match the schema.
	RecursiveView(std::string name, std::vector<std::string> schema, ViewQuery recursive, Semiring semiring,
	              std::vector<std::vector<std::string>> columns);
	// Its indexes point into its own rows: copies are made by Clone only.
	RecursiveView(const RecursiveView &) = delete;
	RecursiveView &operator=(const RecursiveView &) = delete;
	std::unique_ptr<IncrementalView> Clone() const override;

	// Adds a non-recursive rule over base tables (`columns` as for the
	// constructor) and derives from the rows already held. Throws ViewError
	// for a rule that reads the view, outputs other than the schema's
	// columns, a table handed over with other columns before, or (real) a
	// cycle it closes; the view is then unchanged.
	void AddRule(ViewQuery rule, std::vector<std::vector<std::string>> columns);

	const std::string &Name() const override {
		return name_;
	}
	Semiring GetSemiring() const override {
		return semiring_;
	}
	std::vector<std::string> Columns() const override {
		return schema_;
	}
	// The base tables its rules read (not the view itself).
	std::vector<std::string> Tables() const override;
	bool Reads(const std::string &table) const override;

	// Folds in one row of a base table, or (with `table` the view's own
	// name) a seed. `payload`: ignored by a Boolean view; a number, the
	// row's weight, for a tropical or real one.
	void Propagate(const std::string &table, int op, const Row &values,
	               const std::optional<std::string> &payload) override;

	std::vector<std::pair<Row, std::string>> Rows() const override;

	bool Has(const std::string &table, const Row &values, const std::optional<std::string> &payload) const override;

private:
	struct RowHash {
		size_t operator()(const Row &row) const {
			size_t hash = row.size();
			for (auto &value : row) {
				size_t one = value ? std::hash<std::string> {}(*value) : 0x9e3779b97f4a7c15ULL;
				hash ^= one + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
			}
			return hash;
		}
	};
	template <class T>
	using RowMap = std::unordered_map<Row, T, RowHash>;
	using RowSet = std::unordered_set<Row, RowHash>;
	using Bag = std::map<double, int64_t>; // payload -> how many times
	// column -> value -> the entries (row and payload) holding it there
	template <class T>
	using IndexOf =
	    std::map<size_t, std::unordered_map<std::string, std::vector<const typename RowMap<T>::value_type *>>>;
	static constexpr size_t kSelf = size_t(-1);

	struct Table {
		std::string name;
		std::vector<std::string> columns;
		std::set<size_t> indexed;
		IndexOf<Bag> index;
		RowMap<Bag> rows;
	};
	struct Rule {
		ViewQuery query;
		std::vector<size_t> sources;                           // per relation: a table's place, or kSelf
		std::vector<std::map<std::string, size_t>> positions; // per relation: column -> its place in a row
		size_t self = kSelf;                                   // the relation reading the view, if any
	};
	struct Fact {
		double value = 0;    // tropical: the least; real: the sum
		int64_t count = 1;   // real: the number of derivations
	};
	// One relation's share of a derivation.
	struct Share {
		int64_t count = 1;
		double value = 0;
	};
	struct Fixed {
		size_t relation;
		const Row *row;
		Share share;
	};
	using Derived = std::vector<std::pair<Row, Share>>;
	struct CloneTag {};
	RecursiveView(const RecursiveView &other, CloneTag);

	std::string name_;
	std::vector<std::string> schema_;
	Semiring semiring_;
	Rule recursive_;
	std::vector<Rule> rules_;
	std::vector<Table> tables_;
	RowMap<Bag> seeds_;
	RowMap<Bag> base_; // Boolean and tropical: base support
	RowMap<Fact> facts_;
	std::set<size_t> self_indexed_;
	IndexOf<Fact> self_index_;
	// Rows of tables the recursive rule reads that came with a negative weight.
	int64_t negative_ = 0;
	// While a change that can still be refused runs: how to undo each step.
	std::vector<std::function<void()>> *undo_ = nullptr;

	[[noreturn]] void Fail(const std::string &why) const;
	Rule MakeRule(ViewQuery query, std::vector<std::vector<std::string>> columns, bool recursive);
	std::optional<size_t> TableOf(const std::string &table) const;
	bool Weighted() const {
		return semiring_ != Semiring::Boolean;
	}

	// State changes, undone in reverse when the change is refused.
	void SetFact(Row row, std::optional<Fact> fact);
	void SetTableRow(size_t table, Row row, std::optional<Bag> bag);
	void SetBag(RowMap<Bag> &bags, Row row, std::optional<Bag> bag);
	void AddToBag(RowMap<Bag> &bags, const Row &row, double value, int64_t times);
	// Runs `change`; when it throws and `journal` is set, every step it took
	// is undone (changes that cannot fail after their checks skip the journal).
	void Atomically(bool journal, const std::function<void()> &change);
	bool RecursionReads(size_t table) const;
	template <class Entry>
	static void IndexRow(std::map<size_t, std::unordered_map<std::string, std::vector<const Entry *>>> &index,
	                     const std::set<size_t> &columns, const Entry &entry, bool add);

	// Every derivation of `rule` (with `fixed` bound to a given row, and the
	// output equal to `target` when given), with its share. `weighted`: the
	// table rows' payloads count (else each carries the semiring's one).
	// `selves`, when given, receives each derivation's row of the view.
	Derived Derivations(const Rule &rule, std::optional<Fixed> fixed, const Row *target, bool weighted,
	                    std::vector<const Row *> *selves = nullptr) const;
	std::optional<double> BaseBest(const Row &row) const;

	// Boolean and tropical.
	void Improve(const Row &row, double value, std::vector<Row> &changed);
	void Settle(std::vector<Row> changed);
	void Retract(const std::vector<std::pair<Row, double>> &lost);
	void ChangeTable(size_t table, int op, const Row &row, double weight);
	void ChangeSeed(int op, const Row &row, double weight);
	// Real.
	void Flow(RowMap<Share> delta);
	void ChangeTableReal(size_t table, int op, const Row &row, double weight);
};

} // namespace drev::ivm
