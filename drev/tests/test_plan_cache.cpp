// The plan cache: hits per key and settings, dropped when the catalog moves,
// bounded by entries and bytes with the least recently used out first.
#include <gtest/gtest.h>

#include "engine/plan_cache.hpp"

using namespace drev;

namespace {
CompileResult Plan(const std::string &sql, bool asserted = false) {
	CompileResult result;
	result.sql = sql;
	result.rests_on_asserted_keys = asserted;
	return result;
}
} // namespace

TEST(PlanCache, KeyCarriesTheCompileSettings) {
	CompileOptions plain, no_join, no_elimination;
	no_join.enable_join_optimizer = false;
	no_elimination.no_asserted_key_elimination = true;
	auto a = PlanCache::KeyFor("[9]", plain), b = PlanCache::KeyFor("[9]", no_join),
	     c = PlanCache::KeyFor("[9]", no_elimination);
	EXPECT_NE(a, b);
	EXPECT_NE(a, c);
	EXPECT_NE(b, c);
	EXPECT_NE(PlanCache::KeyFor("[9]", plain), PlanCache::KeyFor("[9 ]", plain));
}

TEST(PlanCache, HitsKeepTheWholeResultAndCount) {
	PlanCache cache;
	EXPECT_FALSE(cache.Find("k", 1));
	cache.Store("k", Plan("SELECT 1", true), 1);
	auto hit = cache.Find("k", 1);
	ASSERT_TRUE(hit);
	EXPECT_EQ(hit->sql, "SELECT 1");
	EXPECT_TRUE(hit->rests_on_asserted_keys);
	auto stats = cache.Snapshot();
	EXPECT_EQ(stats.hits, 1u);
	EXPECT_EQ(stats.misses, 1u);
	EXPECT_EQ(stats.entries, 1u);
}

TEST(PlanCache, ACatalogChangeDropsEveryPlanAndStalePlansAreNotKept) {
	PlanCache cache;
	cache.Store("a", Plan("A"), 1);
	cache.Store("b", Plan("B"), 1);
	EXPECT_FALSE(cache.Find("a", 2)); // the catalog moved
	EXPECT_EQ(cache.Snapshot().entries, 0u);
	// a compile that started before the change finishes after it: not kept
	cache.Store("b", Plan("B"), 1);
	EXPECT_EQ(cache.Snapshot().entries, 0u);
	EXPECT_FALSE(cache.Find("b", 2));
	// nor served to a compile still holding the old snapshot
	cache.Store("c", Plan("C"), 2);
	EXPECT_FALSE(cache.Find("c", 1));
	EXPECT_TRUE(cache.Find("c", 2));
}

TEST(PlanCache, BoundedByEntriesLeastRecentlyUsedFirst) {
	PlanCache cache(PlanCache::Limits {2, 1 << 20});
	cache.Store("a", Plan("A"), 0);
	cache.Store("b", Plan("B"), 0);
	EXPECT_TRUE(cache.Find("a", 0)); // a is now the most recent
	cache.Store("c", Plan("C"), 0);
	EXPECT_TRUE(cache.Find("a", 0));
	EXPECT_FALSE(cache.Find("b", 0));
	EXPECT_TRUE(cache.Find("c", 0));
}

TEST(PlanCache, BoundedByBytes) {
	PlanCache cache(PlanCache::Limits {1000, 4096});
	for (int i = 0; i < 20; ++i) {
		cache.Store("k" + std::to_string(i), Plan(std::string(1000, 'x')), 0);
		EXPECT_LE(cache.Snapshot().bytes, 4096u);
	}
	EXPECT_TRUE(cache.Find("k19", 0));
	EXPECT_FALSE(cache.Find("k0", 0));
	// one plan larger than the whole budget is never kept, and evicts nothing
	cache.Store("huge", Plan(std::string(5000, 'x')), 0);
	EXPECT_FALSE(cache.Find("huge", 0));
	EXPECT_TRUE(cache.Find("k19", 0));
}

TEST(PlanCache, ReplacingAnEntryKeepsTheByteCountRight) {
	PlanCache cache;
	cache.Store("k", Plan(std::string(100, 'x')), 0);
	auto before = cache.Snapshot().bytes;
	cache.Store("k", Plan(std::string(300, 'x')), 0);
	EXPECT_EQ(cache.Snapshot().bytes, before + 200);
	EXPECT_EQ(cache.Snapshot().entries, 1u);
	cache.Clear();
	EXPECT_EQ(cache.Snapshot().bytes, 0u);
}
