// Lowering of vocabulary calls into typed plan scalars: a plain call of a SQL
// function, an operator, a cast, or an expression of several built here (see
// the forms in function_vocabulary.def). Arguments become values in the plan;
// the few that are read as text (type names, whole numbers, names of struct
// fields, raw SQL) are literals checked here first.
#include "compiler/lower_function.hpp"

#include <cctype>
#include <stdexcept>
#include <string_view>

#include "common/sql_text.hpp"
#include "compiler/compile_error.hpp"
#include "compiler/lower.hpp"

namespace drev {

namespace {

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

using plan::ArithmeticOp;
using plan::ScalarPtr;

ScalarPtr Binary(ArithmeticOp op, ScalarPtr left, ScalarPtr right) {
	return plan::MakeArithmetic(op, std::move(left), std::move(right));
}

ScalarPtr Number(std::string digits) {
	return plan::MakeLiteral(plan::LiteralKind::Number, std::move(digits));
}

ScalarPtr Text(std::string value) {
	return plan::MakeLiteral(plan::LiteralKind::String, std::move(value));
}

ScalarPtr Call(std::string name, ScalarPtr arg) {
	std::vector<ScalarPtr> args;
	args.push_back(std::move(arg));
	return plan::MakeFunction(std::move(name), std::move(args));
}

ScalarPtr Call(std::string name, ScalarPtr first, ScalarPtr second) {
	std::vector<ScalarPtr> args;
	args.push_back(std::move(first));
	args.push_back(std::move(second));
	return plan::MakeFunction(std::move(name), std::move(args));
}

ScalarPtr Case(std::vector<ScalarPtr> arms) {
	auto scalar = std::make_unique<plan::Scalar>();
	scalar->kind = plan::ScalarKind::Case;
	scalar->args = std::move(arms);
	return scalar;
}

template <class... Scalars>
std::vector<ScalarPtr> Items(Scalars... items) {
	std::vector<ScalarPtr> out;
	(out.push_back(std::move(items)), ...);
	return out;
}

// 12742 * asin(sqrt(sin²(Δlat / 2) + cos(lat1) cos(lat2) sin²(Δlon / 2))): the
// great-circle distance in kilometres, the Earth's diameter 12742 km.
ScalarPtr Haversine(const std::vector<ScalarPtr> &a) {
	auto half_sine_squared = [](const ScalarPtr &from, const ScalarPtr &to) {
		auto angle = Call("radians", Binary(ArithmeticOp::Sub, to->Clone(), from->Clone()));
		return Call("pow", Call("sin", Binary(ArithmeticOp::Div, std::move(angle), Number("2"))), Number("2"));
	};
	auto cosines = Binary(ArithmeticOp::Mul, Call("cos", Call("radians", a[0]->Clone())),
	                      Call("cos", Call("radians", a[2]->Clone())));
	auto sum = Binary(ArithmeticOp::Add, half_sine_squared(a[0], a[2]),
	                  Binary(ArithmeticOp::Mul, std::move(cosines), half_sine_squared(a[1], a[3])));
	return Binary(ArithmeticOp::Mul, Number("12742.0"), Call("asin", Call("sqrt", std::move(sum))));
}

// Lowers one call by its form.
class CallLowerer {
public:
	CallLowerer(const FunctionInfo &function, const bound::Expr &call, std::vector<ScalarPtr> &args,
	            const SqlTextCheck &checked_sql)
	    : function_(function), call_(call), args_(args), checked_sql_(checked_sql) {
	}

	ScalarPtr Lower() {
		std::string sql(function_.sql_name);
		switch (function_.form) {
		case FunctionForm::Call:
			return plan::MakeFunction(sql, std::move(args_));
		case FunctionForm::LambdaCall:
			if (call_.args.size() < 2 || !IsCallOf(call_.args[1], "raw_source")) {
				Refuse("the lambda must be raw SQL text: raw_source(\"sql\", \"lambda x: x > 1\")");
			}
			return plan::MakeFunction(sql, std::move(args_));
		case FunctionForm::NamedPairs:
			return NamedPairs(sql);
		case FunctionForm::Cast:
		case FunctionForm::TryCast: {
			std::string type = LiteralText(1, "a text naming a SQL type");
			if (!IsSqlTypeName(type)) {
				Refuse("'" + type + "' is not a SQL type name");
			}
			return plan::MakeCast(Take(0), type, function_.form == FunctionForm::TryCast);
		}
		case FunctionForm::CastTo:
		case FunctionForm::TryCastTo:
			return plan::MakeCast(Take(0), sql, function_.form == FunctionForm::TryCastTo);
		case FunctionForm::CastDecimal:
		case FunctionForm::TryCastDecimal:
			return plan::MakeCast(Take(0), "DECIMAL(" + WholeNumber(1) + ", " + WholeNumber(2) + ")",
			                      function_.form == FunctionForm::TryCastDecimal);
		case FunctionForm::RawSql:
			return RawSql(LiteralText(0, "its SQL text"));
		case FunctionForm::AnchoredMatch: {
			auto pattern = Binary(ArithmeticOp::Concat, Binary(ArithmeticOp::Concat, Text("^(?:"), Take(1)), Text(")"));
			return Call(sql, Take(0), std::move(pattern));
		}
		case FunctionForm::ReplaceAll:
			args_.push_back(Text("g"));
			return plan::MakeFunction(sql, std::move(args_));
		case FunctionForm::DecodeUtf8: {
			std::string encoding = LiteralText(1, "the name of an encoding");
			for (auto &c : encoding) {
				c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
			}
			if (encoding != "utf-8" && encoding != "utf8") {
				Refuse("only the utf-8 encoding is known, got '" + encoding + "'");
			}
			return Call(sql, Take(0));
		}
		case FunctionForm::Modulo:
			return Binary(ArithmeticOp::Mod, Take(0), Take(1));
		case FunctionForm::BitwiseNot:
			return plan::MakeUnary(plan::ScalarKind::BitwiseNot, Take(0));
		case FunctionForm::BitwiseAnd:
			return Binary(ArithmeticOp::BitAnd, Take(0), Take(1));
		case FunctionForm::BitwiseOr:
			return Binary(ArithmeticOp::BitOr, Take(0), Take(1));
		case FunctionForm::ShiftLeft:
			return Binary(ArithmeticOp::ShiftLeft, Take(0), Take(1));
		case FunctionForm::ShiftRight:
			return Binary(ArithmeticOp::ShiftRight, Take(0), Take(1));
		case FunctionForm::Like:
			return Match(plan::MatchOp::Like);
		case FunctionForm::ILike:
			return Match(plan::MatchOp::ILike);
		case FunctionForm::Glob:
			return Match(plan::MatchOp::Glob);
		case FunctionForm::Clip: {
			auto &x = args_[0], &low = args_[1], &high = args_[2];
			return Case(Items(plan::MakeCompare(plan::CompareOp::Lt, x->Clone(), low->Clone()), low->Clone(),
			                  plan::MakeCompare(plan::CompareOp::Gt, x->Clone(), high->Clone()), high->Clone(),
			                  x->Clone()));
		}
		case FunctionForm::IsClose:
			return plan::MakeCompare(plan::CompareOp::LtEq, Call("abs", Binary(ArithmeticOp::Sub, Take(0), Take(1))),
			                         Take(2));
		case FunctionForm::Haversine:
			return Haversine(args_);
		}
		throw CompileError("drev: function '" + std::string(function_.name) + "' has no known form");
	}

private:
	ScalarPtr Take(size_t index) {
		if (index >= args_.size() || !args_[index]) {
			throw CompileError("drev: the form of '" + std::string(function_.name) + "' reads argument " +
			                   std::to_string(index + 1) + " twice or beyond the call");
		}
		return std::move(args_[index]);
	}

	const plan::Scalar &Argument(size_t index) {
		if (index >= args_.size() || !args_[index]) {
			throw CompileError("drev: the form of '" + std::string(function_.name) + "' reads argument " +
			                   std::to_string(index + 1) + " beyond the call");
		}
		return *args_[index];
	}

	ScalarPtr Match(plan::MatchOp op) {
		auto scalar = plan::MakeUnary(plan::ScalarKind::Match, Take(0));
		scalar->match = op;
		scalar->args.push_back(Take(1));
		return scalar;
	}

	std::string WholeNumber(size_t index) {
		const plan::Scalar &arg = Argument(index);
		if (arg.kind != plan::ScalarKind::Literal || arg.literal != plan::LiteralKind::Number || !IsDigits(arg.text)) {
			Refuse("argument " + std::to_string(index + 1) + " must be a whole number written as a literal");
		}
		return arg.text;
	}

	std::string LiteralText(size_t index, const std::string &what) {
		const plan::Scalar &arg = Argument(index);
		if (arg.kind != plan::ScalarKind::Literal || arg.literal != plan::LiteralKind::String) {
			Refuse("takes " + what + " as argument " + std::to_string(index + 1) + ", written as a text literal");
		}
		return arg.text;
	}

	// Raw SQL stays one expression: it may not close what it did not open, a
	// line comment at its end stops at the newline the printer adds, and
	// DuckDB's parser must read it as one SELECT of one value.
	ScalarPtr RawSql(const std::string &sql) {
		if (!KeepsItsParentheses(sql)) {
			Refuse("the SQL text must be one expression with balanced parentheses, quotes and comments");
		}
		checked_sql_("SELECT (" + sql + "\n)", "the raw SQL of '" + std::string(function_.name) + "'");
		auto scalar = std::make_unique<plan::Scalar>();
		scalar->kind = plan::ScalarKind::RawSql;
		scalar->text = sql;
		return scalar;
	}

	ScalarPtr NamedPairs(const std::string &sql) {
		if (args_.size() % 2 != 0) {
			Refuse("takes name, value pairs, got " + std::to_string(args_.size()) + " arguments");
		}
		std::vector<std::string> names;
		std::vector<ScalarPtr> values;
		for (size_t i = 0; i < args_.size(); i += 2) {
			names.push_back(LiteralText(i, "a name"));
			values.push_back(Take(i + 1));
		}
		try {
			return plan::MakeNamedCall(sql, std::move(names), std::move(values));
		} catch (const std::invalid_argument &error) {
			Refuse(error.what());
		}
	}

	[[noreturn]] void Refuse(const std::string &message) {
		RefuseAt(call_, "function '" + call_.name + "': " + message);
	}

	const FunctionInfo &function_;
	const bound::Expr &call_;
	std::vector<ScalarPtr> &args_;
	const SqlTextCheck &checked_sql_;
};

} // namespace

plan::ScalarPtr LowerVocabularyCall(const FunctionInfo &function, const bound::Expr &call,
                                    std::vector<plan::ScalarPtr> args, const SqlTextCheck &checked_sql) {
	std::string_view sql = function.sql_name;
	if (!sql.empty() && sql[0] == '!') {
		RefuseAt(call, std::string(sql.substr(1)));
	}
	return CallLowerer(function, call, args, checked_sql).Lower();
}

} // namespace drev
