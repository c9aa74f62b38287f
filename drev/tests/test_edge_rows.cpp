// A chunk of drev_add_edge rows goes to the cache in batches and must leave it
// exactly as adding the same rows one at a time would.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "graph/edge_rows.hpp"

using namespace drev;

namespace {

using Row = std::array<std::optional<std::string>, 5>;

// Runs the rows through the batch path; answers each row's result.
std::vector<bool> AddRows(EdgeCache &cache, const std::vector<Row> &rows) {
	std::unique_ptr<bool[]> added(new bool[rows.size()]);
	std::vector<EdgeCache::Edge> batch;
	AddEdgeRows(
	    cache, rows.size(),
	    [&](size_t c, size_t row) -> std::optional<std::string_view> {
		    if (!rows[row][c]) {
			    return std::nullopt;
		    }
		    return std::string_view(*rows[row][c]);
	    },
	    added.get(), batch);
	return std::vector<bool>(added.get(), added.get() + rows.size());
}

// The cache's rules written plainly, one edge at a time: the first edge of a
// group also pays for the group, a held edge costs nothing, and the first edge
// over the budget marks the cache incomplete for good.
struct ReferenceCache {
	explicit ReferenceCache(size_t max_bytes) : max_bytes(max_bytes) {
	}

	size_t max_bytes;
	std::map<std::tuple<std::string, std::string, std::string>, std::set<std::pair<std::string, std::string>>> groups;
	size_t edges = 0, bytes = 0;
	bool complete = true;

	void Add(const Row &row) {
		if (!complete || !row[3] || !row[4]) {
			return;
		}
		auto key = std::make_tuple(*row[0], *row[1], *row[2]);
		size_t cost = row[3]->size() + row[4]->size() + EdgeCache::kEdgeOverhead;
		auto group = groups.find(key);
		if (group == groups.end()) {
			cost += row[0]->size() + row[1]->size() + row[2]->size() + EdgeCache::kGroupOverhead;
		} else if (group->second.count({*row[3], *row[4]})) {
			return;
		}
		if (bytes + cost > max_bytes) {
			complete = false;
			return;
		}
		groups[key].emplace(*row[3], *row[4]);
		bytes += cost;
		++edges;
	}

	bool Contains(const Row &row) const {
		auto group = groups.find(std::make_tuple(*row[0], *row[1], *row[2]));
		return group != groups.end() && group->second.count({*row[3], *row[4]});
	}
};

void ExpectSameCache(const EdgeCache &cache, const ReferenceCache &reference, const std::vector<Row> &rows) {
	auto stats = cache.Snapshot();
	EXPECT_EQ(stats.edges, reference.edges);
	EXPECT_EQ(stats.bytes, reference.bytes);
	EXPECT_EQ(stats.complete, reference.complete);
	for (auto &row : rows) {
		if (row[3] && row[4]) {
			EXPECT_EQ(cache.Contains(*row[0], *row[1], *row[2], *row[3], *row[4]), reference.Contains(row))
			    << *row[0] << " " << *row[3] << "->" << *row[4];
		}
	}
}

Row Edge(const std::string &table, const std::string &source, const std::string &target) {
	return Row {table, "s", "d", source, target};
}

} // namespace

TEST(EdgeRows, ConstantNamesNullEndsAndDuplicates) {
	std::vector<Row> rows {Edge("t", "1", "2"), Edge("t", "1", "2"), Row {"t", "s", "d", std::nullopt, "2"},
	                       Row {"t", "s", "d", "1", std::nullopt}, Edge("t", "2", "3")};
	EdgeCache cache;
	EXPECT_EQ(AddRows(cache, rows), (std::vector<bool> {true, true, false, false, true}));
	EXPECT_EQ(cache.Size(), 2u);
	EXPECT_TRUE(cache.Contains("t", "s", "d", "1", "2"));
	EXPECT_FALSE(cache.Contains("t", "d", "s", "2", "1"));
	// One group of two edges: each value's text, the per-edge and per-group charges.
	EXPECT_EQ(cache.Snapshot().bytes, 4 + 2 * EdgeCache::kEdgeOverhead + 3 + EdgeCache::kGroupOverhead);
	// Reported again in a later chunk, the edges cost nothing.
	AddRows(cache, rows);
	EXPECT_EQ(cache.Size(), 2u);
}

TEST(EdgeRows, ValuesThatConcatenateAlikeAreDifferentEdges) {
	EdgeCache cache;
	AddRows(cache, {Edge("t", "ab", "c"), Edge("t", "a", "bc"), Edge("t", "", "abc"), Edge("t", "abc", "")});
	EXPECT_EQ(cache.Size(), 4u);
	EXPECT_TRUE(cache.Contains("t", "s", "d", "a", "bc"));
	EXPECT_FALSE(cache.Contains("t", "s", "d", "ab", "bc"));
}

TEST(EdgeRows, ChangingNamesSplitTheChunkIntoGroups) {
	std::vector<Row> rows {Edge("a", "1", "2"), Row {"a", "d", "s", "2", "1"}, Edge("b", "1", "2"),
	                       Edge("a", "1", "2"), Row {"a", "s", "x", "1", "2"}};
	EdgeCache cache;
	ReferenceCache reference(EdgeCache::kDefaultMaxBytes);
	AddRows(cache, rows);
	for (auto &row : rows) {
		reference.Add(row);
	}
	EXPECT_EQ(cache.Size(), 4u);
	EXPECT_FALSE(cache.Contains("b", "d", "s", "2", "1"));
	ExpectSameCache(cache, reference, rows);
}

TEST(EdgeRows, ANullNameRefusesItsRowAfterTheRowsBeforeIt) {
	for (size_t column = 0; column < 3; ++column) {
		std::vector<Row> rows {Edge("t", "1", "2"), Edge("t", "3", "4"), Edge("t", "5", "6")};
		rows[1][column] = std::nullopt;
		EdgeCache cache;
		static const char *kMessages[] {"drev_add_edge: table name must not be NULL",
		                                "drev_add_edge: source column must not be NULL",
		                                "drev_add_edge: target column must not be NULL"};
		try {
			AddRows(cache, rows);
			FAIL() << "a NULL name was taken";
		} catch (const EdgeRowError &error) {
			EXPECT_STREQ(error.what(), kMessages[column]);
		}
		EXPECT_EQ(cache.Size(), 1u);
		EXPECT_TRUE(cache.Contains("t", "s", "d", "1", "2"));
	}
}

TEST(EdgeRows, OverTheBudgetMidChunkStopsWhereOneByOneWould) {
	// Mixed groups, repeated edges and a budget met part way: for budgets that
	// end the load at different points, the batch path keeps exactly the
	// edges, bytes and completeness of the plain one-at-a-time rules.
	std::mt19937 random(20261217);
	std::vector<Row> rows;
	for (int i = 0; i < 3000; ++i) {
		std::string table = random() % 8 == 0 ? "u" : "t";
		rows.push_back(Row {table, "s", "d", std::to_string(random() % 500), std::string(random() % 4, 'x')});
		if (random() % 50 == 0) {
			rows.back()[3] = std::nullopt;
		}
	}
	for (size_t budget : {size_t(0), size_t(300), size_t(20000), size_t(60000), size_t(1) << 20}) {
		EdgeCache batched(budget);
		ReferenceCache reference(budget);
		for (size_t start = 0; start < rows.size(); start += 2048) {
			std::vector<Row> chunk(rows.begin() + start, rows.begin() + std::min(rows.size(), start + 2048));
			auto added = AddRows(batched, chunk);
			for (size_t i = 0; i < chunk.size(); ++i) {
				EXPECT_EQ(added[i], chunk[i][3].has_value());
			}
		}
		for (auto &row : rows) {
			reference.Add(row);
		}
		SCOPED_TRACE(budget);
		ExpectSameCache(batched, reference, rows);
		EXPECT_LE(batched.Snapshot().bytes, budget);
		EXPECT_EQ(batched.Complete(), budget == (size_t(1) << 20));
	}
}
