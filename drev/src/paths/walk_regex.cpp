// The walker's regex syntax compiled to a deterministic automaton: a recursive
// descent parser builds a small tree, the tree becomes a Thompson automaton
// (epsilon moves; a counted repeat is its body copied), and subset
// construction over the label alphabet makes it deterministic, so that each
// label word has at most one run. States that can never accept are trimmed
// and the rest minimised, so the product graph the search walks is as small
// as the pattern allows.
#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/utf8.hpp"
#include "paths/walk_regex.hpp"

namespace drev::paths {
namespace {

struct RegexNode {
	enum class Kind : uint8_t { Label, Seq, Alt, Repeat };
	Kind kind = Kind::Label;
	uint32_t label = 0;
	uint32_t min = 0;
	uint32_t max = 0;
	bool unbounded = false;
	// Levels of the tree from this node down: every pass over the tree recurses
	// this deep, so a taller one is refused while it is read.
	uint32_t height = 1;
	std::vector<RegexNode> children;
};

// Groups and repeats nested deeper than this are refused: the reader and every
// pass over the tree recurse once a level, on a thread whose stack DuckDB sized.
constexpr uint32_t kMaxPatternDepth = 1000;

// The pattern as messages quote it: a long text is cut short.
std::string Quoted(std::string_view text) {
	return Utf8Valid(Utf8Excerpt(text, 200));
}

class Parser {
public:
	Parser(std::string_view text, const std::vector<std::string> &labels) : text_(text) {
		for (size_t i = 0; i < labels.size(); ++i) {
			label_ids_.emplace(labels[i], uint32_t(i));
		}
	}

	RegexNode Parse() {
		SkipSpace();
		if (pos_ == text_.size()) {
			throw PathError("drev: the rpq pattern is empty; a pattern must name at least one relationship label");
		}
		RegexNode node = ParseAlt();
		SkipSpace();
		if (pos_ != text_.size()) {
			Fail("expected '.', '|' or a repeat");
		}
		return node;
	}

private:
	[[noreturn]] void Fail(const std::string &what) const {
		// the whole character found, never a byte of one
		size_t width = std::max<size_t>(1, Utf8SequenceAt(text_, pos_));
		std::string found =
		    pos_ < text_.size() ? "'" + Utf8Valid(text_.substr(pos_, width)) + "'" : "the end of the text";
		throw PathError("drev: malformed rpq pattern at position " + std::to_string(pos_ + 1) + ": " + what +
		                ", found " + found + " (pattern: " + Quoted(text_) + ")");
	}

	// A node of `height` levels: refused past the deepest nesting the passes take.
	void CheckHeight(uint32_t height, size_t at) const {
		if (height > kMaxPatternDepth) {
			throw PathError("drev: rpq pattern nests groups and repeats deeper than " +
			                std::to_string(kMaxPatternDepth) + " levels at position " + std::to_string(at + 1) +
			                "; simplify the pattern (pattern: " + Quoted(text_) + ")");
		}
	}

	static uint32_t HeightOver(const std::vector<RegexNode> &children) {
		uint32_t height = 0;
		for (auto &child : children) {
			height = std::max(height, child.height);
		}
		return height + 1;
	}

	void SkipSpace() {
		while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
		                               text_[pos_] == '\r')) {
			++pos_;
		}
	}

	bool Accept(char c) {
		SkipSpace();
		if (pos_ < text_.size() && text_[pos_] == c) {
			++pos_;
			return true;
		}
		return false;
	}

	RegexNode ParseAlt() {
		RegexNode first = ParseSeq();
		if (!Accept('|')) {
			return first;
		}
		RegexNode alt;
		alt.kind = RegexNode::Kind::Alt;
		alt.children.push_back(std::move(first));
		do {
			alt.children.push_back(ParseSeq());
		} while (Accept('|'));
		alt.height = HeightOver(alt.children);
		CheckHeight(alt.height, pos_);
		return alt;
	}

	RegexNode ParseSeq() {
		RegexNode first = ParsePostfix();
		if (!Accept('.')) {
			return first;
		}
		RegexNode seq;
		seq.kind = RegexNode::Kind::Seq;
		seq.children.push_back(std::move(first));
		do {
			seq.children.push_back(ParsePostfix());
		} while (Accept('.'));
		seq.height = HeightOver(seq.children);
		CheckHeight(seq.height, pos_);
		return seq;
	}

	RegexNode ParsePostfix() {
		RegexNode node = ParseAtom();
		while (true) {
			SkipSpace();
			if (pos_ == text_.size()) {
				return node;
			}
			char c = text_[pos_];
			uint32_t min = 0, max = 0;
			bool unbounded = false;
			if (c == '*') {
				unbounded = true;
				++pos_;
			} else if (c == '+') {
				min = 1;
				unbounded = true;
				++pos_;
			} else if (c == '?') {
				max = 1;
				++pos_;
			} else if (c == '{') {
				size_t open = pos_++;
				min = ParseNumber();
				if (Accept(',')) {
					SkipSpace();
					if (pos_ < text_.size() && text_[pos_] == '}') {
						unbounded = true;
					} else {
						max = ParseNumber();
					}
				} else {
					max = min;
				}
				if (!Accept('}')) {
					Fail("expected '}' closing the repeat");
				}
				if (!unbounded && min > max) {
					throw PathError("drev: rpq pattern repeat " + std::string(text_.substr(open, pos_ - open)) +
					                " at position " + std::to_string(open + 1) +
					                " has a minimum above its maximum (pattern: " + Quoted(text_) + ")");
				}
			} else {
				return node;
			}
			RegexNode repeat;
			repeat.kind = RegexNode::Kind::Repeat;
			repeat.min = min;
			repeat.max = max;
			repeat.unbounded = unbounded;
			repeat.height = node.height + 1;
			CheckHeight(repeat.height, pos_ - 1);
			repeat.children.push_back(std::move(node));
			node = std::move(repeat);
		}
	}

	uint32_t ParseNumber() {
		SkipSpace();
		if (pos_ == text_.size() || text_[pos_] < '0' || text_[pos_] > '9') {
			Fail("expected a repeat count (digits)");
		}
		uint64_t value = 0;
		size_t start = pos_;
		while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
			value = value * 10 + uint64_t(text_[pos_] - '0');
			if (value > kMaxRepeatBound) {
				throw PathError("drev: rpq pattern repeat count at position " + std::to_string(start + 1) +
				                " exceeds " + std::to_string(kMaxRepeatBound) + " (pattern: " + Quoted(text_) + ")");
			}
			++pos_;
		}
		return uint32_t(value);
	}

	RegexNode ParseAtom() {
		SkipSpace();
		if (pos_ == text_.size()) {
			Fail("expected a `label` or '('");
		}
		if (text_[pos_] == '(') {
			// the reader's own recursion: one level a group
			CheckHeight(++depth_, pos_);
			++pos_;
			RegexNode inner = ParseAlt();
			if (!Accept(')')) {
				Fail("expected ')'");
			}
			--depth_;
			return inner;
		}
		if (text_[pos_] != '`') {
			Fail("expected a `label` or '('");
		}
		size_t open = pos_++;
		size_t close = text_.find('`', pos_);
		if (close == std::string_view::npos) {
			pos_ = open;
			Fail("a label's opening backtick has no closing one");
		}
		std::string name(text_.substr(pos_, close - pos_));
		pos_ = close + 1;
		auto found = label_ids_.find(name);
		if (found == label_ids_.end()) {
			throw PathError("drev: rpq pattern names the label `" + Utf8Valid(Utf8Excerpt(name, 200)) +
			                "`, which no relationship of the query carries");
		}
		RegexNode node;
		node.label = found->second;
		return node;
	}

	std::string_view text_;
	size_t pos_ = 0;
	uint32_t depth_ = 0; // groups open at pos_
	std::unordered_map<std::string, uint32_t> label_ids_;
};

// An upper bound of the states Thompson's construction makes for a node,
// saturating, so a pattern whose expansion would be huge is refused before
// anything is allocated for it.
uint64_t NfaSize(const RegexNode &node) {
	constexpr uint64_t kHuge = uint64_t(1) << 40;
	switch (node.kind) {
	case RegexNode::Kind::Label:
		return 2;
	case RegexNode::Kind::Seq:
	case RegexNode::Kind::Alt: {
		uint64_t total = 2;
		for (auto &child : node.children) {
			total = std::min(kHuge, total + NfaSize(child));
		}
		return total;
	}
	case RegexNode::Kind::Repeat: {
		uint64_t copies = uint64_t(node.min) + (node.unbounded ? 1 : uint64_t(node.max - node.min));
		return std::min(kHuge, copies * NfaSize(node.children[0]) + 2);
	}
	}
	return kHuge;
}

struct Nfa {
	struct Fragment {
		uint32_t start;
		uint32_t end;
	};
	std::vector<std::vector<std::pair<uint32_t, uint32_t>>> moves; // (label, state)
	std::vector<std::vector<uint32_t>> epsilon;

	uint32_t NewState() {
		moves.emplace_back();
		epsilon.emplace_back();
		return uint32_t(moves.size() - 1);
	}

	Fragment Build(const RegexNode &node) {
		switch (node.kind) {
		case RegexNode::Kind::Label: {
			uint32_t start = NewState(), end = NewState();
			moves[start].emplace_back(node.label, end);
			return {start, end};
		}
		case RegexNode::Kind::Seq: {
			Fragment whole = Build(node.children[0]);
			for (size_t i = 1; i < node.children.size(); ++i) {
				Fragment next = Build(node.children[i]);
				epsilon[whole.end].push_back(next.start);
				whole.end = next.end;
			}
			return whole;
		}
		case RegexNode::Kind::Alt: {
			uint32_t start = NewState(), end = NewState();
			for (auto &child : node.children) {
				Fragment branch = Build(child);
				epsilon[start].push_back(branch.start);
				epsilon[branch.end].push_back(end);
			}
			return {start, end};
		}
		case RegexNode::Kind::Repeat: {
			const RegexNode &body = node.children[0];
			uint32_t start = NewState(), at = start;
			for (uint32_t i = 0; i < node.min; ++i) {
				Fragment copy = Build(body);
				epsilon[at].push_back(copy.start);
				at = copy.end;
			}
			uint32_t end = NewState();
			if (node.unbounded) {
				Fragment loop = Build(body);
				epsilon[at].push_back(loop.start);
				epsilon[at].push_back(end);
				epsilon[loop.end].push_back(loop.start);
				epsilon[loop.end].push_back(end);
			} else {
				for (uint32_t i = node.min; i < node.max; ++i) {
					Fragment copy = Build(body);
					epsilon[at].push_back(end);
					epsilon[at].push_back(copy.start);
					at = copy.end;
				}
				epsilon[at].push_back(end);
			}
			return {start, end};
		}
		}
		return {0, 0};
	}

	// The sorted epsilon closure of `states` (replaced in place).
	void Close(std::vector<uint32_t> &states, std::vector<uint8_t> &mark) const {
		std::vector<uint32_t> stack(states);
		for (uint32_t s : states) {
			mark[s] = 1;
		}
		while (!stack.empty()) {
			uint32_t s = stack.back();
			stack.pop_back();
			for (uint32_t t : epsilon[s]) {
				if (!mark[t]) {
					mark[t] = 1;
					states.push_back(t);
					stack.push_back(t);
				}
			}
		}
		for (uint32_t s : states) {
			mark[s] = 0;
		}
		std::sort(states.begin(), states.end());
	}
};

[[noreturn]] void TooLarge(std::string_view text) {
	throw PathError("drev: rpq pattern needs an automaton of more than " + std::to_string(kMaxDfaStates) +
	                " states; simplify the pattern or lower its repeat counts (pattern: " + std::string(text) + ")");
}

Automaton Determinise(const Nfa &nfa, uint32_t start, uint32_t final, uint32_t label_count, std::string_view text) {
	constexpr size_t kMaxStoredSets = 50'000'000;
	Automaton dfa;
	dfa.label_count = label_count;
	std::map<std::vector<uint32_t>, uint32_t> ids;
	std::vector<const std::vector<uint32_t> *> sets;
	std::vector<uint8_t> mark(nfa.moves.size(), 0);
	size_t stored = 0;
	auto intern = [&](std::vector<uint32_t> &&set) {
		auto [it, fresh] = ids.emplace(std::move(set), uint32_t(sets.size()));
		if (fresh) {
			stored += it->first.size();
			if (sets.size() >= kMaxDfaStates || stored > kMaxStoredSets) {
				TooLarge(text);
			}
			sets.push_back(&it->first);
			dfa.accepting.push_back(std::binary_search(it->first.begin(), it->first.end(), final) ? 1 : 0);
			dfa.delta.resize(dfa.delta.size() + label_count, kDeadState);
		}
		return it->second;
	};
	std::vector<uint32_t> initial {start};
	nfa.Close(initial, mark);
	intern(std::move(initial));
	std::vector<std::pair<uint32_t, uint32_t>> moves;
	for (size_t d = 0; d < sets.size(); ++d) {
		moves.clear();
		for (uint32_t s : *sets[d]) {
			moves.insert(moves.end(), nfa.moves[s].begin(), nfa.moves[s].end());
		}
		std::sort(moves.begin(), moves.end());
		for (size_t i = 0; i < moves.size();) {
			uint32_t label = moves[i].first;
			std::vector<uint32_t> next;
			for (; i < moves.size() && moves[i].first == label; ++i) {
				if (next.empty() || next.back() != moves[i].second) {
					next.push_back(moves[i].second);
				}
			}
			nfa.Close(next, mark);
			uint32_t target = intern(std::move(next));
			dfa.delta[d * label_count + label] = target;
		}
	}
	dfa.state_count = uint32_t(sets.size());
	return dfa;
}

// Drops the states that cannot reach acceptance (their transitions become
// dead), merges equivalent states (Moore's partition refinement) and numbers
// the rest breadth-first from the start.
Automaton Trim(const Automaton &dfa) {
	const uint32_t n = dfa.state_count, labels = dfa.label_count;
	std::vector<uint8_t> live(dfa.accepting.begin(), dfa.accepting.end());
	{
		std::vector<std::vector<uint32_t>> incoming(n);
		for (uint32_t q = 0; q < n; ++q) {
			for (uint32_t a = 0; a < labels; ++a) {
				uint32_t t = dfa.Next(q, a);
				if (t != kDeadState) {
					incoming[t].push_back(q);
				}
			}
		}
		std::vector<uint32_t> stack;
		for (uint32_t q = 0; q < n; ++q) {
			if (live[q]) {
				stack.push_back(q);
			}
		}
		while (!stack.empty()) {
			uint32_t t = stack.back();
			stack.pop_back();
			for (uint32_t q : incoming[t]) {
				if (!live[q]) {
					live[q] = 1;
					stack.push_back(q);
				}
			}
		}
	}
	auto next = [&](uint32_t q, uint32_t a) {
		uint32_t t = dfa.Next(q, a);
		return t != kDeadState && live[t] ? t : kDeadState;
	};
	// Moore refinement over the live states; the dead class is kDeadState.
	std::vector<uint32_t> cls(n, kDeadState);
	for (uint32_t q = 0; q < n; ++q) {
		if (live[q]) {
			cls[q] = dfa.accepting[q];
		}
	}
	uint32_t classes = 0;
	{
		bool seen[2] = {false, false};
		for (uint32_t q = 0; q < n; ++q) {
			if (live[q] && !seen[cls[q]]) {
				seen[cls[q]] = true;
				++classes;
			}
		}
	}
	// Each round costs n * labels; a chain of states needs a round per state,
	// so refinement gives up (keeping every live state) past a work bound.
	constexpr uint64_t kMaxRefineWork = 20'000'000;
	uint64_t work = 0;
	bool minimised = false;
	while (true) {
		work += uint64_t(n) * (labels + 1);
		if (work > kMaxRefineWork) {
			break;
		}
		std::map<std::vector<uint32_t>, uint32_t> signatures;
		std::vector<uint32_t> refined(n, kDeadState);
		std::vector<uint32_t> signature(labels + 1);
		for (uint32_t q = 0; q < n; ++q) {
			if (!live[q]) {
				continue;
			}
			signature[0] = cls[q];
			for (uint32_t a = 0; a < labels; ++a) {
				uint32_t t = next(q, a);
				signature[a + 1] = t == kDeadState ? kDeadState : cls[t];
			}
			refined[q] = signatures.emplace(signature, uint32_t(signatures.size())).first->second;
		}
		bool stable = signatures.size() == classes;
		cls.swap(refined);
		classes = uint32_t(signatures.size());
		if (stable) {
			minimised = true;
			break;
		}
	}
	if (!minimised) {
		for (uint32_t q = 0; q < n; ++q) {
			cls[q] = live[q] ? q : kDeadState;
		}
	}
	// representative of each class, then breadth-first numbering from the start
	std::unordered_map<uint32_t, uint32_t> representative;
	for (uint32_t q = 0; q < n; ++q) {
		if (live[q]) {
			representative.emplace(cls[q], q);
		}
	}
	Automaton out;
	out.label_count = labels;
	std::unordered_map<uint32_t, uint32_t> number;
	std::vector<uint32_t> order;
	number.emplace(cls[0], 0);
	order.push_back(cls[0]);
	for (size_t i = 0; i < order.size(); ++i) {
		uint32_t rep = representative.at(order[i]);
		out.accepting.push_back(dfa.accepting[rep]);
		for (uint32_t a = 0; a < labels; ++a) {
			uint32_t t = next(rep, a);
			uint32_t target = kDeadState;
			if (t != kDeadState) {
				auto [it, fresh] = number.emplace(cls[t], uint32_t(order.size()));
				if (fresh) {
					order.push_back(cls[t]);
				}
				target = it->second;
			}
			out.delta.push_back(target);
		}
	}
	out.state_count = uint32_t(order.size());
	return out;
}

} // namespace

Pattern::Pattern(std::string_view regex, const std::vector<std::string> &labels) {
	Parser parser(regex, labels);
	RegexNode tree = parser.Parse();
	if (NfaSize(tree) > kMaxNfaStates) {
		TooLarge(regex);
	}
	Nfa nfa;
	Nfa::Fragment whole = nfa.Build(tree);
	Automaton dfa = Determinise(nfa, whole.start, whole.end, uint32_t(labels.size()), regex);
	// Every pattern of the grammar matches at least one word, so the start
	// state is live and survives trimming.
	automaton_ = std::make_unique<Automaton>(Trim(dfa));
}

Pattern::~Pattern() = default;
Pattern::Pattern(Pattern &&) noexcept = default;
Pattern &Pattern::operator=(Pattern &&) noexcept = default;

bool Pattern::MatchesEmpty() const {
	return automaton_->accepting[0] != 0;
}

size_t Pattern::StateCount() const {
	return automaton_->state_count;
}

} // namespace drev::paths
