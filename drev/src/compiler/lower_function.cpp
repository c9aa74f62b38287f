// Lowering of vocabulary calls: a plain call of a SQL function, or a SQL form
// filled in from the arguments. Only values reach a form as plan scalars; the
// few arguments written into the SQL text itself (type names, integers, names
// of struct fields, raw SQL) are literals checked here first.
#include "compiler/lower_function.hpp"

#include <cctype>
#include <string_view>

#include "common/sql_text.hpp"
#include "compiler/compile_error.hpp"
#include "compiler/lower.hpp"

namespace drev {

namespace {

// Text written into a form is read back by the printer: braces are doubled.
std::string EscapeBraces(std::string_view text) {
	std::string out;
	for (char c : text) {
		out += c;
		if (c == '{' || c == '}') {
			out += c;
		}
	}
	return out;
}

bool IsWordStart(char c) {
	return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}

bool IsWordChar(char c) {
	return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

bool IsDigits(std::string_view text) {
	if (text.empty()) {
		return false;
	}
	for (char c : text) {
		if (!std::isdigit(static_cast<unsigned char>(c))) {
			return false;
		}
	}
	return true;
}

// The end of a dollar-quoted string opened at `at` ($$...$$ or $tag$...$tag$),
// or npos when `at` opens none or it never closes. $1 is a parameter, not a quote.
size_t DollarQuoteEnd(std::string_view sql, size_t at) {
	size_t tag_end = at + 1;
	while (tag_end < sql.size() && IsWordChar(sql[tag_end]) &&
	       !(tag_end == at + 1 && std::isdigit(static_cast<unsigned char>(sql[tag_end])))) {
		++tag_end;
	}
	if (tag_end >= sql.size() || sql[tag_end] != '$') {
		return std::string_view::npos;
	}
	std::string_view tag = sql.substr(at, tag_end - at + 1);
	size_t close = sql.find(tag, tag_end + 1);
	return close == std::string_view::npos ? close : close + tag.size() - 1;
}

// Whether raw SQL text keeps its parentheses to itself: outside its strings
// (standard, E'' with backslash escapes, dollar-quoted), quoted names and
// comments, it never closes a parenthesis it did not open and closes all it
// opens. A string or comment left open fails too.
bool KeepsItsParentheses(std::string_view sql) {
	int depth = 0;
	for (size_t i = 0; i < sql.size(); ++i) {
		char c = sql[i];
		if (c == '\'' || c == '"') {
			bool backslashes = c == '\'' && i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') &&
			                   (i < 2 || !IsWordChar(sql[i - 2]));
			size_t end = i + 1;
			while (end < sql.size()) {
				if (backslashes && sql[end] == '\\') {
					end += 2;
				} else if (sql[end] != c) {
					++end;
				} else if (end + 1 < sql.size() && sql[end + 1] == c) {
					end += 2;
				} else {
					break;
				}
			}
			if (end >= sql.size()) {
				return false;
			}
			i = end;
		} else if (c == '$' && (i == 0 || !IsWordChar(sql[i - 1])) && i + 1 < sql.size() &&
		           (sql[i + 1] == '$' || IsWordStart(sql[i + 1]))) {
			size_t end = DollarQuoteEnd(sql, i);
			if (end == std::string_view::npos) {
				return false;
			}
			i = end;
		} else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
			size_t end = sql.find('\n', i);
			if (end == std::string_view::npos) {
				return depth == 0;
			}
			i = end;
		} else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
			size_t end = sql.find("*/", i + 2);
			if (end == std::string_view::npos) {
				return false;
			}
			i = end + 1;
		} else if (c == '(') {
			++depth;
		} else if (c == ')' && --depth < 0) {
			return false;
		}
	}
	return depth == 0;
}

std::string QuoteName(std::string_view name) {
	std::string out = "\"";
	for (char c : name) {
		out += c;
		if (c == '"') {
			out += '"';
		}
	}
	return out + "\"";
}

bool IsCallOf(const bound::Expr &expr, std::string_view name) {
	const bound::Expr *inner = &expr;
	while (inner->kind == bound::ExprKind::Alias) {
		inner = &inner->args[0];
	}
	if (inner->kind != bound::ExprKind::FunctionCall || inner->name.size() != name.size()) {
		return false;
	}
	for (size_t i = 0; i < name.size(); ++i) {
		if (std::tolower(static_cast<unsigned char>(inner->name[i])) != name[i]) {
			return false;
		}
	}
	return true;
}

// Fills in one SQL form. Each argument used as a value moves into the template
// once, however often the form names it.
class FormFiller {
public:
	FormFiller(const FunctionInfo &function, const bound::Expr &call, std::vector<plan::ScalarPtr> &args,
	           const SqlTextCheck &checked_sql)
	    : function_(function), call_(call), args_(args), checked_sql_(checked_sql), slots_(args.size(), -1) {
	}

	plan::ScalarPtr Fill() {
		std::string_view form = function_.sql_name;
		for (size_t i = 0; i < form.size(); ++i) {
			char c = form[i];
			if ((c == '{' || c == '}') && i + 1 < form.size() && form[i + 1] == c) {
				text_ += form.substr(i, 2); // a brace of the form itself, kept escaped
				++i;
			} else if (c == '{') {
				size_t close = form.find('}', i);
				Placeholder(form.substr(i + 1, close - i - 1));
				i = close;
			} else {
				text_ += c;
			}
		}
		auto scalar = std::make_unique<plan::Scalar>();
		scalar->kind = plan::ScalarKind::Template;
		scalar->name = std::move(text_);
		scalar->args = std::move(used_);
		return scalar;
	}

private:
	void Placeholder(std::string_view text) {
		size_t blank = text.find(' ');
		std::string_view what = blank == std::string_view::npos ? std::string_view() : text.substr(0, blank);
		std::string_view index_text = blank == std::string_view::npos ? text : text.substr(blank + 1);
		if (text == "pairs") {
			Pairs();
			return;
		}
		bool rest = !index_text.empty() && index_text.back() == '*';
		if (rest) {
			index_text.remove_suffix(1);
		}
		size_t index = std::stoul(std::string(index_text));
		if (rest) {
			for (size_t i = index; i < args_.size(); ++i) {
				text_ += i > index ? ", " : "";
				Value(i);
			}
		} else if (what.empty()) {
			Value(index);
		} else if (what == "type") {
			std::string type = LiteralText(index, "a text naming a SQL type");
			if (!IsSqlTypeName(type)) {
				Refuse("'" + type + "' is not a SQL type name");
			}
			text_ += EscapeBraces(type);
		} else if (what == "int") {
			const plan::Scalar &arg = Argument(index);
			if (arg.kind != plan::ScalarKind::Literal || arg.literal != plan::LiteralKind::Number ||
			    !IsDigits(arg.text)) {
				Refuse("argument " + std::to_string(index + 1) + " must be a whole number written as a literal");
			}
			text_ += arg.text;
		} else if (what == "lambda") {
			if (index >= call_.args.size() || !IsCallOf(call_.args[index], "raw_source")) {
				Refuse("the lambda must be raw SQL text: raw_source(\"sql\", \"lambda x: x > 1\")");
			}
			Value(index);
		} else if (what == "sql") {
			RawSql(LiteralText(index, "its SQL text"));
		} else if (what == "utf8") {
			std::string encoding = LiteralText(index, "the name of an encoding");
			for (auto &c : encoding) {
				c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
			}
			if (encoding != "utf-8" && encoding != "utf8") {
				Refuse("only the utf-8 encoding is known, got '" + encoding + "'");
			}
		} else {
			throw CompileError("drev: the SQL form of '" + std::string(function_.name) + "' has an unknown placeholder");
		}
	}

	const plan::Scalar &Argument(size_t index) {
		if (index >= args_.size() || !args_[index]) {
			throw CompileError("drev: the SQL form of '" + std::string(function_.name) + "' names argument " +
			                   std::to_string(index + 1) + " twice or beyond the call");
		}
		return *args_[index];
	}

	void Value(size_t index) {
		if (index < slots_.size() && slots_[index] >= 0) {
			text_ += "{" + std::to_string(slots_[index]) + "}";
			return;
		}
		Argument(index);
		slots_[index] = static_cast<int>(used_.size());
		text_ += "{" + std::to_string(used_.size()) + "}";
		used_.push_back(std::move(args_[index]));
	}

	std::string LiteralText(size_t index, const std::string &what) {
		const plan::Scalar &arg = Argument(index);
		if (arg.kind != plan::ScalarKind::Literal || arg.literal != plan::LiteralKind::String) {
			Refuse("takes " + what + " as argument " + std::to_string(index + 1) + ", written as a text literal");
		}
		return arg.text;
	}

	// Raw SQL stays one expression: it may not close what it did not open, a
	// line comment at its end stops at the newline, and DuckDB's parser must
	// read it as one SELECT of one value.
	void RawSql(const std::string &sql) {
		if (!KeepsItsParentheses(sql)) {
			Refuse("the SQL text must be one expression with balanced parentheses, quotes and comments");
		}
		checked_sql_("SELECT (" + sql + "\n)", "the raw SQL of '" + std::string(function_.name) + "'");
		text_ += "(" + EscapeBraces(sql) + "\n)";
	}

	void Pairs() {
		if (args_.size() % 2 != 0) {
			Refuse("takes name, value pairs, got " + std::to_string(args_.size()) + " arguments");
		}
		for (size_t i = 0; i < args_.size(); i += 2) {
			text_ += i ? ", " : "";
			text_ += EscapeBraces(QuoteName(LiteralText(i, "a name"))) + " := ";
			Value(i + 1);
		}
	}

	[[noreturn]] void Refuse(const std::string &message) {
		RefuseAt(call_, "function '" + call_.name + "': " + message);
	}

	const FunctionInfo &function_;
	const bound::Expr &call_;
	std::vector<plan::ScalarPtr> &args_;
	const SqlTextCheck &checked_sql_;
	std::vector<int> slots_;
	std::vector<plan::ScalarPtr> used_;
	std::string text_;
};

} // namespace

plan::ScalarPtr LowerVocabularyCall(const FunctionInfo &function, const bound::Expr &call,
                                    std::vector<plan::ScalarPtr> args, const SqlTextCheck &checked_sql) {
	std::string_view sql = function.sql_name;
	if (!sql.empty() && sql[0] == '!') {
		RefuseAt(call, std::string(sql.substr(1)));
	}
	if (sql.find('{') == std::string_view::npos) {
		return plan::MakeFunction(std::string(sql), std::move(args));
	}
	return FormFiller(function, call, args, checked_sql).Fill();
}

} // namespace drev
