// Reading incremental views' queries from DuckDB's parse trees of them
// (tests/fixtures/view_queries/parse_trees.txt, written by DuckDB itself).
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "ivm/values.hpp"
#include "ivm/view_query.hpp"

using namespace drev;
using namespace drev::ivm;

namespace {

// SQL -> its parse tree.
const std::map<std::string, JsonValue> &Trees() {
	static const std::map<std::string, JsonValue> trees = [] {
		std::map<std::string, JsonValue> out;
		std::ifstream file(std::string(DREV_FIXTURES) + "/view_queries/parse_trees.txt");
		std::string sql, tree;
		while (std::getline(file, sql) && std::getline(file, tree)) {
			out.emplace(sql, ParseJson(tree).value());
		}
		return out;
	}();
	return trees;
}

std::optional<std::vector<std::string>> Columns(const std::string &table) {
	if (table == "edges") {
		return std::vector<std::string> {"src", "dst", "w"};
	}
	if (table == "nodes") {
		return std::vector<std::string> {"id", "name", "w"};
	}
	return std::nullopt;
}

ViewQuery Read(const std::string &sql) {
	auto found = Trees().find(sql);
	if (found == Trees().end()) {
		throw std::logic_error("no parse tree for: " + sql);
	}
	return ReadViewQuery(found->second, "v", Columns);
}

std::string Refusal(const std::string &sql) {
	try {
		Read(sql);
	} catch (const ViewQueryError &error) {
		return error.what();
	}
	return "";
}

} // namespace

TEST(ViewQuery, AJoinWithConditionsAndOutputs) {
	auto query = Read("SELECT e.src AS s, n.name FROM edges e JOIN nodes n ON e.dst = n.id "
	                  "WHERE n.w > 2.5 AND 'x' <> n.name AND e.src IS NOT NULL");
	ASSERT_EQ(query.relations.size(), 2u);
	EXPECT_EQ(query.relations[0].table, "edges");
	EXPECT_EQ(query.relations[1].alias, "n");
	ASSERT_EQ(query.joins.size(), 1u);
	EXPECT_EQ(query.joins[0].first, (ColumnRef {0, "dst"}));
	EXPECT_EQ(query.joins[0].second, (ColumnRef {1, "id"}));
	ASSERT_EQ(query.conditions.size(), 2u);
	EXPECT_EQ(query.conditions[0].column, (ColumnRef {1, "w"}));
	EXPECT_EQ(query.conditions[0].op, CompareOp::Gt);
	EXPECT_EQ(query.conditions[0].value, (Literal {Literal::Kind::Number, "2.5"}));
	// 'x' <> n.name is read column first
	EXPECT_EQ(query.conditions[1].column, (ColumnRef {1, "name"}));
	EXPECT_EQ(query.conditions[1].op, CompareOp::NotEq);
	EXPECT_EQ(query.conditions[1].value, (Literal {Literal::Kind::String, "x"}));
	EXPECT_EQ(query.not_null, (std::vector<ColumnRef> {{0, "src"}}));
	ASSERT_EQ(query.outputs.size(), 2u);
	EXPECT_EQ(query.outputs[0].name, "s");
	EXPECT_EQ(query.outputs[1].name, "name");
	EXPECT_EQ(query.outputs[1].column, (ColumnRef {1, "name"}));
	EXPECT_FALSE(query.distinct);
}

TEST(ViewQuery, CommaJoinsUsingStarsAndConstants) {
	auto comma = Read("SELECT DISTINCT src, name FROM edges, nodes WHERE dst = id ORDER BY 1");
	EXPECT_TRUE(comma.distinct);
	EXPECT_EQ(comma.joins.size(), 1u);
	EXPECT_EQ(comma.outputs[1].column, (ColumnRef {1, "name"}));

	auto using_join = Read("SELECT * FROM edges JOIN nodes USING (w)");
	ASSERT_EQ(using_join.joins.size(), 1u);
	EXPECT_EQ(using_join.joins[0].first, (ColumnRef {0, "w"}));
	EXPECT_EQ(using_join.joins[0].second, (ColumnRef {1, "w"}));
	// * shows the USING column once, as DuckDB does
	std::vector<std::string> names;
	for (auto &output : using_join.outputs) {
		names.push_back(output.name);
	}
	EXPECT_EQ(names, (std::vector<std::string> {"src", "dst", "w", "id", "name"}));

	auto star = Read("SELECT 1 AS one, e.* FROM edges AS e");
	ASSERT_EQ(star.outputs.size(), 4u);
	EXPECT_EQ(star.outputs[0].name, "one");
	EXPECT_FALSE(star.outputs[0].column.has_value());
	EXPECT_EQ(star.outputs[0].constant, (Literal {Literal::Kind::Number, "1"}));
	EXPECT_EQ(star.outputs[3].column, (ColumnRef {0, "w"}));
}

TEST(ViewQuery, RefusalsNameTheViewAndWhatToDo) {
	std::vector<std::pair<std::string, std::string>> cases {
	    {"SELECT a.src FROM edges a, edges b", "names table 'edges' twice"},
	    {"SELECT src FROM edges WHERE src = 1 OR dst = 2", "an OR condition"},
	    {"SELECT src + 1 FROM edges", "is an expression"},
	    {"SELECT count(*) FROM edges GROUP BY src", "GROUP BY"},
	    {"SELECT src FROM edges LEFT JOIN nodes ON dst = id", "use inner joins"},
	    {"SELECT src FROM edges UNION SELECT id FROM nodes", "a set operation"},
	    {"SELECT src FROM edges WHERE dst = ?", "a parameter"},
	    {"SELECT w FROM edges, nodes", "column 'w' is in both 'edges' and 'nodes'"},
	    {"SELECT src FROM edges LIMIT 3", "LIMIT"},
	    {"SELECT src FROM missing", "table 'missing', which does not exist"},
	    {"SELEC src", "does not parse"},
	    {"SELECT src FROM edges WHERE w < INTERVAL '1 day'", "a constant cast to INTERVAL"},
	    {"SELECT src FROM edges WHERE lower(src) = 'x'", "a comparison with function lower"},
	    {"SELECT src FROM edges WHERE w = DATE '1990-02-30'", "'1990-02-30' cast to DATE is not a date"},
	};
	for (auto &[sql, expected] : cases) {
		auto message = Refusal(sql);
		EXPECT_NE(message.find("drev: incremental view 'v': "), std::string::npos) << sql << ": " << message;
		EXPECT_NE(message.find(expected), std::string::npos) << sql << ": " << message;
	}
}

TEST(ViewQuery, ConstantsCastToTheirTypesAndBooleanColumns) {
	auto query = Read("SELECT src FROM edges WHERE w >= DATE '1990-1-1' AND dst = 5::BIGINT "
	                  "AND w < TIMESTAMP '2020-01-01 10:00:00.50' AND src <> CAST(' 7 ' AS INTEGER)");
	ASSERT_EQ(query.conditions.size(), 4u);
	EXPECT_EQ(query.conditions[0].value, (Literal {Literal::Kind::Date, "1990-01-01"}));
	EXPECT_EQ(query.conditions[1].value, (Literal {Literal::Kind::Number, "5"}));
	EXPECT_EQ(query.conditions[2].value, (Literal {Literal::Kind::Timestamp, "2020-01-01 10:00:00.5"}));
	EXPECT_EQ(query.conditions[3].value, (Literal {Literal::Kind::Number, "7"}));
	auto flags = Read("SELECT src FROM edges WHERE w AND NOT dst");
	ASSERT_EQ(flags.conditions.size(), 2u);
	EXPECT_EQ(flags.conditions[0].column, (ColumnRef {0, "w"}));
	EXPECT_EQ(flags.conditions[0].value, (Literal {Literal::Kind::Bool, "true"}));
	EXPECT_EQ(flags.conditions[1].value, (Literal {Literal::Kind::Bool, "false"}));
}

TEST(ViewValues, DatesAndTimestampsCompareAsPointsInTime) {
	Literal since {Literal::Kind::Date, "1990-01-01"};
	std::vector<std::pair<std::string, bool>> cases {
	    {"1990-01-01", true},         {"1989-12-31", false},         {"12000-01-01", true},
	    {"0044-03-15 (BC)", false},   {"1990-01-01 00:00:01", true}, {"1989-12-31 23:59:59.999999", false},
	    {"infinity", true},           {"-infinity", false},          {"not a date", false},
	    {"1990-02-30", false},
	};
	for (auto &[text, after] : cases) {
		EXPECT_EQ(CompareLiteral(std::string_view(text), CompareOp::GtEq, since), after) << text;
	}
	EXPECT_EQ(TimeText(*Time("44-3-15 (BC)"), false), "0044-03-15 (BC)");
	EXPECT_EQ(TimeText(*Time("2020-01-01T10:00:00.250"), true), "2020-01-01 10:00:00.25");
	EXPECT_FALSE(Time("2021-02-29").has_value());
	EXPECT_TRUE(Time("2020-02-29").has_value());
}
