// The values node: a decision variable's values in one solution, read in a
// query as a join on the variable's solution concept. The answers themselves
// are checked against DuckDB in tests/test_prescriptive_values.py; here, what
// the join looks like and what is refused.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "catalog/catalog.hpp"
#include "catalog/mapping.hpp"
#include "compiler/compiler.hpp"

using namespace drev;

namespace {

// Item keyed by code; two decision variables over it, each with its solution
// concept as the library registers them.
void RegisterItemsWithVariables(Catalog &catalog) {
	catalog.UpsertConcept({"Item", "item", {"code"}, {}, false});
	catalog.UpsertProperty({"Item", "qty", "qty"});
	for (auto [variable, lower] : {std::pair {"Variable_1", "variable_1"}, std::pair {"Variable_2", "variable_2"}}) {
		catalog.UpsertConcept({variable, lower, {"id"}, {}, false});
		catalog.UpsertRelationship({variable, "item", "Item", ParseMapping("FK:id"), "FK:id"});
		std::string solutions = std::string("drev_sol_") + lower;
		catalog.UpsertConcept({solutions, solutions, {"key_id"}, {}, false});
		catalog.UpsertRelationship({solutions, "item", "Item", ParseMapping("FK:key_id"), "FK:key_id"});
	}
}

std::string Compile(const std::string &ast) {
	Catalog catalog;
	RegisterItemsWithVariables(catalog);
	return CompileText(ast, catalog.Snapshot(), CompileOptions {}).sql;
}

// [9,,,[10,,,<projections>][11,,,<filters>][12,,,][13,,,<concepts>][15,,,]]
std::string Query(const std::string &projections, const std::string &filters,
                  const std::string &concepts = "[0,x,Variable_1]") {
	return "[9,,,[10,,," + projections + "][11,,," + filters + "][12,,,][13,,," + concepts + "][15,,,]]";
}

const std::string kX = "[0,x,Variable_1]";
const std::string kV = "[0,v,Primitive]";

size_t Count(const std::string &text, const std::string &part) {
	size_t n = 0;
	for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
		++n;
	}
	return n;
}

TEST(ValuesNode, JoinsTheSolutionRowOfTheInstanceAndBindsTheValue) {
	std::string sql = Compile(Query("[1,id,x]" + kV, "[2,drev_values,," + kX + kV + "[5,,0]]"));
	EXPECT_EQ(sql, "SELECT \"x\".\"id\" AS \"id\", \"drev_sol_variable_1#1\".\"val\" AS \"v\" "
	               "FROM \"variable_1\" AS \"x\" JOIN \"drev_sol_variable_1\" AS \"drev_sol_variable_1#1\" "
	               "ON \"drev_sol_variable_1#1\".\"key_id\" = CAST(\"x\".\"id\" AS VARCHAR) "
	               "WHERE \"drev_sol_variable_1#1\".\"sol_index\" = 0 AND \"drev_sol_variable_1#1\".\"val\" IS NOT NULL");
}

TEST(ValuesNode, ValuesReadThroughOneIndexVariableShareTheSolution) {
	std::string filters = "[2,drev_values,," + kX + kV + "[0,s,Primitive]][2,drev_values,,[0,y,Variable_2]" +
	                      "[0,w,Primitive][0,s,Primitive]][14,item,y,[5,,i]][14,item,x,[5,,i]]";
	std::string sql = Compile(Query(kV + "[0,w,Primitive][0,s,Primitive]", filters,
	                                "[0,x,Variable_1][0,y,Variable_2][0,i,Item]"));
	// the index binds to the first solution row and fixes the second's
	EXPECT_NE(sql.find("\"drev_sol_variable_1#1\".\"sol_index\" AS \"s\""), std::string::npos) << sql;
	EXPECT_NE(sql.find("\"drev_sol_variable_2#2\".\"sol_index\" = \"drev_sol_variable_1#1\".\"sol_index\""),
	          std::string::npos)
	    << sql;
	EXPECT_EQ(Count(sql, "JOIN \"drev_sol_variable_"), 2u) << sql;
}

TEST(ValuesNode, ValueAndIndexThatAreNotFreshPrimitivesAreCompared) {
	struct Case {
		std::string value, index, expected;
	};
	const std::vector<Case> cases = {
	    {"[5,,2.5]", "[5,,1]", "\"drev_sol_variable_1#1\".\"val\" = 2.5"},
	    {"[5,,null]", "[5,,1]", "\"drev_sol_variable_1#1\".\"val\" IS NULL"},
	    {"[1,qty,i]", "[5,,1]", "\"drev_sol_variable_1#1\".\"val\" = \"i\".\"qty\""},
	    {"[2,%2A,,[1,qty,i][5,,2]]", "[2,-,,[5,,3][5,,2]]", "\"drev_sol_variable_1#1\".\"sol_index\" = 3 - 2"},
	};
	for (auto &c : cases) {
		std::string filters = "[2,drev_values,," + kX + c.value + c.index + "][14,item,x,[5,,i]]";
		std::string sql = Compile(Query("[1,id,x]", filters, "[0,x,Variable_1][0,i,Item]"));
		EXPECT_NE(sql.find(c.expected), std::string::npos) << c.value << " " << c.index << ": " << sql;
	}
}

TEST(ValuesNode, ANegatedValuesNodeQuantifiesItsSolutionRowInside) {
	std::string filters = "[6,NOT,,[2,drev_values,," + kX + "[5,,0][5,,0]]]";
	std::string sql = Compile(Query("[1,id,x]", filters));
	size_t from = sql.find(" FROM \"variable_1\" AS \"x\"");
	size_t negated = sql.find("drev_sol_variable_1\" AS");
	ASSERT_NE(from, std::string::npos) << sql;
	ASSERT_NE(negated, std::string::npos) << sql;
	// the solution rows are read only under the negation, never joined to the query's rows
	EXPECT_TRUE(sql.find("ANTI JOIN") != std::string::npos || sql.find("NOT EXISTS") != std::string::npos) << sql;
	EXPECT_EQ(Count(sql, "\"drev_sol_variable_1\" AS"), 1u) << sql;
}

TEST(ValuesNode, AnEmbeddedQueryJoinsItsOwnSolutionRows) {
	std::string inner = "[9,,,[10,,,[6,sum,,[0,w,Primitive][5,drev_scalar_agg,true]]][11,,,[2,drev_values,,"
	                    "[0,y,Variable_1][0,w,Primitive][5,,0]]][12,,,][13,,,[0,y,Variable_1]][15,,,]]";
	std::string sql = Compile(Query("[1,code,i][7,n,," + inner + "]", "", "[0,i,Item]"));
	size_t subquery = sql.find("(SELECT");
	ASSERT_NE(subquery, std::string::npos) << sql;
	EXPECT_GT(sql.find("\"drev_sol_variable_1\" AS"), subquery) << sql;
}

TEST(ValuesNode, RefusesWhatItCannotRead) {
	struct Case {
		std::string ast, error;
	};
	const std::string values = "[2,drev_values,," + kX + kV + "[5,,0]]";
	const std::vector<Case> cases = {
	    {Query(kV, "[2,drev_values,," + kX + kV + "]"), "drev: drev_values takes three operands"},
	    {Query(kV, "[2,drev_values,,[1,id,x]" + kV + "[5,,0]]"), "drev: the first operand of drev_values"},
	    {Query(kV, "[2,drev_values,," + kV + kV + "[5,,0]]"), "drev: the first operand of drev_values"},
	    {Query(kV, "[4,%7C,," + values + "[2,%3D,,[1,id,x][5,,%27a%27]]]"), "drev: drev_values is compiled as"},
	    {Query(values, ""), "drev: drev_values is compiled as"},
	    {Query(kV, "[2,%3D,,[6,coalesce,," + values + "][5,,True]]"), "drev: drev_values is compiled as"},
	    {"[17,,UNION,[10,,," + values + "]" + Query("[1,id,x]", "") + "]", "drev: drev_values is compiled as"},
	    {Query(kV, "[2,drev_values,,[0,i,Item]" + kV + "[5,,0]]", "[0,i,Item]"),
	     "drev: variable 'drev_sol_item#1' ranges over 'drev_sol_item', which is not a registered concept"},
	};
	for (auto &c : cases) {
		try {
			std::string sql = Compile(c.ast);
			ADD_FAILURE() << c.ast << " compiled to: " << sql;
		} catch (const CompileError &refusal) {
			EXPECT_TRUE(std::string(refusal.what()).starts_with(c.error)) << c.ast << ": " << refusal.what();
		}
	}
}

} // namespace
