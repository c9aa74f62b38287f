// Compiler golden cases: AST text in, SQL text out; refusals name the node kind.
#include <gtest/gtest.h>

#include "compiler/compiler.hpp"
#include "test_util.hpp"

using namespace drev;

namespace {
// Stands in for the boundary's parser check: accepts any body but one holding "BAD".
const SelectChecker kStubChecker = [](std::string_view sql, std::string_view context) {
	if (sql.find("BAD") != std::string_view::npos) {
		throw CompileError("drev: " + std::string(context) + " refused");
	}
};

CompileOptions WithChecker() {
	CompileOptions options;
	options.check_select = &kStubChecker;
	return options;
}

CompileResult CompileAst(const std::string &text) {
	Catalog catalog;
	return CompileText(text, catalog.Snapshot(), WithChecker());
}
} // namespace

struct Golden {
	const char *ast;
	const char *sql;
};

class CompilerGolden : public ::testing::TestWithParam<Golden> {};

TEST_P(CompilerGolden, Sql) {
	EXPECT_EQ(CompileAst(GetParam().ast).sql, GetParam().sql);
}

INSTANTIATE_TEST_SUITE_P(
    Constants, CompilerGolden,
    ::testing::Values(
        Golden {"[9,,,[10,,,[5,,1]][11,,,][12,,,][13,,,][15,,,]]", "SELECT 1"},
        Golden {"[9,,,[10,,,[5,,%27it%27%27s%27][5,,True][5,,False][5,,null]][11,,,][12,,,][13,,,][15,,,]]",
                "SELECT 'it''s', true, false, NULL"},
        Golden {"[9,,,[10,,,[5,,2.5][5,,-7][5,,1e%2B16][5,,1E-7][5,,1.50]][11,,,][12,,,][13,,,][15,,,]]",
                "SELECT 2.5, -7, 1e+16, 1E-7, 1.50"},
        Golden {"[9,,,[10,,,[5,,inf][5,,-inf][5,,nan]][11,,,][12,,,][13,,,][15,,,]]",
                "SELECT CAST('inf' AS DOUBLE), CAST('-inf' AS DOUBLE), CAST('nan' AS DOUBLE)"},
        Golden {"[9,,,[10,,,[26,,,][26,,,[5,,1][26,,,[5,,2]]]][11,,,][12,,,][13,,,][15,,,]]", "SELECT [], [1, [2]]"},
        Golden {"[9,,,[10,,,[7,x%20%22y%22,,[5,,1]]][11,,,][12,,,][13,,,][15,,,]]", "SELECT 1 AS \"x \"\"y\"\"\""},
        Golden {"[9,,,[10,,,[7,v,[5,,1]]][11,,,][12,,,][13,,,][15,,,]]", "SELECT 1 AS \"v\""},
        Golden {"[9,,,[10,,,[5,,1]][11,,,][12,,,][13,,,][15,,,][16,,,[5,limit,3]]]", "SELECT 1 LIMIT 3"},
        Golden {"[9,,,[10,,,[5,,1]][11,,,][12,,,][13,,,][15,,,][16,,,[5,limit,'__DREV_PARAM_n__'][5,limit_kind,top]]]",
                "SELECT 1 LIMIT '__DREV_PARAM_n__'"},
        Golden {"[9,,,[10,,,[5,,1]][11,,,[5,,True]][12,,,][13,,,][15,,,]]", "SELECT 1 WHERE (true)"},
        Golden {"[9,,,[10,,,[5,,1]][11,,,][12,,,][13,,,][15,,,[5,c1,SELECT%201%20AS%20v][5,c2,SELECT%202]]]",
                "WITH \"c1\" AS (SELECT 1 AS v), \"c2\" AS (SELECT 2) SELECT 1"}),
    [](const auto &info) { return std::to_string(info.index); });

TEST(Compiler, FixtureQueryCompiles) {
	EXPECT_EQ(CompileAst(drev_test::ReadFixture("ast/alias_list_cte_limit.ast")).sql,
	          "WITH \"c1\" AS (SELECT 1 AS v) SELECT 'it''s' AS \"x\", [1, 2] AS \"l\" LIMIT 3");
}

TEST(Compiler, VariableAndColumnOverARegisteredConcept) {
	Catalog catalog;
	catalog.UpsertConcept({"Person", "person \"table\"", {"id"}, {}, false});
	auto snapshot = catalog.Snapshot();
	auto sql = [&](const std::string &text) { return CompileText(text, snapshot, CompileOptions {}).sql; };
	EXPECT_EQ(sql("[9,,,[10,,,[7,n,,[1,name,p]]][11,,,][12,,,][13,,,[0,p,Person]][15,,,][16,,,[5,limit,2]]]"),
	          "SELECT \"p\".\"name\" AS \"n\" FROM \"person \"\"table\"\"\" AS \"p\" LIMIT 2");
	EXPECT_THROW(sql("[9,,,[10,,,[1,name,p]][11,,,][12,,,][13,,,[0,p,Person][0,q,Person]][15,,,]]"), CompileError);
	EXPECT_THROW(sql("[9,,,[10,,,[1,name,p]][11,,,][12,,,][13,,,[0,p,Person[5,optional,true]]][15,,,]]"),
	             CompileError);
}

TEST(Compiler, EmbeddedSqlGoesThroughTheChecker) {
	const std::string ast = "[9,,,[10,,,[5,,1]][11,,,][12,,,][13,,,][15,,,[5,c1,SELECT%20BAD]]]";
	Catalog catalog;
	EXPECT_THROW(CompileText(ast, catalog.Snapshot(), WithChecker()), CompileError);
	try {
		CompileText("[9,,,[10,,,[5,,1]][11,,,][12,,,][13,,,][15,,,[5,c1,SELECT%201]]]", catalog.Snapshot(),
		            CompileOptions {});
		FAIL() << "compiled without a checker";
	} catch (const CompileError &error) {
		EXPECT_STREQ(error.what(), "drev: CTE 'c1' holds SQL text, and no SQL checker is set to accept it");
	}
}

TEST(Compiler, FalseFilterIsAContradiction) {
	EXPECT_TRUE(CompileAst("[9,,,[10,,,[5,,1]][11,,,[5,,False]][12,,,][13,,,][15,,,]]").contradiction);
	EXPECT_FALSE(CompileAst("[9,,,[10,,,[5,,1]][11,,,[5,,True]][12,,,][13,,,][15,,,]]").contradiction);
}

struct Refusal {
	const char *ast;
	const char *message;
};

class CompilerRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(CompilerRefuses, WithMessage) {
	try {
		CompileAst(GetParam().ast);
		FAIL() << "compiled: " << GetParam().ast;
	} catch (const CompileError &error) {
		EXPECT_EQ(std::string(error.what()), GetParam().message);
	}
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompilerRefuses,
    ::testing::Values(
        Refusal {"[9,,,[10,,,[1,a,p]][11,,,][12,,,][13,,,][15,,,]]",
                 "drev: column 'a' refers to 'p', which is not a variable of the query"},
        Refusal {"[9,,,[10,,,[6,lower,,[5,,%27A%27]]][11,,,][12,,,][13,,,][15,,,]]",
                 "drev: node type 6 (FUNCTION_CALL) is not compiled yet"},
        Refusal {"[17,,UNION,[9,,,[10,,,[5,,1]]]]", "drev: node type 17 (SET_OPERATION) is not compiled yet"},
        Refusal {"[9,,,[10,,,[5,,1]][11,,,][12,,,][13,,,[0,p,Person]][15,,,]]",
                 "drev: variable 'p' ranges over 'Person', which is not a registered concept"},
        Refusal {"[9,,,[10,,,[2,%3D,,[5,,1][5,,1]]][11,,,][12,,,][13,,,][15,,,]]",
                 "drev: node type 2 (BINARY_OP) is not compiled yet"},
        Refusal {"[5,,1]", "drev: the AST text must be a QUERY or SET_OPERATION node, got CONSTANT"},
        Refusal {"[9,,,[10,,,][11,,,][12,,,][13,,,][15,,,]]", "drev: a QUERY needs at least one projection"},
        Refusal {"[9,,,[11,,,]]", "drev: a QUERY needs a PROJECTIONS node"},
        Refusal {"[9,,,[10,,,[5,,1]][10,,,[5,,1]]]", "drev: a QUERY has more than one PROJECTIONS node"},
        Refusal {"[9,,,[10,,,[5,,1%3B%20DROP%20TABLE%20t]][11,,,][12,,,][13,,,][15,,,]]",
                 "drev: constant '1; DROP TABLE t' is not a literal (at byte 11)"},
        Refusal {"[9,,,[10,,,[5,,%27a%27%20OR%201%3D1]][11,,,][12,,,][13,,,][15,,,]]",
                 "drev: constant ''a' OR 1=1' is not a literal (at byte 11)"},
        Refusal {"[9,,,[10,,,[5,optional,true]][11,,,][12,,,][13,,,][15,,,]]",
                 "drev: the flag 'optional' is not an expression (at byte 11)"},
        Refusal {"[9,,,[10,,,[5,,1]][11,,,][12,,,][13,,,][15,,,][16,,,[5,limit,3%20OFFSET%201]]]",
                 "drev: limit must be a non-negative integer or a query parameter, got '3 OFFSET 1'"},
        Refusal {"[9,,,[10,,,[5,,1]][11,,,][12,,,][13,,,][15,,,][16,,,[5,offset,3]]]",
                 "drev: query option 'offset' is not compiled yet"},
        Refusal {"[9,,,[10,,,[5,,1]]", "drev: malformed AST text at byte 18: unexpected end of text, expected ']' "
                                        "closing the node opened at byte 0"}),
    [](const auto &info) { return std::to_string(info.index); });
