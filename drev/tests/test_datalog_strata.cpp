// Strata are drawn between relations: a table's rows, or one column of it.
#include <gtest/gtest.h>

#include "compiler/compile_error.hpp"
#include "datalog/program.hpp"

using namespace drev;

namespace {

DatalogWrite Writing(const std::string &rule, const std::string &relation, std::set<std::string> reads,
                     std::set<std::string> negated = {}) {
	DatalogWrite write;
	write.rule = rule;
	write.relation = relation;
	write.table = relation.substr(0, relation.find('.'));
	write.read_relations = std::move(reads);
	write.negated_relations = std::move(negated);
	return write;
}

} // namespace

TEST(DatalogStrata, ColumnsOfOneTableFallInTheirOwnStrata) {
	auto strata = Stratify({
	    Writing("label", "node.label", {"node", "node.dist"}, {"node.dist"}),
	    Writing("seed", "node.dist", {"node", "node.id"}),
	    Writing("step", "node.dist", {"edge", "edge.w", "node", "node.dist"}),
	});
	ASSERT_EQ(strata.size(), 2u);
	EXPECT_EQ(strata[0].relations, (std::set<std::string> {"node.dist"}));
	EXPECT_TRUE(strata[0].recursive);
	EXPECT_EQ(strata[0].writes.size(), 2u);
	EXPECT_EQ(strata[1].writes.front().rule, "label");
	EXPECT_FALSE(strata[1].recursive);
	EXPECT_EQ(strata[1].tables, (std::set<std::string> {"node"}));
}

TEST(DatalogStrata, NewRowsReachEveryColumnAndOwnNegationsAreRefused) {
	// Creating rows of node from node.dist: the new rows get a dist of their own.
	auto strata = Stratify({Writing("create", "node", {"node.dist"}), Writing("dist", "node.dist", {"node"})});
	ASSERT_EQ(strata.size(), 1u);
	EXPECT_TRUE(strata[0].recursive);
	EXPECT_THROW(Stratify({Writing("flip", "node.flag", {"node", "node.flag"}, {"node.flag"})}), CompileError);
	EXPECT_THROW(
	    Stratify({Writing("create", "node", {"node.dist"}, {"node.dist"}), Writing("dist", "node.dist", {"node"})}),
	    CompileError);
}
