// The in-memory evaluator of recursive strata: keys encoded as dense integers,
// binary relations with hash or bit-matrix membership and adjacency indexes,
// semi-naive rounds, and value folds by a semiring's addition. Free of DuckDB:
// the engine reads the relations in, runs these, and writes the new rows back.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace drev::memory {

using Code = uint32_t;

// Dense codes for key values: each distinct value gets the next code. Integer
// keys stay integers; once a text key arrives every key is held as text (an
// integer as its decimal form), so values of both kinds still meet.
class KeyDictionary {
public:
	Code Encode(int64_t value) {
		if (!textual_ && value >= 0 && value < kDirectLimit && size_t(value) < direct_.size() && direct_[value]) {
			return direct_[value] - 1; // seen before: the common case, inline
		}
		return EncodeSlow(value);
	}
	Code Encode(const std::string &value);
	size_t Size() const {
		return textual_ ? texts_.size() : integers_.size();
	}
	bool Textual() const {
		return textual_;
	}
	int64_t IntegerAt(Code code) const {
		return integers_[code];
	}
	const std::string &TextAt(Code code) const {
		return texts_[code];
	}
	// The code of a value seen before, if any.
	std::optional<Code> Find(int64_t value) const;
	// For lookups in bulk: the code + 1 of each small nonnegative integer
	// seen, by value (0 for none; values past the end were not seen or are
	// not small). Empty once the keys are text.
	const std::vector<Code> &DirectCodes() const {
		return direct_;
	}
	std::optional<Code> Find(const std::string &value) const;
	// About the bytes the dictionary holds (for a cache's budget).
	size_t Bytes() const;

private:
	// Small nonnegative integers, the usual keys, are looked up by index
	// (code + 1; 0 for none) instead of hashed.
	static constexpr int64_t kDirectLimit = int64_t(1) << 24;
	std::vector<Code> direct_;
	bool textual_ = false;
	std::vector<int64_t> integers_;
	std::unordered_map<int64_t, Code> integer_codes_;
	std::vector<std::string> texts_;
	std::unordered_map<std::string, Code> text_codes_;
	void BecomeTextual();
	Code EncodeSlow(int64_t value);
};

// Which pairs of codes a relation holds: a bit matrix while `nodes` rows of
// whole words stay small (row `left` holds bit `right`), else an
// open-addressing hash set of packed pairs.
class PairSet {
public:
	static constexpr size_t kMaxMatrixBits = size_t(1) << 31; // 256 MB
	explicit PairSet(size_t nodes = 0);
	// True when the pair was not there before.
	bool Insert(Code left, Code right);
	bool Contains(Code left, Code right) const;
	// True when the pair was there (and is no more).
	bool Erase(Code left, Code right);
	// Insert and Contains for a bit matrix that threads read and set at once
	// (each word read and set atomically); a hash set must not be shared.
	bool InsertShared(Code left, Code right) {
		std::atomic_ref<uint64_t> word(bits_[size_t(left) * row_words_ + (right >> 6)]);
		uint64_t mask = uint64_t(1) << (right & 63);
		if (word.load(std::memory_order_relaxed) & mask) {
			return false; // most pairs are found set: look before writing
		}
		return !(word.fetch_or(mask, std::memory_order_relaxed) & mask);
	}
	bool ContainsShared(Code left, Code right) const {
		std::atomic_ref<uint64_t> word(const_cast<uint64_t &>(bits_[size_t(left) * row_words_ + (right >> 6)]));
		return (word.load(std::memory_order_relaxed) >> (right & 63)) & 1;
	}
	bool Matrix() const {
		return !bits_.empty();
	}
	size_t Nodes() const {
		return nodes_;
	}
	// Words per row of the matrix.
	size_t RowWords() const {
		return row_words_;
	}
	// The matrix's words, row after row (empty for a hash set).
	uint64_t *Words() {
		return bits_.data();
	}
	const uint64_t *Words() const {
		return bits_.data();
	}
	// Makes room for codes below `nodes` (more than before), every pair kept:
	// a matrix grows its rows, or becomes a hash set once it would not fit.
	void Grow(size_t nodes);
	// Calls `visit(left, right)` for every pair: a matrix's in code order.
	template <class Visit>
	void ForEach(Visit &&visit) const {
		if (Matrix()) {
			for (size_t row = 0; row < nodes_; ++row) {
				for (size_t w = 0; w < row_words_; ++w) {
					for (uint64_t bits = bits_[row * row_words_ + w]; bits; bits &= bits - 1) {
						visit(Code(row), Code(w * 64 + size_t(__builtin_ctzll(bits))));
					}
				}
			}
			return;
		}
		for (auto key : slots_) {
			if (key != 0) {
				visit(Code((key - 1) >> 32), Code((key - 1) & 0xffffffffu));
			}
		}
	}

private:
	size_t nodes_;
	size_t row_words_ = 0;
	std::vector<uint64_t> bits_;
	std::vector<uint64_t> slots_; // packed pair + 1; 0 is empty
	size_t used_ = 0;
	void GrowSlots();
};

// The pairs of `of` that are in every set of `in` and in none of `out`, in
// code order when every set is a matrix over as many nodes (then computed a
// word at a time, threads over ranges of rows where it pays); otherwise pair
// by pair, in `of`'s order.
std::vector<std::pair<Code, Code>> SelectPairs(const PairSet &of, const std::vector<const PairSet *> &in,
                                               const std::vector<const PairSet *> &out);

// The same over rows of bits laid out as a PairSet's matrix (`row_words`
// words per row, `nodes` rows): appends to `into` the pairs of `of_words` set
// in every array of `in_words` and in none of `out_words`, in code order.
void AppendPairsOfRows(std::vector<std::pair<Code, Code>> &into, size_t nodes, size_t row_words,
                       const uint64_t *of_words, const std::vector<const uint64_t *> &in_words,
                       const std::vector<const uint64_t *> &out_words);

// A binary relation over codes. Pairs are kept in insertion order: the first
// `existing` were there before the evaluation, the rest it derived. A base
// relation read from SQL may hold a pair twice, with no membership, until
// Reset (EvaluateRules resets every relation first; SparseClosure reads
// pairs alone).
struct Relation {
	std::vector<std::pair<Code, Code>> pairs;
	PairSet members;
	size_t existing = 0;
	// False when the caller reads what the evaluation derived from `members`
	// alone: rounds on threads then leave their pairs out of `pairs` (only
	// `ungathered` counts them), saving a copy of every pair derived.
	bool gather = true;
	size_t ungathered = 0;
	bool want_forward = false, want_backward = false;
	std::vector<std::vector<Code>> forward, backward; // by left / by right, over every pair indexed

	// Adds a pair unless held; true when added. Indexes follow at Index().
	bool Add(Code left, Code right);
	// Sets up membership for codes below `nodes`; pairs added before are kept.
	void Reset(size_t nodes);
	// Holds `distinct` (no pair twice), the first `held` of them there before
	// the evaluation, in place of every pair held now; `holding` is their
	// membership, and sets the codes the indexes cover.
	void Replace(std::vector<std::pair<Code, Code>> distinct, size_t held, PairSet holding);
	// Takes `gone` (pairs it may hold, each once) out of its membership, its
	// pairs (the others keep their order) and its indexes: one pass over the
	// pairs, and over the index lists of the codes `gone` names.
	void Remove(const std::vector<std::pair<Code, Code>> &gone);
	// Extends the wanted indexes over pairs [from, pairs.size()).
	void Index(size_t from);
	// The same over pairs held elsewhere (not yet in `pairs`).
	void Index(const std::pair<Code, Code> *begin, const std::pair<Code, Code> *end);
};

// One atom of a body: relation(left variable, right variable).
struct Atom {
	size_t relation;
	size_t left, right;
};

// head(head_left, head_right) :- atoms, and every pair of `distinct` variables differs.
struct Rule {
	std::vector<Atom> body;
	size_t head;
	size_t head_left, head_right;
	std::vector<std::pair<size_t, size_t>> distinct;
	size_t variables = 0; // variables are numbered 0..variables-1
};

// Runs `rules` to a fixpoint over `relations` by semi-naive rounds: in every
// round each rule joins, for one atom of a relation in `recursive` at a time,
// the pairs that relation gained in the round before (every pair it holds in
// the first round). Returns the number of rounds. Every head variable must
// occur in the body.
size_t EvaluateRules(const std::vector<Rule> &rules, std::vector<Relation> &relations,
                     const std::vector<bool> &recursive, size_t nodes);

// Extends a fixpoint of positive `rules` after relations gained pairs, where
// every relation already holds what the rules derived before (`members` and
// `pairs` alike) and relation r's pairs from `gained[r]` on are the new ones
// (no pair twice, each in `members`). Semi-naive from those pairs alone: a
// round joins, for every atom of every rule in turn, only what its relation
// gained the round before, the other atoms over everything held, so the work
// follows what the new pairs derive, not what the relations hold. Indexes
// missing for a join are made once and kept in the relations. Codes must be
// below `nodes`, which every relation's membership and indexes cover. Answers
// the pairs each relation gained by the rules (appended to its `pairs` too).
std::vector<std::vector<std::pair<Code, Code>>>
ExtendRules(const std::vector<Rule> &rules, std::vector<Relation> &relations, const std::vector<size_t> &gained);

// What a retraction took away, and what it derived again on the way.
struct Retraction {
	std::vector<std::pair<Code, Code>> lost; // R's pairs no derivation reaches any more
	// R's pairs from here on were taken and are derived all the same: new to
	// what a later ExtendRules joins, not a change of R.
	size_t rederived_from = 0;
};

// Takes pairs away from a fixpoint of positive `rules` of one recursive
// relation R held in `relations` (R's every pair, `facts` the ones among
// them stored as facts; each base relation's pairs once; every membership
// and index over as many codes): `removed[r]` are pairs base relation r held
// and holds no more. R loses the pairs no derivation reaches any more, every
// base relation its removed pairs; after it, ExtendRules from `rederived_from`
// (and from any pairs the bases gain) brings R to a fixpoint again. The work
// follows what the removed pairs derived, not what R holds:
// - a closure (the shape SparseClosure searches, steps on one side only, no
//   sources): R(a, c) :- R(a, b), B(b, c) keeps each left code's pairs apart
//   from every other's (R = S B*, S the facts and the copies' pairs), so
//   only the left codes a lost pair could have served are closed again:
//   those whose S lost a pair, and those R takes to the start of a lost step
//   no other path of what is left bridges (a step (u, v) with v still
//   reached from u changes nobody's pairs). Left steps alike, by right codes;
// - any other rules by delete and rederive: the pairs some derivation of
//   them used a removed pair in are taken (semi-naive from the removed
//   pairs, over R as it was), then those still derived in one step from
//   what is left are put back (at `rederived_from`). Once more than half of
//   a relation of thousands of pairs is taken, deriving it whole costs less:
//   then nothing is retracted.
// Nothing, having changed nothing (but indexes made), for more than one
// recursive relation, or where delete and rederive gives up.
std::optional<Retraction> RetractRules(const std::vector<Rule> &rules, std::vector<Relation> &relations,
                                       const std::vector<bool> &recursive,
                                       const std::vector<std::pair<Code, Code>> &facts,
                                       const std::vector<std::vector<std::pair<Code, Code>>> &removed);

// The closure, when `rules` compute one: one relation R written by
// R(a, c) :- B(a, b), R(b, c) rules (or, every one, R(a, c) :- R(a, b), B(b, c))
// and copies R(a, b) :- B(a, b), every B not recursive, over a graph too
// sparse for EvaluateRules's rows of bits. Found by a search from every node
// over the bases' pairs (threads over runs of nodes), reading only the
// relations' `pairs`: R's pairs held before and derived, each once, grouped
// by left code. With `ranks` (a place per code), the pairs come out ordered
// by (rank of left, rank of right) instead, as a bulk write wants them, for
// about the cost of sorting each left code's few targets. `found`, when
// given, counts the pairs found so far while the search runs (for a caller
// deciding early how they will be written). The right-step form may also
// restrict every rule's head to left codes x of one relation M holding
// (x, x), by an atom M(a, a) on the head's left variable (a goal-directed
// evaluation's): then only those codes are searched from, dense graph or
// not, while they are few. Nothing for any other shape or a dense closure.
std::optional<std::vector<std::pair<Code, Code>>> SparseClosure(const std::vector<Rule> &rules,
                                                                const std::vector<Relation> &relations,
                                                                const std::vector<bool> &recursive, size_t nodes,
                                                                const std::vector<Code> *ranks = nullptr,
                                                                std::atomic<size_t> *found = nullptr);

// True when SparseClosure computes `rules` over `relations`.
bool IsSparseClosure(const std::vector<Rule> &rules, const std::vector<Relation> &relations,
                     const std::vector<bool> &recursive, size_t nodes);

// The relation M of the closure `rules` compute restricted to the left codes
// x of M's pairs (x, x) (a goal-directed evaluation's), if they are such a
// closure: read off the rules alone, before any pair is read. Then every pair
// derived has its left code among M's, and no other left code's pairs depend
// on it.
std::optional<size_t> ClosureSources(const std::vector<Rule> &rules, const std::vector<Relation> &relations,
                                     const std::vector<bool> &recursive);

// Lists of pairs of codes below a number of nodes, grouped by left code in
// one counting pass: the right codes of left code k are right[start[k] ..
// start[k + 1]), in the order they came (a pair listed twice is there twice).
// Sets over sparse relations, where a bit matrix would be mostly zeros.
struct PairIndex {
	std::vector<size_t> start;
	std::vector<Code> right;
	PairIndex(size_t nodes, const std::vector<const std::vector<std::pair<Code, Code>> *> &lists);
	size_t Nodes() const {
		return start.size() - 1;
	}
};

// The pairs of `of` that are in every index of `in` and in none of `out`, each
// once, grouped by left code in code order (threads over runs of left codes
// where it pays). Every index covers as many nodes.
std::vector<std::pair<Code, Code>> SelectListed(const PairIndex &of, const std::vector<const PairIndex *> &in,
                                                const std::vector<const PairIndex *> &out);

// A semiring's addition, and the product of a value with an edge's weight.
enum class FoldAdd { MIN, MAX, SUM };
enum class FoldTimes { PLUS, TIMES, LEAST, GREATEST };

// A recursive value: value[to] = add over rows (value[from] times weight), also
// over seed rows, and for MIN and MAX over the value the key already holds.
struct FoldProblem {
	FoldAdd add = FoldAdd::MIN;
	FoldTimes times = FoldTimes::PLUS;
	std::vector<std::optional<double>> current; // per key code, before the evaluation
	std::vector<std::pair<Code, double>> seeds; // values of rules that do not read the recursion
	struct Edge {
		Code from, to;
		std::optional<double> weight;
	};
	std::vector<Edge> edges;
};

struct FoldResult {
	std::vector<std::optional<double>> values;
	std::vector<bool> changed; // per key: set by the evaluation to another value than before
	size_t rounds = 0;
	bool settled = true; // false when `max_rounds` passed with values still moving
	bool ordered = false; // settled by best-first order instead of rounds
};

// Settles the fold. Where the product never improves a value (nonnegative
// weights for a MIN of sums, weights in [0, 1] and nonnegative values for a
// MAX of products) the best value comes first from a priority queue, each key
// settled once; otherwise rounds in which every key folds the values of the
// round before, the missing value of a key standing for the semiring's zero
// (LEAST and GREATEST skip it as SQL's do), and a SUM replacing a value
// whenever it moves by more than 1e-6.
FoldResult EvaluateFold(const FoldProblem &problem, size_t max_rounds);

// A value keyed by a pair (carried key, node), where every rule reading the
// recursion keeps the carried key and moves the node along an edge:
// value(c, to) = add over edges (value(c, from) times weight), over seeds, and
// for MIN and MAX over the value a held row has. Each carried key folds on
// its own over the shared edges, as EvaluateFold does for one key.
struct PairFoldProblem {
	FoldAdd add = FoldAdd::MIN;
	FoldTimes times = FoldTimes::PLUS;
	size_t keys = 0; // node codes are below this
	struct Row {
		Code carried, node;
		std::optional<double> value;
	};
	std::vector<Row> held;  // rows stored by hand (a row may hold no value)
	std::vector<Row> seeds; // values of rules that do not read the recursion
	std::vector<FoldProblem::Edge> edges;
};

struct PairFoldResult {
	std::vector<PairFoldProblem::Row> values; // every pair held or derived, by carried key then node
	size_t rounds = 0;    // the most any carried key took
	bool settled = true;
	bool ordered = false;
};

// Every pair folded (FoldPairs below), collected in code order; `threads` as
// PairFoldOptions::threads.
PairFoldResult EvaluatePairFold(const PairFoldProblem &problem, size_t max_rounds, size_t threads = 0);

// One carried key's pairs once folded: `nodes` lists the nodes holding a row
// (a value, or a held row without one) in the order asked for; `value` and
// `has_value` are indexed by node code and valid only at those nodes.
struct FoldedKey {
	Code carried;
	const std::vector<Code> &nodes;
	const double *value;
	const uint8_t *has_value;
};

// Receives a fold per pair key by key. Prepare is called once, on the calling
// thread, before any key; Visit on the thread that folded the key, where
// `worker` (below the workers prepared) names that thread and `part` is the
// key's place in the order. Keys of one worker come one at a time; a visit
// must touch only what belongs to its worker or its part.
class PairFoldVisitor {
public:
	virtual ~PairFoldVisitor() = default;
	virtual void Prepare(size_t workers, size_t parts) = 0;
	virtual void Visit(size_t worker, size_t part, const FoldedKey &key) = 0;
};

struct PairFoldOptions {
	size_t max_rounds = 10000;
	// Each code's place in the order the keys are visited in and each key's
	// nodes are listed in; code order when null.
	const std::vector<Code> *ranks = nullptr;
	// Carried keys to visit even when no held row or seed starts them (they
	// hold no pairs then): keys whose pairs were derived before, say.
	std::vector<Code> also_carried;
	// Threads to fold on; 0 for as many as pay (at most the machine's cores, and 8).
	size_t threads = 0;
};

struct PairFoldRun {
	size_t rounds = 0; // the most any carried key took
	bool settled = true; // false when a key did not settle within max_rounds (the visits then stop)
	bool ordered = false;
	size_t workers = 1;
};

// Folds each carried key on its own over the shared edges (as
// EvaluatePairFold), keys spread over threads with scratch of their own, and
// hands every key's pairs to `visitor`. An exception thrown by a visit stops
// the other threads and is thrown again here.
PairFoldRun FoldPairs(const PairFoldProblem &problem, const PairFoldOptions &options, PairFoldVisitor &visitor);

} // namespace drev::memory
