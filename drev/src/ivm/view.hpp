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
// probe per joined table. Values are interned per view (a text is stored once,
// rows hold its id), so a row costs a few integers however long its texts;
// the texts of values no longer held stay in the view's dictionary.
//
// Layout: flat and open-addressed (ivm/key_table.hpp). A table's rows are
// keys of value ids in one array, with their payload and count in arrays
// beside it by row index; a join column's index maps a value id to its first
// row, and the rows sharing it are chained through per-row links. Answers are
// keys likewise, with their derivation counts (and sums, or bags of values)
// by index. No node is allocated per row: a two-column row of integer keys
// costs about 40 bytes, an answer about 30.
//
// Deletes: Boolean and counting views count derivations (a row holds while its
// count is positive); real views keep a sum and a count of derivations;
// tropical (min) views, whose addition has no inverse, keep for each answer row
// the bag of its derivations' values, so a deleted derivation gives way to the
// next best (support counts, no rederivation). A delete of a row the view never
// received changes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ivm/incremental_view.hpp"
#include "ivm/key_table.hpp"
#include "ivm/view_query.hpp"

namespace drev::ivm {

class View final : public IncrementalView {
public:
	// `columns`: the columns of each relation of `query`, in the order rows
	// of its table are handed over.
	View(std::string name, ViewQuery query, Semiring semiring, std::vector<std::vector<std::string>> columns);
	// Its dictionary's texts are pointed into: copies are made by Clone only.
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
	// The columns its joins, conditions and outputs name.
	std::optional<std::vector<std::string>> ColumnsRead(const std::string &table) const override;
	std::optional<Places> PlacesRead(const std::string &table) const override;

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
	void Check(const std::string &table, int op, size_t width,
	           const std::optional<std::string> &payload) const override;
	void PropagateBatch(const std::string &table, int op, const FlatRows &rows,
	                    const std::optional<std::string> &payload, std::vector<char> *changed = nullptr) override;
	// Every refusal comes from the checks made before the first row.
	bool TakesBatchesWhole() const override {
		return true;
	}
	bool Has(const std::string &table, const Row &values, const std::optional<std::string> &payload) const override;

private:
	// A row as the view holds it: the ids of its values (0 for NULL), one per
	// kept column, a key of a KeyTable. Values are interned once per view, so
	// rows compare, hash and join as small integers, never as texts.
	static constexpr uint32_t kNone = KeyTable::kAbsent;
	// A small non-negative integer written the way DuckDB writes it is its
	// own id (with the top bit set), with no dictionary entry: most join
	// keys are, and they then cost neither a hash of their text nor memory.
	static constexpr uint32_t kInlineInteger = 0x80000000u;
	// payload -> how many times received
	using Bag = std::vector<std::pair<double, int64_t>>;
	// Rows holding one value of a joined column: the first row per value id,
	// and the others chained both ways through per-row links (so a row leaves
	// its chain in constant time). A small integer's first row is read from
	// an array by the integer itself (most join keys are such, and a probe of
	// the hashed values was much of a join's cost); the array is grown to
	// cover an integer only while it stays within a few times the number of
	// values held, so it costs no more memory than the hashed values would.
	// Other values are hashed.
	struct Chains {
		std::vector<uint32_t> dense; // by a small integer: its first row, kNone for none
		size_t dense_held = 0;       // integers with a first row in `dense`
		KeyTable values {1};         // the other value ids held in the column
		std::vector<uint32_t> head;  // by the value's index in `values`
		std::vector<uint32_t> next;  // by row index, kNone at the end
		std::vector<uint32_t> prev;  // likewise, kNone at the head

		// The first row holding value `id` (not 0), or kNone.
		uint32_t First(uint32_t id) const {
			if ((id & kInlineInteger) && (id & ~kInlineInteger) < dense.size()) {
				return dense[id & ~kInlineInteger];
			}
			uint32_t value = values.Find(&id);
			return value == kNone ? kNone : head[value];
		}
		// Puts `row` (below `rows`, the rows' End) first in value `id`'s chain.
		void Link(uint32_t id, uint32_t row, size_t rows);
		// Takes `row` out of value `id`'s chain.
		void Unlink(uint32_t id, uint32_t row);

	private:
		// The place of value `id`'s first row, made when `add`; null when absent.
		uint32_t *HeadOf(uint32_t id, bool add);
		// Grows `dense` to cover integer `n` when that keeps it within bounds,
		// moving the hashed integers it then covers into it.
		bool Cover(uint32_t n);
	};

	struct Held {
		double weight = 0;
		int64_t times = 0;
	};
	struct Relation {
		std::vector<size_t> kept;            // the table's columns the query uses
		std::map<std::string, size_t> slots; // column name -> its place in a kept row
		KeyTable rows;                       // projected rows received
		// by row index: the row's first payload and how many times it came,
		// side by side, so that a row arriving again reads one place for both
		std::vector<Held> held;
		// the rare rows received with more than one payload: the others
		std::unordered_map<uint32_t, Bag> more;
		std::vector<Chains> index; // per kept slot; used for the slots a join reads
		std::vector<bool> joined;  // per kept slot: read by a join
		bool checked = false;      // a NOT NULL or a condition reads its rows alone (see PassesOwn)
	};
	// Joining a row of one relation with the others: the relations in the
	// order they are bound, each read through a join with one bound before it
	// (or scanned whole when none joins it), with what to check once it is bound.
	struct Step {
		size_t relation = 0;
		std::optional<std::pair<size_t, size_t>> probe; // (slot here, join index) or a scan
		std::vector<size_t> equalities;                  // joins with relations bound earlier
		std::vector<size_t> conditions;                  // conditions over it and earlier ones
	};
	struct Output {
		size_t relation = 0, slot = 0;
		bool column = false;
		uint32_t constant = 0;
	};

	std::string name_;
	ViewQuery query_;
	Semiring semiring_;
	std::vector<std::vector<std::string>> columns_;
	std::vector<Relation> relations_;
	std::vector<std::vector<Step>> plans_; // by the relation a row arrives at
	// by the relation a row arrives at: every later step of its plan reads
	// one join's chain and checks nothing else (see ExtendByPrepared)
	std::vector<bool> probes_only_;
	static constexpr size_t kProbedSteps = 8;
	std::vector<Output> outputs_;
	// Kept slots, read once at creation (the hot paths never look a column up
	// by name): per join, its two sides'; per condition, its column's and its
	// other column's (when it has one); per NOT NULL, its column's.
	struct SlotPair {
		size_t first = 0, second = 0;
	};
	std::vector<SlotPair> join_slots_, condition_slots_;
	std::vector<size_t> not_null_slots_;
	// The answer rows (output tuples) and, by their index, what derives them:
	// the number of derivations (Boolean, counting weighted by counts, real),
	// the sum (real only) and the bag of derivation values (tropical only).
	KeyTable answers_;
	std::vector<int64_t> derivations_;
	std::vector<double> sums_;
	std::vector<std::map<double, int64_t>> values_;
	struct TextHash {
		using is_transparent = void;
		size_t operator()(std::string_view text) const { // not noexcept: see KeyHash
			return std::hash<std::string_view> {}(text);
		}
	};
	std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> ids_;
	// scratch of Derive and of the key readers, kept to spare an allocation per row
	std::vector<uint32_t> bound_; // row index per relation, kNone while unbound
	std::vector<double> weights_;
	std::vector<uint32_t> key_, answer_key_;
	std::vector<const std::string *> texts_; // *texts_[id - 1]: the key in ids_


	[[noreturn]] void Fail(const std::string &why) const;
	// The relation a row of `table` belongs to and its weight, or a ViewError.
	std::pair<size_t, double> Read(const std::string &table, int op, size_t width,
	                               const std::optional<std::string> &payload) const;
	size_t RelationOf(const std::string &table) const;
	size_t Slot(const ColumnRef &ref) const;
	void Plan();
	uint32_t Intern(ValueView value);
	// Writes the key (its kept values' ids) of a row of integer values to
	// `key`; false for a row with a text among them, whose ids are lookups of
	// their own. `small`: the row's values as integers where known (see
	// FlatRows::small), or null.
	bool KeyOf(size_t relation, const ValueView *values, const uint32_t *small, uint32_t *key) const;
	// The same for a row of FlatRows::integers_only; always true.
	bool IntegerKeyOf(size_t relation, const uint32_t *small, uint32_t *key) const;
	// The widest key a batch's rows have made ahead of their turns.
	static constexpr size_t kKnownWidth = 8;
	static std::optional<uint32_t> InlineId(std::string_view text);
	std::string Text(uint32_t id) const {
		return id & kInlineInteger ? std::to_string(id & ~kInlineInteger) : *texts_[id - 1];
	}
	Value ValueOf(uint32_t id) const;
	// Whether `values` (a whole row of `relation`) passes the relation's own
	// conditions, which every row held does.
	template <class Values>
	bool PassesOwn(size_t relation, const Values &values) const;
	// A row's key when known already (see KeyOf), with its hash and the
	// index it most likely has (KeyTable::Likely), checked before use.
	struct Known {
		const uint32_t *key = nullptr;
		uint64_t hash = 0;
		uint32_t hint = kNone;
	};
	// The index of the held row a delete of `values` with `weight` would take
	// back, or kNone.
	template <class Values>
	uint32_t Find(size_t relation, const Values &values, double weight, const Known &known = {});
	bool HasPayload(const Relation &state, uint32_t row, double weight) const;
	// One row, read and checked already.
	template <class Values>
	void Take(size_t relation, int op, const Values &values, double weight, const Known &known = {});
	void Index(Relation &state, uint32_t row, bool add);
	// The id in kept slot `slot` of the row bound to `relation`.
	uint32_t BoundId(size_t relation, size_t slot) const {
		return relations_[relation].rows.Key(bound_[relation])[slot];
	}
	// Joins row `row` (of `relation`) with every other relation's rows and
	// adds `sign` times each derivation to the answers.
	void Derive(size_t relation, uint32_t row, double weight, int64_t sign);
	void Extend(const std::vector<Step> &plan, size_t step, int64_t times);
	// While rows of one relation come (a batch), the arrays of the others
	// stay where they are: Probing takes them once for that relation's plan
	// (when it is of probes only), and Derive then walks them directly
	// (ExtendByPrepared) instead of through the relations at every step.
	static constexpr size_t kNoRelation = ~size_t(0);
	struct ProbeStep {
		size_t relation = 0;
		const Chains *chains = nullptr; // for a value not in `dense`
		const uint32_t *dense = nullptr;
		size_t dense_size = 0;
		const uint32_t *next = nullptr;
		const Held *held = nullptr;
		const uint32_t *keys = nullptr; // the relation's rows' keys, `width` ids each
		size_t width = 0;
		size_t from = 0, from_slot = 0; // the step whose row gives the probed id, and its slot
	};
	struct ProbeOutput {
		size_t step = kNoRelation, slot = 0; // no step: the constant
		uint32_t constant = 0;
	};
	std::vector<ProbeStep> probe_steps_;
	std::vector<ProbeOutput> probe_outputs_;
	size_t probing_ = kNoRelation; // the relation they were taken for
	bool prepared_ = false;        // and Derive walks them (ExtendByPrepared)
	// A batch's derivations mostly fall on few answers (a fact table's rows
	// on a few dimension values), and a probe of the answers per derivation
	// was a fifth of a row's cost. So while a Boolean or counting view's
	// batch is walked, each derivation's change is added in a grid indexed
	// by its answer's ids (one or two columns, each a small dictionary id or
	// a small integer), and the answers take the grid's sums once, at the
	// batch's end (FlushTally). Integer sums are exact in any order, so the
	// answers come out the same. A derivation whose ids do not fit goes to
	// the answers directly.
	struct Tally {
		static constexpr uint32_t kSide = 64, kHalf = kSide / 2;
		std::vector<int64_t> change;    // kSide^columns sums, zero when untouched
		std::vector<uint32_t> touched;  // cells that left zero since the last flush (a cell may recur)
		size_t columns = 0;             // 0: off
	};
	Tally tally_;
	// An answer id's place along one side of the grid, or kSide when it has none.
	static uint32_t TallyCode(uint32_t id) {
		if (id & kInlineInteger) {
			uint32_t n = id & ~kInlineInteger;
			return n < Tally::kHalf ? Tally::kHalf + n : Tally::kSide;
		}
		return id < Tally::kHalf ? id : Tally::kSide;
	}
	static uint32_t TallyId(uint32_t code) {
		return code < Tally::kHalf ? code : (code - Tally::kHalf) | kInlineInteger;
	}
	// Adds the grid's sums to the answers and empties it.
	void FlushTally();
	class Probing {
	public:
		Probing(View &view, size_t relation);
		~Probing();
		Probing(const Probing &) = delete;
		Probing &operator=(const Probing &) = delete;

	private:
		View &view_;
	};
	void ExtendByPrepared(size_t relation, uint32_t row, double weight, int64_t sign);
	// Whether the bound rows satisfy condition `c` (across two relations).
	bool Satisfies(size_t c) const;
	// Adds `change` derivations of `value` (the bound rows' weights combined)
	// to the answer the bound rows give.
	void Count(int64_t change, double value);
	// The same for the answer of `key`.
	void CountAnswer(const uint32_t *key, int64_t change, double value);
	// The bound rows' weights combined in relation order: a derivation then
	// has the same value to the last bit whichever of its rows came last.
	double Combined() const;
};

} // namespace drev::ivm
