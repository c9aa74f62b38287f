// The engine's own statements, as the printer writes them.
#include <gtest/gtest.h>

#include "compiler/command.hpp"
#include "compiler/printer.hpp"

using namespace drev;
using namespace drev::plan;

namespace {

std::unique_ptr<Statement> Pairs() {
	return SelectColumns("edge", {"s", "t"}, "e");
}

} // namespace

TEST(Commands, EachKindPrintsOneQuotedStatement) {
	const std::string pairs = R"(SELECT "e"."s" AS "s", "e"."t" AS "t" FROM "edge" AS "e")";
	EXPECT_EQ(PrintCommand(SelectCommand(Pairs())), pairs);
	EXPECT_EQ(PrintCommand(CreateTableAs("new", Pairs(), true, true)), R"(CREATE OR REPLACE TEMP TABLE "new" AS )" + pairs);
	EXPECT_EQ(PrintCommand(CreateTableAs("t\"x", Pairs(), false, false, true)),
	          R"(CREATE TABLE IF NOT EXISTS "t""x" AS )" + pairs);
	EXPECT_EQ(PrintCommand(InsertSelect("reach", {"s", "t"}, Pairs())), R"(INSERT INTO "reach" ("s", "t") )" + pairs);
	EXPECT_EQ(PrintCommand(InsertSelect("reach", {}, Pairs())), R"(INSERT INTO "reach" )" + pairs);
	std::vector<Assignment> set;
	set.push_back({"v", MakeColumn("n", "v")});
	EXPECT_EQ(PrintCommand(UpdateFrom("node", "", std::move(set), MakeScan({"new"}, "n"),
	                                  MakeCompare(CompareOp::Eq, MakeColumn("node", "id"), MakeColumn("n", "k")))),
	          R"(UPDATE "node" SET "v" = "n"."v" FROM "new" AS "n" WHERE "node"."id" = "n"."k")");
	EXPECT_EQ(PrintCommand(DeleteWhere("reach", "r", MakeCompare(CompareOp::IsNotDistinctFrom, MakeColumn("r", "s"),
	                                                             MakeLiteral(LiteralKind::Null)))),
	          R"(DELETE FROM "reach" AS "r" WHERE "r"."s" IS NOT DISTINCT FROM NULL)");
	EXPECT_EQ(PrintCommand(DeleteWhere("reach", "", nullptr)), R"(DELETE FROM "reach")");
	EXPECT_EQ(PrintCommand(DropTable("tmp")), R"(DROP TABLE IF EXISTS "tmp")");
	EXPECT_EQ(PrintCommand(DropTable("tmp", false)), R"(DROP TABLE "tmp")");
	EXPECT_EQ(PrintCommand(AddPrimaryKey("copy", {"s", "t"})), R"(ALTER TABLE "copy" ADD PRIMARY KEY ("s", "t"))");
	EXPECT_EQ(PrintCommand(RenameTable("copy", "reach")), R"(ALTER TABLE "copy" RENAME TO "reach")");
	EXPECT_EQ(PrintCommand(Describe(Pairs())), "DESCRIBE " + pairs);
	EXPECT_EQ(PrintCommand(Begin()), "BEGIN TRANSACTION");
	EXPECT_EQ(PrintCommand(Commit()), "COMMIT");
	EXPECT_EQ(PrintCommand(Rollback()), "ROLLBACK");
}

TEST(Commands, ReadsWholeStatementsAndSetOperations) {
	// A statement with CTEs read as a table keeps its WITH inside the parentheses.
	auto body = Pairs();
	body->ctes.push_back({"c", "SELECT 1"});
	std::vector<ProjectItem> items;
	items.push_back({MakeColumn("b", "s"), "s"});
	auto outer = MakeStatement(MakeProject(MakeDerived(std::move(body), "b"), std::move(items), true));
	EXPECT_EQ(PrintSql(*outer), R"(SELECT DISTINCT "b"."s" AS "s" FROM ((WITH "c" AS (SELECT 1) )"
	                            R"(SELECT "e"."s" AS "s", "e"."t" AS "t" FROM "edge" AS "e")) AS "b")");
	auto except = MakeSetOperation(SetOpKind::Except, Pairs(), SelectColumns("reach", {"s", "t"}));
	EXPECT_EQ(PrintSql(*except), "(" + PrintSql(*Pairs()) + R"() EXCEPT (SELECT "t"."s" AS "s", "t"."t" AS "t" FROM "reach" AS "t"))");
}

TEST(Commands, CastsTakeCheckedTypeNamesOnly) {
	EXPECT_EQ(PrintSql(*MakeStatement(MakeProject(
	              MakeUnary(RelKind::Single, nullptr),
	              [] {
		              std::vector<ProjectItem> items;
		              items.push_back({MakeCast(MakeLiteral(LiteralKind::Number, "1"), "DECIMAL(10, 2)[]"), "x"});
		              return items;
	              }()))),
	          R"(SELECT CAST(1 AS DECIMAL(10, 2)[]) AS "x")");
	for (const char *bad : {"INT); DROP TABLE x; --", "", "VARCHAR(", "a  b"}) {
		EXPECT_THROW(MakeCast(MakeLiteral(LiteralKind::Null), bad), std::invalid_argument) << bad;
	}
}

TEST(Commands, ScansTheEnginesOwnTableFunctionsOnly) {
	auto token = [] {
		std::vector<ScalarPtr> args;
		args.push_back(MakeLiteral(LiteralKind::Number, "7"));
		return args;
	};
	auto rows = MakeFunctionScan("drev_datalog_rows", token(), "g", {"s", "t"});
	std::vector<ProjectItem> items;
	items.push_back({MakeColumn("g", "s"), "s"});
	auto copy = rows->Clone(); // the arguments and column names go with a copy
	EXPECT_EQ(PrintSql(*MakeStatement(MakeProject(std::move(copy), std::move(items)))),
	          R"(SELECT "g"."s" AS "s" FROM drev_datalog_rows(7) AS "g"("s", "t"))");
	EXPECT_THROW(MakeFunctionScan("read_csv", token(), "g"), std::invalid_argument);
	std::vector<ScalarPtr> column;
	column.push_back(MakeColumn("t", "s"));
	EXPECT_THROW(MakeFunctionScan("drev_datalog_rows", std::move(column), "g"), std::invalid_argument);
}
