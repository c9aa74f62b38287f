// The in-memory evaluator. See memory.hpp.
#include "datalog/memory.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <queue>
#include <span>
#include <stdexcept>
#include <thread>

#include "common/threads.hpp"
#include "engine/interrupt.hpp"

namespace drev::memory {

// ---- keys ----

Code KeyDictionary::EncodeSlow(int64_t value) {
	if (textual_) {
		return Encode(std::to_string(value));
	}
	if (value >= 0 && value < kDirectLimit) {
		if (size_t(value) >= direct_.size()) {
			direct_.resize(std::max(size_t(value) + 1, direct_.size() * 2), 0);
		}
		auto &slot = direct_[value];
		if (slot == 0) {
			integers_.push_back(value);
			slot = Code(integers_.size());
		}
		return slot - 1;
	}
	auto [at, inserted] = integer_codes_.emplace(value, Code(integers_.size()));
	if (inserted) {
		integers_.push_back(value);
	}
	return at->second;
}

Code KeyDictionary::Encode(const std::string &value) {
	if (!textual_) {
		BecomeTextual();
	}
	auto [at, inserted] = text_codes_.emplace(value, Code(texts_.size()));
	if (inserted) {
		texts_.push_back(value);
	}
	return at->second;
}

std::optional<Code> KeyDictionary::Find(int64_t value) const {
	if (textual_) {
		return Find(std::to_string(value));
	}
	if (value >= 0 && value < kDirectLimit) {
		return size_t(value) < direct_.size() && direct_[value] ? std::optional<Code>(direct_[value] - 1)
		                                                        : std::nullopt;
	}
	auto at = integer_codes_.find(value);
	return at == integer_codes_.end() ? std::nullopt : std::optional<Code>(at->second);
}

std::optional<Code> KeyDictionary::Find(const std::string &value) const {
	if (!textual_) {
		return std::nullopt; // integer keys only so far: text matches none of them as text
	}
	auto at = text_codes_.find(value);
	return at == text_codes_.end() ? std::nullopt : std::optional<Code>(at->second);
}

size_t KeyDictionary::Bytes() const {
	// a hash map's entry: the pair, a link and a bucket slot
	constexpr size_t kPerEntry = 2 * sizeof(void *);
	size_t bytes = sizeof(*this) + direct_.capacity() * sizeof(Code) + integers_.capacity() * sizeof(int64_t) +
	               integer_codes_.size() * (sizeof(std::pair<int64_t, Code>) + kPerEntry);
	for (auto &text : texts_) {
		bytes += 2 * (sizeof(std::string) + text.capacity()) + sizeof(Code) + kPerEntry;
	}
	return bytes;
}

void KeyDictionary::BecomeTextual() {
	textual_ = true;
	for (auto value : integers_) {
		text_codes_.emplace(std::to_string(value), Code(texts_.size()));
		texts_.push_back(std::to_string(value));
	}
	integers_.clear();
	integer_codes_.clear();
	direct_.clear();
}

// ---- pair membership ----

namespace {

uint64_t Pack(Code left, Code right) {
	return (uint64_t(left) << 32) | right;
}

uint64_t Mix(uint64_t key) {
	key ^= key >> 33;
	key *= 0xff51afd7ed558ccdULL;
	key ^= key >> 33;
	key *= 0xc4ceb9fe1a85ec53ULL;
	key ^= key >> 33;
	return key;
}

} // namespace

namespace {

size_t WordsPerRow(size_t nodes) {
	return (nodes + 63) / 64;
}

bool MatrixFits(size_t nodes) {
	return nodes > 0 && nodes * WordsPerRow(nodes) * 64 <= PairSet::kMaxMatrixBits;
}

} // namespace

PairSet::PairSet(size_t nodes) : nodes_(nodes) {
	if (MatrixFits(nodes)) {
		row_words_ = WordsPerRow(nodes);
		bits_.assign(nodes * row_words_, 0);
	} else {
		slots_.assign(1024, 0);
	}
}

bool PairSet::Insert(Code left, Code right) {
	if (!bits_.empty()) {
		uint64_t &word = bits_[size_t(left) * row_words_ + (right >> 6)];
		uint64_t mask = uint64_t(1) << (right & 63);
		if (word & mask) {
			return false;
		}
		word |= mask;
		return true;
	}
	if ((used_ + 1) * 2 > slots_.size()) {
		GrowSlots();
	}
	uint64_t key = Pack(left, right) + 1;
	size_t mask = slots_.size() - 1;
	for (size_t at = Mix(key) & mask;; at = (at + 1) & mask) {
		if (slots_[at] == key) {
			return false;
		}
		if (slots_[at] == 0) {
			slots_[at] = key;
			++used_;
			return true;
		}
	}
}

bool PairSet::Contains(Code left, Code right) const {
	if (!bits_.empty()) {
		return (bits_[size_t(left) * row_words_ + (right >> 6)] >> (right & 63)) & 1;
	}
	uint64_t key = Pack(left, right) + 1;
	size_t mask = slots_.size() - 1;
	for (size_t at = Mix(key) & mask;; at = (at + 1) & mask) {
		if (slots_[at] == key) {
			return true;
		}
		if (slots_[at] == 0) {
			return false;
		}
	}
}

bool PairSet::Erase(Code left, Code right) {
	if (!bits_.empty()) {
		uint64_t &word = bits_[size_t(left) * row_words_ + (right >> 6)];
		uint64_t mask = uint64_t(1) << (right & 63);
		bool held = word & mask;
		word &= ~mask;
		return held;
	}
	uint64_t key = Pack(left, right) + 1;
	size_t mask = slots_.size() - 1;
	size_t at = Mix(key) & mask;
	for (; slots_[at] != key; at = (at + 1) & mask) {
		if (slots_[at] == 0) {
			return false;
		}
	}
	// Backward shift: each key after the hole that could have sat in it moves
	// up, so that every probe still meets its key before an empty slot.
	for (size_t next = (at + 1) & mask; slots_[next] != 0; next = (next + 1) & mask) {
		size_t home = Mix(slots_[next]) & mask;
		bool stays = at <= next ? (at < home && home <= next) : (at < home || home <= next);
		if (!stays) {
			slots_[at] = slots_[next];
			at = next;
		}
	}
	slots_[at] = 0;
	--used_;
	return true;
}

void PairSet::Grow(size_t nodes) {
	if (nodes <= nodes_) {
		return;
	}
	if (!Matrix()) {
		nodes_ = nodes;
		return;
	}
	PairSet grown(nodes);
	if (grown.Matrix()) {
		for (size_t row = 0; row < nodes_; ++row) {
			std::copy_n(&bits_[row * row_words_], row_words_, &grown.bits_[row * grown.row_words_]);
		}
	} else {
		ForEach([&](Code left, Code right) { grown.Insert(left, right); });
	}
	*this = std::move(grown);
}

void PairSet::GrowSlots() {
	std::vector<uint64_t> old(slots_.size() * 2, 0);
	old.swap(slots_);
	size_t mask = slots_.size() - 1;
	for (auto key : old) {
		if (key == 0) {
			continue;
		}
		size_t at = Mix(key) & mask;
		while (slots_[at] != 0) {
			at = (at + 1) & mask;
		}
		slots_[at] = key;
	}
}

std::vector<std::pair<Code, Code>> SelectPairs(const PairSet &of, const std::vector<const PairSet *> &in,
                                               const std::vector<const PairSet *> &out) {
	std::vector<std::pair<Code, Code>> selected;
	auto alike = [&](const PairSet *set) { return set->Matrix() && set->Nodes() == of.Nodes(); };
	if (!of.Matrix() || !std::all_of(in.begin(), in.end(), alike) || !std::all_of(out.begin(), out.end(), alike)) {
		of.ForEach([&](Code left, Code right) {
			for (auto *set : in) {
				if (!set->Contains(left, right)) {
					return;
				}
			}
			for (auto *set : out) {
				if (set->Contains(left, right)) {
					return;
				}
			}
			selected.emplace_back(left, right);
		});
		return selected;
	}
	std::vector<const uint64_t *> in_words, out_words;
	for (auto *set : in) {
		in_words.push_back(set->Words());
	}
	for (auto *set : out) {
		out_words.push_back(set->Words());
	}
	AppendPairsOfRows(selected, of.Nodes(), of.RowWords(), of.Words(), in_words, out_words);
	return selected;
}

namespace {

// `count` pairs (all zero) in a vector whose memory threads touched first:
// mapping a large block's pages one by one on a single thread costs more than
// writing them, so its pages are mapped by threads before the vector's own
// single-threaded initialisation writes them again, now mapped.
std::vector<std::pair<Code, Code>> PairsOfSize(size_t count) {
	std::vector<std::pair<Code, Code>> pairs;
	pairs.reserve(count);
	auto *bytes = reinterpret_cast<unsigned char *>(pairs.data());
	size_t size = count * sizeof(std::pair<Code, Code>);
	size_t parts = ThreadsFor(count);
	if (parts > 1) {
		RunParts(parts, [&](size_t part) {
			std::memset(bytes + size * part / parts, 0, size * (part + 1) / parts - size * part / parts);
		});
	}
	pairs.resize(count);
	return pairs;
}

} // namespace

void AppendPairsOfRows(std::vector<std::pair<Code, Code>> &into, size_t nodes, size_t row_words,
                       const uint64_t *of_words, const std::vector<const uint64_t *> &in_words,
                       const std::vector<const uint64_t *> &out_words) {
	auto word = [&, ins = in_words.size(), outs = out_words.size()](size_t at) {
		uint64_t bits = of_words[at];
		for (size_t i = 0; i < ins; ++i) {
			bits &= in_words[i][at];
		}
		for (size_t i = 0; i < outs; ++i) {
			bits &= ~out_words[i][at];
		}
		return bits;
	};
	// Each row's pairs counted (a few loads a word: threads only over large
	// matrices), then threads take runs of rows of about the same number of
	// pairs, each writing where the counts put its rows.
	std::vector<size_t> start(nodes + 1, 0);
	start[0] = into.size();
	size_t parts = ThreadsFor(nodes * row_words, size_t(1) << 16);
	RunParts(parts, [&](size_t part) {
		for (size_t row = nodes * part / parts; row < nodes * (part + 1) / parts; ++row) {
			size_t count = 0;
			for (size_t w = 0; w < row_words; ++w) {
				// most words of a sparse matrix are zero: no count for them (the
				// count is a library call where the target lacks the instruction)
				if (uint64_t bits = word(row * row_words + w)) {
					count += size_t(std::popcount(bits));
				}
			}
			start[row + 1] = count;
		}
	});
	std::partial_sum(start.begin(), start.end(), start.begin());
	if (start[nodes] == into.size()) {
		return;
	}
	auto grown = PairsOfSize(start[nodes]);
	std::copy(into.begin(), into.end(), grown.begin());
	into.swap(grown);
	parts = ThreadsFor(start[nodes] - start[0]);
	auto runs = BalancedRuns(start, parts);
	RunParts(parts, [&](size_t part) {
		for (size_t row = runs[part]; row < runs[part + 1]; ++row) {
			auto *out = into.data() + start[row];
			for (size_t w = 0; w < row_words; ++w) {
				for (uint64_t bits = word(row * row_words + w); bits; bits &= bits - 1) {
					*out++ = {Code(row), Code(w * 64 + size_t(__builtin_ctzll(bits)))};
				}
			}
		}
	});
}

// ---- relations ----

bool Relation::Add(Code left, Code right) {
	if (!members.Insert(left, right)) {
		return false;
	}
	pairs.emplace_back(left, right);
	return true;
}

void Relation::Reset(size_t nodes) {
	members = PairSet(nodes);
	std::vector<std::pair<Code, Code>> kept;
	kept.swap(pairs);
	size_t held = existing;
	existing = 0;
	for (size_t i = 0; i < kept.size(); ++i) {
		if (Add(kept[i].first, kept[i].second) && i < held) {
			++existing;
		}
	}
	forward.assign(want_forward ? nodes : 0, {});
	backward.assign(want_backward ? nodes : 0, {});
	Index(0);
}

void Relation::Replace(std::vector<std::pair<Code, Code>> distinct, size_t held, PairSet holding) {
	pairs = std::move(distinct);
	existing = held;
	members = std::move(holding);
	size_t nodes = members.Nodes();
	forward.assign(want_forward ? nodes : 0, {});
	backward.assign(want_backward ? nodes : 0, {});
	Index(0);
}

void Relation::Remove(const std::vector<std::pair<Code, Code>> &gone) {
	size_t erased = 0;
	for (auto [left, right] : gone) {
		erased += members.Erase(left, right) ? 1 : 0;
	}
	if (!erased) {
		return;
	}
	// Only pairs of a left code a lost pair names are looked up.
	std::vector<uint8_t> touched(members.Nodes(), 0);
	for (auto [left, right] : gone) {
		if (left < touched.size()) {
			touched[left] = 1;
		}
	}
	size_t out = 0, held = 0;
	for (size_t i = 0; i < pairs.size(); ++i) {
		auto [left, right] = pairs[i];
		if ((left >= touched.size() || !touched[left]) || members.Contains(left, right)) {
			held += i < existing ? 1 : 0;
			pairs[out++] = pairs[i];
		}
	}
	pairs.resize(out);
	existing = held;
	// Only the lists of codes a lost pair names change.
	auto prune = [&](std::vector<std::vector<Code>> &lists, bool by_left) {
		std::vector<Code> codes;
		for (auto [left, right] : gone) {
			codes.push_back(by_left ? left : right);
		}
		std::sort(codes.begin(), codes.end());
		codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
		for (auto code : codes) {
			if (code >= lists.size()) {
				continue;
			}
			auto &list = lists[code];
			list.erase(std::remove_if(list.begin(), list.end(),
			                          [&](Code other) {
				                          return by_left ? !members.Contains(code, other)
				                                         : !members.Contains(other, code);
			                          }),
			           list.end());
		}
	};
	if (want_forward) {
		prune(forward, true);
	}
	if (want_backward) {
		prune(backward, false);
	}
}

void Relation::Index(size_t from) {
	Index(pairs.data() + from, pairs.data() + pairs.size());
}

void Relation::Index(const std::pair<Code, Code> *begin, const std::pair<Code, Code> *end) {
	if (!want_forward && !want_backward) {
		return; // nothing to index, however many pairs
	}
	for (auto *pair = begin; pair != end; ++pair) {
		auto [left, right] = *pair;
		if (want_forward) {
			forward[left].push_back(right);
		}
		if (want_backward) {
			backward[right].push_back(left);
		}
	}
}

// ---- semi-naive rounds ----

namespace {

constexpr Code kUnbound = std::numeric_limits<Code>::max();

// How one atom is read once some variables are bound.
enum class Probe { CHECK, FORWARD, BACKWARD, SCAN };

struct Step {
	const Atom *atom;
	Probe probe;
};

// The order a rule's atoms are joined in with the variables `bound` bound
// before any (and atom `first`, when given, read first, from its delta):
// each next atom is the one with the most variables bound so far.
std::vector<Step> PlanJoinFrom(const Rule &rule, std::optional<size_t> first, std::vector<bool> bound) {
	std::vector<bool> used(rule.body.size(), false);
	std::vector<Step> steps;
	auto take = [&](size_t index) {
		auto &atom = rule.body[index];
		Probe probe = bound[atom.left] && bound[atom.right] ? Probe::CHECK
		              : bound[atom.left]                    ? Probe::FORWARD
		              : bound[atom.right]                   ? Probe::BACKWARD
		                                                    : Probe::SCAN;
		steps.push_back({&atom, probe});
		bound[atom.left] = bound[atom.right] = true;
		used[index] = true;
	};
	if (first) {
		take(*first);
	}
	while (steps.size() < rule.body.size()) {
		size_t best = 0;
		int best_score = -1;
		for (size_t i = 0; i < rule.body.size(); ++i) {
			if (used[i]) {
				continue;
			}
			int score = int(bound[rule.body[i].left]) + int(bound[rule.body[i].right]);
			if (score > best_score) {
				best = i;
				best_score = score;
			}
		}
		take(best);
	}
	return steps;
}

// Atom `first` read first, from its delta, nothing bound before it.
std::vector<Step> PlanJoin(const Rule &rule, size_t first) {
	return PlanJoinFrom(rule, first, std::vector<bool>(rule.variables, false));
}

// Every atom joined with the head's variables bound: whether a given pair is derived.
std::vector<Step> PlanHeadBound(const Rule &rule) {
	std::vector<bool> bound(rule.variables, false);
	bound[rule.head_left] = bound[rule.head_right] = true;
	return PlanJoinFrom(rule, std::nullopt, std::move(bound));
}

// Where a join's pairs go instead of its head's membership (a retraction's
// over-deletion): into `into`, and only pairs the head holds and `unless` lacks.
struct Retarget {
	PairSet *into;
	const PairSet *unless;
};

class Join {
public:
	// `shared`: other joins of the same round run on other threads at once,
	// every relation they write holding its membership as a bit matrix, which
	// is then read and set a word at a time atomically.
	Join(const Rule &rule, std::vector<Relation> &relations, std::vector<std::vector<std::pair<Code, Code>>> &fresh,
	     bool shared = false, const Retarget *retarget = nullptr)
	    : rule_(rule), relations_(relations), fresh_(fresh), values_(rule.variables, kUnbound), shared_(shared),
	      retarget_(retarget) {
	}

	// Joins every step (planned by PlanHeadBound) with the head's variables
	// bound to (left, right): the pair is derived when some row joins.
	void RunHeadBound(const std::vector<Step> &steps, Code left, Code right) {
		if (rule_.head_left == rule_.head_right && left != right) {
			return;
		}
		steps_ = &steps;
		values_[rule_.head_left] = left;
		values_[rule_.head_right] = right;
		Advance(0);
		values_[rule_.head_left] = values_[rule_.head_right] = kUnbound;
	}

	// Joins the pairs [from, to) of the first step's relation with the rest.
	void Run(const std::vector<Step> &steps, size_t from, size_t to) {
		auto &pairs = relations_[steps[0].atom->relation].pairs;
		Run(steps, pairs.data() + from, pairs.data() + to);
	}

	// Joins `pairs`, read as the first step's atom, with the rest.
	void Run(const std::vector<Step> &steps, const std::pair<Code, Code> *begin, const std::pair<Code, Code> *end) {
		steps_ = &steps;
		auto &atom = *steps[0].atom;
		for (auto *pair = begin; pair != end; ++pair) {
			Bind(atom, pair->first, pair->second, 1);
		}
	}

private:
	const Rule &rule_;
	std::vector<Relation> &relations_;
	std::vector<std::vector<std::pair<Code, Code>>> &fresh_;
	std::vector<Code> values_;
	const std::vector<Step> *steps_ = nullptr;
	bool shared_;
	const Retarget *retarget_;

	// Binds the atom's variables to (left, right) unless they hold other values, then goes on.
	void Bind(const Atom &atom, Code left, Code right, size_t next) {
		Code old_left = values_[atom.left];
		if (old_left != kUnbound && old_left != left) {
			return;
		}
		values_[atom.left] = left;
		Code old_right = values_[atom.right];
		if (old_right == kUnbound || old_right == right) {
			values_[atom.right] = right;
			Advance(next);
			values_[atom.right] = old_right;
		}
		values_[atom.left] = old_left;
	}

	void Advance(size_t index) {
		if (index == steps_->size()) {
			Emit();
			return;
		}
		auto &step = (*steps_)[index];
		auto &atom = *step.atom;
		auto &relation = relations_[atom.relation];
		switch (step.probe) {
		case Probe::CHECK:
			if (shared_ && relation.members.Matrix()
			        ? relation.members.ContainsShared(values_[atom.left], values_[atom.right])
			        : relation.members.Contains(values_[atom.left], values_[atom.right])) {
				Advance(index + 1);
			}
			return;
		case Probe::FORWARD: {
			Code left = values_[atom.left];
			auto &targets = relation.forward[left];
			for (size_t i = 0, n = targets.size(); i < n; ++i) {
				Bind(atom, left, targets[i], index + 1);
			}
			return;
		}
		case Probe::BACKWARD: {
			Code right = values_[atom.right];
			auto &sources = relation.backward[right];
			for (size_t i = 0, n = sources.size(); i < n; ++i) {
				Bind(atom, sources[i], right, index + 1);
			}
			return;
		}
		case Probe::SCAN:
			for (size_t i = 0, n = relation.pairs.size(); i < n; ++i) {
				Bind(atom, relation.pairs[i].first, relation.pairs[i].second, index + 1);
			}
			return;
		}
	}

	void Emit() {
		for (auto &[a, b] : rule_.distinct) {
			if (values_[a] == values_[b]) {
				return;
			}
		}
		Code left = values_[rule_.head_left], right = values_[rule_.head_right];
		// Membership takes the pair at once, so a pair derived twice in a round is kept once.
		auto &members = relations_[rule_.head].members;
		if (retarget_) {
			if (members.Contains(left, right) && !retarget_->unless->Contains(left, right) &&
			    retarget_->into->Insert(left, right)) {
				fresh_[rule_.head].emplace_back(left, right);
			}
			return;
		}
		if (shared_ ? members.InsertShared(left, right) : members.Insert(left, right)) {
			fresh_[rule_.head].emplace_back(left, right);
		}
	}
};

// The closure shape: R(a, c) :- B(a, b), R(b, c) (a left step) or R(a, c) :-
// R(a, b), B(b, c) (a right step), and copies R(a, b) :- B(a, b), with every B
// not recursive and R the one relation the rules write. Every rule may also
// hold one atom M(a, a) on its head's left variable, the same M throughout
// (the left keys a goal-directed evaluation asks for): then only right steps,
// which carry that variable unchanged, are of the shape.
struct ClosureForm {
	size_t head = 0;
	struct Step {
		size_t base;
		bool left;
	};
	std::vector<Step> steps;
	std::vector<size_t> copies;
	size_t base_pairs = 0; // pairs of every relation not recursive
	// M: only its codes x holding (x, x) start derivations (R's pairs held
	// before stand for every left code).
	std::optional<size_t> sources;
};

// The rule's body without its one atom M(a, a) on the head's left variable
// (M not recursive), and M; the body as it is and nothing when it holds none.
std::pair<std::vector<Atom>, std::optional<size_t>> WithoutSourceAtom(const Rule &rule,
                                                                      const std::vector<bool> &recursive) {
	std::vector<Atom> body;
	std::optional<size_t> sources;
	for (auto &atom : rule.body) {
		bool on_left = atom.left == rule.head_left && atom.right == rule.head_left && !recursive[atom.relation];
		if (on_left && !sources && rule.body.size() > 1) {
			sources = atom.relation;
			continue;
		}
		body.push_back(atom);
	}
	return {std::move(body), sources};
}

std::optional<ClosureForm> ClosureFormOf(const std::vector<Rule> &rules, const std::vector<Relation> &relations,
                                         const std::vector<bool> &recursive) {
	if (rules.empty()) {
		return std::nullopt;
	}
	ClosureForm form;
	size_t head = form.head = rules.front().head;
	form.sources = WithoutSourceAtom(rules.front(), recursive).second;
	for (auto &rule : rules) {
		auto [body, sources] = WithoutSourceAtom(rule, recursive);
		if (sources != form.sources) {
			return std::nullopt;
		}
		if (rule.head == head && body.size() == 1 && rule.distinct.empty() && !recursive[body[0].relation] &&
		    body[0].left != body[0].right && rule.head_left == body[0].left && rule.head_right == body[0].right) {
			form.copies.push_back(body[0].relation);
			continue;
		}
		if (rule.head != head || body.size() != 2 || !rule.distinct.empty() || rule.variables != 3) {
			return std::nullopt;
		}
		auto &first = body[0], &second = body[1];
		auto distinct = [](size_t x, size_t y, size_t z) { return x != y && y != z && x != z; };
		if (!recursive[first.relation] && second.relation == head && first.right == second.left &&
		    rule.head_left == first.left && rule.head_right == second.right &&
		    distinct(first.left, first.right, second.right) && !form.sources) {
			form.steps.push_back({first.relation, true});
		} else if (first.relation == head && !recursive[second.relation] && first.right == second.left &&
		           rule.head_left == first.left && rule.head_right == second.right &&
		           distinct(first.left, first.right, second.right)) {
			form.steps.push_back({second.relation, false});
		} else {
			return std::nullopt;
		}
	}
	for (size_t r = 0; r < relations.size(); ++r) {
		if (recursive[r] && r != head) {
			return std::nullopt;
		}
		form.base_pairs += recursive[r] ? 0 : relations[r].pairs.size();
	}
	return form;
}

// A round on rows of bits costs a whole row per node that gained pairs: worth
// it when the closure is dense, as it is once nodes have two or more edges on
// average (a random graph then has a strongly connected core of most nodes); a
// sparse graph's long thin paths go faster searched pair by pair.
bool ClosureIsDense(const ClosureForm &form, size_t nodes) {
	return MatrixFits(nodes) && form.base_pairs >= 2 * nodes;
}

// The closure shape runs on rows of bits: a round ORs whole rows of new pairs
// into the rows that reach them, 64 pairs a word, instead of joining pair by
// pair. Each row takes in what its own pairs bring it, so threads take rows
// without sharing any. The rows end up as the relation's membership matrix as
// they are. Returns false, having changed nothing, for any other shape or when
// the closure is sparse.
bool ClosureByRows(const std::vector<Rule> &rules, std::vector<Relation> &relations,
                   const std::vector<bool> &recursive, size_t nodes, size_t &rounds) {
	if (nodes == 0) {
		return false;
	}
	auto form = ClosureFormOf(rules, relations, recursive);
	if (!form || form->sources || !ClosureIsDense(*form, nodes)) {
		return false; // rows of bits close from every left code, not from a few
	}
	PairSet members(nodes);
	size_t head = form->head;
	auto &steps = form->steps;
	auto &copies = form->copies;
	size_t words = members.RowWords();
	using Rows = std::vector<uint64_t>;
	auto set = [&](uint64_t *rows, Code a, Code b) { rows[a * words + (b >> 6)] |= uint64_t(1) << (b & 63); };
	auto &relation = relations[head];
	// The members' matrix is the rows held; `hand` the pairs held before as
	// facts, every other pair of the relation being derived.
	uint64_t *held = members.Words();
	Rows hand(nodes * words, 0), delta, fresh(nodes * words, 0);
	for (size_t i = 0; i < relation.pairs.size(); ++i) {
		auto [a, b] = relation.pairs[i];
		set(held, a, b);
		if (i < relation.existing) {
			set(hand.data(), a, b);
		}
	}
	for (auto copy : copies) {
		for (auto [a, b] : relations[copy].pairs) {
			set(held, a, b);
		}
	}
	delta.assign(held, held + nodes * words);
	// Per base relation: where each node leads by it (left steps), or its rows of bits (right steps).
	std::map<size_t, std::vector<std::vector<Code>>> targets;
	std::map<size_t, Rows> base_rows;
	for (auto &step : steps) {
		auto &base = relations[step.base].pairs;
		if (step.left && !targets.count(step.base)) {
			auto &into = targets[step.base];
			into.resize(nodes);
			for (auto [a, b] : base) {
				into[a].push_back(b);
			}
		} else if (!step.left && !base_rows.count(step.base)) {
			auto &into = base_rows[step.base];
			into.assign(nodes * words, 0);
			for (auto [a, b] : base) {
				set(into.data(), a, b);
			}
		}
	}
	auto empty_row = [&](const uint64_t *rows, size_t row) {
		for (size_t w = 0; w < words; ++w) {
			if (rows[row * words + w]) {
				return false;
			}
		}
		return true;
	};
	// Only rows that gained pairs are read, and only rows they can bring
	// something to are written: long, thin graphs take many rounds of few rows.
	std::vector<Code> active, gaining;
	std::vector<char> is_active(nodes, 0), is_gaining(nodes, 0);
	for (size_t row = 0; row < nodes; ++row) {
		if (!empty_row(delta.data(), row)) {
			active.push_back(Code(row));
			is_active[row] = 1;
		}
	}
	// Who reaches each node by a left step's base, to find the rows a round writes.
	std::map<size_t, std::vector<std::vector<Code>>> sources;
	for (auto &[base, into] : targets) {
		auto &from = sources[base];
		from.resize(nodes);
		for (size_t a = 0; a < nodes; ++a) {
			for (auto b : into[a]) {
				from[b].push_back(Code(a));
			}
		}
	}
	rounds = 0;
	InterruptWatch interrupt;
	while (!active.empty()) {
		interrupt.ThrowIfRequested();
		++rounds;
		gaining.clear();
		auto gain = [&](Code row) {
			if (!is_gaining[row]) {
				is_gaining[row] = 1;
				gaining.push_back(row);
			}
		};
		for (auto &step : steps) {
			for (auto row : active) {
				if (step.left) {
					for (auto a : sources[step.base][row]) {
						gain(a);
					}
				} else {
					gain(row);
				}
			}
		}
		// Each gaining row ORs in, from the rows active this round, what it lacks.
		size_t parts = ThreadsFor(gaining.size() * words * (1 + steps.size()), size_t(1) << 16);
		RunParts(parts, [&](size_t part) {
			for (size_t i = gaining.size() * part / parts; i < gaining.size() * (part + 1) / parts; ++i) {
				Code a = gaining[i];
				uint64_t *out = &fresh[a * words];
				const uint64_t *have = &held[a * words];
				auto merge = [&](const uint64_t *from) {
					for (size_t w = 0; w < words; ++w) {
						out[w] |= from[w] & ~have[w];
					}
				};
				for (auto &step : steps) {
					if (step.left) {
						for (auto b : targets[step.base][a]) {
							if (is_active[b]) {
								merge(&delta[b * words]);
							}
						}
						continue;
					}
					if (!is_active[a]) {
						continue;
					}
					auto &rows = base_rows[step.base];
					for (size_t w = 0; w < words; ++w) {
						for (uint64_t bits = delta[a * words + w]; bits; bits &= bits - 1) {
							merge(&rows[(w * 64 + size_t(__builtin_ctzll(bits))) * words]);
						}
					}
				}
			}
		});
		for (auto row : active) {
			std::fill_n(&delta[row * words], words, 0);
			is_active[row] = 0;
		}
		active.clear();
		for (auto row : gaining) {
			is_gaining[row] = 0;
			if (!empty_row(fresh.data(), row)) {
				active.push_back(row);
				is_active[row] = 1;
				for (size_t w = 0; w < words; ++w) {
					held[row * words + w] |= fresh[row * words + w];
				}
			}
		}
		delta.swap(fresh); // the old delta, all zero now, collects the next round
	}
	// The pairs held by hand first, as they were, then every derived pair by row.
	size_t existing = relation.existing;
	std::vector<std::pair<Code, Code>> pairs(relation.pairs.begin(), relation.pairs.begin() + std::ptrdiff_t(existing));
	AppendPairsOfRows(pairs, nodes, words, held, {}, {hand.data()});
	relation.Replace(std::move(pairs), existing, std::move(members));
	return true;
}

// Threads each holding `bytes` of scratch: at most `parts`, and no more than
// keep the scratch of all of them within 256 MB.
size_t PartsWithin(size_t parts, size_t bytes) {
	constexpr size_t kScratchBytes = size_t(256) << 20;
	return std::clamp<size_t>(kScratchBytes / std::max<size_t>(bytes, 1), 1, std::max<size_t>(parts, 1));
}

} // namespace

namespace {

// A closure restricted to its sources searches from at most one node in this many.
constexpr size_t kFewSourcesPerNode = 8;

// The codes x below `nodes` for which `sources` holds (x, x), each once, in code order.
std::vector<Code> SourceCodes(const Relation &sources, size_t nodes) {
	std::vector<Code> codes;
	for (auto [a, b] : sources.pairs) {
		if (a == b && a < nodes) {
			codes.push_back(a);
		}
	}
	std::sort(codes.begin(), codes.end());
	codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
	return codes;
}

// The closure form SparseClosure searches, if `rules` are one.
std::optional<ClosureForm> SparseForm(const std::vector<Rule> &rules, const std::vector<Relation> &relations,
                                      const std::vector<bool> &recursive, size_t nodes) {
	auto form = ClosureFormOf(rules, relations, recursive);
	if (!form || nodes == 0) {
		return std::nullopt;
	}
	// A search from a few left codes is cheap however dense the graph: rows
	// of bits would close it from every one.
	bool few_sources =
	    form->sources && SourceCodes(relations[*form->sources], nodes).size() * kFewSourcesPerNode <= nodes;
	if (ClosureIsDense(*form, nodes) && !few_sources) {
		return std::nullopt;
	}
	for (auto &step : form->steps) {
		if (step.left != form->steps.front().left) {
			return std::nullopt; // left and right steps mixed: not one search
		}
	}
	return form;
}

} // namespace

namespace {

// How many lost steps are each tested for a path around them (a search over
// what is left); past that every lost step counts as a broken one.
constexpr size_t kBridgeChecks = 64;

// Whether `to` is reached from `from` by one step or more along `next`.
bool Reaches(const std::vector<std::vector<Code>> &next, Code from, Code to, std::vector<uint32_t> &seen,
             uint32_t mark, std::vector<Code> &queue) {
	queue.assign(1, from);
	for (size_t q = 0; q < queue.size(); ++q) {
		for (auto v : next[queue[q]]) {
			if (v == to) {
				return true;
			}
			if (seen[v] != mark) {
				seen[v] = mark;
				queue.push_back(v);
			}
		}
	}
	return false;
}

// RetractRules for a closure (see there); nothing, having changed nothing, for any other shape.
std::optional<Retraction> RetractClosure(const std::vector<Rule> &rules, std::vector<Relation> &relations,
                                         const std::vector<bool> &recursive,
                                         const std::vector<std::pair<Code, Code>> &facts,
                                         const std::vector<std::vector<std::pair<Code, Code>>> &removed) {
	auto form = ClosureFormOf(rules, relations, recursive);
	if (!form || form->sources || removed.size() != relations.size()) {
		return std::nullopt;
	}
	bool left = !form->steps.empty() && form->steps.front().left;
	for (auto &step : form->steps) {
		if (step.left != left) {
			return std::nullopt; // left and right steps mixed: no code's pairs stand apart
		}
	}
	auto &head = relations[form->head];
	size_t nodes = head.members.Nodes();
	for (size_t r = 0; r < relations.size(); ++r) {
		if (relations[r].members.Nodes() != nodes || (recursive[r] && !removed[r].empty())) {
			return std::nullopt;
		}
	}
	// Pairs in the direction the rules carry a code unchanged: (carried, other).
	auto turn = [left](std::pair<Code, Code> pair) {
		return left ? std::pair<Code, Code> {pair.second, pair.first} : pair;
	};
	std::vector<std::optional<PairSet>> gone(relations.size());
	for (size_t r = 0; r < relations.size(); ++r) {
		if (!removed[r].empty()) {
			gone[r].emplace(nodes);
			for (auto [a, b] : removed[r]) {
				gone[r]->Insert(a, b);
			}
		}
	}
	auto left_in = [&](size_t r, std::pair<Code, Code> pair) {
		return relations[r].members.Contains(pair.first, pair.second) &&
		       !(gone[r] && gone[r]->Contains(pair.first, pair.second));
	};
	std::vector<size_t> bases;
	for (auto &step : form->steps) {
		if (std::find(bases.begin(), bases.end(), step.base) == bases.end()) {
			bases.push_back(step.base);
		}
	}
	// What is left: each code's next codes by a step, and each carried code's seeds.
	std::vector<std::vector<Code>> next(nodes), seeds(nodes);
	for (auto base : bases) {
		for (auto pair : relations[base].pairs) {
			if (left_in(base, pair)) {
				auto [u, v] = turn(pair);
				next[u].push_back(v);
			}
		}
	}
	for (auto pair : facts) {
		auto [x, y] = turn(pair);
		seeds[x].push_back(y);
	}
	std::vector<uint8_t> again(nodes, 0); // the carried codes closed again
	for (auto copy : form->copies) {
		for (auto pair : relations[copy].pairs) {
			if (left_in(copy, pair)) {
				auto [x, y] = turn(pair);
				seeds[x].push_back(y);
			}
		}
		for (auto pair : removed[copy]) {
			again[turn(pair).first] = 1;
		}
	}
	// The lost steps no path of what is left goes around.
	std::vector<uint32_t> seen(nodes, 0);
	std::vector<Code> queue, broken;
	uint32_t mark = 0;
	size_t checks = 0;
	InterruptWatch interrupt;
	for (auto base : bases) {
		for (auto pair : removed[base]) {
			bool kept = false;
			for (auto other : bases) {
				kept = kept || left_in(other, pair);
			}
			if (kept) {
				continue; // still a step by another base
			}
			auto [u, v] = turn(pair);
			if (checks++ < kBridgeChecks && Reaches(next, u, v, seen, ++mark, queue)) {
				continue;
			}
			broken.push_back(u);
		}
	}
	std::sort(broken.begin(), broken.end());
	broken.erase(std::unique(broken.begin(), broken.end()), broken.end());
	// Every carried code R takes to the start of a broken step may have used
	// it: looked up code by code for a few broken steps, else read off one
	// pass over R's pairs.
	if (broken.size() * nodes <= head.pairs.size()) {
		for (auto u : broken) {
			interrupt.ThrowIfRequested();
			for (Code x = 0; x < nodes; ++x) {
				if (left ? head.members.Contains(u, x) : head.members.Contains(x, u)) {
					again[x] = 1;
				}
			}
		}
	} else if (!broken.empty()) {
		std::vector<uint8_t> starts(nodes, 0);
		for (auto u : broken) {
			starts[u] = 1;
		}
		for (auto pair : head.pairs) {
			auto [x, y] = turn(pair);
			again[x] |= starts[y];
		}
	}
	// Each of them closed again from its seeds over what is left (a search
	// from each, as SparseClosure's), its pairs held now that the search no
	// longer reaches lost: threads over runs of them, with marks of their own.
	// A row of the matrix is read a word at a time, a few codes' pairs are
	// looked up code by code; otherwise the codes reached are collected and
	// R's pairs read once against them.
	std::vector<Code> rows;
	for (Code x = 0; x < nodes; ++x) {
		if (again[x]) {
			rows.push_back(x);
		}
	}
	const uint64_t *words = !left && head.members.Matrix() ? head.members.Words() : nullptr;
	size_t row_words = head.members.RowWords();
	bool looked_up = words || rows.size() * nodes <= 2 * head.pairs.size();
	size_t parts = std::min(PartsWithin(ThreadsFor(rows.size() * (nodes + form->base_pairs), size_t(1) << 16),
	                                    nodes * (sizeof(uint32_t) + sizeof(Code))),
	                        std::max<size_t>(rows.size(), 1));
	std::vector<std::vector<std::pair<Code, Code>>> found(parts); // lost, or else reached
	RunParts(parts, [&](size_t part) {
		std::vector<uint32_t> reached(nodes, 0);
		std::vector<Code> search;
		auto &out = found[part];
		for (size_t i = rows.size() * part / parts; i < rows.size() * (part + 1) / parts; ++i) {
			if ((i & 63) == 0) {
				interrupt.ThrowIfRequested();
			}
			Code x = rows[i];
			uint32_t here = uint32_t(i) + 1;
			search.clear();
			for (auto y : seeds[x]) {
				if (reached[y] != here) {
					reached[y] = here;
					search.push_back(y);
				}
			}
			for (size_t q = 0; q < search.size(); ++q) {
				for (auto v : next[search[q]]) {
					if (reached[v] != here) {
						reached[v] = here;
						search.push_back(v);
					}
				}
			}
			if (!looked_up) {
				for (auto y : search) {
					out.emplace_back(x, y);
				}
			} else if (words) {
				for (size_t w = 0; w < row_words; ++w) {
					for (uint64_t bits = words[size_t(x) * row_words + w]; bits; bits &= bits - 1) {
						Code y = Code(w * 64 + size_t(__builtin_ctzll(bits)));
						if (reached[y] != here) {
							out.emplace_back(x, y);
						}
					}
				}
			} else {
				for (Code y = 0; y < nodes; ++y) {
					bool held = left ? head.members.Contains(y, x) : head.members.Contains(x, y);
					if (held && reached[y] != here) {
						out.emplace_back(left ? std::pair<Code, Code> {y, x} : std::pair<Code, Code> {x, y});
					}
				}
			}
		}
	});
	std::vector<std::pair<Code, Code>> lost;
	if (looked_up) {
		for (auto &run : found) {
			lost.insert(lost.end(), run.begin(), run.end());
		}
	} else {
		PairSet closed(nodes);
		for (auto &run : found) {
			for (auto [x, y] : run) {
				closed.Insert(x, y);
			}
			run = {};
		}
		for (auto pair : head.pairs) {
			auto [x, y] = turn(pair);
			if (again[x] && !closed.Contains(x, y)) {
				lost.push_back(pair);
			}
		}
	}
	head.Remove(lost);
	for (size_t r = 0; r < relations.size(); ++r) {
		relations[r].Remove(removed[r]);
	}
	size_t held = head.pairs.size();
	return Retraction {std::move(lost), held};
}

} // namespace

bool IsSparseClosure(const std::vector<Rule> &rules, const std::vector<Relation> &relations,
                     const std::vector<bool> &recursive, size_t nodes) {
	return SparseForm(rules, relations, recursive, nodes).has_value();
}

std::optional<size_t> ClosureSources(const std::vector<Rule> &rules, const std::vector<Relation> &relations,
                                     const std::vector<bool> &recursive) {
	auto form = ClosureFormOf(rules, relations, recursive);
	return form ? form->sources : std::nullopt;
}

std::optional<std::vector<std::pair<Code, Code>>> SparseClosure(const std::vector<Rule> &rules,
                                                                const std::vector<Relation> &relations,
                                                                const std::vector<bool> &recursive, size_t nodes,
                                                                const std::vector<Code> *ranks,
                                                                std::atomic<size_t> *found_so_far) {
	auto form = SparseForm(rules, relations, recursive, nodes);
	if (!form) {
		return std::nullopt;
	}
	if (ranks && ranks->size() != nodes) {
		throw std::logic_error("drev: ranks for other than the nodes counted");
	}
	// Copies only (no step) are a search of no steps either way.
	bool left = !form->steps.empty() && form->steps.front().left;
	for (auto &relation : relations) {
		for (auto [a, b] : relation.pairs) {
			if (a >= nodes || b >= nodes) {
				throw std::logic_error("drev: a pair holds a code past the nodes counted");
			}
		}
	}
	// R = B* S (left steps) or S B* (right steps), where B is every step's base
	// and S the pairs R holds with the copies' bases.
	std::vector<const std::vector<std::pair<Code, Code>> *> bases, facts {&relations[form->head].pairs};
	for (auto &step : form->steps) {
		bases.push_back(&relations[step.base].pairs);
	}
	for (auto copy : form->copies) {
		facts.push_back(&relations[copy].pairs);
	}
	PairIndex next(nodes, bases), start(nodes, facts);
	// Restricted to sources: any other left code derives nothing and keeps
	// the pairs R held before.
	std::vector<uint8_t> searched(nodes, !form->sources);
	std::optional<PairIndex> held;
	size_t searches = nodes;
	if (form->sources) {
		auto sources = SourceCodes(relations[*form->sources], nodes);
		searches = sources.size();
		for (auto code : sources) {
			searched[code] = 1;
		}
		held.emplace(nodes, std::vector<const std::vector<std::pair<Code, Code>> *> {&relations[form->head].pairs});
	}
	// Each part searches from every parts-th left code (a few nodes reaching
	// most of the graph are spread over the parts) with marks of its own; in
	// rank order when ranked, each left code's targets then sorted by rank.
	// A part of its own for each search at most: one from a single source
	// runs on this thread.
	size_t parts = std::min(PartsWithin(ThreadsFor(form->base_pairs + start.right.size() + nodes, size_t(1) << 12),
	                                    2 * nodes * sizeof(uint32_t)),
	                        std::max<size_t>(searches, 1));
	std::vector<Code> code_at;
	if (ranks) {
		code_at.resize(nodes);
		for (Code code = 0; code < nodes; ++code) {
			code_at[(*ranks)[code]] = code;
		}
	}
	std::vector<std::vector<std::pair<Code, Code>>> found(parts);
	// With ranks: how many pairs each part found from each of its left codes, in its own order.
	std::vector<std::vector<size_t>> counts(ranks ? parts : 0);
	// Made here, where the statement's start is known; looked at by every part.
	InterruptWatch interrupt;
	RunParts(parts, [&](size_t part) {
		std::vector<uint32_t> visited(nodes, 0), emitted(nodes, 0);
		std::vector<Code> queue, targets;
		std::vector<uint64_t> rank_words(ranks ? (nodes + 63) / 64 : 0, 0);
		auto &out = found[part];
		for (size_t k = part; k < nodes; k += parts) {
			if ((k / parts) % 64 == 0) {
				interrupt.ThrowIfRequested();
			}
			size_t a = ranks ? code_at[k] : k;
			uint32_t mark = uint32_t(a) + 1;
			queue.clear();
			targets.clear();
			auto visit = [&](Code node) {
				if (visited[node] != mark) {
					visited[node] = mark;
					queue.push_back(node);
				}
			};
			auto emit = [&](Code node) {
				if (emitted[node] != mark) {
					emitted[node] = mark;
					targets.push_back(node);
				}
			};
			if (!searched[a]) {
				for (auto i = held->start[a]; i < held->start[a + 1]; ++i) {
					emit(held->right[i]);
				}
			} else if (left) {
				visit(Code(a)); // a reaches by B*: a, and whatever its steps lead to
			} else {
				for (auto i = start.start[a]; i < start.start[a + 1]; ++i) {
					visit(start.right[i]);
				}
			}
			for (size_t q = 0; q < queue.size(); ++q) {
				Code at = queue[q];
				if (left) {
					for (auto i = start.start[at]; i < start.start[at + 1]; ++i) {
						emit(start.right[i]);
					}
				} else {
					emit(at);
				}
				for (auto i = next.start[at]; i < next.start[at + 1]; ++i) {
					visit(next.right[i]);
				}
			}
			if (ranks) {
				// Into rank order, by the ranks themselves: a bitmap of ranks
				// for many targets, a sort of plain numbers for few.
				for (auto &target : targets) {
					target = (*ranks)[target];
				}
				if (targets.size() * 8 >= rank_words.size()) {
					for (auto rank : targets) {
						rank_words[rank >> 6] |= uint64_t(1) << (rank & 63);
					}
					targets.clear();
					for (size_t w = 0; w < rank_words.size(); ++w) {
						for (uint64_t word = rank_words[w]; word; word &= word - 1) {
							targets.push_back(code_at[w * 64 + size_t(std::countr_zero(word))]);
						}
						rank_words[w] = 0;
					}
				} else {
					std::sort(targets.begin(), targets.end());
					for (auto &target : targets) {
						target = code_at[target];
					}
				}
				counts[part].push_back(targets.size());
			}
			for (auto b : targets) {
				out.emplace_back(Code(a), b);
			}
			if (found_so_far) {
				found_so_far->fetch_add(targets.size(), std::memory_order_relaxed);
			}
		}
	});
	size_t total = 0;
	for (auto &run : found) {
		total += run.size();
	}
	if (parts == 1) {
		return std::move(found.front());
	}
	std::vector<std::pair<Code, Code>> pairs;
	if (!ranks) {
		pairs.reserve(total);
		for (auto &run : found) {
			pairs.insert(pairs.end(), run.begin(), run.end());
			run = {};
		}
		return pairs;
	}
	// Ranked: the parts' runs interleave by rank; each part's run of rank k
	// goes where the ranks before k end, copied on the part's own thread.
	std::vector<std::vector<size_t>> at(parts);
	for (size_t part = 0; part < parts; ++part) {
		at[part].resize(counts[part].size());
	}
	for (size_t k = 0, offset = 0; k < nodes; ++k) {
		at[k % parts][k / parts] = offset;
		offset += counts[k % parts][k / parts];
	}
	pairs.resize(total);
	RunParts(parts, [&](size_t part) {
		auto from = found[part].begin();
		for (size_t i = 0; i < counts[part].size(); ++i) {
			std::copy(from, from + std::ptrdiff_t(counts[part][i]), pairs.begin() + std::ptrdiff_t(at[part][i]));
			from += std::ptrdiff_t(counts[part][i]);
		}
		found[part] = {};
	});
	return pairs;
}

PairIndex::PairIndex(size_t nodes, const std::vector<const std::vector<std::pair<Code, Code>> *> &lists)
    : start(nodes + 1, 0) {
	for (auto *list : lists) {
		for (auto [a, b] : *list) {
			if (a >= nodes || b >= nodes) {
				throw std::logic_error("drev: a pair holds a code past the nodes counted");
			}
			++start[a + 1];
		}
	}
	std::partial_sum(start.begin(), start.end(), start.begin());
	right.resize(start[nodes]);
	std::vector<size_t> next(start.begin(), start.end() - 1);
	for (auto *list : lists) {
		for (auto [a, b] : *list) {
			right[next[a]++] = b;
		}
	}
}

std::vector<std::pair<Code, Code>> SelectListed(const PairIndex &of, const std::vector<const PairIndex *> &in,
                                                const std::vector<const PairIndex *> &out) {
	size_t nodes = of.Nodes();
	std::vector<const PairIndex *> sets(in.begin(), in.end());
	sets.insert(sets.end(), out.begin(), out.end());
	for (auto *set : sets) {
		if (set->Nodes() != nodes) {
			throw std::logic_error("drev: pair indexes over different numbers of nodes");
		}
	}
	// Per left code: each set's right codes marked (the mark names the left
	// code, so marks are never cleared), then `of`'s own read against them.
	size_t parts = PartsWithin(ThreadsFor(of.right.size() + nodes, size_t(1) << 16),
	                           (sets.size() + 1) * nodes * sizeof(uint32_t));
	std::vector<std::vector<std::pair<Code, Code>>> found(parts);
	RunParts(parts, [&](size_t part) {
		std::vector<std::vector<uint32_t>> marks(sets.size(), std::vector<uint32_t>(nodes, 0));
		std::vector<uint32_t> taken(nodes, 0);
		auto &into = found[part];
		for (size_t a = nodes * part / parts; a < nodes * (part + 1) / parts; ++a) {
			if (of.start[a] == of.start[a + 1]) {
				continue;
			}
			uint32_t mark = uint32_t(a) + 1;
			for (size_t s = 0; s < sets.size(); ++s) {
				auto &set = *sets[s];
				for (size_t i = set.start[a]; i < set.start[a + 1]; ++i) {
					marks[s][set.right[i]] = mark;
				}
			}
			for (size_t i = of.start[a]; i < of.start[a + 1]; ++i) {
				Code b = of.right[i];
				if (taken[b] == mark) {
					continue;
				}
				bool keep = true;
				for (size_t s = 0; s < sets.size() && keep; ++s) {
					keep = (marks[s][b] == mark) == (s < in.size());
				}
				if (keep) {
					taken[b] = mark;
					into.emplace_back(Code(a), b);
				}
			}
		}
	});
	if (parts == 1) {
		return std::move(found.front());
	}
	std::vector<std::pair<Code, Code>> pairs;
	for (auto &run : found) {
		pairs.insert(pairs.end(), run.begin(), run.end());
		run = {};
	}
	return pairs;
}

namespace {

// Appends every vector of `parts` to `into`, in order: many pairs are copied
// on threads, each part to its own place.
void AppendAll(std::vector<std::pair<Code, Code>> &into,
               const std::vector<const std::vector<std::pair<Code, Code>> *> &parts) {
	size_t before = into.size(), gained = 0;
	std::vector<size_t> at;
	for (auto *part : parts) {
		at.push_back(before + gained);
		gained += part->size();
	}
	if (!gained) {
		return;
	}
	if (before + gained > into.capacity()) {
		into.reserve(std::max(before + gained, 2 * into.capacity()));
	}
	if (ThreadsFor(gained, size_t(1) << 17) <= 1) {
		for (auto *part : parts) {
			into.insert(into.end(), part->begin(), part->end());
		}
		return;
	}
	into.resize(before + gained);
	RunParts(parts.size(), [&](size_t p) { std::copy(parts[p]->begin(), parts[p]->end(), into.begin() + at[p]); });
}

} // namespace

namespace {

// A rule joined from one of its atoms: the atom's delta is read first, or,
// for a rule reading no recursive relation, every pair of its first atom once,
// in the first round.
struct Plan {
	const Rule *rule;
	std::vector<Step> steps;
	bool once;
};

using PairRun = std::span<const std::pair<Code, Code>>;

// Semi-naive rounds where every join runs on threads over bit matrices and no
// join scans a recursive relation whole: a round's new pairs stay in the
// vectors the threads wrote them to, the next round reads them there, and
// each relation's `pairs` takes them all once at the end. Appending every
// round's pairs as they come would copy each pair again (and fault in new
// memory) in every round; only a scan needs them in one place.
size_t RoundsOnThreads(const std::vector<Plan> &plans, std::vector<Relation> &relations) {
	using Pairs = std::vector<std::pair<Code, Code>>;
	// Every pair derived, by relation, in the order derived; a round's delta
	// is the last runs of it.
	std::vector<std::vector<std::unique_ptr<Pairs>>> derived(relations.size());
	std::vector<std::vector<PairRun>> delta(relations.size());
	for (size_t r = 0; r < relations.size(); ++r) {
		delta[r].push_back(PairRun(relations[r].pairs));
	}
	std::vector<std::vector<Pairs>> found;
	size_t rounds = 0;
	InterruptWatch interrupt;
	for (bool first = true;; first = false) {
		interrupt.ThrowIfRequested();
		++rounds;
		found.clear();
		for (auto &plan : plans) {
			if (plan.once && !first) {
				continue; // its body reads nothing that changes
			}
			auto relation = plan.steps[0].atom->relation;
			std::vector<PairRun> runs =
			    plan.once ? std::vector<PairRun> {PairRun(relations[relation].pairs)} : delta[relation];
			size_t total = 0;
			for (auto &run : runs) {
				total += run.size();
			}
			size_t parts = ThreadsFor(total * plan.steps.size(), size_t(1) << 13);
			size_t first_part = found.size();
			found.resize(first_part + parts, std::vector<Pairs>(relations.size()));
			RunParts(parts, [&](size_t part) {
				Join join(*plan.rule, relations, found[first_part + part], parts > 1);
				// this part's share [from, to) of the runs laid end to end
				size_t from = total * part / parts, to = total * (part + 1) / parts, at = 0;
				for (auto &run : runs) {
					size_t begin = std::max(from, at), end = std::min(to, at + run.size());
					if (begin < end) {
						join.Run(plan.steps, run.data() + (begin - at), run.data() + (end - at));
					}
					at += run.size();
				}
			});
		}
		bool grew = false;
		for (size_t r = 0; r < relations.size(); ++r) {
			delta[r].clear();
			for (auto &own : found) {
				if (own[r].empty()) {
					continue;
				}
				derived[r].push_back(std::make_unique<Pairs>(std::move(own[r])));
				auto &pairs = *derived[r].back();
				relations[r].Index(pairs.data(), pairs.data() + pairs.size());
				delta[r].push_back(PairRun(pairs));
				grew = true;
			}
		}
		if (!grew) {
			break;
		}
	}
	for (size_t r = 0; r < relations.size(); ++r) {
		std::vector<const Pairs *> parts;
		size_t gained = 0;
		for (auto &pairs : derived[r]) {
			parts.push_back(pairs.get());
			gained += pairs->size();
		}
		if (!relations[r].gather) {
			relations[r].ungathered = gained;
			continue;
		}
		AppendAll(relations[r].pairs, parts);
	}
	return rounds;
}

// Ends a round of semi-naive joins: each relation takes the pairs the round
// derived for it (`fresh`, then the first `found_parts` parts of `found`),
// indexes them and makes them the next round's delta [delta_begin,
// delta_end). False when no relation gained a pair: the fixpoint stands.
bool EndRound(std::vector<Relation> &relations, std::vector<std::vector<std::pair<Code, Code>>> &fresh,
              const std::vector<std::vector<std::vector<std::pair<Code, Code>>>> &found, size_t found_parts,
              std::vector<size_t> &delta_begin, std::vector<size_t> &delta_end) {
	bool grew = false;
	for (size_t r = 0; r < relations.size(); ++r) {
		auto &relation = relations[r];
		std::vector<const std::vector<std::pair<Code, Code>> *> derived {&fresh[r]};
		for (size_t part = 0; part < found_parts; ++part) {
			derived.push_back(&found[part][r]);
		}
		size_t before = relation.pairs.size();
		AppendAll(relation.pairs, derived);
		fresh[r].clear();
		relation.Index(before);
		delta_begin[r] = before;
		delta_end[r] = relation.pairs.size();
		grew = grew || delta_end[r] > before;
	}
	return grew;
}

// A plan per atom of every rule, that atom read first from its delta.
std::vector<Plan> DeltaPlans(const std::vector<Rule> &rules) {
	std::vector<Plan> plans;
	for (auto &rule : rules) {
		for (size_t i = 0; i < rule.body.size(); ++i) {
			plans.push_back({&rule, PlanJoin(rule, i), false});
		}
	}
	return plans;
}

// Makes the indexes `plans` probe that no earlier join wanted, over every
// pair once; kept in the relations from then on.
void IndexFor(const std::vector<Plan> &plans, std::vector<Relation> &relations) {
	for (auto &plan : plans) {
		for (auto &step : plan.steps) {
			auto &relation = relations[step.atom->relation];
			bool forward = step.probe == Probe::FORWARD && !relation.want_forward;
			bool backward = step.probe == Probe::BACKWARD && !relation.want_backward;
			if (!forward && !backward) {
				continue;
			}
			size_t nodes = relation.members.Nodes();
			bool had_forward = relation.want_forward, had_backward = relation.want_backward;
			relation.want_forward = forward;
			relation.want_backward = backward;
			(forward ? relation.forward : relation.backward).assign(nodes, {});
			relation.Index(0);
			relation.want_forward = had_forward || forward;
			relation.want_backward = had_backward || backward;
		}
	}
}

} // namespace

size_t EvaluateRules(const std::vector<Rule> &rules, std::vector<Relation> &relations,
                     const std::vector<bool> &recursive, size_t nodes) {
	std::vector<Plan> plans;
	for (auto &rule : rules) {
		for (auto &atom : rule.body) {
			if (atom.left >= rule.variables || atom.right >= rule.variables) {
				throw std::logic_error("drev: an atom names a variable the rule does not count");
			}
		}
		bool reads_recursion = false;
		for (size_t i = 0; i < rule.body.size(); ++i) {
			if (recursive[rule.body[i].relation]) {
				plans.push_back({&rule, PlanJoin(rule, i), false});
				reads_recursion = true;
			}
		}
		if (!reads_recursion && !rule.body.empty()) {
			plans.push_back({&rule, PlanJoin(rule, 0), true});
		}
	}
	for (auto &plan : plans) {
		for (auto &step : plan.steps) {
			auto &relation = relations[step.atom->relation];
			relation.want_forward |= step.probe == Probe::FORWARD;
			relation.want_backward |= step.probe == Probe::BACKWARD;
		}
	}
	size_t row_rounds = 0;
	if (ClosureByRows(rules, relations, recursive, nodes, row_rounds)) {
		return row_rounds;
	}
	for (auto &relation : relations) {
		relation.Reset(nodes);
	}
	bool shared = true; // joins may run on threads: every relation written is a bit matrix
	for (auto &rule : rules) {
		shared = shared && relations[rule.head].members.Matrix();
	}
	// The first round reads every pair a recursive relation holds as new.
	std::vector<size_t> delta_begin(relations.size(), 0), delta_end(relations.size());
	for (size_t r = 0; r < relations.size(); ++r) {
		delta_end[r] = relations[r].pairs.size();
	}
	bool scans_recursion = false;
	for (auto &plan : plans) {
		for (size_t i = 1; i < plan.steps.size(); ++i) {
			scans_recursion |= plan.steps[i].probe == Probe::SCAN && recursive[plan.steps[i].atom->relation];
		}
	}
	if (shared && !scans_recursion) {
		return RoundsOnThreads(plans, relations);
	}
	std::vector<std::vector<std::pair<Code, Code>>> fresh(relations.size());
	size_t rounds = 0;
	// What joins on threads derived in a round, part by part, in the order of
	// the parts: `found_parts` of them in use, their vectors kept from round to
	// round so that each grows once, not again every round.
	std::vector<std::vector<std::vector<std::pair<Code, Code>>>> found;
	size_t found_parts = 0;
	InterruptWatch interrupt;
	for (bool first = true;; first = false) {
		interrupt.ThrowIfRequested();
		++rounds;
		found_parts = 0;
		for (auto &plan : plans) {
			if (plan.once && !first) {
				continue; // its body reads nothing that changes
			}
			auto relation = plan.steps[0].atom->relation;
			size_t from = plan.once ? 0 : delta_begin[relation];
			size_t to = plan.once ? relations[relation].pairs.size() : delta_end[relation];
			// Many pairs to join: threads over runs of them, each collecting
			// what it derives, where every relation written is a bit matrix.
			size_t parts = shared ? ThreadsFor((to - from) * plan.steps.size(), size_t(1) << 13) : 1;
			if (parts <= 1) {
				Join(*plan.rule, relations, fresh).Run(plan.steps, from, to);
				continue;
			}
			size_t first_part = found_parts;
			found_parts += parts;
			if (found.size() < found_parts) {
				found.resize(found_parts, std::vector<std::vector<std::pair<Code, Code>>>(relations.size()));
			}
			RunParts(parts, [&](size_t part) {
				auto &own = found[first_part + part];
				for (auto &pairs : own) {
					pairs.clear();
				}
				Join(*plan.rule, relations, own, true)
				    .Run(plan.steps, from + (to - from) * part / parts, from + (to - from) * (part + 1) / parts);
			});
		}
		if (!EndRound(relations, fresh, found, found_parts, delta_begin, delta_end)) {
			return rounds;
		}
	}
}

std::vector<std::vector<std::pair<Code, Code>>>
ExtendRules(const std::vector<Rule> &rules, std::vector<Relation> &relations, const std::vector<size_t> &gained) {
	// Every atom may read new pairs: base relations gain them first, heads after.
	auto plans = DeltaPlans(rules);
	IndexFor(plans, relations);
	std::vector<size_t> delta_begin(gained), delta_end(relations.size());
	std::vector<size_t> start(relations.size());
	for (size_t r = 0; r < relations.size(); ++r) {
		delta_end[r] = relations[r].pairs.size();
		start[r] = delta_end[r];
	}
	std::vector<std::vector<std::pair<Code, Code>>> fresh(relations.size());
	InterruptWatch interrupt;
	for (;;) {
		interrupt.ThrowIfRequested();
		for (auto &plan : plans) {
			auto relation = plan.steps[0].atom->relation;
			if (delta_begin[relation] < delta_end[relation]) {
				Join(*plan.rule, relations, fresh).Run(plan.steps, delta_begin[relation], delta_end[relation]);
			}
		}
		if (!EndRound(relations, fresh, {}, 0, delta_begin, delta_end)) {
			break;
		}
	}
	std::vector<std::vector<std::pair<Code, Code>>> derived(relations.size());
	for (size_t r = 0; r < relations.size(); ++r) {
		derived[r].assign(relations[r].pairs.begin() + std::ptrdiff_t(start[r]), relations[r].pairs.end());
	}
	return derived;
}

namespace {

// Delete and rederive gives up once it has taken more than half of a
// relation of at least this many pairs (see RetractRules).
constexpr size_t kRederiveAtLeast = 4096;

} // namespace

std::optional<Retraction> RetractRules(const std::vector<Rule> &rules, std::vector<Relation> &relations,
                                       const std::vector<bool> &recursive,
                                       const std::vector<std::pair<Code, Code>> &facts,
                                       const std::vector<std::vector<std::pair<Code, Code>>> &removed) {
	if (removed.size() != relations.size() || std::count(recursive.begin(), recursive.end(), true) != 1) {
		return std::nullopt;
	}
	size_t head = size_t(std::find(recursive.begin(), recursive.end(), true) - recursive.begin());
	for (auto &rule : rules) {
		if (rule.head != head) {
			return std::nullopt;
		}
	}
	if (!removed[head].empty()) {
		return std::nullopt; // R's own pairs go by what derives them, never as given
	}
	if (auto closed = RetractClosure(rules, relations, recursive, facts, removed)) {
		return closed;
	}
	auto &held = relations[head];
	size_t nodes = held.members.Nodes();
	// Over-deletion, semi-naive from the removed pairs over the relations as
	// they were: every pair of R a derivation of which read a pair taken.
	auto plans = DeltaPlans(rules);
	IndexFor(plans, relations);
	PairSet taken(nodes), fact_set(nodes);
	for (auto [left, right] : facts) {
		fact_set.Insert(left, right);
	}
	Retarget target {&taken, &fact_set};
	std::vector<std::vector<std::pair<Code, Code>>> delta(removed), fresh(relations.size());
	std::vector<std::pair<Code, Code>> over;
	InterruptWatch interrupt;
	for (bool any = true; any;) {
		interrupt.ThrowIfRequested();
		for (auto &plan : plans) {
			auto &pairs = delta[plan.steps[0].atom->relation];
			if (!pairs.empty()) {
				Join(*plan.rule, relations, fresh, false, &target)
				    .Run(plan.steps, pairs.data(), pairs.data() + pairs.size());
			}
		}
		any = false;
		for (size_t r = 0; r < relations.size(); ++r) {
			delta[r] = std::move(fresh[r]);
			fresh[r].clear();
			any = any || !delta[r].empty();
		}
		over.insert(over.end(), delta[head].begin(), delta[head].end());
		if (held.pairs.size() >= kRederiveAtLeast && over.size() * 2 > held.pairs.size()) {
			// Most of R taken: deriving it whole (on threads, over rows of
			// bits where they fit) costs less than rederiving pair by pair.
			// Nothing was changed but indexes made.
			return std::nullopt;
		}
	}
	held.Remove(over);
	for (size_t r = 0; r < relations.size(); ++r) {
		relations[r].Remove(removed[r]);
	}
	// Rederivation: a pair taken that a rule still derives in one step from
	// what is left comes back (what it derives in turn, ExtendRules finds).
	std::vector<std::vector<Step>> bound;
	std::vector<Plan> bound_plans;
	for (auto &rule : rules) {
		bound.push_back(rule.body.empty() ? std::vector<Step> {} : PlanHeadBound(rule));
		bound_plans.push_back({&rule, bound.back(), false});
	}
	IndexFor(bound_plans, relations);
	size_t rederived_from = held.pairs.size();
	for (size_t i = 0; i < over.size(); ++i) {
		if ((i & 1023) == 0) {
			interrupt.ThrowIfRequested();
		}
		for (size_t r = 0; r < rules.size(); ++r) {
			if (!rules[r].body.empty() && !held.members.Contains(over[i].first, over[i].second)) {
				Join(rules[r], relations, fresh).RunHeadBound(bound[r], over[i].first, over[i].second);
			}
		}
	}
	held.pairs.insert(held.pairs.end(), fresh[head].begin(), fresh[head].end());
	held.Index(rederived_from);
	std::erase_if(over, [&](auto pair) { return held.members.Contains(pair.first, pair.second); });
	return Retraction {std::move(over), rederived_from};
}

// ---- value folds ----

namespace {

std::optional<double> Product(FoldTimes times, std::optional<double> value, std::optional<double> weight) {
	switch (times) {
	case FoldTimes::PLUS:
		return value && weight ? std::optional<double>(*value + *weight) : std::nullopt;
	case FoldTimes::TIMES:
		return value && weight ? std::optional<double>(*value * *weight) : std::nullopt;
	case FoldTimes::LEAST:
		if (!value || !weight) {
			return value ? value : weight; // a missing argument is skipped
		}
		return std::min(*value, *weight);
	case FoldTimes::GREATEST:
		if (!value || !weight) {
			return value ? value : weight;
		}
		return std::max(*value, *weight);
	}
	return std::nullopt;
}

// True when `candidate` is a better value than `held` for a MIN or MAX.
bool Better(FoldAdd add, double candidate, double held) {
	return add == FoldAdd::MIN ? candidate < held : candidate > held;
}

// Items grouped by key as compressed rows: the items of key k are
// items[start[k]..start[k + 1]), in their own order. `key_of(i)` gives item
// i's key, or `keys` or more to leave the item out.
struct KeyGroups {
	std::vector<uint32_t> start;
	std::vector<uint32_t> items;

	template <class KeyOf>
	KeyGroups(size_t keys, size_t count, KeyOf key_of) : start(keys + 1, 0) {
		for (size_t i = 0; i < count; ++i) {
			if (size_t key = key_of(i); key < keys) {
				++start[key + 1];
			}
		}
		for (size_t k = 0; k < keys; ++k) {
			start[k + 1] += start[k];
		}
		items.resize(start[keys]);
		std::vector<uint32_t> next(start.begin(), start.end() - 1);
		for (size_t i = 0; i < count; ++i) {
			if (size_t key = key_of(i); key < keys) {
				items[next[key]++] = uint32_t(i);
			}
		}
	}
};

// The edges of a fold by their `from` key (compressed rows); edges whose ends
// lie outside the keys are left out.
struct FoldGraph {
	std::vector<uint32_t> start; // edges of key k: [start[k], start[k + 1])
	std::vector<Code> to;
	std::vector<std::optional<double>> weight;

	FoldGraph(size_t keys, const std::vector<FoldProblem::Edge> &edges) {
		KeyGroups groups(keys, edges.size(), [&](size_t i) {
			auto &edge = edges[i];
			return edge.from < keys && edge.to < keys ? size_t(edge.from) : keys;
		});
		start = std::move(groups.start);
		to.reserve(groups.items.size());
		weight.reserve(groups.items.size());
		for (auto i : groups.items) {
			to.push_back(edges[i].to);
			weight.push_back(edges[i].weight);
		}
	}
	size_t Keys() const {
		return start.size() - 1;
	}
};

// A product that can only make a value worse, so the best value is final first.
// `weights_within(low, high)` tells whether every weight present lies in [low, high].
template <class WeightsWithin>
bool OrderedIsSoundWithin(FoldAdd add, FoldTimes times, WeightsWithin &&weights_within, bool values_nonnegative) {
	if (add == FoldAdd::SUM) {
		return false;
	}
	constexpr double kInf = std::numeric_limits<double>::infinity();
	switch (times) {
	case FoldTimes::PLUS:
		return add == FoldAdd::MIN ? weights_within(0, kInf) : weights_within(-kInf, 0);
	case FoldTimes::TIMES:
		return add == FoldAdd::MAX && weights_within(0, 1) && values_nonnegative;
	case FoldTimes::LEAST:
	case FoldTimes::GREATEST:
		return false; // a missing value makes the weight itself a candidate: kept to rounds
	}
	return false;
}

bool OrderedIsSound(FoldAdd add, FoldTimes times, const FoldGraph &graph, bool values_nonnegative) {
	auto within = [&](double low, double high) {
		return std::all_of(graph.weight.begin(), graph.weight.end(), [&](const std::optional<double> &weight) {
			return !weight || (*weight >= low && *weight <= high);
		});
	};
	return OrderedIsSoundWithin(add, times, within, values_nonnegative);
}

bool Nonnegative(const std::vector<std::optional<double>> &values, const std::vector<std::pair<Code, double>> &seeds) {
	for (auto &value : values) {
		if (value && !(*value >= 0)) {
			return false;
		}
	}
	for (auto &[key, value] : seeds) {
		if (!(value >= 0)) {
			return false;
		}
	}
	return true;
}

// One fold over `graph`, starting from `values` (updated in place). A key
// offers its value along its edges when it has one, or when `exists` says it
// is a row (a row without a value still offers LEAST and GREATEST the weight
// itself, as SQL's do); an empty `exists` means every key is a row.
struct FoldOutcome {
	size_t rounds = 0;
	bool settled = true;
};


FoldOutcome FoldRounds(FoldAdd add, FoldTimes times, const FoldGraph &graph, std::vector<std::optional<double>> &values,
                       const std::vector<bool> &exists, const std::vector<std::pair<Code, double>> &seeds,
                       size_t max_rounds) {
	FoldOutcome outcome;
	size_t keys = values.size();
	std::vector<std::optional<double>> candidate(keys);
	auto offer = [&](Code key, std::optional<double> value) {
		if (!value) {
			return;
		}
		auto &held = candidate[key];
		if (!held) {
			held = value;
		} else if (add == FoldAdd::SUM) {
			*held += *value;
		} else if (Better(add, *value, *held)) {
			held = value;
		}
	};
	std::vector<std::pair<Code, double>> updates;
	InterruptWatch interrupt;
	while (true) {
		interrupt.ThrowIfRequested();
		if (outcome.rounds == max_rounds) {
			outcome.settled = false;
			return outcome;
		}
		++outcome.rounds;
		std::fill(candidate.begin(), candidate.end(), std::nullopt);
		for (auto &[key, value] : seeds) {
			offer(key, value);
		}
		for (Code from = 0; from < keys; ++from) {
			if (!values[from] && !(exists.empty() || exists[from])) {
				continue;
			}
			for (auto at = graph.start[from], end = graph.start[from + 1]; at < end; ++at) {
				offer(graph.to[at], Product(times, values[from], graph.weight[at]));
			}
		}
		updates.clear();
		for (Code key = 0; key < keys; ++key) {
			if (!candidate[key]) {
				continue;
			}
			auto &held = values[key];
			double next = *candidate[key];
			bool change;
			if (add == FoldAdd::SUM) {
				change = !held || std::fabs(*held - next) > 1e-6;
			} else {
				if (held && !Better(add, next, *held)) {
					next = *held;
				}
				change = !held || next != *held;
			}
			if (change) {
				updates.emplace_back(key, next);
			}
		}
		for (auto [key, value] : updates) {
			values[key] = value;
		}
		if (updates.empty()) {
			return outcome;
		}
	}
}

} // namespace


namespace {

// The edges of an ordered fold: compressed rows with plain weights, the
// edges without one left out (an ordered fold never takes them).
struct OrderedGraph {
	std::vector<uint32_t> start;
	std::vector<Code> to;
	std::vector<double> weight;

	explicit OrderedGraph(const FoldGraph &graph) : start(graph.start.size(), 0) {
		size_t keys = graph.Keys();
		for (size_t k = 0; k < keys; ++k) {
			start[k + 1] = start[k];
			for (auto at = graph.start[k]; at < graph.start[k + 1]; ++at) {
				if (graph.weight[at]) {
					to.push_back(graph.to[at]);
					weight.push_back(*graph.weight[at]);
					++start[k + 1];
				}
			}
		}
	}

	// Straight from the edges (ends below `keys`, a weight present), each key's
	// in the order they came: a fold settled best-first needs no FoldGraph.
	OrderedGraph(size_t keys, const std::vector<FoldProblem::Edge> &edges) : start(keys + 1, 0) {
		auto kept = [keys](const FoldProblem::Edge &edge) { return edge.from < keys && edge.to < keys && edge.weight; };
		for (auto &edge : edges) {
			if (kept(edge)) {
				++start[edge.from + 1];
			}
		}
		for (size_t k = 0; k < keys; ++k) {
			start[k + 1] += start[k];
		}
		to.resize(start[keys]);
		weight.resize(start[keys]);
		std::vector<uint32_t> next(start.begin(), start.end() - 1);
		for (auto &edge : edges) {
			if (kept(edge)) {
				auto at = next[edge.from]++;
				to[at] = edge.to;
				weight[at] = *edge.weight;
			}
		}
	}
};

// Rows of one kind (held or seeds) grouped by carried key: the rows of key k
// are at[start[k]..start[k + 1]).
struct ByCarried {
	std::vector<uint32_t> start;
	std::vector<uint32_t> at;

	ByCarried(size_t keys, const std::vector<PairFoldProblem::Row> &rows) {
		KeyGroups groups(keys, rows.size(), [&](size_t i) {
			auto &row = rows[i];
			return row.carried < keys && row.node < keys ? size_t(row.carried) : keys;
		});
		start = std::move(groups.start);
		at = std::move(groups.items);
	}
};

// A queue of nodes by value for a best-first settle, whose values come out
// in order and never better than the last one taken (weights that can only
// worsen a value). Values map to integers in the same order, and an entry
// sits in the bucket of the highest bit where it differs from the last value
// taken: a push is an append, and a bucket is only sorted out again when the
// buckets below it are empty. On a random graph of 100,000 nodes this takes
// about two thirds of a binary heap's time, whose every step misses the cache.
class MonotoneQueue {
public:
	// `best_low`: the best value is the smallest (MIN) or the largest (MAX).
	explicit MonotoneQueue(bool best_low = true) : best_low_(best_low) {
	}
	void Reset(bool best_low) {
		for (auto &bucket : buckets_) {
			bucket.clear();
		}
		best_low_ = best_low;
		last_ = 0;
		size_ = 0;
	}
	bool Empty() const {
		return size_ == 0;
	}
	void Push(double value, Code node) {
		auto key = Key(value);
		buckets_[Bucket(key)].emplace_back(key, node);
		++size_;
	}
	// The best entry, with its value exactly as pushed.
	std::pair<double, Code> Pop() {
		if (buckets_[0].empty()) {
			size_t i = 1;
			while (buckets_[i].empty()) {
				++i;
			}
			spill_.swap(buckets_[i]);
			uint64_t least = spill_.front().first;
			for (auto &entry : spill_) {
				least = std::min(least, entry.first);
			}
			last_ = least;
			// A value better than the last one taken (which the settle never
			// pushes) still comes out, only not in order.
			for (auto &entry : spill_) {
				buckets_[Bucket(entry.first)].push_back(entry);
			}
			spill_.clear();
		}
		auto [key, node] = buckets_[0].back();
		buckets_[0].pop_back();
		--size_;
		return {Value(key), node};
	}

private:
	bool best_low_;
	uint64_t last_ = 0;
	size_t size_ = 0;
	std::array<std::vector<std::pair<uint64_t, Code>>, 65> buckets_;
	std::vector<std::pair<uint64_t, Code>> spill_;

	size_t Bucket(uint64_t key) const {
		return key == last_ ? 0 : size_t(64 - std::countl_zero(key ^ last_));
	}
	// Doubles to unsigned integers in the same order (negative ones flipped
	// whole, positive ones above them); flipped again when the best is the largest.
	uint64_t Key(double value) const {
		auto bits = std::bit_cast<uint64_t>(value + 0.0); // -0 as +0
		uint64_t key = (bits >> 63) ? ~bits : bits | (uint64_t(1) << 63);
		return best_low_ ? key : ~key;
	}
	double Value(uint64_t key) const {
		if (!best_low_) {
			key = ~key;
		}
		uint64_t bits = (key >> 63) ? key & ~(uint64_t(1) << 63) : ~key;
		return std::bit_cast<double>(bits);
	}
};

// A queue for a best-first settle of least sums whose every weight is at
// least `least` > 0. A value within that weight of the best one still queued
// can no longer be bettered (every value reached from a queued node lies at
// least that far above it), so values go into buckets half that wide (a
// margin far above the sums' rounding, given Fits), a bucket's nodes come out
// in any order, and a push is an append to a ring of the few buckets the
// weights span: no entry is ever moved, as MonotoneQueue moves its entries
// bucket to bucket. The values pushed before the first pop (the starting
// values, which may lie anywhere) wait sorted beside the ring.
class RingQueue {
public:
	// True when weights in [least, most] span few enough buckets, and values up
	// to `largest` in size (the starting values and every sum the settle can
	// reach) are small enough against a bucket's width.
	static bool Fits(double least, double most, double largest) {
		if (!(least > 0) || !std::isfinite(most) || !std::isfinite(largest)) {
			return false;
		}
		double width = least / 2;
		return most / width < double(kMaxBuckets) && 2 * largest / width < 0x1p40;
	}
	RingQueue(double least, double most) : width_(least / 2), per_width_(1 / width_) {
		ring_.resize(std::bit_ceil(size_t(std::ceil(most / width_)) + 2));
		mask_ = ring_.size() - 1;
	}
	bool Empty() const {
		return next_start_ == start_.size() && in_ring_ == 0;
	}
	void Push(double value, Code node) {
		if (!started_) {
			start_.emplace_back(value, node);
			return;
		}
		ring_[size_t(Bucket(value)) & mask_].emplace_back(value, node);
		++in_ring_;
	}
	std::pair<double, Code> Pop() {
		if (!started_) {
			started_ = true;
			std::sort(start_.begin(), start_.end());
			origin_ = start_.empty() ? 0 : start_.front().first;
		}
		if (in_ring_ == 0) {
			auto entry = start_[next_start_++];
			current_ = Bucket(entry.first);
			return entry;
		}
		// The ring holds buckets [current_, current_ + its size); the starting
		// values left all lie at current_ or above.
		while (true) {
			if (next_start_ < start_.size() && Bucket(start_[next_start_].first) <= current_) {
				return start_[next_start_++];
			}
			auto &bucket = ring_[size_t(current_) & mask_];
			if (!bucket.empty()) {
				auto entry = bucket.back();
				bucket.pop_back();
				--in_ring_;
				return entry;
			}
			++current_;
		}
	}

private:
	static constexpr size_t kMaxBuckets = size_t(1) << 16;
	double width_, per_width_;
	double origin_ = 0; // at or below every value popped or pushed once started
	size_t mask_ = 0;
	std::vector<std::vector<std::pair<double, Code>>> ring_;
	std::vector<std::pair<double, Code>> start_;
	size_t next_start_ = 0, in_ring_ = 0;
	bool started_ = false;
	int64_t current_ = 0;

	// Counted from the origin, so that truncation rounds down: monotone in the value.
	int64_t Bucket(double value) const {
		return int64_t((value - origin_) * per_width_);
	}
};

// Per-node state bits of a worker's scratch.
constexpr uint8_t kHasValue = 1, kRow = 2, kSettled = 4, kTouched = 8;

// What one thread folds with: every array by node code, and the nodes touched
// by the key in hand (only those are cleared after it).
struct PairScratch {
	std::vector<double> value;
	std::vector<uint8_t> state;
	std::vector<uint8_t> has_value;
	std::vector<Code> touched, nodes;
	MonotoneQueue queue;
	// the rounds road, which reads every key each round anyway
	std::vector<std::optional<double>> round_values;
	std::vector<bool> round_rows;
	std::vector<std::pair<Code, double>> seeds;

	explicit PairScratch(size_t keys) : value(keys), state(keys, 0), has_value(keys, 0) {
	}

	void Touch(Code node) {
		if (!(state[node] & kTouched)) {
			state[node] |= kTouched;
			touched.push_back(node);
		}
	}
};

// The best-first settle itself: the queue holds the starting values, and
// `state` marks nodes holding a value (kHasValue) and settled (kSettled). Each
// node settles once, an entry whose value has since improved passed over;
// `reached` hears of every node given a value. Answers how many settled.
template <bool kMin, bool kPlus, class Queue, class Reached>
size_t SettleBestFirst(const OrderedGraph &graph, Queue &queue, std::vector<double> &value,
                       std::vector<uint8_t> &state, Reached &&reached) {
	size_t settled = 0;
	while (!queue.Empty()) {
		auto [held, key] = queue.Pop();
		if ((state[key] & kSettled) || held != value[key]) {
			continue;
		}
		state[key] |= kSettled;
		++settled;
		for (auto at = graph.start[key], end = graph.start[key + 1]; at < end; ++at) {
			Code to = graph.to[at];
			uint8_t to_state = state[to];
			if (to_state & kSettled) {
				continue;
			}
			double candidate = kPlus ? held + graph.weight[at] : held * graph.weight[at];
			if (!(to_state & kHasValue) || (kMin ? candidate < value[to] : candidate > value[to])) {
				value[to] = candidate;
				state[to] = to_state | kHasValue;
				reached(to);
				queue.Push(candidate, to);
			}
		}
	}
	return settled;
}

// Best-first settle of one carried key whose starting values are in `scratch`.
template <bool kMin, bool kPlus>
size_t SettlePairs(const OrderedGraph &graph, PairScratch &scratch) {
	auto &queue = scratch.queue;
	queue.Reset(kMin);
	for (auto node : scratch.touched) {
		if (scratch.state[node] & kHasValue) {
			queue.Push(scratch.value[node], node);
		}
	}
	return SettleBestFirst<kMin, kPlus>(graph, queue, scratch.value, scratch.state,
	                                    [&](Code node) { scratch.Touch(node); });
}

// Settles `value` best-first where `state[key]` holds kHasValue: the values
// held and the seeds start the queue; plain arrays, with no scratch of a
// carried key to clear. `state` keeps only kHasValue after. `queue` is empty.
template <bool kMin, bool kPlus, class Queue>
size_t SettleValues(const OrderedGraph &graph, std::vector<double> &value, std::vector<uint8_t> &state,
                    Queue &&queue) {
	for (Code key = 0; key < value.size(); ++key) {
		if (state[key] & kHasValue) {
			queue.Push(value[key], key);
		}
	}
	size_t settled = SettleBestFirst<kMin, kPlus>(graph, queue, value, state, [](Code) {});
	for (auto &bits : state) {
		bits &= kHasValue;
	}
	return settled;
}

} // namespace

FoldResult EvaluateFold(const FoldProblem &problem, size_t max_rounds) {
	size_t keys = problem.current.size();
	FoldResult result;
	std::vector<std::pair<Code, double>> seeds;
	for (auto &seed : problem.seeds) {
		if (seed.first < keys) {
			seeds.push_back(seed);
		}
	}
	// Only edges between keys count, as FoldGraph keeps them.
	auto within = [&](double low, double high) {
		return std::all_of(problem.edges.begin(), problem.edges.end(), [&](const FoldProblem::Edge &edge) {
			return edge.from >= keys || edge.to >= keys || !edge.weight ||
			       (*edge.weight >= low && *edge.weight <= high);
		});
	};
	FoldOutcome outcome;
	if (OrderedIsSoundWithin(problem.add, problem.times, within, Nonnegative(problem.current, seeds))) {
		result.ordered = true;
		OrderedGraph ordered(keys, problem.edges);
		bool min = problem.add == FoldAdd::MIN, plus = problem.times == FoldTimes::PLUS;
		// Plain arrays while settling: a value and whether there is one.
		std::vector<double> value(keys);
		std::vector<uint8_t> state(keys, 0);
		for (Code key = 0; key < keys; ++key) {
			if (problem.current[key]) {
				value[key] = *problem.current[key];
				state[key] = kHasValue;
			}
		}
		for (auto &[key, seed] : seeds) {
			if (!state[key] || (min ? seed < value[key] : seed > value[key])) {
				value[key] = seed;
				state[key] = kHasValue;
			}
		}
		// Least sums over weights bounded away from zero take the ring of
		// buckets; the rest the queue that orders any values.
		std::optional<RingQueue> ring;
		if (min && plus && !ordered.weight.empty()) {
			auto [least, most] = std::minmax_element(ordered.weight.begin(), ordered.weight.end());
			// (a starting value that is not a number, or infinite, leaves the
			// ring out: it has no bucket)
			double largest = 0;
			for (Code key = 0; key < keys; ++key) {
				if (state[key]) {
					largest = std::isfinite(value[key]) ? std::max(largest, std::abs(value[key]))
					                                    : std::numeric_limits<double>::infinity();
				}
			}
			largest += double(keys) * *most; // no settled sum lies further out
			if (RingQueue::Fits(*least, *most, largest)) {
				ring.emplace(*least, *most);
			}
		}
		outcome.rounds = ring   ? SettleValues<true, true>(ordered, value, state, *ring)
		                 : min ? (plus ? SettleValues<true, true>(ordered, value, state, MonotoneQueue(true))
		                               : SettleValues<true, false>(ordered, value, state, MonotoneQueue(true)))
		                       : (plus ? SettleValues<false, true>(ordered, value, state, MonotoneQueue(false))
		                               : SettleValues<false, false>(ordered, value, state, MonotoneQueue(false)));
		result.values.assign(keys, std::nullopt);
		for (Code key = 0; key < keys; ++key) {
			if (state[key]) {
				result.values[key] = value[key];
			}
		}
	} else {
		result.values = problem.current;
		FoldGraph graph(keys, problem.edges);
		outcome = FoldRounds(problem.add, problem.times, graph, result.values, {}, seeds, max_rounds);
	}
	result.rounds = outcome.rounds;
	result.settled = outcome.settled;
	result.changed.assign(result.values.size(), false);
	for (Code key = 0; key < result.values.size(); ++key) {
		result.changed[key] = result.values[key] != problem.current[key];
	}
	return result;
}

PairFoldRun FoldPairs(const PairFoldProblem &problem, const PairFoldOptions &options, PairFoldVisitor &visitor) {
	size_t keys = problem.keys;
	FoldGraph graph(keys, problem.edges);
	ByCarried held(keys, problem.held), seeds(keys, problem.seeds);
	bool nonnegative = true;
	for (auto &row : problem.held) {
		nonnegative = nonnegative && (!row.value || *row.value >= 0);
	}
	for (auto &row : problem.seeds) {
		nonnegative = nonnegative && row.value && *row.value >= 0;
	}
	PairFoldRun run;
	run.ordered = OrderedIsSound(problem.add, problem.times, graph, nonnegative);
	// The carried keys to fold, in the order asked for.
	std::vector<Code> code_at(keys);
	for (Code code = 0; code < keys; ++code) {
		code_at[options.ranks ? (*options.ranks)[code] : code] = code;
	}
	std::vector<char> wanted(keys, 0);
	for (Code code = 0; code < keys; ++code) {
		wanted[code] = held.start[code] < held.start[code + 1] || seeds.start[code] < seeds.start[code + 1];
	}
	for (auto code : options.also_carried) {
		if (code < keys) {
			wanted[code] = 1;
		}
	}
	std::vector<Code> carried;
	for (size_t place = 0; place < keys; ++place) {
		if (wanted[code_at[place]]) {
			carried.push_back(code_at[place]);
		}
	}
	std::optional<OrderedGraph> ordered_graph;
	if (run.ordered) {
		ordered_graph.emplace(graph);
	}
	// Threads pay once the keys' work outweighs starting them (tens of microseconds each).
	size_t threads = options.threads;
	if (threads == 0) {
		size_t work = carried.size() * (graph.to.size() + 64);
		threads = work < (size_t(1) << 18) ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
	}
	threads = std::max<size_t>(1, std::min(threads, carried.size()));
	run.workers = threads;
	visitor.Prepare(threads, carried.size());
	if (carried.empty()) {
		return run;
	}

	std::atomic<size_t> next {0};
	std::atomic<bool> stop {false};
	std::mutex failure_mutex;
	std::exception_ptr failure;
	std::vector<size_t> rounds(threads, 0);
	std::vector<char> unsettled(threads, 0);
	// Keys are taken a few at a time, so a thread that drew heavy keys does not hold up the rest.
	size_t batch = std::max<size_t>(1, carried.size() / (threads * 16));
	auto add = problem.add;
	auto times = problem.times;
	// Taken here, where the statement's start is known: each worker watches from it
	// (its own rounds' watches too), not from when the thread began, and looks
	// between its batches of keys, the ordered road having no rounds to look in.
	auto watch_start = WatchStart();
	InterruptWatch interrupt(watch_start);
	auto work = [&](size_t worker) {
		try {
			InterruptBaseline baseline(watch_start);
			PairScratch scratch(keys);
			auto fold_one = [&](Code key) -> bool {
				auto &state = scratch.state;
				if (run.ordered) {
					for (auto i = held.start[key]; i < held.start[key + 1]; ++i) {
						auto &row = problem.held[held.at[i]];
						scratch.Touch(row.node);
						state[row.node] |= kRow;
						if (row.value) {
							scratch.value[row.node] = *row.value;
							state[row.node] |= kHasValue;
						} else {
							state[row.node] &= uint8_t(~kHasValue);
						}
					}
					for (auto i = seeds.start[key]; i < seeds.start[key + 1]; ++i) {
						auto &row = problem.seeds[seeds.at[i]];
						if (!row.value) {
							continue;
						}
						scratch.Touch(row.node);
						if (!(state[row.node] & kHasValue) || Better(add, *row.value, scratch.value[row.node])) {
							scratch.value[row.node] = *row.value;
							state[row.node] |= kHasValue;
						}
					}
					bool min = add == FoldAdd::MIN, plus = times == FoldTimes::PLUS;
					size_t taken = min ? (plus ? SettlePairs<true, true>(*ordered_graph, scratch)
					                           : SettlePairs<true, false>(*ordered_graph, scratch))
					                   : (plus ? SettlePairs<false, true>(*ordered_graph, scratch)
					                           : SettlePairs<false, false>(*ordered_graph, scratch));
					rounds[worker] = std::max(rounds[worker], taken);
				} else {
					auto &values = scratch.round_values;
					auto &rows = scratch.round_rows;
					values.assign(keys, std::nullopt);
					rows.assign(keys, false);
					scratch.seeds.clear();
					for (auto i = held.start[key]; i < held.start[key + 1]; ++i) {
						auto &row = problem.held[held.at[i]];
						values[row.node] = row.value;
						rows[row.node] = true;
					}
					for (auto i = seeds.start[key]; i < seeds.start[key + 1]; ++i) {
						auto &row = problem.seeds[seeds.at[i]];
						if (row.value) {
							scratch.seeds.emplace_back(row.node, *row.value);
						}
					}
					auto outcome = FoldRounds(add, times, graph, values, rows, scratch.seeds, options.max_rounds);
					rounds[worker] = std::max(rounds[worker], outcome.rounds);
					if (!outcome.settled) {
						return false;
					}
					for (Code node = 0; node < keys; ++node) {
						if (values[node] || rows[node]) {
							scratch.Touch(node);
							if (values[node]) {
								scratch.value[node] = *values[node];
								state[node] |= kHasValue;
							}
						}
					}
				}
				return true;
			};
			while (!stop.load(std::memory_order_relaxed)) {
				interrupt.ThrowIfRequested();
				size_t first = next.fetch_add(batch);
				if (first >= carried.size()) {
					return;
				}
				for (size_t part = first, last = std::min(first + batch, carried.size()); part < last; ++part) {
					Code key = carried[part];
					if (!fold_one(key)) {
						unsettled[worker] = 1;
						stop = true;
						return;
					}
					// The key's pairs in the order asked for: by sorting a few, or by walking every node.
					auto &nodes = scratch.nodes;
					nodes.clear();
					if (scratch.touched.size() * 8 >= keys) {
						for (size_t place = 0; place < keys; ++place) {
							if (scratch.state[code_at[place]] & kTouched) {
								nodes.push_back(code_at[place]);
							}
						}
					} else {
						nodes = scratch.touched;
						if (options.ranks) {
							auto &ranks = *options.ranks;
							std::sort(nodes.begin(), nodes.end(), [&](Code a, Code b) { return ranks[a] < ranks[b]; });
						} else {
							std::sort(nodes.begin(), nodes.end());
						}
					}
					for (auto node : nodes) {
						scratch.has_value[node] = scratch.state[node] & kHasValue;
					}
					visitor.Visit(worker, part, FoldedKey {key, nodes, scratch.value.data(), scratch.has_value.data()});
					for (auto node : scratch.touched) {
						scratch.state[node] = 0;
					}
					scratch.touched.clear();
				}
			}
		} catch (...) {
			std::lock_guard lock(failure_mutex);
			if (!failure) {
				failure = std::current_exception();
			}
			stop = true;
		}
	};
	if (threads == 1) {
		work(0);
	} else {
		std::vector<std::thread> pool;
		pool.reserve(threads - 1);
		for (size_t worker = 1; worker < threads; ++worker) {
			pool.emplace_back(work, worker);
		}
		work(0);
		for (auto &thread : pool) {
			thread.join();
		}
	}
	if (failure) {
		std::rethrow_exception(failure);
	}
	for (size_t worker = 0; worker < threads; ++worker) {
		run.rounds = std::max(run.rounds, rounds[worker]);
		run.settled = run.settled && !unsettled[worker];
	}
	return run;
}

PairFoldResult EvaluatePairFold(const PairFoldProblem &problem, size_t max_rounds, size_t threads) {
	// Each key's pairs kept apart until every key is folded, then joined in key order.
	struct Collect : PairFoldVisitor {
		std::vector<std::vector<PairFoldProblem::Row>> parts;
		void Prepare(size_t, size_t count) override {
			parts.assign(count, {});
		}
		void Visit(size_t, size_t part, const FoldedKey &key) override {
			for (auto node : key.nodes) {
				parts[part].push_back({key.carried, node,
				                       key.has_value[node] ? std::optional<double>(key.value[node]) : std::nullopt});
			}
		}
	} collect;
	PairFoldOptions options;
	options.max_rounds = max_rounds;
	options.threads = threads;
	auto run = FoldPairs(problem, options, collect);
	PairFoldResult result;
	result.rounds = run.rounds;
	result.settled = run.settled;
	result.ordered = run.ordered;
	if (run.settled) {
		for (auto &part : collect.parts) {
			result.values.insert(result.values.end(), part.begin(), part.end());
		}
	}
	return result;
}

} // namespace drev::memory
