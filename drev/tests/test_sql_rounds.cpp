// The SQL road's statements for a stratum, recorded by a runner that answers
// row counts instead of running them: which statements, in which order, and
// how many.
#include <gtest/gtest.h>

#include <functional>

#include "compiler/printer.hpp"
#include "datalog/sql_rounds.hpp"

using namespace drev;

namespace {

CatalogSnapshot EdgeGraphCatalog() {
	CatalogSnapshot catalog;
	catalog.concepts["Node"] = {"Node", "node", {"id"}, {}, false};
	auto relate = [&](const std::string &name, const std::string &mapping) {
		catalog.relationships[{"Node", name}] = {"Node", name, "Node", ParseMapping(mapping), mapping};
	};
	relate("edge", "JT:edge:s:t");
	relate("reach", "JT:reach:s:t");
	relate("mirror", "JT:mirror:s:t");
	return catalog;
}

// A rule named `name` over variables A, B and C of Node.
std::string NamedRule(const std::string &name, const std::string &head, const std::string &filters) {
	return "[22," + name + ",,[9,,,[10,,,][11,,," + filters + "][13,,,[0,A,Node][0,B,Node][0,C,Node]]]" + head + "]";
}

std::vector<DatalogStratum> Strata(const CatalogSnapshot &catalog, const std::vector<std::string> &rules) {
	std::vector<DatalogWrite> writes;
	for (size_t i = 0; i < rules.size(); ++i) {
		for (auto &write : PrepareRule("r" + std::to_string(i), ParseAst(rules[i]), catalog)) {
			writes.push_back(std::move(write));
		}
	}
	return Stratify(std::move(writes));
}

// Prints every command (when `print`) and answers each write's count from `answer`.
struct Recorder : CommandRunner {
	bool print = true;
	std::vector<std::string> statements;
	std::function<int64_t(const plan::Command &)> answer = [](const plan::Command &) { return 0; };

	void Execute(const plan::Command &command, const std::string &) override {
		if (print) {
			statements.push_back(PrintCommand(command));
		}
	}
	int64_t Changed(const plan::Command &command, const std::string &rule) override {
		Execute(command, rule);
		return answer(command);
	}
	// The tables a command needs exist already: they are not made again.
	bool made = false;
	int64_t ChangedMaking(const plan::Command &command, const plan::Command &make, const std::string &rule) override {
		return made ? Changed(command, rule) : CommandRunner::ChangedMaking(command, make, rule);
	}
};

bool Writes(const plan::Command &command, plan::CommandKind kind, const std::string &table) {
	return command.kind == kind && command.table == std::vector<std::string> {table};
}

// A round's new rows of one head: a temp table made from its body (not an empty copy).
bool FindsNewRows(const plan::Command &command) {
	return command.kind == plan::CommandKind::CreateTableAs && command.temporary &&
	       command.query->root->kind != plan::RelKind::Limit;
}

size_t Starting(const std::vector<std::string> &statements, const std::string &prefix) {
	size_t count = 0;
	for (auto &statement : statements) {
		count += statement.rfind(prefix, 0) == 0;
	}
	return count;
}

const std::string kMirror = NamedRule("mirror", "[14,mirror,A,[5,,B]]", "[14,edge,B,[5,,A]]");
const std::string kSeed = NamedRule("seed", "[14,reach,A,[5,,B]]", "[14,edge,A,[5,,B]]");
const std::string kStep = NamedRule("step", "[14,reach,A,[5,,C]]", "[14,edge,A,[5,,B]][14,reach,B,[5,,C]]");

} // namespace

TEST(SqlRounds, APlainRuleWritesItsDifferenceInFewStatements) {
	auto catalog = EdgeGraphCatalog();
	auto strata = Strata(catalog, {kMirror});
	ASSERT_EQ(strata.size(), 1u);
	ASSERT_FALSE(strata[0].recursive);
	const std::string find = R"(CREATE OR REPLACE TEMP TABLE "__drev_new" AS SELECT)";
	const std::string insert = R"(INSERT INTO "mirror" ("s", "t") SELECT)";
	const std::string track = R"(INSERT INTO "__drev_derived__mirror__s_t" SELECT)";
	const std::string delete_stale = R"(DELETE FROM "mirror" AS "t" WHERE EXISTS)";
	const std::string untrack = R"(DELETE FROM "__drev_derived__mirror__s_t" AS "d" WHERE EXISTS)";
	const std::string drop = R"(DROP TABLE IF EXISTS "__drev_new")";
	const std::string begin = "BEGIN TRANSACTION", commit = "COMMIT";
	struct Case {
		const char *what;
		int64_t found, inserted; // rows the finding statement makes, rows the insert adds
		std::vector<std::string> statements;
	};
	std::vector<Case> cases = {
	    // a small difference stays for the next evaluation to replace: no DROP
	    {"nothing changed", 0, 0, {find}},
	    {"fresh rows only", 3, 3, {find, begin, insert, track, commit}},
	    {"fresh and stale rows", 5, 3, {find, begin, insert, track, delete_stale, untrack, commit}},
	    {"stale rows only", 2, 0, {find, begin, insert, delete_stale, untrack, commit}},
	    {"a large difference", 5000, 5000, {find, begin, insert, track, commit, drop}},
	};
	for (auto &c : cases) {
		Recorder recorder;
		recorder.made = true;
		recorder.answer = [&](const plan::Command &command) -> int64_t {
			if (Writes(command, plan::CommandKind::CreateTableAs, "__drev_new")) {
				return c.found;
			}
			return Writes(command, plan::CommandKind::InsertSelect, "mirror") ? c.inserted : 0;
		};
		RunSqlRounds(strata[0], catalog, {}, recorder);
		ASSERT_EQ(recorder.statements.size(), c.statements.size())
		    << c.what << ": " << ::testing::PrintToString(recorder.statements);
		for (size_t i = 0; i < c.statements.size(); ++i) {
			EXPECT_EQ(recorder.statements[i].rfind(c.statements[i], 0), 0u) << c.what << ": " << recorder.statements[i];
		}
		for (auto &statement : recorder.statements) {
			EXPECT_EQ(statement.find("count("), std::string::npos) << statement;
		}
	}
	// A runner that cannot tell a missing track table makes it first, every time.
	Recorder unsure;
	RunSqlRounds(strata[0], catalog, {}, unsure);
	ASSERT_EQ(unsure.statements.size(), 2u);
	EXPECT_EQ(unsure.statements[0].rfind(R"(CREATE TABLE IF NOT EXISTS "__drev_derived__mirror__s_t" AS SELECT)", 0),
	          0u);
}

TEST(SqlRounds, ARecursionTakesBackThenRoundsOnItsDeltaToAFixpoint) {
	auto catalog = EdgeGraphCatalog();
	auto strata = Strata(catalog, {kSeed, kStep});
	ASSERT_EQ(strata.size(), 1u);
	ASSERT_TRUE(strata[0].recursive);
	// New rows in the first three rounds (both rules, then the step twice), none after.
	std::vector<int64_t> found = {3, 2, 2, 1, 0};
	size_t asked = 0;
	Recorder recorder;
	recorder.answer = [&](const plan::Command &command) -> int64_t {
		if (!FindsNewRows(command)) {
			return 0;
		}
		return asked < found.size() ? found[asked++] : 0;
	};
	EXPECT_EQ(RunSqlRounds(strata[0], catalog, {}, recorder), 8);
	EXPECT_EQ(asked, found.size());
	auto &statements = recorder.statements;
	// the take-back first: what the heads derived last time goes
	ASSERT_GE(statements.size(), 3u);
	EXPECT_EQ(statements[1].rfind(R"(DELETE FROM "reach" AS "t" WHERE EXISTS)", 0), 0u);
	EXPECT_EQ(statements[2], R"(DELETE FROM "__drev_derived__reach__s_t")");
	// From the second round on the step alone writes reach: its new rows are
	// the round's delta as they are made, read by the next round's step, with
	// no copy of them; 3 statements a round.
	auto made_from = [&](size_t made, size_t read) {
		auto made_table = "CREATE OR REPLACE TEMP TABLE \"__drev_delta" + std::to_string(made) + "__reach\" AS (SELECT";
		auto read_table = "\"__drev_delta" + std::to_string(read) + "__reach\"";
		size_t count = 0;
		for (auto &statement : statements) {
			count += statement.rfind(made_table, 0) == 0 && statement.find(read_table) != std::string::npos;
		}
		return count;
	};
	EXPECT_EQ(made_from(1, 0), 2u); // rounds 2 and 4
	EXPECT_EQ(made_from(0, 1), 1u); // round 3
	EXPECT_EQ(statements.size(), 3u + 9u + 3u + 3u + 1u + 3u) << ::testing::PrintToString(statements);
	EXPECT_EQ(Starting(statements, R"(DROP TABLE IF EXISTS "__drev_delta1__reach")"), 1u);
	EXPECT_EQ(Starting(statements, R"(DROP TABLE IF EXISTS "__drev_new")"), 1u);
}

TEST(SqlRounds, ARecursionThatNeverSettlesIsRefusedNamingItsRule) {
	auto catalog = EdgeGraphCatalog();
	auto strata = Strata(catalog, {kSeed, kStep});
	Recorder endless;
	endless.print = false;
	endless.answer = [](const plan::Command &command) -> int64_t {
		return FindsNewRows(command) ? 1 : 0;
	};
	try {
		RunSqlRounds(strata[0], catalog, {}, endless);
		FAIL() << "no error";
	} catch (const RoundsError &error) {
		EXPECT_STREQ(error.what(), "rule 'r0' reached no fixpoint after 100000 rounds");
	}
}

TEST(SqlRounds, HeldValuesAreRecordedOnlyForKeysNotSetBeforeThatHoldAValue) {
	DatalogWrite write;
	write.table = "node";
	write.columns = {"id", "dist"};
	write.key_column = "id";
	write.update = true;
	EXPECT_EQ(TrackTable(write), "__drev_derived__node__set_dist");
	EXPECT_EQ(PrintCommand(HoldValuesCommand(write, plan::SelectColumns("changes", {"k"}, "c"))),
	          R"(INSERT INTO "__drev_held__node__dist" SELECT "t"."id" AS "id", "t"."dist" AS "dist" )"
	          R"(FROM "node" AS "t" WHERE EXISTS (SELECT 1 FROM )"
	          R"(((SELECT "c"."k" AS "k" FROM "changes" AS "c")) AS "h" WHERE "h"."k" = "t"."id") )"
	          R"(AND NOT EXISTS (SELECT 1 FROM "__drev_derived__node__set_dist" AS "d" WHERE "d"."id" = "t"."id") )"
	          R"(AND "t"."dist" IS NOT NULL)");
}
