// The rule of a head's difference, row by row, and the small road's choice
// that follows it over rows read: which derived rows go in, which are
// tracked, which tracked rows go.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "datalog/difference_rule.hpp"
#include "datalog/memory.hpp"
#include "datalog/small_difference.hpp"
#include "test_util.hpp"

using namespace drev;

namespace {

// Every combination of the three facts, once, from the fixture the library's
// tests read too.
TEST(DifferenceRule, DecidesEachRowFromItsThreeFacts) {
	auto rows = drev_test::ReadTsv("difference_rule.tsv", 8);
	ASSERT_EQ(rows.size(), 8u);
	std::set<std::vector<std::string>> combinations;
	for (auto &row : rows) {
		auto bit = [&](size_t column) { return row.at(column) == "1"; };
		datalog::RowFacts facts {bit(0), bit(1), bit(2)};
		datalog::RowChanges changes {bit(3), bit(4), bit(5), bit(6)};
		EXPECT_EQ(datalog::ChangesOf(facts), changes) << row[7];
		combinations.insert({row[0], row[1], row[2]});
	}
	EXPECT_EQ(combinations.size(), 8u);
}

// The in-memory road selects each change's pairs from three sets, bit
// matrices or indexes, with the relation's members (the rows derived now
// and those stored by hand) standing for the derived rows: the pairs it
// picks are the rule's, row for row.
TEST(DifferenceRule, PairSetsPickTheRowsOfEachChange) {
	using memory::Code;
	using Pairs = std::vector<std::pair<Code, Code>>;
	constexpr size_t kNodes = 8;
	// row (i, 0) for each combination i: bit 0 derived, bit 1 tracked, bit 2 stored
	auto facts_of = [](Code i) { return datalog::RowFacts {(i & 1) != 0, (i & 2) != 0, (i & 4) != 0}; };
	Pairs members, tracked, stored;
	for (Code i = 0; i < kNodes; ++i) {
		auto facts = facts_of(i);
		bool by_hand = facts.stored && !facts.tracked;
		if (facts.derived || by_hand) {
			members.push_back({i, 0});
		}
		if (facts.tracked) {
			tracked.push_back({i, 0});
		}
		if (facts.stored) {
			stored.push_back({i, 0});
		}
	}
	auto set_of = [&](const Pairs &pairs) {
		memory::PairSet set(kNodes);
		for (auto [a, b] : pairs) {
			set.Insert(a, b);
		}
		return set;
	};
	auto member_set = set_of(members), tracked_set = set_of(tracked), stored_set = set_of(stored);
	memory::PairIndex member_index(kNodes, {&members}), tracked_index(kNodes, {&tracked}),
	    stored_index(kNodes, {&stored});
	auto select_sets = [](const memory::PairSet &of, const std::vector<const memory::PairSet *> &in,
	                      const std::vector<const memory::PairSet *> &out) { return memory::SelectPairs(of, in, out); };
	auto select_indexed = [](const memory::PairIndex &of, const std::vector<const memory::PairIndex *> &in,
	                         const std::vector<const memory::PairIndex *> &out) {
		return memory::SelectListed(of, in, out);
	};
	for (auto change : datalog::kChanges) {
		Pairs expected;
		for (Code i = 0; i < kNodes; ++i) {
			if (datalog::Applies(change, facts_of(i))) {
				expected.push_back({i, 0});
			}
		}
		auto from_sets = datalog::RowsTo(change, member_set, tracked_set, stored_set, select_sets);
		auto from_indexes = datalog::RowsTo(change, member_index, tracked_index, stored_index, select_indexed);
		std::sort(from_sets.begin(), from_sets.end());
		std::sort(from_indexes.begin(), from_indexes.end());
		EXPECT_EQ(from_sets, expected) << int(change);
		EXPECT_EQ(from_indexes, expected) << int(change);
	}
}

struct DifferenceCase {
	const char *name;
	std::vector<std::string> derived, tracked, stored;
	std::vector<size_t> insert, track, remove, untrack;
};

TEST(SmallDifference, ChoosesWhatTheRuleWrites) {
	std::vector<DifferenceCase> cases = {
	    {"nothing anywhere", {}, {}, {}, {}, {}, {}, {}},
	    {"all new", {"a", "b"}, {}, {}, {0, 1}, {0, 1}, {}, {}},
	    {"settled already", {"a"}, {"a"}, {"a"}, {}, {}, {}, {}},
	    {"stored by hand stays untracked", {"a", "h"}, {}, {"h"}, {0}, {0}, {}, {}},
	    {"stale row goes", {"a"}, {"a", "s"}, {"a", "s", "h"}, {}, {}, {1}, {1}},
	    {"tracked row deleted by hand comes back", {"a"}, {"a"}, {}, {0}, {}, {}, {}},
	    {"tracked row deleted by hand and derived no more", {}, {"g"}, {}, {}, {}, {}, {0}},
	    {"derived twice written once", {"a", "a", "b"}, {}, {"b"}, {0}, {0}, {}, {}},
	    {"stale tracked twice goes once", {}, {"s", "s"}, {"s"}, {}, {}, {0}, {0}},
	    {"derived, stored and tracked twice", {"a"}, {"a", "a"}, {"a"}, {}, {}, {}, {}},
	};
	for (auto &c : cases) {
		auto got = ChooseSmallDifference(c.derived, c.tracked, c.stored);
		EXPECT_EQ(got.insert, c.insert) << c.name;
		EXPECT_EQ(got.track, c.track) << c.name;
		EXPECT_EQ(got.remove, c.remove) << c.name;
		EXPECT_EQ(got.untrack, c.untrack) << c.name;
		EXPECT_EQ(got.Empty(), c.insert.empty() && c.untrack.empty()) << c.name;
	}
}

} // namespace
