// The model's write epochs as a solve reads them: a table part's stamp moves
// with a write of its rows, of one of its columns or of unknown target, and
// not with a write of the table's other columns.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "solve/write_stamps.hpp"

using namespace drev::solve;

namespace {

// token m1n0; the last write of unknown target at 3; route's rows at 5, its
// cost alone at 9 and its flow alone at 12; a rule's table; source unnamed.
const std::string kText = "m1n0\x1e"
                          "3\x1e"
                          "route\x1f"
                          "5\x1f"
                          "cost=9\x1f"
                          "Flow=12\x1e"
                          "derived\x1f-";

struct StampCase {
	const char *name;
	std::vector<std::string> table;
	std::set<std::string> columns;
	std::optional<std::string> stamp;
};

TEST(WriteStamps, APartsStampIsTheLatestWriteThatMayHaveChangedIt) {
	WriteStamps stamps = WriteStamps::Parse(kText);
	EXPECT_EQ(stamps.token(), "m1n0");
	const StampCase cases[] = {
	    {"its keys: the rows' write", {"route"}, {"id", "src_id"}, "m1n0.5"},
	    {"its cost", {"main", "route"}, {"id", "cost"}, "m1n0.9"},
	    {"a column named in another case", {"ROUTE"}, {"FLOW"}, "m1n0.12"},
	    {"the whole row", {"route"}, {}, "m1n0.12"},
	    {"a table no write named", {"source"}, {"id"}, "m1n0.3"},
	    {"a rule's table", {"derived"}, {"x"}, std::nullopt},
	    {"no table", {}, {"x"}, std::nullopt},
	};
	for (const StampCase &one : cases) {
		EXPECT_EQ(stamps.StampOf(one.table, one.columns), one.stamp) << one.name;
	}
}

TEST(WriteStamps, ATextOfAnotherShapeIsRefused) {
	for (const char *text : {"", "m1n0", "m1n0\x1e-1", "m1n0\x1e"
	                                                   "3\x1e"
	                                                   "route",
	                         "m1n0\x1e"
	                         "3\x1e"
	                         "route\x1f"
	                         "5\x1f"
	                         "cost"}) {
		EXPECT_THROW(WriteStamps::Parse(text), std::invalid_argument) << text;
	}
}

} // namespace
