// When a write-back rebuilds a table, and what makes the rebuilt table the old one.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "datalog/write_back.hpp"

using namespace drev::datalog;

namespace {

TableShape Bridge() {
	TableShape shape;
	shape.sql = "CREATE TABLE r(s BIGINT, t BIGINT, PRIMARY KEY(s, t));";
	shape.columns = {{"s", "BIGINT", std::nullopt, false, std::nullopt},
	                 {"t", "BIGINT", std::nullopt, false, std::nullopt}};
	shape.constraints = {{"PRIMARY KEY", {"s", "t"}}, {"NOT NULL", {"s"}}, {"NOT NULL", {"t"}}};
	return shape;
}

} // namespace

TEST(DatalogWriteBack, RebuildPaysForLargeWritesOnly) {
	EXPECT_TRUE(RebuildPays(3'500'000, 3'500'000, 0)); // a fresh closure
	EXPECT_TRUE(RebuildPays(3'500'000, 1'000'000, 0)); // a large share of the table
	EXPECT_FALSE(RebuildPays(3'500'000, 100'000, 0));  // a small change: through the key
	EXPECT_FALSE(RebuildPays(10'000, 10'000, 0));      // a small table: the statements cost more
	EXPECT_FALSE(RebuildPays(0, 0, 0));
	// Deletions cost more than insertions: a small table whose every row is
	// replaced is built again, one with a few thousand replaced is not.
	EXPECT_TRUE(RebuildPays(10'000, 10'000, 10'000));
	EXPECT_FALSE(RebuildPays(2'000, 2'000, 2'000));
	EXPECT_FALSE(RebuildPays(3'500'000, 0, 100'000));
	EXPECT_TRUE(RebuildPays(3'500'000, 0, 300'000));
}

TEST(DatalogWriteBack, APlainBridgeIsKeyedAtTheEndAndSwappedIn) {
	std::string why;
	auto plan = PlanRebuild(Bridge(), "r", "__drev_rebuild__r", why);
	ASSERT_TRUE(plan) << why;
	// the key's own NOT NULLs come with the key; nothing else is added
	EXPECT_EQ(plan->finish,
	          std::vector<std::string> {"ALTER TABLE \"__drev_rebuild__r\" ADD PRIMARY KEY (\"s\", \"t\")"});
	EXPECT_EQ(plan->swap,
	          (std::vector<std::string> {"DROP TABLE \"r\"", "ALTER TABLE \"__drev_rebuild__r\" RENAME TO \"r\""}));
}

TEST(DatalogWriteBack, DefaultsNotNullsIndexesAndCommentsAreMadeAgain) {
	auto shape = Bridge();
	shape.columns.push_back({"note", "VARCHAR", "'it''s'", false, "a \"note\""});
	shape.constraints.push_back({"NOT NULL", {"note"}});
	shape.index_sql = {"CREATE INDEX by_t ON r(t);"};
	shape.comment = "who's";
	std::string why;
	auto plan = PlanRebuild(shape, "r", "b", why);
	ASSERT_TRUE(plan) << why;
	EXPECT_EQ(plan->finish, (std::vector<std::string> {
	                            "ALTER TABLE \"b\" ALTER COLUMN \"note\" SET DEFAULT ('it''s'\n)",
	                            "ALTER TABLE \"b\" ALTER COLUMN \"note\" SET NOT NULL",
	                            "ALTER TABLE \"b\" ADD PRIMARY KEY (\"s\", \"t\")",
	                        }));
	EXPECT_EQ(plan->swap, (std::vector<std::string> {
	                          "DROP TABLE \"r\"",
	                          "ALTER TABLE \"b\" RENAME TO \"r\"",
	                          "CREATE INDEX by_t ON r(t);",
	                          "COMMENT ON TABLE \"r\" IS 'who''s'",
	                          "COMMENT ON COLUMN \"r\".\"note\" IS 'a \"note\"'",
	                      }));
}

TEST(DatalogWriteBack, WhatARebuildCannotMakeAgainIsNamed) {
	struct Case {
		const char *name;
		void (*change)(TableShape &);
		const char *why;
	};
	const Case cases[] = {
	    {"check", [](TableShape &s) { s.constraints.push_back({"CHECK", {"s"}}); }, "CHECK constraint"},
	    {"unique", [](TableShape &s) { s.constraints.push_back({"UNIQUE", {"t"}}); }, "UNIQUE constraint"},
	    {"foreign key", [](TableShape &s) { s.constraints.push_back({"FOREIGN KEY", {"s"}}); }, "FOREIGN KEY"},
	    {"referenced", [](TableShape &s) { s.dependents = 1; }, "depend on it"},
	    {"generated", [](TableShape &s) { s.sql = "CREATE TABLE r(s BIGINT, g BIGINT GENERATED ALWAYS AS (s));"; },
	     "generated columns"},
	    {"index without text", [](TableShape &s) { s.index_sql.push_back(std::nullopt); }, "no definition"},
	};
	for (auto &c : cases) {
		auto shape = Bridge();
		c.change(shape);
		std::string why;
		EXPECT_FALSE(PlanRebuild(shape, "r", "b", why)) << c.name;
		EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
	}
}

TEST(DatalogWriteBack, PairsComeOutInKeyOrderWhateverTheirCodes) {
	drev::memory::KeyDictionary keys;
	// codes in order of first sight: 30 -> 0, 10 -> 1, 20 -> 2, 5 -> 3, 40 -> 4
	for (int64_t value : {30, 10, 20, 5, 40}) {
		keys.Encode(value);
	}
	auto ranks = KeyRanks(keys);
	EXPECT_EQ(ranks, (std::vector<drev::memory::Code> {3, 1, 2, 0, 4}));
	// a dense group (through the bitmap) and sparse ones (sorted), in any order
	std::vector<std::pair<drev::memory::Code, drev::memory::Code>> pairs = {
	    {0, 4}, {2, 0}, {0, 1}, {3, 3}, {0, 0}, {0, 3}, {0, 2}, {1, 0}, {2, 3}};
	SortByKeyOrder(pairs, ranks);
	std::vector<std::pair<int64_t, int64_t>> values;
	for (auto [left, right] : pairs) {
		values.emplace_back(keys.IntegerAt(left), keys.IntegerAt(right));
	}
	EXPECT_EQ(values, (std::vector<std::pair<int64_t, int64_t>> {
	                      {5, 5}, {10, 30}, {20, 5}, {20, 30}, {30, 5}, {30, 10}, {30, 20}, {30, 30}, {30, 40}}));
	drev::memory::KeyDictionary texts;
	for (const char *text : {"b", "a", "ab"}) {
		texts.Encode(std::string(text));
	}
	EXPECT_EQ(KeyRanks(texts), (std::vector<drev::memory::Code> {2, 0, 1}));
}

TEST(DatalogWriteBack, ManyPairsAreOrderedByThreadsAlike) {
	// 1,100 keys first seen in a scrambled order, and every pair of them shuffled: enough pairs for threads
	drev::memory::KeyDictionary keys;
	const int64_t n = 1100;
	for (int64_t i = 0; i < n; ++i) {
		keys.Encode((i * 7919) % n);
	}
	std::vector<std::pair<drev::memory::Code, drev::memory::Code>> pairs;
	for (drev::memory::Code a = 0; a < n; ++a) {
		for (drev::memory::Code b = 0; b < n; ++b) {
			pairs.emplace_back(a, b);
		}
	}
	auto in_order = [&] {
		ASSERT_EQ(pairs.size(), size_t(n * n));
		for (size_t i = 0; i < pairs.size(); ++i) {
			ASSERT_EQ(keys.IntegerAt(pairs[i].first), int64_t(i) / n) << i;
			ASSERT_EQ(keys.IntegerAt(pairs[i].second), int64_t(i) % n) << i;
		}
	};
	std::mt19937 random(7);
	std::shuffle(pairs.begin(), pairs.end(), random);
	SortByKeyOrder(pairs, KeyRanks(keys));
	in_order();
	// in order already: left as it is; one pair out of place near the end: ordered again
	SortByKeyOrder(pairs, KeyRanks(keys));
	in_order();
	std::swap(pairs[n * n - 3], pairs[n * n - 2]);
	SortByKeyOrder(pairs, KeyRanks(keys));
	in_order();
}

TEST(DatalogWriteBack, AMatrixGivesItsPairsInTheOrderASortWould) {
	// keys first seen scrambled; every third pair of them set, enough for threads
	drev::memory::KeyDictionary keys;
	const int64_t n = 1100;
	for (int64_t i = 0; i < n; ++i) {
		keys.Encode((i * 7919) % n);
	}
	drev::memory::PairSet matrix(n);
	std::vector<std::pair<drev::memory::Code, drev::memory::Code>> pairs;
	for (drev::memory::Code a = 0; a < n; ++a) {
		for (drev::memory::Code b = 0; b < n; ++b) {
			if ((a * 31 + b * 17) % 3 == 0) {
				matrix.Insert(a, b);
				pairs.emplace_back(a, b);
			}
		}
	}
	auto ranks = KeyRanks(keys);
	SortByKeyOrder(pairs, ranks);
	EXPECT_EQ(MatrixPairsInKeyOrder(matrix, ranks), pairs);
	// Ranked in place: the same order, whole or read in stretches that start
	// and end inside rows and words, as a scan's chunks read it.
	auto ranked = RankMatrix(matrix, ranks);
	ASSERT_EQ(ranked.Pairs(), pairs.size());
	EXPECT_EQ(ranked.List(), pairs);
	for (size_t stretch : {size_t(1), size_t(63), size_t(2048), size_t(5000)}) {
		std::vector<std::pair<drev::memory::Code, drev::memory::Code>> read;
		for (size_t from = 0; from < ranked.Pairs(); from += stretch) {
			size_t before = read.size(), count = std::min(stretch, ranked.Pairs() - from);
			ranked.Visit(from, count, [&](drev::memory::Code a, drev::memory::Code b) { read.emplace_back(a, b); });
			ASSERT_EQ(read.size() - before, count) << from;
		}
		EXPECT_EQ(read, pairs) << stretch;
	}
	EXPECT_EQ(RankMatrix(drev::memory::PairSet(n), ranks).Pairs(), 0u);
	// an empty matrix, and a hash set (too many nodes for a matrix) refused
	EXPECT_TRUE(MatrixPairsInKeyOrder(drev::memory::PairSet(n), ranks).empty());
	drev::memory::PairSet hashed(size_t(1) << 20);
	ASSERT_FALSE(hashed.Matrix());
	std::vector<drev::memory::Code> every(size_t(1) << 20);
	EXPECT_THROW(MatrixPairsInKeyOrder(hashed, every), std::logic_error);
}
