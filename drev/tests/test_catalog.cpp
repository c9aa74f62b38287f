// The catalog: upserts by key, refusals that change nothing, clear keeping keys,
// and concurrent registration.
#include <gtest/gtest.h>

#include <atomic>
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

TEST(Catalog, SnapshotsAreSharedAndKeepTheirState) {
	Catalog catalog;
	catalog.UpsertConcept({"A", "a", {"id"}, {}, false});
	auto first = catalog.Snapshot();
	auto again = catalog.Snapshot();
	EXPECT_EQ(&*first, &*again); // no copy while nothing changes
	catalog.UpsertConcept({"A", "a2", {"id"}, {}, false});
	catalog.UpsertConcept({"B", "b", {"id"}, {}, false});
	// the held snapshot still reads as it was taken
	EXPECT_EQ(first->concepts.at("A").table, "a");
	EXPECT_EQ(first->concepts.count("B"), 0u);
	auto later = catalog.Snapshot();
	EXPECT_NE(&*first, &*later);
	EXPECT_EQ(later->concepts.at("A").table, "a2");
	EXPECT_GT(later->version, first->version);
	const CatalogSnapshot &plain = later; // reads as the plain struct
	EXPECT_EQ(plain.concepts.size(), 2u);
}

TEST(Catalog, RegistrationCopiesOnlyWhileASnapshotIsHeld) {
	Catalog catalog;
	catalog.UpsertConcept({"A", "a", {"id"}, {}, false});
	const CatalogSnapshot *before = &*catalog.Snapshot(); // released at once
	for (int i = 0; i < 100; ++i) {
		catalog.UpsertProperty({"A", "p" + std::to_string(i), "c"});
	}
	EXPECT_EQ(&*catalog.Snapshot(), before); // changed in place: nobody held it
	{
		auto held = catalog.Snapshot();
		catalog.UpsertProperty({"A", "q", "c"});
		EXPECT_NE(&*catalog.Snapshot(), &*held);
	}
	// one copy for the held snapshot, then in place again
	const CatalogSnapshot *copied = &*catalog.Snapshot();
	catalog.UpsertProperty({"A", "r", "c"});
	EXPECT_EQ(&*catalog.Snapshot(), copied);
}

TEST(Catalog, HeldSnapshotsNeverChangeUnderConcurrentRegistration) {
	Catalog catalog;
	std::atomic<bool> done = false;
	std::thread writer([&] {
		for (int i = 0; i < 2000; ++i) {
			catalog.UpsertConcept({"C" + std::to_string(i), "t", {"id"}, {}, false});
			catalog.UpsertProperty({"C" + std::to_string(i), "p", "c"});
		}
		done = true;
	});
	std::vector<std::thread> readers;
	std::atomic<int> changed = 0;
	for (int r = 0; r < 4; ++r) {
		readers.emplace_back([&] {
			while (!done) {
				auto snapshot = catalog.Snapshot();
				auto concepts = snapshot->concepts.size(), properties = snapshot->properties.size();
				auto version = snapshot->version;
				std::this_thread::yield();
				if (snapshot->concepts.size() != concepts || snapshot->properties.size() != properties ||
				    snapshot->version != version) {
					++changed;
				}
			}
		});
	}
	writer.join();
	for (auto &reader : readers) {
		reader.join();
	}
	EXPECT_EQ(changed, 0);
	EXPECT_EQ(catalog.Snapshot()->concepts.size(), 2000u);
	EXPECT_EQ(catalog.Snapshot()->properties.size(), 2000u);
}

TEST(Catalog, ClearLeavesAHeldSnapshotWhole) {
	Catalog catalog;
	catalog.UpsertConcept({"A", "a", {"id"}, {}, false});
	catalog.UpsertForeignKey({"child", "pid", "a", "id", false});
	auto held = catalog.Snapshot();
	catalog.Clear();
	EXPECT_EQ(held->concepts.size(), 1u);
	EXPECT_EQ(catalog.Snapshot()->concepts.size(), 0u);
	EXPECT_EQ(catalog.Snapshot()->foreign_keys.size(), 1u);
	EXPECT_GT(catalog.Version(), held->version);
}

TEST(Catalog, ForeignKeysCanBeDropped) {
	Catalog catalog;
	catalog.UpsertForeignKey({"child", "pid", "p", "id", false});
	auto version = catalog.Version();
	EXPECT_FALSE(catalog.RemoveForeignKey("child", "other"));
	EXPECT_EQ(catalog.Version(), version);
	EXPECT_TRUE(catalog.RemoveForeignKey("child", "pid"));
	EXPECT_GT(catalog.Version(), version);
	EXPECT_TRUE(catalog.ForeignKeys().empty());
}

struct ParentCase {
	std::vector<ConceptEntry> registered;
	ConceptEntry refused;
	const char *message;
};

class ParentCycles : public ::testing::TestWithParam<ParentCase> {};

TEST_P(ParentCycles, AreRefusedAndChangeNothing) {
	Catalog catalog;
	for (auto &entry : GetParam().registered) {
		catalog.UpsertConcept(entry);
	}
	auto version = catalog.Version();
	try {
		catalog.UpsertConcept(GetParam().refused);
		FAIL() << "registered " << GetParam().refused.name;
	} catch (const CatalogError &error) {
		EXPECT_EQ(std::string(error.what()), GetParam().message);
	}
	EXPECT_EQ(catalog.Version(), version);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParentCycles,
    ::testing::Values(ParentCase {{}, {"A", "a", {}, {"A"}, false}, "concept 'A' cannot be its own parent"},
                      ParentCase {{}, {"A", "a", {}, {"B", "A"}, false}, "concept 'A' cannot be its own parent"},
                      ParentCase {{{"B", "b", {}, {"A"}, false}},
                                  {"A", "a", {}, {"B"}, false},
                                  "concept 'A' would be its own ancestor (a parent cycle)"},
                      // re-registering an existing concept into a longer cycle
                      ParentCase {{{"A", "a", {}, {}, false}, {"B", "b", {}, {"A"}, false}, {"C", "c", {}, {"B"}, false}},
                                  {"A", "a", {}, {"C"}, false},
                                  "concept 'A' would be its own ancestor (a parent cycle)"}),
    [](const auto &info) { return std::to_string(info.index); });

TEST(Catalog, DiamondsAndUnregisteredParentsAreFine) {
	Catalog catalog;
	catalog.UpsertConcept({"Top", "t", {}, {}, false});
	catalog.UpsertConcept({"L", "l", {}, {"Top"}, false});
	catalog.UpsertConcept({"R", "r", {}, {"Top", "Later"}, false});
	catalog.UpsertConcept({"Bottom", "b", {}, {"L", "R"}, false});
	EXPECT_EQ(catalog.Count().concepts, 4u);
	// a parent dropped by re-registration no longer closes a cycle
	catalog.UpsertConcept({"X", "x", {}, {"Y"}, false});
	catalog.UpsertConcept({"X", "x", {}, {}, false});
	catalog.UpsertConcept({"Y", "y", {}, {"X"}, false});
	EXPECT_THROW(catalog.UpsertConcept({"X", "x", {}, {"Y"}, false}), CatalogError);
}

TEST(Catalog, SplitList) {
	EXPECT_TRUE(SplitList("").empty());
	EXPECT_EQ(SplitList("a"), (std::vector<std::string> {"a"}));
	EXPECT_EQ(SplitList("a,b"), (std::vector<std::string> {"a", "b"}));
	EXPECT_EQ(SplitList("a,"), (std::vector<std::string> {"a", ""}));
}
