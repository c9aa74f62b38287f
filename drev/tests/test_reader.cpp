// The AST reader: node shapes, decoding and refusals with byte positions.
#include <gtest/gtest.h>

#include "reader/ast.hpp"
#include "test_util.hpp"

using namespace drev;

TEST(Reader, FourNodeShapes) {
	// [T,N,V]
	Node leaf = ParseAst("[5,optional,true]");
	EXPECT_EQ(leaf.type, NodeType::CONSTANT);
	EXPECT_EQ(leaf.name, "optional");
	EXPECT_EQ(leaf.value, "true");
	EXPECT_TRUE(leaf.children.empty());

	// [T,N,,C...]
	Node postfix = ParseAst("[8,IS NOT NULL,,[1,age,p]]");
	EXPECT_EQ(postfix.name, "IS NOT NULL");
	EXPECT_EQ(postfix.value, "");
	ASSERT_EQ(postfix.children.size(), 1u);
	EXPECT_EQ(postfix.children[0].type, NodeType::COLUMN_REF);

	// [T,N,V,C...]
	Node set_op = ParseAst("[17,,UNION,[10,,,][9,,,]]");
	EXPECT_EQ(set_op.value, "UNION");
	ASSERT_EQ(set_op.children.size(), 2u);

	// [T,N,VC...] and its empty-VALUE form
	Node variable = ParseAst("[0,p,Person[5,optional,true]]");
	EXPECT_EQ(variable.value, "Person");
	ASSERT_EQ(variable.children.size(), 1u);
	Node alias = ParseAst("[7,name,[1,col,alias]]");
	EXPECT_EQ(alias.value, "");
	ASSERT_EQ(alias.children.size(), 1u);
	EXPECT_EQ(alias.children[0].value, "alias");

	// children-taking node with none, comma kept
	EXPECT_TRUE(ParseAst("[10,,,]").children.empty());
}

TEST(Reader, PercentDecodingOfEveryField) {
	Node op = ParseAst("[2,%3D,,[5,,%27it%27%27s%27][5,,%27%C3%A9%27]]");
	EXPECT_EQ(op.name, "=");
	EXPECT_EQ(op.children[0].value, "'it''s'");
	EXPECT_EQ(op.children[1].value, "'\xC3\xA9'");
	EXPECT_EQ(ParseAst("[2,=,,]").name, ParseAst("[2,%3D,,]").name);
	EXPECT_EQ(ParseAst("[5,,1e%2b16]").value, "1e+16"); // lower-case hex reads too
}

TEST(Reader, EveryTypeCodeReads) {
	for (int code = 0; code <= kMaxNodeType; ++code) {
		Node node = ParseAst("[" + std::to_string(code) + ",,]");
		EXPECT_EQ(static_cast<int>(node.type), code);
	}
}

struct BadText {
	const char *text;
	size_t position;
	const char *reason_part;
};

class ReaderRefuses : public ::testing::TestWithParam<BadText> {};

TEST_P(ReaderRefuses, WithBytePosition) {
	const BadText &bad = GetParam();
	try {
		ParseAst(bad.text);
		FAIL() << "accepted: " << bad.text;
	} catch (const AstParseError &error) {
		EXPECT_EQ(error.position, bad.position) << error.what();
		EXPECT_NE(std::string(error.what()).find(bad.reason_part), std::string::npos) << error.what();
		EXPECT_NE(std::string(error.what()).find("at byte " + std::to_string(bad.position)), std::string::npos);
	}
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderRefuses,
    ::testing::Values(BadText {"", 0, "empty"}, BadText {"[5,,1", 5, "closing"}, BadText {"[5,,1]]", 6, "trailing"},
                      BadText {"[5,,1] ", 6, "trailing"}, BadText {"[5,,1][5,,2]", 6, "trailing"},
                      BadText {"[28,,]", 1, "unknown node type code 28"}, BadText {"[05,,]", 1, "leading zero"},
                      BadText {"[123,,]", 1, "out of range"}, BadText {"[,,]", 1, "expected a node type"},
                      BadText {"[x,,]", 1, "expected a node type"}, BadText {"[5,,%2]", 4, "escape"},
                      BadText {"[5,,%G1]", 4, "bad %XX"}, BadText {"[5,,a\"b]", 5, "double quote"},
                      BadText {"[5,a\"b,]", 4, "double quote"}, BadText {"[5,a[,]", 4, "'['"},
                      BadText {"[5,,%FF]", 4, "UTF-8"}, BadText {"5,,1]", 0, "'['"},
                      BadText {"[9,,,[10,,,]", 12, "closing the node opened at byte 0"},
                      // a header that lost its last comma: only VARIABLE, COLUMN_REF and ALIAS
                      // nodes carry children directly after the VALUE
                      BadText {"[13,,[0,p,Person]]", 5, "',' before the children of a CONCEPTS node"},
                      BadText {"[2,%3D,[1,a,p][5,,1]]", 7, "',' before the children of a BINARY_OP node"},
                      BadText {"[9,,,[10,,[5,,1]][11,,,][12,,,][13,,,][15,,,]]", 10, "PROJECTIONS"},
                      BadText {"[7,a\tb,,[5,,1]]", 4, "raw control byte 0x09 (write it as %09)"},
                      BadText {"[5,,1\x7F]", 5, "raw control byte 0x7F"}),
    [](const auto &info) { return std::to_string(info.index); });

TEST(Reader, RawNulIsRefusedWhereItsEscapeReads) {
	// The escaping writes NUL as %00; a raw one in any field, an alias above all,
	// is refused at its byte instead of cutting the text short downstream.
	using namespace std::string_literals;
	for (auto [text, position] : {std::pair {"[7,a\0b,,[5,,1]]"s, size_t(4)}, std::pair {"[5,,x\0]"s, size_t(5)},
	                               std::pair {"[0,p,Person\0[5,optional,true]]"s, size_t(11)}}) {
		try {
			ParseAst(text);
			FAIL() << "accepted a raw NUL at byte " << position;
		} catch (const AstParseError &error) {
			EXPECT_EQ(error.position, position) << error.what();
			EXPECT_NE(std::string(error.what()).find("raw control byte 0x00 (write it as %00)"), std::string::npos)
			    << error.what();
		}
	}
	Node alias = ParseAst("[7,a%00b,,[5,,1]]");
	EXPECT_EQ(alias.name, "a\0b"s);
	EXPECT_EQ(WriteAst(alias), "[7,a%00b,,[5,,1]]");
}

TEST(Reader, DepthIsBounded) {
	std::string deep;
	for (size_t i = 0; i < kMaxAstDepth + 5; ++i) {
		deep += "[26,,,";
	}
	for (size_t i = 0; i < kMaxAstDepth + 5; ++i) {
		deep += "]";
	}
	EXPECT_THROW(ParseAst(deep), AstParseError);
}

TEST(Reader, FixturesRoundTripThroughTheCanonicalWriter) {
	for (auto name : {"ast/const_query.ast", "ast/alias_list_cte_limit.ast", "ast/set_operation.ast", "ast/shapes.ast",
	                  "ast/datalog_rule.ast", "ast/node_kinds.ast"}) {
		Node first = ParseAst(drev_test::ReadFixture(name));
		std::string canonical = WriteAst(first);
		Node second = ParseAst(canonical);
		EXPECT_EQ(WriteAst(second), canonical) << name;
	}
}

TEST(Reader, EscapeFieldMatchesTheLibrary) {
	EXPECT_EQ(EscapeField("a b,c"), "a%20b%2Cc");
	EXPECT_EQ(EscapeField("a/b"), "a/b");
	EXPECT_EQ(EscapeField("~._-"), "~._-");
	EXPECT_EQ(EscapeField("=&|[]'%+\n"), "%3D%26%7C%5B%5D%27%25%2B%0A");
	EXPECT_EQ(EscapeField("\xC3\xA9"), "%C3%A9");
}
