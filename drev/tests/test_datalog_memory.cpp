// The in-memory evaluator: key codes, pair membership, semi-naive rounds and
// value folds, each on a small graph whose answer is worked out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <stdexcept>
#include <map>
#include <set>

#include "datalog/memory.hpp"
#include "engine/interrupt.hpp"

using namespace drev::memory;

namespace {

using Pairs = std::set<std::pair<Code, Code>>;

Relation Holding(const Pairs &pairs) {
	Relation relation;
	for (auto [left, right] : pairs) {
		relation.Add(left, right);
	}
	relation.existing = relation.pairs.size();
	return relation;
}

Pairs Held(const Relation &relation) {
	return Pairs(relation.pairs.begin(), relation.pairs.end());
}

enum class Shape { LEFT, RIGHT, NON_LINEAR };

// reach(a, b) :- edge(a, b), and reach(a, c) :- edge(a, b), reach(b, c) (LEFT; rows of
// bits), reach(a, b), edge(b, c) (RIGHT; rows of bits) or reach(a, b), reach(b, c) (joins).
std::vector<Rule> Closure(Shape shape) {
	Rule base {{{0, 0, 1}}, 1, 0, 1, {}, 2};
	size_t first = shape == Shape::LEFT ? 0 : 1, second = shape == Shape::RIGHT ? 0 : 1;
	Rule step {{{first, 0, 1}, {second, 1, 2}}, 1, 0, 2, {}, 3};
	return {base, step};
}

} // namespace

TEST(DatalogMemory, KeysAreDenseAndTextTakesOverIntegers) {
	KeyDictionary keys;
	EXPECT_EQ(keys.Encode(int64_t(40)), 0u);
	EXPECT_EQ(keys.Encode(int64_t(-7)), 1u);
	EXPECT_EQ(keys.Encode(int64_t(40)), 0u);
	EXPECT_FALSE(keys.Textual());
	EXPECT_EQ(keys.IntegerAt(1), -7);
	EXPECT_EQ(keys.Find(std::string("40")), std::nullopt); // integer keys: no text matches yet
	EXPECT_EQ(keys.Encode(std::string("b")), 2u);
	EXPECT_TRUE(keys.Textual());
	EXPECT_EQ(keys.TextAt(0), "40");
	EXPECT_EQ(keys.Find(int64_t(-7)), std::optional<Code>(1));
	EXPECT_EQ(keys.Encode(int64_t(40)), 0u);
	EXPECT_EQ(keys.Size(), 3u);
}

TEST(DatalogMemory, PairMembershipAsMatrixAndAsHashSet) {
	for (size_t nodes : {size_t(50), size_t(0)}) {
		PairSet set(nodes);
		EXPECT_EQ(set.Matrix(), nodes > 0);
		for (Code i = 0; i < 50; ++i) {
			for (Code j = 0; j < 50; j += 3) {
				EXPECT_TRUE(set.Insert(i, j));
			}
		}
		EXPECT_FALSE(set.Insert(7, 9));
		EXPECT_TRUE(set.Contains(49, 48));
		EXPECT_FALSE(set.Contains(49, 47));
		EXPECT_FALSE(set.Contains(9, 7));
	}
}

TEST(DatalogMemory, ClosureOverCyclesAndSelfLoops) {
	// 0 -> 1 -> 2 -> 0, 3 -> 3, 3 -> 4: the cycle reaches all of itself, 3 reaches 3 and 4.
	Pairs expected {{3, 3}, {3, 4}};
	for (Code a = 0; a < 3; ++a) {
		for (Code b = 0; b < 3; ++b) {
			expected.emplace(a, b);
		}
	}
	for (auto shape : {Shape::LEFT, Shape::RIGHT, Shape::NON_LINEAR}) {
		std::vector<Relation> relations {Holding({{0, 1}, {1, 2}, {2, 0}, {3, 3}, {3, 4}}), Relation()};
		EvaluateRules(Closure(shape), relations, {false, true}, 5);
		EXPECT_EQ(Held(relations[1]), expected) << int(shape);
		EXPECT_EQ(relations[1].existing, 0u);
		EXPECT_EQ(relations[1].pairs.size(), expected.size()); // each pair once
	}
}

TEST(DatalogMemory, RoundsJoinOnlyNewPairsAndKeepRowsHeldBefore) {
	// A chain 0 -> 1 -> ... -> 5: a linear closure needs one round per length, plus one that adds nothing.
	Pairs chain;
	for (Code i = 0; i < 5; ++i) {
		chain.emplace(i, i + 1);
	}
	for (auto shape : {Shape::LEFT, Shape::NON_LINEAR}) {
		SCOPED_TRACE(int(shape));
		std::vector<Relation> relations {Holding(chain), Holding({{5, 0}})};
		size_t rounds = EvaluateRules(Closure(shape), relations, {false, true}, 6);
		// The held pair 5 -> 0 is extended leftwards only by the linear rule: i reaches
		// i + 1 .. 5 and 0, so 1 + 2 + ... + 6 pairs; joined with itself it closes the cycle.
		bool linear = shape == Shape::LEFT;
		EXPECT_EQ(relations[1].pairs.size(), linear ? 21u : 36u);
		EXPECT_TRUE(relations[1].members.Contains(0, 0));
		EXPECT_EQ(relations[1].members.Contains(5, 1), !linear);
		EXPECT_EQ(relations[1].existing, 1u);
		EXPECT_EQ(relations[1].pairs.front(), std::make_pair(Code(5), Code(0)));
		EXPECT_LE(rounds, 8u);
		// Without it, paths of length 1 .. 5: one round per length at most, and one that adds nothing.
		std::vector<Relation> plain {Holding(chain), Relation()};
		EXPECT_LE(EvaluateRules(Closure(shape), plain, {false, true}, 6), 6u);
		EXPECT_EQ(plain[1].pairs.size(), 15u);
	}
}

TEST(DatalogMemory, ClosureOnRowsByThreadsAgreesWithASearchFromEveryNode) {
	// 1,500 nodes with edges forward only (i -> i + 1, i + 7, 2i + 3), and one pair
	// 1,400 -> 5 held by hand, which the rules extend: large enough for threads in
	// the rounds and in listing the 1.1M pairs.
	const Code n = 1500;
	Pairs edges;
	for (Code i = 0; i < n; ++i) {
		for (Code to : {i + 1, i + 7, 2 * i + 3}) {
			if (to < n) {
				edges.emplace(i, to);
			}
		}
	}
	std::vector<std::vector<Code>> next(n);
	for (auto [a, b] : edges) {
		next[a].push_back(b);
	}
	// What each node reaches by one edge or more, then the held pair extended backwards.
	std::vector<std::vector<char>> reaches(n, std::vector<char>(n, 0));
	for (Code from = 0; from < n; ++from) {
		std::vector<Code> stack(next[from].begin(), next[from].end());
		while (!stack.empty()) {
			Code at = stack.back();
			stack.pop_back();
			if (!reaches[from][at]) {
				reaches[from][at] = 1;
				stack.insert(stack.end(), next[at].begin(), next[at].end());
			}
		}
	}
	for (auto shape : {Shape::LEFT, Shape::RIGHT}) {
		SCOPED_TRACE(int(shape));
		std::vector<Relation> relations {Holding(edges), Holding({{1400, 5}})};
		EvaluateRules(Closure(shape), relations, {false, true}, n);
		auto &closure = relations[1];
		ASSERT_EQ(closure.existing, 1u);
		EXPECT_EQ(closure.pairs.front(), std::make_pair(Code(1400), Code(5)));
		std::vector<std::vector<char>> seen(n, std::vector<char>(n, 0));
		for (auto [a, b] : closure.pairs) {
			ASSERT_FALSE(seen[a][b]) << a << " " << b; // each pair once
			seen[a][b] = 1;
		}
		size_t expected = 0;
		for (Code a = 0; a < n; ++a) {
			for (Code b = 0; b < n; ++b) {
				// LEFT: whatever reaches 1,400 reaches 5; RIGHT: 1,400 reaches what 5 reaches.
				bool held = reaches[a][b] || (a == 1400 && b == 5) ||
				            (shape == Shape::LEFT && reaches[a][1400] && b == 5) ||
				            (shape == Shape::RIGHT && a == 1400 && reaches[5][b]);
				expected += held;
				ASSERT_EQ(bool(seen[a][b]), held) << a << " " << b;
				ASSERT_EQ(closure.members.Contains(a, b), held) << a << " " << b;
			}
		}
		EXPECT_EQ(closure.pairs.size(), expected);
	}
}

TEST(DatalogMemory, SparseClosureBySearchMatchesTheRounds) {
	// 20,000 nodes and 15,000 random edges with cycles and self-loops, two
	// pairs held by hand (one of them an edge too): enough nodes for threads.
	const Code n = 20000;
	uint64_t state = 12345;
	auto next = [&] {
		state = state * 6364136223846793005ULL + 1442695040888963407ULL;
		return Code((state >> 33) % n);
	};
	Pairs edges {{7, 7}, {8, 9}, {9, 8}};
	while (edges.size() < 15000) {
		edges.emplace(next(), next());
	}
	Pairs hand {{19999, 3}, *edges.begin()};
	for (auto shape : {Shape::LEFT, Shape::RIGHT}) {
		SCOPED_TRACE(int(shape));
		std::vector<Relation> rounds {Holding(edges), Holding(hand)};
		auto rules = Closure(shape);
		ASSERT_TRUE(IsSparseClosure(rules, rounds, {false, true}, n));
		auto found = SparseClosure(rules, rounds, {false, true}, n);
		ASSERT_TRUE(found);
		EvaluateRules(rules, rounds, {false, true}, n);
		std::set<Code> lefts; // grouped by left code: each one's pairs in one run
		for (size_t i = 0; i < found->size(); ++i) {
			ASSERT_TRUE(i == 0 || (*found)[i - 1].first == (*found)[i].first || lefts.insert((*found)[i].first).second);
			lefts.insert((*found)[i].first);
		}
		EXPECT_EQ(Pairs(found->begin(), found->end()), Held(rounds[1]));
		EXPECT_EQ(found->size(), rounds[1].pairs.size()); // each pair once
		// Ranked (codes scrambled against their places): the same pairs, in rank order.
		std::vector<Code> ranks(n);
		for (Code code = 0; code < n; ++code) {
			ranks[code] = Code((uint64_t(code) * 7919) % n);
		}
		std::vector<Relation> ranked_rounds {Holding(edges), Holding(hand)};
		auto ranked = SparseClosure(rules, ranked_rounds, {false, true}, n, &ranks);
		ASSERT_TRUE(ranked);
		EXPECT_EQ(Pairs(ranked->begin(), ranked->end()), Held(rounds[1]));
		ASSERT_EQ(ranked->size(), found->size());
		for (size_t i = 1; i < ranked->size(); ++i) {
			auto before = std::make_pair(ranks[(*ranked)[i - 1].first], ranks[(*ranked)[i - 1].second]);
			ASSERT_LT(before, std::make_pair(ranks[(*ranked)[i].first], ranks[(*ranked)[i].second])) << i;
		}
		// Without the copy rule the closure starts from the held pairs alone.
		std::vector<Relation> steps_only {Holding(edges), Holding(hand)};
		std::vector<Rule> step {rules[1]};
		auto from_hand = SparseClosure(step, steps_only, {false, true}, n);
		ASSERT_TRUE(from_hand);
		EvaluateRules(step, steps_only, {false, true}, n);
		EXPECT_EQ(Pairs(from_hand->begin(), from_hand->end()), Held(steps_only[1]));
	}
	// Not searched: joins of the relation with itself, and a dense graph (rows of bits).
	std::vector<Relation> relations {Holding(edges), Relation()};
	EXPECT_FALSE(SparseClosure(Closure(Shape::NON_LINEAR), relations, {false, true}, n));
	Pairs dense;
	for (Code a = 0; a < 40; ++a) {
		dense.emplace(a, (a + 1) % 40);
		dense.emplace(a, (a * 7) % 40);
	}
	std::vector<Relation> cycle {Holding(dense), Relation()};
	EXPECT_FALSE(IsSparseClosure(Closure(Shape::LEFT), cycle, {false, true}, 40));
}

TEST(DatalogMemory, AClosureRestrictedToSourcesIsSearchedFromThemAlone) {
	// reach(a, b) :- edge(a, b), from(a, a) and reach(a, c) :- reach(a, b),
	// edge(b, c), from(a, a): a goal-directed closure. Pairs held by hand
	// count for every left code, but only the sources' grow.
	auto restricted = [](bool left_steps) {
		Rule base {{{0, 0, 1}, {2, 0, 0}}, 1, 0, 1, {}, 2};
		Rule step {left_steps ? std::vector<Atom> {{0, 0, 1}, {1, 1, 2}, {2, 0, 0}}
		                      : std::vector<Atom> {{2, 0, 0}, {1, 0, 1}, {0, 1, 2}},
		           1, 0, 2, {}, 3};
		return std::vector<Rule> {base, step};
	};
	std::vector<bool> recursive {false, true, false};
	// a chain 0 -> 1 -> ... -> 59 with a back edge, plus a dense core 60..99
	const Code n = 100;
	Pairs edges {{59, 0}};
	for (Code a = 0; a < 59; ++a) {
		edges.emplace(a, a + 1);
	}
	for (Code a = 60; a < n; ++a) {
		for (Code k = 1; k <= 3; ++k) {
			edges.emplace(a, 60 + (a * k + 7) % 40);
		}
	}
	// 5 and 70 are asked for; (4, 30) is held for a left code outside them,
	// (70, 2) leads 70 into the chain; (61, 3) is off the diagonal: no source.
	Pairs from {{5, 5}, {70, 70}, {61, 3}};
	Pairs hand {{4, 30}, {70, 2}};
	for (bool dense : {false, true}) {
		SCOPED_TRACE(dense);
		Pairs graph = edges;
		if (dense) {
			for (Code a = 0; a < 60; ++a) {
				graph.emplace(a, (a * 13 + 1) % 60);
				graph.emplace(a, (a * 17 + 3) % 60);
			}
		}
		auto rules = restricted(false);
		std::vector<Relation> rounds {Holding(graph), Holding(hand), Holding(from)};
		ASSERT_TRUE(IsSparseClosure(rules, rounds, recursive, n));
		auto found = SparseClosure(rules, rounds, recursive, n);
		ASSERT_TRUE(found);
		EvaluateRules(rules, rounds, recursive, n);
		EXPECT_EQ(Pairs(found->begin(), found->end()), Held(rounds[1]));
		EXPECT_EQ(found->size(), rounds[1].pairs.size());
		std::set<Code> lefts;
		for (auto [a, b] : *found) {
			lefts.insert(a);
		}
		EXPECT_EQ(lefts, (std::set<Code> {4, 5, 70}));
		EXPECT_TRUE(Held(rounds[1]).count({4, 30}) && !Held(rounds[1]).count({4, 31}));
		EXPECT_TRUE(Held(rounds[1]).count({70, 3})); // through the held (70, 2)
	}
	// Not searched: left steps (their restriction cuts the paths through
	// other left codes), and sources too many for a dense graph.
	std::vector<Relation> relations {Holding(edges), Holding(hand), Holding(from)};
	EXPECT_FALSE(IsSparseClosure(restricted(true), relations, recursive, n));
	Pairs dense, everyone;
	for (Code a = 0; a < 40; ++a) {
		dense.emplace(a, (a + 1) % 40);
		dense.emplace(a, (a * 7) % 40);
		everyone.emplace(a, a);
	}
	std::vector<Relation> few {Holding(dense), Relation(), Holding({{3, 3}})};
	EXPECT_TRUE(IsSparseClosure(restricted(false), few, recursive, 40));
	std::vector<Relation> many {Holding(dense), Relation(), Holding(everyone)};
	EXPECT_FALSE(IsSparseClosure(restricted(false), many, recursive, 40));
}

TEST(DatalogMemory, JoinsOnThreadsDeriveEveryPairOnce) {
	// Same generation on a complete binary tree of 1,023 nodes (node i's parent is
	// (i - 1) / 2): every two distinct nodes of one depth below the root, 174,000
	// pairs, the last rounds joining tens of thousands of new pairs on threads.
	const Code n = 1023;
	Pairs parent;
	for (Code i = 1; i < n; ++i) {
		parent.emplace(i, (i - 1) / 2);
	}
	std::vector<Rule> generations {{{{0, 0, 2}, {0, 1, 2}}, 1, 0, 1, {{0, 1}}, 3},
	                               {{{0, 0, 2}, {0, 1, 3}, {1, 2, 3}}, 1, 0, 1, {}, 4}};
	std::vector<Relation> tree {Holding(parent), Relation()};
	EvaluateRules(generations, tree, {false, true}, n);
	auto depth = [](Code i) { return 31 - std::countl_zero(i + 1); };
	size_t expected = 0;
	for (Code x = 1; x < n; ++x) {
		for (Code y = 1; y < n; ++y) {
			bool held = x != y && depth(x) == depth(y);
			expected += held;
			ASSERT_EQ(tree[1].members.Contains(x, y), held) << x << " " << y;
		}
	}
	EXPECT_EQ(tree[1].pairs.size(), expected); // each pair once, whichever thread found it
	EXPECT_EQ(Held(tree[1]).size(), expected);
	// Not gathered: the same members, the pairs derived only counted.
	std::vector<Relation> counted {Holding(parent), Relation()};
	counted[1].gather = false;
	EvaluateRules(generations, counted, {false, true}, n);
	EXPECT_TRUE(counted[1].pairs.empty());
	EXPECT_EQ(counted[1].ungathered, expected);
	EXPECT_EQ(SelectPairs(counted[1].members, {}, {}), SelectPairs(tree[1].members, {}, {}));
}

TEST(DatalogMemory, ListedPairsAreSelectedKeyByKey) {
	// of: (0,1) twice, (0,2), (1,0), (3,3); in: (0,1), (0,2), (3,3); out: (0,2), (2,2)
	std::vector<std::pair<Code, Code>> of {{3, 3}, {0, 1}, {1, 0}, {0, 2}, {0, 1}}, in {{0, 2}, {3, 3}, {0, 1}},
	    out {{2, 2}, {0, 2}};
	PairIndex of_index(4, {&of}), in_index(4, {&in}), out_index(4, {&out});
	using List = std::vector<std::pair<Code, Code>>;
	EXPECT_EQ(SelectListed(of_index, {}, {}), (List {{0, 1}, {0, 2}, {1, 0}, {3, 3}})); // each once
	EXPECT_EQ(SelectListed(of_index, {&in_index}, {&out_index}), (List {{0, 1}, {3, 3}}));
	EXPECT_EQ(SelectListed(of_index, {}, {&in_index, &out_index}), (List {{1, 0}}));
	// two lists in one index; a code past the nodes and indexes over other nodes are refused
	PairIndex both(4, {&in, &out});
	EXPECT_EQ(SelectListed(both, {}, {&of_index}), (List {{2, 2}}));
	List past {{4, 0}};
	EXPECT_THROW(PairIndex(4, {&past}), std::logic_error);
	PairIndex wider(5, {&in});
	EXPECT_THROW(SelectListed(of_index, {&wider}, {}), std::logic_error);
	// over threads: 300,000 nodes, each with its own pairs, against one thread's answer
	List many, half;
	for (Code a = 0; a < 300000; ++a) {
		for (Code b : {a, Code((a * 7) % 300000), Code((a + 1) % 300000)}) {
			many.emplace_back(a, b);
			if (b % 2 == 0) {
				half.emplace_back(a, b);
			}
		}
	}
	PairIndex many_index(300000, {&many}), half_index(300000, {&half});
	List expected;
	std::set<std::pair<Code, Code>> seen;
	for (auto pair : many) {
		if (pair.second % 2 == 1 && seen.insert(pair).second) {
			expected.push_back(pair); // `many` comes grouped by left code already
		}
	}
	EXPECT_EQ(SelectListed(many_index, {}, {&half_index}), expected);
}

TEST(DatalogMemory, MutualRecursionAndDistinctVariables) {
	// odd(a, b) :- edge(a, b).  even(a, c) :- odd(a, b), edge(b, c).  odd(a, c) :- even(a, b), edge(b, c).
	std::vector<Rule> walks {{{{0, 0, 1}}, 1, 0, 1, {}, 2},
	                         {{{1, 0, 1}, {0, 1, 2}}, 2, 0, 2, {}, 3},
	                         {{{2, 0, 1}, {0, 1, 2}}, 1, 0, 2, {}, 3}};
	std::vector<Relation> relations {Holding({{0, 1}, {1, 2}, {2, 3}}), Relation(), Relation()};
	EvaluateRules(walks, relations, {false, true, true}, 4);
	EXPECT_EQ(Held(relations[1]), (Pairs {{0, 1}, {1, 2}, {2, 3}, {0, 3}}));
	EXPECT_EQ(Held(relations[2]), (Pairs {{0, 2}, {1, 3}}));
	// same generation: sg(x, y) :- parent(x, p), parent(y, p), x != y.  sg(x, y) :- parent(x, p), parent(y, q), sg(p, q).
	// 0 is the root; 1, 2 its children; 3 under 1, 4 under 2.
	std::vector<Rule> generations {{{{0, 0, 2}, {0, 1, 2}}, 1, 0, 1, {{0, 1}}, 3},
	                               {{{0, 0, 2}, {0, 1, 3}, {1, 2, 3}}, 1, 0, 1, {}, 4}};
	std::vector<Relation> tree {Holding({{1, 0}, {2, 0}, {3, 1}, {4, 2}}), Relation()};
	EvaluateRules(generations, tree, {false, true}, 5);
	EXPECT_EQ(Held(tree[1]), (Pairs {{1, 2}, {2, 1}, {3, 4}, {4, 3}}));
}

namespace {

// 0 -> 1 (0.5), 0 -> 2 (0.8), 1 -> 3 (0.5), 2 -> 3 (0.25), 3 -> 4 (1.0), 1 -> 2 (0.5); 0 holds the seed.
FoldProblem Weighted(FoldAdd add, FoldTimes times, double seed) {
	FoldProblem problem;
	problem.add = add;
	problem.times = times;
	problem.current.assign(5, std::nullopt);
	problem.seeds = {{0, seed}};
	problem.edges = {{0, 1, 0.5}, {0, 2, 0.8}, {1, 3, 0.5}, {2, 3, 0.25}, {3, 4, 1.0}, {1, 2, 0.5}};
	return problem;
}

void ExpectValues(const FoldResult &result, const std::vector<double> &expected) {
	ASSERT_EQ(result.values.size(), expected.size());
	for (size_t i = 0; i < expected.size(); ++i) {
		ASSERT_TRUE(result.values[i].has_value()) << i;
		EXPECT_NEAR(*result.values[i], expected[i], 1e-9) << i;
	}
}

} // namespace

TEST(DatalogMemory, EachSemiringFoldOnAWeightedGraph) {
	struct Case {
		const char *name;
		FoldAdd add;
		FoldTimes times;
		double seed;
		std::vector<double> expected;
		bool ordered;
	};
	std::vector<Case> cases {
	    // shortest distances; 3 by 1 (0.5 + 0.5) beats by 2 (0.8 + 0.25)
	    {"tropical", FoldAdd::MIN, FoldTimes::PLUS, 0.0, {0.0, 0.5, 0.8, 1.0, 2.0}, true},
	    // most probable paths: 2 direct 0.8; 3 by 1 (0.25) beats by 2 (0.2)
	    {"viterbi", FoldAdd::MAX, FoldTimes::TIMES, 1.0, {1.0, 0.5, 0.8, 0.25, 0.25}, true},
	    // widest paths, with SQL's least() that skips a missing value: in the first
	    // round 3 holds nothing yet, so 4 is offered its edge's own 1.0 and keeps it
	    {"spanning", FoldAdd::MAX, FoldTimes::LEAST, 1.0, {1.0, 0.5, 0.8, 0.5, 1.0}, false},
	    // sums over all paths of the weight products: 2 = 0.8 + 0.5 * 0.5; 3 = 0.5 * 0.5 + 1.05 * 0.25
	    {"real", FoldAdd::SUM, FoldTimes::TIMES, 1.0, {1.0, 0.5, 1.05, 0.5125, 0.5125}, false},
	    // sums of (value + weight) over the in-edges: 2 = 0.8 + 1.0; 3 = 1.0 + 2.05; 4 = 3.05 + 1.0
	    {"counting", FoldAdd::SUM, FoldTimes::PLUS, 0.0, {0.0, 0.5, 1.8, 3.05, 4.05}, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto result = EvaluateFold(Weighted(c.add, c.times, c.seed), 100);
		EXPECT_TRUE(result.settled);
		EXPECT_EQ(result.ordered, c.ordered);
		ExpectValues(result, c.expected);
		EXPECT_TRUE(std::all_of(result.changed.begin(), result.changed.end(), [](bool b) { return b; }));
	}
}

TEST(DatalogMemory, FoldsKeepBetterHeldValuesAndFallBackToRounds) {
	// A held value better than any path stays, and is not reported as changed.
	auto held = Weighted(FoldAdd::MIN, FoldTimes::PLUS, 0.0);
	held.current[3] = 0.1;
	auto result = EvaluateFold(held, 100);
	ExpectValues(result, {0.0, 0.5, 0.8, 0.1, 1.1});
	EXPECT_FALSE(result.changed[3]);
	// A negative weight: no best-first order, rounds reach the same kind of fixpoint.
	auto negative = Weighted(FoldAdd::MIN, FoldTimes::PLUS, 0.0);
	negative.edges.push_back({4, 2, -0.5});
	result = EvaluateFold(negative, 100);
	EXPECT_FALSE(result.ordered);
	EXPECT_TRUE(result.settled);
	ExpectValues(result, {0.0, 0.5, 0.8, 1.0, 2.0}); // 4 -> 2 gives 1.5, no better than 0.8
	// A negative cycle, or a sum around a cycle, never settles within the bound.
	negative.edges.push_back({2, 4, -0.5});
	EXPECT_FALSE(EvaluateFold(negative, 50).settled);
	auto cycle = Weighted(FoldAdd::SUM, FoldTimes::PLUS, 1.0);
	cycle.edges.push_back({4, 0, 1.0});
	result = EvaluateFold(cycle, 50);
	EXPECT_FALSE(result.settled);
	EXPECT_EQ(result.rounds, 50u);
	// A missing weight: a sum or product skips the row; least takes the other argument.
	auto missing = Weighted(FoldAdd::MAX, FoldTimes::LEAST, 1.0);
	missing.edges[0].weight = std::nullopt;
	EXPECT_NEAR(*EvaluateFold(missing, 100).values[1], 1.0, 1e-12);
	auto skipped = Weighted(FoldAdd::MIN, FoldTimes::PLUS, 0.0);
	skipped.edges[0].weight = std::nullopt;
	EXPECT_NEAR(*EvaluateFold(skipped, 100).values[3], 1.05, 1e-12); // 3 now only by 2
	EXPECT_FALSE(EvaluateFold(skipped, 100).values[1].has_value());
}

TEST(DatalogMemory, PairFoldsFoldEachKeptKeyAsOneFoldFromIt) {
	// The pairs kept by 0 and by 2 hold exactly what one fold seeded at that
	// node gives, over the same edges, best-first or by rounds. (Not LEAST or
	// GREATEST: there a key of a column offers its weight even without a value,
	// while a pair that is no row offers nothing, as a join on the bridge does.)
	for (auto [add, times] : std::vector<std::pair<FoldAdd, FoldTimes>> {{FoldAdd::MIN, FoldTimes::PLUS},
	                                                                      {FoldAdd::MAX, FoldTimes::TIMES},
	                                                                      {FoldAdd::SUM, FoldTimes::TIMES},
	                                                                      {FoldAdd::SUM, FoldTimes::PLUS}}) {
		auto single = Weighted(add, times, 1.0);
		PairFoldProblem pairs;
		pairs.add = add;
		pairs.times = times;
		pairs.keys = 5;
		pairs.edges = single.edges;
		pairs.seeds = {{0, 0, 1.0}, {2, 2, 1.0}};
		auto result = EvaluatePairFold(pairs, 100);
		ASSERT_TRUE(result.settled);
		for (Code kept : {Code(0), Code(2)}) {
			single.seeds = {{kept, 1.0}};
			auto expected = EvaluateFold(single, 100);
			for (Code node = 0; node < 5; ++node) {
				auto found = std::find_if(result.values.begin(), result.values.end(), [&](const auto &row) {
					return row.carried == kept && row.node == node;
				});
				SCOPED_TRACE(std::to_string(kept) + " -> " + std::to_string(node));
				ASSERT_EQ(found != result.values.end(), expected.values[node].has_value());
				if (found != result.values.end()) {
					EXPECT_NEAR(*found->value, *expected.values[node], 1e-12);
				}
			}
		}
		EXPECT_TRUE(std::none_of(result.values.begin(), result.values.end(),
		                         [](const auto &row) { return row.carried != 0 && row.carried != 2; }));
	}
}

TEST(DatalogMemory, PairFoldsStartFromHeldRows) {
	// Held rows are facts: (2, 4) = 0.1 beats 2 -> 3 -> 4 (1.25); the kept key
	// 3 has no seed, only its held (3, 3) = 0, and still reaches 4.
	PairFoldProblem pairs;
	pairs.keys = 5;
	pairs.edges = Weighted(FoldAdd::MIN, FoldTimes::PLUS, 0.0).edges;
	pairs.seeds = {{2, 2, 0.0}};
	pairs.held = {{2, 4, 0.1}, {3, 3, 0.0}};
	auto result = EvaluatePairFold(pairs, 100);
	EXPECT_TRUE(result.ordered);
	std::map<std::pair<Code, Code>, double> got;
	for (auto &row : result.values) {
		got[{row.carried, row.node}] = *row.value;
	}
	std::map<std::pair<Code, Code>, double> expected {{{2, 2}, 0.0}, {{2, 3}, 0.25}, {{2, 4}, 0.1},
	                                                  {{3, 3}, 0.0}, {{3, 4}, 1.0}};
	EXPECT_EQ(got, expected);
}

namespace {

// A random graph of `keys` nodes where every node seeds its own pairs, some
// rows held by hand (one without a value) and a few edges without a weight.
PairFoldProblem RandomPairs(size_t keys, FoldAdd add, FoldTimes times, unsigned seed) {
	PairFoldProblem pairs;
	pairs.add = add;
	pairs.times = times;
	pairs.keys = keys;
	uint64_t state = seed;
	auto next = [&] {
		state = state * 6364136223846793005ULL + 1442695040888963407ULL;
		return uint32_t(state >> 33);
	};
	for (size_t e = 0; e < keys * 3; ++e) {
		std::optional<double> weight = (next() % 100) / 100.0;
		if (e % 97 == 0) {
			weight = std::nullopt;
		}
		pairs.edges.push_back({Code(next() % keys), Code(next() % keys), weight});
	}
	for (Code key = 0; key < keys; ++key) {
		pairs.seeds.push_back({key, key, add == FoldAdd::MIN ? 0.0 : 1.0});
	}
	pairs.held = {{1, 7, 0.05}, {4, 9, std::nullopt}};
	return pairs;
}

} // namespace

TEST(DatalogMemory, PairFoldsOnThreadsAnswerAsOnOne) {
	// Best-first (MIN of sums, MAX of products in [0, 1]) and by rounds (a SUM
	// that settles: products of weights below 1 on a graph with cycles would
	// not, so a MAX of least() stands for the rounds road).
	for (auto [add, times] : std::vector<std::pair<FoldAdd, FoldTimes>> {
	         {FoldAdd::MIN, FoldTimes::PLUS}, {FoldAdd::MAX, FoldTimes::TIMES}, {FoldAdd::MAX, FoldTimes::LEAST}}) {
		auto pairs = RandomPairs(300, add, times, 7);
		auto one = EvaluatePairFold(pairs, 1000, 1);
		auto four = EvaluatePairFold(pairs, 1000, 4);
		ASSERT_TRUE(one.settled && four.settled);
		EXPECT_EQ(one.ordered, times != FoldTimes::LEAST);
		ASSERT_EQ(one.values.size(), four.values.size());
		EXPECT_GT(one.values.size(), 300u * 10);
		for (size_t i = 0; i < one.values.size(); ++i) {
			ASSERT_EQ(one.values[i].carried, four.values[i].carried) << i;
			ASSERT_EQ(one.values[i].node, four.values[i].node) << i;
			ASSERT_EQ(one.values[i].value, four.values[i].value) << i;
		}
	}
}

TEST(DatalogMemory, APairFoldOnThreadsStopsForARequestSinceItsStatementBegan) {
	// The request came while the statement read its rows, before the fold and its
	// threads began: best-first and by rounds, every worker watches from the
	// statement's start; from a later start the same fold runs whole.
	for (auto [add, times] :
	     std::vector<std::pair<FoldAdd, FoldTimes>> {{FoldAdd::MIN, FoldTimes::PLUS}, {FoldAdd::MAX, FoldTimes::LEAST}}) {
		auto pairs = RandomPairs(300, add, times, 7);
		uint64_t statement_began = drev::InterruptRequests();
		drev::NoteInterruptRequest();
		drev::InterruptBaseline baseline(statement_began);
		EXPECT_THROW(EvaluatePairFold(pairs, 1000, 4), drev::InterruptedError);
		drev::InterruptBaseline later(drev::InterruptRequests());
		EXPECT_TRUE(EvaluatePairFold(pairs, 1000, 4).settled);
	}
}

TEST(DatalogMemory, PairFoldsVisitKeysInTheOrderAskedAndStopOnAFailedVisit) {
	auto pairs = RandomPairs(200, FoldAdd::MIN, FoldTimes::PLUS, 3);
	pairs.seeds.resize(150); // keys 150.. start nowhere
	std::vector<Code> ranks(200);
	for (Code code = 0; code < 200; ++code) {
		ranks[code] = 199 - code; // the reverse of code order
	}
	struct Record : PairFoldVisitor {
		std::vector<std::pair<Code, std::vector<Code>>> parts;
		std::atomic<size_t> visits {0};
		std::optional<Code> fail_at;
		void Prepare(size_t, size_t count) override {
			parts.assign(count, {});
		}
		void Visit(size_t, size_t part, const FoldedKey &key) override {
			++visits;
			if (fail_at && key.carried == *fail_at) {
				throw std::runtime_error("visit failed");
			}
			parts[part] = {key.carried, key.nodes};
		}
	};
	for (size_t threads : {1, 4}) {
		Record record;
		PairFoldOptions options;
		options.ranks = &ranks;
		options.threads = threads;
		options.also_carried = {180}; // derived before: visited, holding nothing
		auto run = FoldPairs(pairs, options, record);
		ASSERT_TRUE(run.settled);
		EXPECT_EQ(run.workers, threads);
		ASSERT_EQ(record.parts.size(), 151u);
		EXPECT_EQ(record.parts[0].first, 180u);
		EXPECT_TRUE(record.parts[0].second.empty());
		for (size_t part = 1; part < record.parts.size(); ++part) {
			EXPECT_EQ(record.parts[part].first, Code(150 - part)); // kept keys by rank
			auto &nodes = record.parts[part].second;
			EXPECT_TRUE(std::is_sorted(nodes.begin(), nodes.end(), [&](Code a, Code b) { return ranks[a] < ranks[b]; }));
		}
		Record failing;
		failing.fail_at = 75;
		EXPECT_THROW(FoldPairs(pairs, options, failing), std::runtime_error);
		if (threads == 1) {
			EXPECT_EQ(failing.visits.load(), 76u); // parts 0 to 75: none after the one that failed
		}
	}
}

TEST(DatalogMemory, BestFirstFoldsMatchRelaxingUntilNothingMoves) {
	// Random graphs with ties, zero weights, negative and signed-zero values:
	// the best-first queues must give what plain relaxation gives.
	struct Case {
		const char *name;
		FoldAdd add;
		FoldTimes times;
		double low, high; // weights
		std::vector<double> starts;
	};
	std::vector<Case> cases {
	    {"min of sums", FoldAdd::MIN, FoldTimes::PLUS, 0.0, 4.0, {-7.5, -0.0, 0.0, 3.25, 1e9}},
	    // weights bounded away from zero: values kept in buckets of a ring
	    {"min of sums, no weight below 0.5", FoldAdd::MIN, FoldTimes::PLUS, 0.5, 4.0, {-7.5, -0.0, 0.0, 3.25, 1e9}},
	    {"min of sums, starts far apart", FoldAdd::MIN, FoldTimes::PLUS, 0.25, 0.25, {-1e6, 0.1, 2.0, 1e6}},
	    {"max of sums", FoldAdd::MAX, FoldTimes::PLUS, -4.0, 0.0, {-7.5, -0.0, 2.0, 1e-300}},
	    {"max of products", FoldAdd::MAX, FoldTimes::TIMES, 0.0, 1.0, {0.0, 1.0, 0.75, 1e-300}},
	};
	uint64_t state = 0x9E3779B97F4A7C15ull;
	auto next = [&] {
		state ^= state << 13;
		state ^= state >> 7;
		state ^= state << 17;
		return state;
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		for (int graph = 0; graph < 20; ++graph) {
			size_t keys = 200;
			FoldProblem problem;
			problem.add = c.add;
			problem.times = c.times;
			problem.current.assign(keys, std::nullopt);
			for (int e = 0; e < 700; ++e) {
				// weights on a coarse grid, so equal values meet often
				double weight = c.low + (c.high - c.low) * double(next() % 9) / 8.0;
				problem.edges.push_back({Code(next() % keys), Code(next() % keys), weight});
			}
			for (auto start : c.starts) {
				problem.seeds.emplace_back(Code(next() % keys), start);
			}
			problem.current[next() % keys] = c.starts.back();
			auto result = EvaluateFold(problem, 100000);
			EXPECT_TRUE(result.ordered);
			// relaxation: start values, then every edge until no value moves
			auto better = [&](double a, double b) { return c.add == FoldAdd::MIN ? a < b : a > b; };
			auto expected = problem.current;
			for (auto [key, value] : problem.seeds) {
				if (!expected[key] || better(value, *expected[key])) {
					expected[key] = value;
				}
			}
			for (bool moved = true; moved;) {
				moved = false;
				for (auto &edge : problem.edges) {
					if (!expected[edge.from]) {
						continue;
					}
					double candidate = c.times == FoldTimes::PLUS ? *expected[edge.from] + *edge.weight
					                                              : *expected[edge.from] * *edge.weight;
					if (!expected[edge.to] || better(candidate, *expected[edge.to])) {
						expected[edge.to] = candidate;
						moved = true;
					}
				}
			}
			for (size_t key = 0; key < keys; ++key) {
				ASSERT_EQ(result.values[key].has_value(), expected[key].has_value()) << key;
				if (expected[key]) {
					EXPECT_EQ(*result.values[key], *expected[key]) << key;
				}
			}
		}
	}
}

namespace {

// A relation holding `pairs` as a kept fixpoint holds them: membership, no index yet.
Relation Kept(const Pairs &pairs, size_t nodes) {
	PairSet members(nodes);
	for (auto [left, right] : pairs) {
		members.Insert(left, right);
	}
	Relation relation;
	relation.Replace({pairs.begin(), pairs.end()}, 0, std::move(members));
	return relation;
}

Pairs FromScratch(const std::vector<Rule> &rules, const Pairs &edges, size_t nodes, size_t heads) {
	std::vector<Relation> relations {Holding(edges)};
	relations.resize(1 + heads);
	std::vector<bool> recursive(1 + heads, true);
	recursive[0] = false;
	EvaluateRules(rules, relations, recursive, nodes);
	Pairs out;
	for (size_t h = 1; h <= heads; ++h) {
		for (auto [left, right] : relations[h].pairs) {
			out.insert({Code(h * 1000 + left), right}); // heads told apart
		}
	}
	return out;
}

} // namespace

TEST(DatalogMemory, AKeptFixpointExtendedByNewEdgesEqualsOneFromScratch) {
	// odd and even walks: two recursive relations reading each other
	std::vector<Rule> walks {{{{0, 0, 1}}, 1, 0, 1, {}, 2},
	                         {{{1, 0, 1}, {0, 1, 2}}, 2, 0, 2, {}, 3},
	                         {{{2, 0, 1}, {0, 1, 2}}, 1, 0, 2, {}, 3}};
	struct Case {
		const char *name;
		std::vector<Rule> rules;
		size_t heads;
	};
	std::vector<Case> cases {{"left step", Closure(Shape::LEFT), 1},
	                         {"right step", Closure(Shape::RIGHT), 1},
	                         {"reach twice", Closure(Shape::NON_LINEAR), 1},
	                         {"odd and even", walks, 2}};
	constexpr size_t nodes = 24;
	for (auto &test : cases) {
		uint64_t state = 7;
		auto next = [&state] {
			state = state * 6364136223846793005ULL + 1442695040888963407ULL;
			return Code((state >> 33) % nodes);
		};
		Pairs edges;
		for (int i = 0; i < 20; ++i) {
			edges.insert({next(), next()});
		}
		auto expected = FromScratch(test.rules, edges, nodes, test.heads);
		std::vector<Relation> kept {Kept(edges, nodes)};
		for (size_t h = 1; h <= test.heads; ++h) {
			Pairs held;
			for (auto [left, right] : expected) {
				if (left / 1000 == h) {
					held.insert({Code(left % 1000), right});
				}
			}
			kept.push_back(Kept(held, nodes));
		}
		for (int batch = 0; batch < 8; ++batch) {
			std::vector<size_t> gained;
			for (auto &relation : kept) {
				gained.push_back(relation.pairs.size());
			}
			for (int i = 0; i < 1 + batch % 3; ++i) {
				auto pair = std::make_pair(next(), next());
				edges.insert(pair);
				if (kept[0].members.Insert(pair.first, pair.second)) {
					kept[0].pairs.push_back(pair);
				}
			}
			kept[0].Index(gained[0]);
			auto before = kept;
			auto derived = ExtendRules(test.rules, kept, gained);
			expected = FromScratch(test.rules, edges, nodes, test.heads);
			Pairs extended;
			for (size_t h = 1; h <= test.heads; ++h) {
				for (auto [left, right] : kept[h].pairs) {
					extended.insert({Code(h * 1000 + left), right});
				}
				// what it answers as gained is exactly what the relation did not hold
				Pairs fresh(derived[h].begin(), derived[h].end());
				EXPECT_EQ(fresh.size(), derived[h].size()) << test.name;
				for (auto [left, right] : fresh) {
					EXPECT_FALSE(before[h].members.Contains(left, right)) << test.name;
				}
				EXPECT_EQ(kept[h].pairs.size(), before[h].pairs.size() + fresh.size()) << test.name;
			}
			EXPECT_EQ(extended, expected) << test.name << ", batch " << batch;
		}
	}
}

namespace {

// The closure of `edges` by `rules` (of one head) grown from `facts` as well, from scratch.
Pairs ClosureOf(const std::vector<Rule> &rules, const Pairs &edges, const Pairs &facts, size_t nodes) {
	std::vector<Relation> relations {Holding(edges), Holding(facts)};
	EvaluateRules(rules, relations, {false, true}, nodes);
	return Held(relations[1]);
}

// Each index list of `relation` against its pairs: the same pairs, each once.
void ExpectIndexesHoldThePairs(const Relation &relation, const char *what) {
	std::multiset<std::pair<Code, Code>> forward, backward, pairs(relation.pairs.begin(), relation.pairs.end());
	for (Code code = 0; code < relation.forward.size(); ++code) {
		for (auto right : relation.forward[code]) {
			forward.insert({code, right});
		}
	}
	for (Code code = 0; code < relation.backward.size(); ++code) {
		for (auto left : relation.backward[code]) {
			backward.insert({left, code});
		}
	}
	EXPECT_EQ(forward, pairs) << what;
	EXPECT_EQ(backward, pairs) << what;
}

} // namespace

TEST(DatalogMemory, PairSetsEraseAsMatrixAndAsHashSet) {
	for (size_t nodes : {size_t(40), size_t(60000)}) {
		PairSet set(nodes);
		for (Code a = 0; a < 40; ++a) {
			for (Code b = 0; b < 40; ++b) {
				set.Insert(a, b);
			}
		}
		for (Code a = 0; a < 40; ++a) {
			for (Code b = 0; b < 40; b += 2) {
				EXPECT_TRUE(set.Erase(a, (b + a) % 40));
			}
		}
		EXPECT_FALSE(set.Erase(0, 0)); // gone already
		for (Code a = 0; a < 40; ++a) {
			for (Code b = 0; b < 40; ++b) {
				EXPECT_EQ(set.Contains(a, b), (b + 40 - a % 40) % 2 == 1) << nodes << ": " << a << ", " << b;
			}
		}
	}
}

TEST(DatalogMemory, AFixpointRetractedAfterLostEdgesEqualsOneFromScratch) {
	// The closures of one side (closed again code by code), reach twice and a
	// closure of distinct ends (by delete and rederive); cycles and self-loops
	// among 20 codes, and two facts; a matrix's codes and a hash set's.
	auto distinct = Closure(Shape::RIGHT);
	distinct[1].distinct = {{0, 2}};
	struct Case {
		const char *name;
		std::vector<Rule> rules;
	};
	std::vector<Case> cases {{"left", Closure(Shape::LEFT)},
	                         {"right", Closure(Shape::RIGHT)},
	                         {"reach twice", Closure(Shape::NON_LINEAR)},
	                         {"distinct ends", distinct}};
	for (auto &test : cases) {
		for (size_t nodes : {size_t(20), size_t(50000)}) {
			auto &rules = test.rules;
			uint64_t state = 11 + nodes;
			auto next = [&state] {
				state = state * 6364136223846793005ULL + 1442695040888963407ULL;
				return Code((state >> 33) % 20);
			};
			Pairs edges, facts {{next(), next()}, {next(), next()}};
			for (int i = 0; i < 30; ++i) {
				edges.insert({next(), next()});
			}
			std::vector<Relation> kept {Kept(edges, nodes), Kept(ClosureOf(rules, edges, facts, nodes), nodes)};
			for (auto &relation : kept) {
				relation.want_forward = relation.want_backward = true;
				relation.forward.assign(nodes, {});
				relation.backward.assign(nodes, {});
				relation.Index(0);
			}
			std::vector<std::pair<Code, Code>> fact_list(facts.begin(), facts.end());
			for (int batch = 0; batch < 12 && !edges.empty(); ++batch) {
				// one to three lost edges; none every fourth batch
				std::vector<std::vector<std::pair<Code, Code>>> removed(2);
				for (int i = 0; batch % 4 != 3 && i < 1 + batch % 3 && !edges.empty(); ++i) {
					auto at = edges.begin();
					std::advance(at, next() % edges.size());
					removed[0].push_back(*at);
					edges.erase(at);
				}
				auto before = Held(kept[1]);
				auto taken = RetractRules(rules, kept, {false, true}, fact_list, removed);
				ASSERT_TRUE(taken.has_value());
				auto context = std::string(test.name) + ", " + std::to_string(nodes) + " nodes, batch " +
				               std::to_string(batch);
				// what was derived again is new to the extension that follows
				std::vector<size_t> gained {kept[0].pairs.size(), taken->rederived_from};
				auto again = ExtendRules(rules, kept, gained)[1];
				auto expected = ClosureOf(rules, edges, facts, nodes);
				EXPECT_EQ(Held(kept[1]), expected) << context;
				EXPECT_EQ(kept[1].pairs.size(), expected.size()) << context;
				// lost, but for what the extension derived again further on (a
				// removal alone derives nothing new)
				Pairs lost(taken->lost.begin(), taken->lost.end()), gone;
				EXPECT_EQ(lost.size(), taken->lost.size()) << context;
				for (auto pair : again) {
					EXPECT_EQ(lost.erase(pair), 1u) << context;
				}
				std::set_difference(before.begin(), before.end(), expected.begin(), expected.end(),
				                    std::inserter(gone, gone.end()));
				EXPECT_EQ(lost, gone) << context;
				EXPECT_EQ(Held(kept[0]), edges) << context;
				for (Code a = 0; a < 20; ++a) {
					for (Code b = 0; b < 20; ++b) {
						EXPECT_EQ(kept[1].members.Contains(a, b), expected.count({a, b}) == 1) << context;
					}
				}
				ExpectIndexesHoldThePairs(kept[0], context.c_str());
				ExpectIndexesHoldThePairs(kept[1], context.c_str());
			}
		}
	}
	// Reach twice along a path of 200 codes, its middle step lost: more than
	// half the pairs go, so it is left to a whole derivation, unchanged.
	Pairs path;
	for (Code a = 0; a + 1 < 200; ++a) {
		path.insert({a, a + 1});
	}
	auto twice = Closure(Shape::NON_LINEAR);
	auto whole = ClosureOf(twice, path, {}, 200);
	std::vector<Relation> held {Kept(path, 200), Kept(whole, 200)};
	EXPECT_FALSE(RetractRules(twice, held, {false, true}, {}, {{{99, 100}}, {}}).has_value());
	EXPECT_EQ(Held(held[0]), path);
	EXPECT_EQ(Held(held[1]), whole);
	EXPECT_EQ(held[1].pairs.size(), whole.size());
	// Two recursive relations are not retracted, and nothing is changed.
	std::vector<Rule> walks {{{{0, 0, 1}}, 1, 0, 1, {}, 2},
	                         {{{1, 0, 1}, {0, 1, 2}}, 2, 0, 2, {}, 3},
	                         {{{2, 0, 1}, {0, 1, 2}}, 1, 0, 2, {}, 3}};
	Pairs edges {{0, 1}, {1, 2}};
	std::vector<Relation> kept {Kept(edges, 4), Kept({{0, 1}}, 4), Kept({{0, 2}}, 4)};
	EXPECT_FALSE(RetractRules(walks, kept, {false, true, true}, {}, {{{0, 1}}, {}, {}}).has_value());
	EXPECT_EQ(Held(kept[0]), edges);
}
