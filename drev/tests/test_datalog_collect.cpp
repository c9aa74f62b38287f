// Reading pairs back into membership: sets growing past their first size,
// pairs selected a word at a time against the same answer pair by pair,
// pairs collected from many threads with keys the dictionary lacks, and
// values set by key handed to an UPDATE.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "datalog/collect.hpp"
#include "datalog/open_values.hpp"
#include "datalog/memory.hpp"

using namespace drev::memory;

namespace {

using Pairs = std::set<std::pair<Code, Code>>;

Pairs Held(const PairSet &set) {
	Pairs out;
	set.ForEach([&](Code left, Code right) { EXPECT_TRUE(out.emplace(left, right).second); });
	return out;
}

Pairs Random(std::mt19937 &random, size_t nodes, size_t count) {
	std::uniform_int_distribution<Code> code(0, Code(nodes - 1));
	Pairs out;
	while (out.size() < count) {
		out.emplace(code(random), code(random));
	}
	return out;
}

PairSet Filled(size_t nodes, const Pairs &pairs) {
	PairSet set(nodes);
	for (auto [left, right] : pairs) {
		set.Insert(left, right);
	}
	return set;
}

} // namespace

TEST(DatalogCollect, SetsGrowKeepingEveryPair) {
	// rows of one word become rows of two; a matrix past its limit becomes a hash set
	Pairs pairs {{0, 0}, {0, 63}, {5, 17}, {63, 62}, {63, 0}};
	PairSet set = Filled(64, pairs);
	set.Grow(100);
	ASSERT_TRUE(set.Matrix());
	EXPECT_EQ(set.RowWords(), 2u);
	EXPECT_TRUE(set.Insert(99, 64));
	pairs.emplace(99, 64);
	EXPECT_EQ(Held(set), pairs);
	set.Grow(50); // never shrinks
	EXPECT_EQ(set.Nodes(), 100u);
	set.Grow(size_t(1) << 20);
	EXPECT_FALSE(set.Matrix());
	EXPECT_EQ(Held(set), pairs);
	EXPECT_TRUE(set.Contains(63, 62));
	EXPECT_FALSE(set.Contains(62, 63));
}

TEST(DatalogCollect, SelectionByWordsMatchesPairByPair) {
	std::mt19937 random(11);
	// 70 nodes: rows of two words, the last partly used; 3000 nodes: threads over row ranges
	for (size_t nodes : {size_t(70), size_t(3000)}) {
		SCOPED_TRACE(nodes);
		size_t count = nodes * 12;
		Pairs a = Random(random, nodes, count), b = Random(random, nodes, count), c = Random(random, nodes, count);
		for (auto pair : a) { // overlap enough for every combination to occur
			if (pair.first % 3 == 0) {
				b.insert(pair);
			}
			if (pair.second % 2 == 0) {
				c.insert(pair);
			}
		}
		auto expected = [&](const Pairs &of, const std::vector<const Pairs *> &in,
		                    const std::vector<const Pairs *> &out) {
			std::vector<std::pair<Code, Code>> answer;
			for (auto pair : of) {
				bool keep = true;
				for (auto *set : in) {
					keep = keep && set->count(pair);
				}
				for (auto *set : out) {
					keep = keep && !set->count(pair);
				}
				if (keep) {
					answer.push_back(pair);
				}
			}
			return answer; // in code order, as a matrix gives them
		};
		PairSet ma = Filled(nodes, a), mb = Filled(nodes, b), mc = Filled(nodes, c);
		PairSet hb = Filled(0, b); // a hash set: selection falls back to pair by pair
		ASSERT_TRUE(ma.Matrix() && !hb.Matrix());
		EXPECT_EQ(SelectPairs(ma, {}, {&mb}), expected(a, {}, {&b}));
		EXPECT_EQ(SelectPairs(ma, {&mb}, {&mc}), expected(a, {&b}, {&c}));
		EXPECT_EQ(SelectPairs(ma, {}, {&mb, &mc}), expected(a, {}, {&b, &c}));
		EXPECT_EQ(SelectPairs(ma, {&mb, &mc}, {}), expected(a, {&b, &c}, {}));
		EXPECT_EQ(SelectPairs(ma, {&hb}, {&mc}), expected(a, {&b}, {&c}));
		auto from_hash = SelectPairs(hb, {}, {&ma}), want = expected(b, {}, {&a});
		EXPECT_EQ(Pairs(from_hash.begin(), from_hash.end()), Pairs(want.begin(), want.end()));
		// sets over different numbers of nodes are compared pair by pair
		PairSet wider = Filled(nodes + 64, b);
		EXPECT_EQ(SelectPairs(ma, {}, {&wider}), expected(a, {}, {&b}));
	}
}

TEST(DatalogCollect, ThreadsCollectPairsAndUnknownKeysComeAfter) {
	KeyDictionary keys;
	// known keys: small ones by index, and two a hash finds
	for (int64_t value = 0; value < 200; ++value) {
		keys.Encode(value);
	}
	keys.Encode(int64_t(1) << 40);
	keys.Encode(int64_t(-3));
	PairSet set(keys.Size());
	PairCollector collector(keys, set);
	// every thread brings the same rows, chunk by chunk: bits set twice stay one pair
	std::vector<int64_t> left, right;
	for (int64_t a = 0; a < 200; ++a) {
		for (int64_t b = a % 7; b < 200; b += 7) {
			left.push_back(a);
			right.push_back(b);
		}
	}
	left.insert(left.end(), {int64_t(1) << 40, -3, 500, 7, -9});
	right.insert(right.end(), {-3, 5, 501, 1000, 1000});
	uint64_t valid_left[1] = {~uint64_t(0)}; // a mask: the second row of the chunk below is null
	valid_left[0] &= ~uint64_t(2);
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; ++t) {
		threads.emplace_back([&] {
			for (size_t from = 0; from < left.size(); from += 100) {
				size_t count = std::min<size_t>(100, left.size() - from);
				collector.Add(&left[from], &right[from], nullptr, nullptr, count);
			}
			int64_t a[3] = {1, 2, 3}, b[3] = {4, 4, 4};
			collector.Add(a, b, valid_left, nullptr, 3);
		});
	}
	for (auto &thread : threads) {
		thread.join();
	}
	EXPECT_EQ(collector.Finish(keys), 4u * 3u); // three pairs with unknown keys, from each thread
	Pairs expected;
	auto code = [&](int64_t value) { return *keys.Find(value); };
	for (size_t i = 0; i < left.size(); ++i) {
		expected.emplace(code(left[i]), code(right[i]));
	}
	expected.emplace(code(1), code(4));
	expected.emplace(code(3), code(4));
	EXPECT_FALSE(set.Contains(code(2), code(4))); // its left key was null
	EXPECT_EQ(keys.Size(), 202u + 4u); // 500, 501, 1000, -9 are new
	EXPECT_EQ(set.Nodes(), keys.Size());
	EXPECT_EQ(Held(set), expected);
}

TEST(DatalogCollect, SelectionOnThreadsMatchesOneThread) {
	// large enough for threads to count and write: about a million words, two million pairs
	size_t nodes = 8200;
	std::mt19937_64 random(5);
	auto sparse = [&] {
		PairSet set(nodes);
		uint64_t *words = set.Words();
		for (size_t row = 0; row < nodes; ++row) {
			for (size_t w = 0; w < set.RowWords(); ++w) {
				uint64_t bits = random() & random() & random() & random() & random();
				if (w + 1 == set.RowWords()) {
					bits &= (uint64_t(1) << (nodes % 64)) - 1; // no codes past the last node
				}
				words[row * set.RowWords() + w] = bits;
			}
		}
		return set;
	};
	PairSet a = sparse(), b = sparse();
	PairSet a_wider = a;
	a_wider.Grow(nodes + 64); // alike no more: the same question is answered pair by pair
	auto by_words = SelectPairs(a, {}, {&b});
	ASSERT_GT(by_words.size(), size_t(1) << 20);
	EXPECT_EQ(by_words, SelectPairs(a, {&a_wider}, {&b}));
	EXPECT_TRUE(SelectPairs(a, {&b}, {&a}).empty());
}

TEST(DatalogCollect, ListsTakeEveryPairReadOnEveryThread) {
	KeyDictionary keys;
	for (int64_t value = 0; value < 100; ++value) {
		keys.Encode(value);
	}
	std::vector<std::pair<Code, Code>> list;
	PairCollector collector(keys, list);
	std::vector<int64_t> left {1, 2, 3, 250, -4}, right {2, 3, 1, 1, 250};
	uint64_t valid[1] = {~uint64_t(0) & ~uint64_t(4)}; // the third row's right key is null
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; ++t) {
		threads.emplace_back([&] { collector.Add(left.data(), right.data(), nullptr, valid, left.size()); });
	}
	for (auto &thread : threads) {
		thread.join();
	}
	EXPECT_EQ(collector.Finish(keys), 4u * 2u); // 250 and -4 are new keys
	auto code = [&](int64_t value) { return *keys.Find(value); };
	ASSERT_EQ(list.size(), 4u * 4u); // a pair read on each thread is there each time
	std::sort(list.begin(), list.end());
	list.erase(std::unique(list.begin(), list.end()), list.end());
	std::vector<std::pair<Code, Code>> expected {
	    {code(1), code(2)}, {code(2), code(3)}, {code(250), code(1)}, {code(-4), code(250)}};
	std::sort(expected.begin(), expected.end());
	EXPECT_EQ(list, expected);
	keys.Encode(std::string("text"));
	std::vector<std::pair<Code, Code>> more;
	EXPECT_THROW(PairCollector(keys, more), std::logic_error); // integer keys only
}

// Values set by key for an UPDATE: a key set to a value, set to no value, not
// set, unknown to the dictionary, or missing in its row each answer apart.
TEST(DatalogSetValues, AnswerPerKeyWhetherAndWhatIsSet) {
	KeyDictionary keys;
	Code set = keys.Encode(int64_t(7)), cleared = keys.Encode(int64_t(-3)), untouched = keys.Encode(int64_t(1) << 40);
	drev::SetValues values(keys);
	values.Set(set, 2.5);
	values.Set(cleared, std::nullopt);
	(void)untouched;
	const int64_t rows[] = {7, -3, int64_t(1) << 40, 99, 7};
	uint64_t valid = 0b01111; // the last row has no key
	bool sets[5];
	values.Sets(rows, &valid, 5, sets);
	EXPECT_EQ(std::vector<bool>(sets, sets + 5), (std::vector<bool> {true, true, false, false, false}));
	double answer[5];
	uint64_t answer_valid = ~uint64_t(0);
	values.Values(rows, &valid, 5, answer, &answer_valid);
	EXPECT_EQ(answer[0], 2.5);
	EXPECT_EQ(answer_valid & 0b11111, uint64_t(0b00001));
	values.Sets(rows, nullptr, 5, sets); // no mask: every row has its key
	EXPECT_TRUE(sets[4]);
}
