// Mapping strings: the shared fixture table, read and written back.
#include <gtest/gtest.h>

#include "catalog/catalog.hpp"
#include "catalog/mapping.hpp"
#include "test_util.hpp"

using namespace drev;


TEST(Mapping, FixtureTable) {
	auto rows = drev_test::ReadTsv("mapping_strings.tsv", 10);
	ASSERT_GT(rows.size(), 20u);
	for (auto &row : rows) {
		const std::string &text = row[0];
		if (row[1] == "error") {
			EXPECT_THROW(ParseMapping(text), MappingError) << "accepted: '" << text << "'";
			continue;
		}
		Mapping m = ParseMapping(text);
		const char *kind = m.kind == MappingKind::JT ? "JT" : m.kind == MappingKind::JV ? "JV"
		                                                : m.kind == MappingKind::FK   ? "FK"
		                                                                               : "FKT";
		EXPECT_EQ(kind, row[1]) << text;
		EXPECT_EQ(m.table, row[2]) << text;
		EXPECT_EQ(m.source_key, row[3]) << text;
		EXPECT_EQ(m.target_key, row[4]) << text;
		EXPECT_EQ(m.index_keys, SplitList(row[5])) << text;
		EXPECT_EQ(m.value_column, row[6]) << text;
		if (m.IsBridge()) {
			EXPECT_EQ(m.source_qualified, row[7] == "q") << text;
			EXPECT_EQ(m.target_qualified, row[8] == "q") << text;
		}
		EXPECT_EQ(m.column, row[9]) << text;
		EXPECT_EQ(FormatMapping(m), text) << "not canonical";
	}
}

TEST(Mapping, ErrorsNameTheProblem) {
	try {
		ParseMapping("JT:follows:s:t!a,,b");
		FAIL();
	} catch (const MappingError &error) {
		EXPECT_STREQ(error.what(), "empty index column");
	}
	try {
		ParseMapping("JV:t:s:v#w");
		FAIL();
	} catch (const MappingError &error) {
		EXPECT_NE(std::string(error.what()).find("no value part"), std::string::npos);
	}
}
