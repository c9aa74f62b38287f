// The edge cache is bounded by bytes, not by edge count, clears completely and can be marked incomplete.
#include <gtest/gtest.h>

#include "graph/edge_cache.hpp"

using namespace drev;

TEST(EdgeCache, LargeValuesHitTheByteBoundLongBeforeTheEdgeCount) {
	EdgeCache cache(8u << 20);
	const std::string megabyte(1u << 20, 'v');
	for (int i = 0; i < 200; ++i) {
		cache.Add("t", "s", "d", megabyte + std::to_string(i), megabyte);
	}
	auto stats = cache.Snapshot();
	EXPECT_FALSE(stats.complete);
	EXPECT_LE(stats.bytes, 8u << 20);
	EXPECT_EQ(stats.edges, 3u); // 2 MB each
}

TEST(EdgeCache, DuplicatesCostNothingAndClearResets) {
	EdgeCache cache(1024);
	cache.Add("t", "s", "d", "1", "2");
	auto once = cache.Snapshot();
	cache.Add("t", "s", "d", "1", "2");
	EXPECT_EQ(cache.Snapshot().bytes, once.bytes);
	EXPECT_EQ(cache.Size(), 1u);
	for (int i = 0; i < 100; ++i) {
		cache.Add("t", "s", "d", std::to_string(i), "x");
	}
	EXPECT_FALSE(cache.Complete());
	cache.Clear();
	auto cleared = cache.Snapshot();
	EXPECT_EQ(cleared.edges, 0u);
	EXPECT_EQ(cleared.bytes, 0u);
	EXPECT_TRUE(cleared.complete);
	cache.Add("t", "s", "d", "1", "2");
	EXPECT_EQ(cache.Size(), 1u);
}

TEST(EdgeCache, MarkedIncompleteItKeepsItsEdgesAndTakesNoMore) {
	EdgeCache cache(1024);
	cache.Add("t", "s", "d", "1", "2");
	cache.MarkIncomplete();
	cache.Add("t", "s", "d", "3", "4");
	auto stats = cache.Snapshot();
	EXPECT_FALSE(stats.complete);
	EXPECT_EQ(stats.edges, 1u);
	EXPECT_EQ(stats.max_bytes, 1024u);
	cache.Clear();
	EXPECT_TRUE(cache.Complete());
}
