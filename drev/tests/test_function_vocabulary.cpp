// The function vocabulary as a whole: every scalar function compiles with
// arguments of the kinds its form reads, every form reads only arguments a call
// can have, names the engine cannot compile are refused with their reason, and
// the arguments written into SQL text are checked.
#include <gtest/gtest.h>

#include <string>

#include "compiler/compiler.hpp"
#include "compiler/function_vocabulary.hpp"

using namespace drev;

namespace {

const SelectChecker kAcceptEverySelect = [](std::string_view, std::string_view) {};

std::string Query(const std::string &call) {
	return "[9,,,[10,,,[7,v,," + call + "]][11,,,][12,,,][13,,,][15,,,]]";
}

// One argument node of the kind the function's form reads at `index`.
std::string ArgumentFor(const FunctionInfo &function, size_t index) {
	switch (function.form) {
	case FunctionForm::Cast:
	case FunctionForm::TryCast:
		return index == 1 ? "[5,,%27INTEGER%27]" : "[5,,1]";
	case FunctionForm::CastDecimal:
	case FunctionForm::TryCastDecimal:
		return index == 0 ? "[5,,1]" : "[5,,2]";
	case FunctionForm::RawSql:
		return "[5,,%271%27]";
	case FunctionForm::LambdaCall:
		return index == 1 ? "[6,raw_source,,[5,,%27lambda x: x%27]]" : "[5,,1]";
	case FunctionForm::DecodeUtf8:
		return index == 1 ? "[5,,%27utf-8%27]" : "[5,,1]";
	case FunctionForm::NamedPairs:
		return index % 2 == 0 ? "[5,,%27f" + std::to_string(index) + "%27]" : "[5,,1]";
	case FunctionForm::Call:
	case FunctionForm::CastTo:
	case FunctionForm::TryCastTo:
	case FunctionForm::AnchoredMatch:
	case FunctionForm::ReplaceAll:
	case FunctionForm::Modulo:
	case FunctionForm::BitwiseNot:
	case FunctionForm::BitwiseAnd:
	case FunctionForm::BitwiseOr:
	case FunctionForm::ShiftLeft:
	case FunctionForm::ShiftRight:
	case FunctionForm::Like:
	case FunctionForm::ILike:
	case FunctionForm::Glob:
	case FunctionForm::Clip:
	case FunctionForm::IsClose:
	case FunctionForm::Haversine:
		break;
	}
	return "[5,,1]";
}

std::string CallWith(const FunctionInfo &function, int count) {
	std::string call = "[6," + std::string(function.name) + ",,";
	for (int i = 0; i < count; ++i) {
		call += ArgumentFor(function, static_cast<size_t>(i));
	}
	return call + "]";
}

std::string Compiled(const std::string &call) {
	Catalog catalog;
	CompileOptions options;
	options.check_select = &kAcceptEverySelect;
	return CompileText(Query(call), catalog.Snapshot(), options).sql;
}

TEST(FunctionVocabulary, EveryScalarFunctionCompilesAtBothEndsOfItsArity) {
	for (const auto &function : AllFunctions()) {
		if (function.kind != FunctionKind::Scalar) {
			continue;
		}
		// a variadic call gets a few more arguments (pairs stay pairs)
		int most = function.max_args >= 0 ? function.max_args : function.min_args + 4;
		for (int count : {function.min_args, most}) {
			SCOPED_TRACE(std::string(function.name) + " with " + std::to_string(count) + " arguments");
			if (function.sql_name.starts_with("!")) {
				try {
					Compiled(CallWith(function, count));
					ADD_FAILURE() << "compiled";
				} catch (const CompileError &error) {
					EXPECT_NE(std::string(error.what()).find(function.sql_name.substr(1)), std::string::npos);
				}
				continue;
			}
			std::string sql = Compiled(CallWith(function, count));
			EXPECT_EQ(sql.find('{'), std::string::npos) << sql;
		}
	}
}

TEST(FunctionVocabulary, NamesAreUniqueAndLowerCase) {
	std::set<std::string_view> seen;
	for (const auto &function : AllFunctions()) {
		EXPECT_TRUE(seen.insert(function.name).second) << function.name;
		for (char c : function.name) {
			EXPECT_FALSE(c >= 'A' && c <= 'Z') << function.name;
		}
		EXPECT_EQ(FindFunction(function.name), &function);
	}
}

TEST(FunctionVocabulary, FormsWriteTheirArgumentsInPlace) {
	EXPECT_EQ(Compiled("[6,cast,,[5,,1][5,,%27DECIMAL(10%2C 2)%27]]"), "SELECT CAST(1 AS DECIMAL(10, 2)) AS \"v\"");
	EXPECT_EQ(Compiled("[6,cast,,[5,,1][5,,%27varchar%5B%5D%27]]"), "SELECT CAST(1 AS varchar[]) AS \"v\"");
	EXPECT_EQ(Compiled("[6,CLIP,,[5,,5][5,,1][5,,3]]"),
	          "SELECT CASE WHEN 5 < 1 THEN 1 WHEN 5 > 3 THEN 3 ELSE 5 END AS \"v\"");
	EXPECT_EQ(Compiled("[6,struct_pack,,[5,,%27a%7Bb%7D%27][5,,1]]"), "SELECT struct_pack(\"a{b}\" := 1) AS \"v\"");
	EXPECT_EQ(Compiled("[6,raw_source,,[5,,%27%7B1%7D%27]]"), "SELECT ({1}\n) AS \"v\"");
	EXPECT_EQ(Compiled("[6,log,,[5,,1]]"), "SELECT ln(1) AS \"v\"");
}

TEST(FunctionVocabulary, TextWrittenIntoSqlIsCheckedFirst) {
	const char *refused[][2] = {
	    {"[6,cast,,[5,,1][5,,%27INT) FROM t%27]]", "is not a SQL type name"},
	    {"[6,cast,,[5,,1][5,,%27INT%20%27]]", "is not a SQL type name"},
	    {"[6,cast,,[5,,1][5,,%27(1)%27]]", "is not a SQL type name"},
	    {"[6,cast,,[5,,1][5,,%27INT%5B%27]]", "is not a SQL type name"},
	    {"[6,cast,,[5,,1][5,,%27DECIMAL(1%2C)%27]]", "is not a SQL type name"},
	    {"[6,cast,,[5,,1][5,,2]]", "a text naming a SQL type"},
	    {"[6,decimal,,[5,,1][5,,-1][5,,2]]", "argument 2 must be a whole number"},
	    {"[6,decimal,,[5,,1][5,,1.5][5,,2]]", "argument 2 must be a whole number"},
	    {"[6,raw_source,,[5,,%27)%20(%27]]", "balanced parentheses"},
	    {"[6,raw_source,,[5,,%27%27%27)%27]]", "balanced parentheses"},
	    {"[6,raw_source,,[5,,%27/*%27]]", "balanced parentheses"},
	    // E'\'' is one string to DuckDB: what follows it is code
	    {"[6,raw_source,,[5,,%27E%27%27\\%27%27%27%27) %2C (%27%27%27%27%27%27%27]]", "balanced parentheses"},
	    {"[6,raw_source,,[5,,%27$$)%27]]", "balanced parentheses"},
	    {"[6,raw_source,,[5,,%27$a$)$b$%27]]", "balanced parentheses"},
	    {"[6,raw_source,,[5,,1]]", "its SQL text"},
	    {"[6,list_filter,,[5,,1][5,,%27lambda x: x%27]]", "the lambda must be raw SQL text"},
	    {"[6,union_value,,[5,,1][5,,1]]", "a name as argument 1"},
	    {"[6,struct_pack,,[5,,%27a%27][5,,1][5,,%27b%27]]", "name, value pairs"},
	    {"[6,struct_pack,,[5,,%27a%27][5,,1][5,,%27a%27][5,,2]]", "the field name 'a' is given twice"},
	    {"[6,struct_pack,,[5,,%27%27][5,,1]]", "a field name must be non-empty"},
	    {"[6,decode,,[5,,1][5,,%27latin1%27]]", "only the utf-8 encoding"},
	};
	for (auto &[call, message] : refused) {
		SCOPED_TRACE(call);
		try {
			Compiled(call);
			ADD_FAILURE() << "compiled";
		} catch (const CompileError &error) {
			EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
		}
	}
}

TEST(FunctionVocabulary, RawSqlInsideQuotesAndCommentsKeepsItsParentheses) {
	EXPECT_EQ(Compiled("[6,raw_source,,[5,,%27%27%27)%27%27%20--%20)%27]]"), "SELECT (')' -- )\n) AS \"v\"");
	EXPECT_EQ(Compiled("[6,raw_source,,[5,,%27f(/*)*/1)%27]]"), "SELECT (f(/*)*/1)\n) AS \"v\"");
	EXPECT_EQ(Compiled("[6,raw_source,,[5,,%27$q$)$q$ || $$($$%27]]"), "SELECT ($q$)$q$ || $$($$\n) AS \"v\"");
	EXPECT_EQ(Compiled("[6,raw_source,,[5,,%27e%27%27\\%27%27)%27%27%27]]"), "SELECT (e'\\')'\n) AS \"v\"");
	EXPECT_EQ(Compiled("[6,raw_source,,[5,,%27f($1)%27]]"), "SELECT (f($1)\n) AS \"v\"");
}

} // namespace
