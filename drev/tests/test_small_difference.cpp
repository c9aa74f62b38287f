// The difference a small stratum writes, chosen in memory from its rows read:
// which derived rows go in, which are tracked, which tracked rows go.
#include <gtest/gtest.h>

#include "datalog/small_difference.hpp"

using namespace drev;

namespace {

struct DifferenceCase {
	const char *name;
	std::vector<std::string> derived, tracked, stored;
	std::vector<size_t> insert, track, remove;
};

TEST(SmallDifference, ChoosesWhatTheSqlDifferenceWrites) {
	std::vector<DifferenceCase> cases = {
	    {"nothing anywhere", {}, {}, {}, {}, {}, {}},
	    {"all new", {"a", "b"}, {}, {}, {0, 1}, {0, 1}, {}},
	    {"settled already", {"a"}, {"a"}, {"a"}, {}, {}, {}},
	    {"stored by hand stays untracked", {"a", "h"}, {}, {"h"}, {0}, {0}, {}},
	    {"stale row goes", {"a"}, {"a", "s"}, {"a", "s", "h"}, {}, {}, {1}},
	    {"tracked row deleted by hand comes back", {"a"}, {"a"}, {}, {0}, {}, {}},
	    {"derived twice written once", {"a", "a", "b"}, {}, {"b"}, {0}, {0}, {}},
	    {"stale tracked twice goes once", {}, {"s", "s"}, {"s"}, {}, {}, {0}},
	    {"derived, stored and tracked twice", {"a"}, {"a", "a"}, {"a"}, {}, {}, {}},
	};
	for (auto &c : cases) {
		auto got = ChooseDifference(c.derived, c.tracked, c.stored);
		EXPECT_EQ(got.insert, c.insert) << c.name;
		EXPECT_EQ(got.track, c.track) << c.name;
		EXPECT_EQ(got.remove, c.remove) << c.name;
		EXPECT_EQ(got.Empty(), c.insert.empty() && c.remove.empty()) << c.name;
	}
}

} // namespace
