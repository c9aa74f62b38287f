// The catalog: upserts by key, refusals that change nothing, clear keeping keys,
// and concurrent registration.
#include <gtest/gtest.h>

#include <thread>

#include "catalog/catalog.hpp"

using namespace drev;

TEST(Catalog, RegistrationsAreUpsertsByKey) {
	Catalog catalog;
	catalog.UpsertConcept({"Person", "person", {"id"}, {}, false});
	catalog.UpsertConcept({"Person", "people", {"a", "b"}, {"Agent"}, false});
	auto person = catalog.FindConcept("Person");
	ASSERT_TRUE(person);
	EXPECT_EQ(person->table, "people");
	EXPECT_EQ(person->key_columns, (std::vector<std::string> {"a", "b"}));
	EXPECT_EQ(catalog.Count().concepts, 1u);

	catalog.UpsertProperty({"Person", "age", "age"});
	catalog.UpsertProperty({"Person", "age", "age_years"});
	EXPECT_EQ(catalog.FindProperty("Person", "age")->column, "age_years");
	EXPECT_EQ(catalog.Count().properties, 1u);
}

TEST(Catalog, SyntheticMarkSurvivesReRegistration) {
	Catalog catalog;
	catalog.UpsertConcept({"Tmp", "tmp", {}, {}, false});
	catalog.MarkConceptSynthetic("Tmp");
	catalog.UpsertConcept({"Tmp", "tmp2", {}, {}, false});
	EXPECT_TRUE(catalog.FindConcept("Tmp")->synthetic);
}

TEST(Catalog, RefusalsLeaveNothingBehind) {
	Catalog catalog;
	auto before = catalog.Version();
	EXPECT_THROW(catalog.UpsertConcept({"", "t", {}, {}, false}), CatalogError);
	EXPECT_THROW(catalog.UpsertConcept({"C", "t", {"a", ""}, {}, false}), CatalogError);
	EXPECT_THROW(catalog.UpsertProperty({"Ghost", "p", "c"}), CatalogError);
	EXPECT_THROW(catalog.MarkConceptSynthetic("Ghost"), CatalogError);
	EXPECT_THROW(catalog.UpsertRelationship({"Ghost", "r", "", {}, "FK:x"}), CatalogError);
	EXPECT_EQ(catalog.Version(), before);
	auto counts = catalog.Count();
	EXPECT_EQ(counts.concepts + counts.properties + counts.relationships, 0u);
}

TEST(Catalog, ClearKeepsForeignKeysOnly) {
	Catalog catalog;
	catalog.UpsertConcept({"P", "p", {"id"}, {}, false});
	catalog.UpsertProperty({"P", "x", "x"});
	catalog.UpsertRelationship({"P", "r", "P", {}, "FK:x"});
	catalog.UpsertRelationshipProperty("r", "w");
	catalog.UpsertView("v", "SELECT 1");
	catalog.UpsertConstraint("c", "SELECT 1");
	catalog.UpsertDatalogRule("rule", "[22,rule,,]");
	catalog.UpsertForeignKey({"child", "pid", "p", "id", true});
	catalog.Clear();
	auto counts = catalog.Count();
	EXPECT_EQ(counts.concepts + counts.properties + counts.relationships + counts.relationship_properties +
	              counts.views + counts.constraints + counts.datalog_rules,
	          0u);
	ASSERT_TRUE(catalog.FindForeignKey("child", "pid"));
	EXPECT_TRUE(catalog.FindForeignKey("child", "pid")->child_not_null);
}

TEST(Catalog, ConstraintsJsonKeepsOrderAndEscapes) {
	Catalog catalog;
	EXPECT_EQ(catalog.ConstraintsJson(), "{}");
	catalog.UpsertConstraint("b", "x > 1");
	catalog.UpsertConstraint("a", "name = 'say \"hi\"'\n");
	catalog.UpsertConstraint("b", "x > 2");
	EXPECT_EQ(catalog.ConstraintsJson(), "{\"b\":\"x > 2\",\"a\":\"name = 'say \\\"hi\\\"'\\n\"}");
}

TEST(Catalog, ConcurrentRegistrationFromManyThreads) {
	Catalog catalog;
	std::vector<std::thread> threads;
	for (int t = 0; t < 8; ++t) {
		threads.emplace_back([&catalog, t] {
			for (int i = 0; i < 500; ++i) {
				std::string name = "C" + std::to_string(i);
				catalog.UpsertConcept({name, "t" + std::to_string(t), {"id"}, {}, false});
				catalog.UpsertProperty({name, "p", "c"});
				if (i % 100 == 0) {
					catalog.Snapshot();
				}
			}
		});
	}
	for (auto &thread : threads) {
		thread.join();
	}
	EXPECT_EQ(catalog.Count().concepts, 500u);
	EXPECT_EQ(catalog.Count().properties, 500u);
}

TEST(Catalog, SplitList) {
	EXPECT_TRUE(SplitList("").empty());
	EXPECT_EQ(SplitList("a"), (std::vector<std::string> {"a"}));
	EXPECT_EQ(SplitList("a,b"), (std::vector<std::string> {"a", "b"}));
	EXPECT_EQ(SplitList("a,"), (std::vector<std::string> {"a", ""}));
}
