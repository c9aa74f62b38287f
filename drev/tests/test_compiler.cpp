// Compiler tests: every golden case (AST text in, SQL text or refusal out), and
// what a golden file cannot show: the embedded-SQL checker contract, passes
// switched off by name, nesting depth, and how scalars no golden case builds
// keep their operands grouped.
#include <gtest/gtest.h>

#include "compiler/command.hpp"
#include "compiler/compiler.hpp"
#include "compiler/lower.hpp"
#include "compiler/printer.hpp"
#include "golden.hpp"

using namespace drev;
using drev_test::GoldenCase;

namespace {

// Stands in for the boundary's parser check: refuses a body that does not start
// as a query, or holds a ';', a line comment or unbalanced parentheses.
const SelectChecker kStubChecker = [](std::string_view sql, std::string_view context) {
	int depth = 0;
	for (char c : sql) {
		depth += c == '(' ? 1 : c == ')' ? -1 : 0;
		if (depth < 0) {
			break;
		}
	}
	bool query = sql.starts_with("SELECT") || sql.starts_with("WITH") || sql.starts_with("FROM");
	if (!query || depth != 0 || sql.find(';') != std::string_view::npos || sql.find("--") != std::string_view::npos) {
		throw CompileError("drev: " + std::string(context) + " must be exactly one SELECT statement: stub refusal");
	}
};

CompileOptions OptionsFor(const GoldenCase &golden) {
	CompileOptions options;
	options.check_select = &kStubChecker;
	auto it = golden.fields.find("options");
	if (it != golden.fields.end()) {
		std::string text = it->second;
		size_t start = 0;
		while (start <= text.size()) {
			size_t comma = text.find(',', start);
			std::string option = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
			option.erase(0, option.find_first_not_of(' '));
			if (option == "no_asserted_key_elimination") {
				options.no_asserted_key_elimination = true;
			} else if (option == "enable_drev_join=false") {
				options.enable_join_optimizer = false;
			} else if (option.starts_with("disable ")) {
				options.disabled_passes.insert(option.substr(8));
			}
			if (comma == std::string::npos) {
				break;
			}
			start = comma + 1;
		}
	}
	return options;
}

std::string Field(const GoldenCase &golden, const std::string &key) {
	auto it = golden.fields.find(key);
	return it == golden.fields.end() ? "" : it->second;
}

class Golden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, CompilesAsWritten) {
	const GoldenCase &golden = GetParam();
	SCOPED_TRACE(golden.file + ": " + golden.title);
	Catalog catalog;
	drev_test::RegisterGoldenCatalog(catalog, *golden.catalog);
	CompileOptions options = OptionsFor(golden);
	std::string error = Field(golden, "error");
	if (!error.empty()) {
		try {
			auto result = CompileText(Field(golden, "ast"), catalog.Snapshot(), options);
			FAIL() << "compiled to: " << result.sql;
		} catch (const CompileError &refusal) {
			EXPECT_TRUE(std::string(refusal.what()).starts_with(error)) << refusal.what();
		}
		return;
	}
	CompileResult result = CompileText(Field(golden, "ast"), catalog.Snapshot(), options);
	EXPECT_EQ(result.sql, Field(golden, "sql"));
	EXPECT_EQ(result.contradiction, Field(golden, "contradiction") == "true");
	EXPECT_EQ(result.rests_on_asserted_keys, Field(golden, "asserted") == "true");
}

INSTANTIATE_TEST_SUITE_P(Files, Golden, ::testing::ValuesIn(drev_test::AllGoldenCases()),
                         [](const ::testing::TestParamInfo<GoldenCase> &info) {
	                         std::string stem = info.param.file.substr(0, info.param.file.find('.'));
	                         return stem + "_" + std::to_string(info.index);
                         });

const char *const kCteQuery = "[9,,,[10,,,[5,,1]][11,,,][12,,,][13,,,][15,,,[5,c1,SELECT%201]]]";

TEST(Compiler, EmbeddedSqlIsRefusedWithoutAChecker) {
	Catalog catalog;
	try {
		CompileText(kCteQuery, catalog.Snapshot(), CompileOptions {});
		FAIL() << "compiled without a checker";
	} catch (const CompileError &error) {
		EXPECT_STREQ(error.what(), "drev: CTE 'c1' holds SQL text, and no SQL checker is set to accept it");
	}
	catalog.UpsertConcept({"Adult", "adult", {"id"}, {}, false});
	catalog.UpsertView("Adult", "SELECT 1 AS id");
	try {
		CompileText("[9,,,[10,,,[1,id,a]][11,,,][12,,,][13,,,[0,a,Adult]][15,,,]]", catalog.Snapshot(),
		            CompileOptions {});
		FAIL() << "compiled without a checker";
	} catch (const CompileError &error) {
		EXPECT_STREQ(error.what(), "drev: view 'Adult' holds SQL text, and no SQL checker is set to accept it");
	}
}

TEST(Compiler, TheCheckerSeesEveryBodyWithItsContext) {
	std::vector<std::string> seen;
	SelectChecker recorder = [&](std::string_view sql, std::string_view context) {
		seen.push_back(std::string(context) + ": " + std::string(sql));
	};
	CompileOptions options;
	options.check_select = &recorder;
	Catalog catalog;
	catalog.UpsertConcept({"Adult", "adult", {"id"}, {}, false});
	catalog.UpsertView("Adult", "SELECT 1 AS id");
	CompileText("[9,,,[10,,,[1,id,a]][11,,,][12,,,][13,,,[0,a,Adult]][15,,,[5,c1,SELECT%201][5,c2,SELECT%202]]]",
	            catalog.Snapshot(), options);
	EXPECT_EQ(seen, (std::vector<std::string> {"CTE 'c1': SELECT 1", "CTE 'c2': SELECT 2", "view 'Adult': SELECT 1 AS id"}));
}

TEST(Compiler, PassesSwitchOffByName) {
	Catalog catalog;
	catalog.UpsertConcept({"Person", "person", {"id"}, {}, false});
	const std::string ast = "[9,,,[10,,,[1,name,p]][11,,,[2,%3D,,[5,,1][5,,2]]][12,,,][13,,,[0,p,Person]][15,,,]]";
	CompileOptions options;
	EXPECT_TRUE(CompileText(ast, catalog.Snapshot(), options).contradiction);
	options.disabled_passes.insert("contradiction");
	auto result = CompileText(ast, catalog.Snapshot(), options);
	EXPECT_FALSE(result.contradiction);
	EXPECT_EQ(result.sql, "SELECT \"p\".\"name\" AS \"name\" FROM \"person\" AS \"p\" WHERE 1 = 2");
}

TEST(Compiler, DeepNestingCompilesOrIsRefusedCleanly) {
	Catalog catalog;
	auto nested = [](int depth) {
		std::string text = "[5,,1]";
		for (int i = 0; i < depth; ++i) {
			text = "[2,%2B,," + text + "[5,,1]]";
		}
		return "[9,,,[10,,," + text + "][11,,,][12,,,][13,,,][15,,,]]";
	};
	EXPECT_NO_THROW(CompileText(nested(900), catalog.Snapshot(), CompileOptions {}));
	EXPECT_THROW(CompileText(nested(1500), catalog.Snapshot(), CompileOptions {}), CompileError);
	// a long chain of one connective costs no depth
	std::string chain = "[2,%3D,,[5,,1][5,,1]]";
	for (int i = 0; i < 1900; ++i) {
		chain = "[3,%26,," + chain + "[2,%3D,,[5,,1][5,,1]]]";
	}
	EXPECT_NO_THROW(
	    CompileText("[9,,,[10,,,[5,,1]][11,,," + chain + "][12,,,][13,,,][15,,,]]", catalog.Snapshot(), CompileOptions {}));
}

// Scalars of the function vocabulary's forms, where an operand's grouping could
// be lost: a lambda reaches as far right as it can, a subscript binds tightest.
TEST(Compiler, FormScalarsKeepTheirOperandsGrouped) {
	using namespace plan;
	auto number = [](const char *digits) { return MakeLiteral(LiteralKind::Number, digits); };
	auto print = [](ScalarPtr value) {
		std::vector<ProjectItem> items;
		items.push_back({std::move(value), "v"});
		return PrintSql(*MakeStatement(MakeProject(std::make_unique<Rel>(), std::move(items))));
	};
	auto lambda = MakeLambda({"x", "a\"b"}, MakeArithmetic(ArithmeticOp::Add, MakeColumn("", "x"), number("1")));
	std::vector<ScalarPtr> args;
	args.push_back(MakeFunction("list_value", {}));
	args.push_back(std::move(lambda));
	EXPECT_EQ(print(MakeFunction("list_reduce", std::move(args))),
	          "SELECT list_reduce(list_value(), lambda \"x\", \"a\"\"b\": \"x\" + 1) AS \"v\"");
	EXPECT_EQ(print(MakeArithmetic(ArithmeticOp::Mul, MakeLambda({"x"}, MakeColumn("", "x")), number("2"))),
	          "SELECT (lambda \"x\": \"x\") * 2 AS \"v\"");
	auto subscript = std::make_unique<Scalar>();
	subscript->kind = ScalarKind::Subscript;
	subscript->args.push_back(MakeArithmetic(ArithmeticOp::Concat, MakeColumn("t", "l"), MakeColumn("t", "m")));
	subscript->args.push_back(MakeArithmetic(ArithmeticOp::Add, number("1"), number("1")));
	EXPECT_EQ(print(std::move(subscript)), "SELECT (\"t\".\"l\" || \"t\".\"m\")[1 + 1] AS \"v\"");
	EXPECT_EQ(print(MakeNot(MakeArithmetic(ArithmeticOp::ShiftLeft, number("1"),
	                                         MakeArithmetic(ArithmeticOp::ShiftLeft, number("2"), number("3"))))),
	          "SELECT NOT ((1 << (2 << 3))) AS \"v\"");
	EXPECT_THROW(MakeLambda({}, number("1")), std::invalid_argument);
}

} // namespace

// The prints' statement answers a row a table, maybe in another order, and no
// sum for a table without rows: each part's print comes out in the parts' order.
TEST(TableFingerprint, EachPartsPrintIsReadFromItsTablesRow) {
	using Parts = std::vector<std::pair<std::vector<std::string>, std::set<std::string>>>;
	Parts parts = {{{"route"}, {"cost", "id"}}, {{"route"}, {"id"}}, {{"sink"}, {}}, {{"source"}, {"id"}}};
	std::string sql = TableFingerprintSql(parts);
	EXPECT_NE(sql.find("UNION ALL"), std::string::npos);
	EXPECT_EQ(sql.find("concat_ws"), std::string::npos);
	using Row = std::vector<std::optional<std::string>>;
	std::vector<Row> rows = {
	    Row {"2", "5", "77", std::nullopt},
	    Row {"0", "10", "123", "-4"},
	    Row {"1", "0", std::nullopt, std::nullopt},
	};
	EXPECT_EQ(TableFingerprintText(parts, rows), "10.123:10.-4:0:5.77");
	// A table whose row is missing gives prints no statement answers.
	rows.pop_back();
	EXPECT_EQ(TableFingerprintText(parts, rows), "10.123:10.-4::5.77");
}
