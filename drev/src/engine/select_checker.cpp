// Checking embedded SQL bodies with DuckDB's parser.
#include "engine/select_checker.hpp"

#include <string>

namespace drev {

namespace {

std::string FirstLine(const std::string &text) {
	return text.substr(0, text.find('\n'));
}

[[noreturn]] void Refuse(std::string_view context, const std::string &why) {
	throw CompileError("drev: " + std::string(context) + " must be exactly one SELECT statement: " + why);
}

ParseOutcome ParseText(InternalSql &parser, const std::string &text) {
	try {
		return parser.Parse(text);
	} catch (const InternalSqlError &error) {
		throw CompileError(error.what());
	}
}

} // namespace

void CheckSingleSelect(InternalSql &parser, std::string_view sql, std::string_view context) {
	// The parser reads C strings: text after a NUL would be checked by nobody.
	if (sql.find('\0') != std::string_view::npos) {
		Refuse(context, "the text holds a NUL character");
	}
	std::string text(sql);
	ParseOutcome alone = ParseText(parser, text);
	if (alone.statements == 0) {
		Refuse(context, alone.error.empty() ? "the text holds no statement" : FirstLine(alone.error));
	}
	if (alone.statements > 1) {
		Refuse(context, "the text holds " + std::to_string(alone.statements) + " statements");
	}
	// Alone it is one complete statement, so inside parentheses it closes where
	// the text ends. DuckDB's grammar takes only a query there: this refuses
	// every other kind of statement, a trailing ';' and a trailing line comment
	// (which would swallow the closing parenthesis).
	auto wrapped = ParseText(parser, "SELECT * FROM (" + text + ") AS drev_checked");
	if (wrapped.statements != 1) {
		Refuse(context, "it is not a query that can stand inside parentheses (a SELECT, FROM, VALUES or WITH "
		                "query, without a trailing ';' or line comment)");
	}
}

SelectChecker MakeSelectChecker(InternalSql &parser) {
	return [&parser](std::string_view sql, std::string_view context) { CheckSingleSelect(parser, sql, context); };
}

} // namespace drev
