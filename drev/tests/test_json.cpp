// JSON string escaping.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/sql_text.hpp"

using namespace drev;

TEST(Json, EscapesControlAndQuoteCharacters) {
	EXPECT_EQ(JsonString("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\u0001\"");
	EXPECT_EQ(JsonString("\xC3\xA9"), "\"\xC3\xA9\"");
}

TEST(Json, ReadsArraysOfStringsOnly) {
	using Names = std::vector<std::string>;
	EXPECT_EQ(ParseJsonStringArray(" [ ] "), Names {});
	EXPECT_EQ(ParseJsonStringArray(R"(["a", "b\"c", "\u00e9\ud83d\ude00\n"])"),
	          (Names {"a", "b\"c", "\xc3\xa9\xf0\x9f\x98\x80\n"}));
	// round trip through the writer
	std::string odd = std::string("x\x01y\\z\t", 7);
	EXPECT_EQ(ParseJsonStringArray("[" + JsonString(odd) + "]"), Names {odd});
	for (const char *bad : {"", "[", "[\"a\"", "[\"a\",]", "[1]", "[\"a\"] x", "{}", "[\"\\ud800\"]", "[\"\\q\"]",
	                        "[\"a\nb\"]"}) {
		EXPECT_FALSE(ParseJsonStringArray(bad).has_value()) << bad;
	}
}

TEST(SqlText, QuotingAndLiteralShapes) {
	EXPECT_EQ(QuoteIdentifier("a\"b"), "\"a\"\"b\"");
	EXPECT_EQ(QuoteString("it's"), "'it''s'");
	for (auto ok : {"''", "'a'", "'it''s'", "'a'''", "'\\'"}) {
		EXPECT_TRUE(IsSingleQuotedLiteral(ok)) << ok;
	}
	for (auto bad : {"'", "'a", "a'", "'a' OR 1=1 --'", "'a'b'", "'''", "x"}) {
		EXPECT_FALSE(IsSingleQuotedLiteral(bad)) << bad;
	}
	for (auto ok : {"0", "-7", "42", "2.5", "1e+16", "1e-05", "1.5E+2", "1E-7", "-0"}) {
		EXPECT_TRUE(IsNumericLiteral(ok)) << ok;
	}
	for (auto bad : {"", "-", "1.", ".5", "1e", "1e+", "0x10", "1 OR 1", "1;", "+1"}) {
		EXPECT_FALSE(IsNumericLiteral(bad)) << bad;
	}
}

TEST(Json, ReadsWholeDocuments) {
	auto value = ParseJson(R"( {"a": [1, -2.5e+3, true, false, null, "x\u00e9"], "b": {"c": {}}, "a": 0} )");
	ASSERT_TRUE(value.has_value());
	ASSERT_EQ(value->kind, JsonValue::Kind::Object);
	auto *a = value->Find("a"); // the first of two members of that name
	ASSERT_NE(a, nullptr);
	ASSERT_EQ(a->items.size(), 6u);
	EXPECT_EQ(a->items[0].text, "1");
	EXPECT_EQ(a->items[1].text, "-2.5e+3");
	EXPECT_TRUE(a->items[2].boolean);
	EXPECT_EQ(a->items[3].kind, JsonValue::Kind::Bool);
	EXPECT_TRUE(a->items[4].IsNull());
	EXPECT_EQ(a->items[5].text, "x\xc3\xa9");
	EXPECT_EQ(value->Find("b")->Find("c")->kind, JsonValue::Kind::Object);
	EXPECT_EQ(value->Find("missing"), nullptr);
	EXPECT_EQ(value->StringOf("a", "none"), "none");
	EXPECT_EQ(a->items[5].StringOf("x", "not an object"), "not an object");
	for (const char *bad : {"", "{", "{\"a\"}", "{\"a\":1,}", "[1,]", "01", "1.", "-", "1e", "tru", "nul",
	                        "{\"a\":1} x", "{1:2}", "[\"a\nb\"]"}) {
		EXPECT_FALSE(ParseJson(bad).has_value()) << bad;
	}
	// nesting is bounded: a hostile text fails instead of exhausting the stack
	EXPECT_TRUE(ParseJson(std::string(200, '[') + std::string(200, ']')).has_value());
	EXPECT_FALSE(ParseJson(std::string(100000, '[') + std::string(100000, ']')).has_value());
}
