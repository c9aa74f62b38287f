// SQL quoting and literal-shape checks.
#include "common/sql_text.hpp"

#include <cctype>

namespace drev {

namespace {
std::string Quote(std::string_view text, char quote) {
	std::string out;
	out.reserve(text.size() + 2);
	out += quote;
	for (char c : text) {
		out += c;
		if (c == quote) {
			out += quote;
		}
	}
	out += quote;
	return out;
}

bool IsDigit(char c) {
	return c >= '0' && c <= '9';
}
} // namespace

std::string QuoteIdentifier(std::string_view name) {
	return Quote(name, '"');
}

std::string QuoteString(std::string_view text) {
	return Quote(text, '\'');
}

bool IsSingleQuotedLiteral(std::string_view text) {
	if (text.size() < 2 || text.front() != '\'' || text.back() != '\'') {
		return false;
	}
	for (size_t i = 1; i + 1 < text.size(); ++i) {
		if (text[i] == '\'') {
			if (i + 2 < text.size() && text[i + 1] == '\'') {
				++i;
				continue;
			}
			return false;
		}
	}
	return true;
}

bool IsNumericLiteral(std::string_view text) {
	size_t i = 0;
	if (i < text.size() && text[i] == '-') {
		++i;
	}
	size_t digits = i;
	while (i < text.size() && IsDigit(text[i])) {
		++i;
	}
	if (i == digits) {
		return false;
	}
	if (i < text.size() && text[i] == '.') {
		++i;
		size_t frac = i;
		while (i < text.size() && IsDigit(text[i])) {
			++i;
		}
		if (i == frac) {
			return false;
		}
	}
	if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
		++i;
		if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
			++i;
		}
		size_t exp = i;
		while (i < text.size() && IsDigit(text[i])) {
			++i;
		}
		if (i == exp) {
			return false;
		}
	}
	return i == text.size();
}

bool IsTypedDateTimeLiteral(std::string_view text) {
	static constexpr std::string_view kTypes[] = {"DATE ", "TIME ", "TIMESTAMP ", "TIMESTAMPTZ "};
	std::string_view quoted;
	for (auto type : kTypes) {
		if (text.starts_with(type)) {
			quoted = text.substr(type.size());
			break;
		}
	}
	if (quoted.size() < 3 || quoted.front() != '\'' || quoted.back() != '\'') {
		return false;
	}
	std::string_view body = quoted.substr(1, quoted.size() - 2);
	if (body.front() == ' ' || body.back() == ' ') {
		return false;
	}
	char previous = 0;
	for (char c : body) {
		bool allowed = IsDigit(c) || c == '-' || c == ':' || c == '.' || c == '+' || c == ' ';
		if (!allowed || (c == ' ' && previous == ' ')) {
			return false;
		}
		previous = c;
	}
	return true;
}

bool IsPlainName(std::string_view text) {
	if (text.empty() || IsDigit(text.front())) {
		return false;
	}
	for (char c : text) {
		bool ok = IsDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
		if (!ok) {
			return false;
		}
	}
	return true;
}

namespace {

bool IsTypeWordStart(char c) {
	return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}

bool IsTypeWordChar(char c) {
	return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

} // namespace

// A SQL type as users name it: words separated by single blanks ("DOUBLE
// PRECISION"), then at most one "(digits[, digits])", then any number of "[]"
// or "[digits]". Nothing else can reach the SQL text this way.
bool IsSqlTypeName(std::string_view text) {
	size_t i = 0;
	auto at = [&](char c) { return i < text.size() && text[i] == c; };
	auto skip_blanks = [&] {
		while (at(' ')) {
			++i;
		}
	};
	auto digits = [&] {
		size_t start = i;
		while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
			++i;
		}
		return i > start;
	};
	do {
		if (i >= text.size() || !IsTypeWordStart(text[i])) {
			return false;
		}
		while (i < text.size() && IsTypeWordChar(text[i])) {
			++i;
		}
	} while (at(' ') && i + 1 < text.size() && IsTypeWordStart(text[i + 1]) && ++i);
	if (at('(')) {
		++i;
		skip_blanks();
		if (!digits()) {
			return false;
		}
		skip_blanks();
		if (at(',')) {
			++i;
			skip_blanks();
			if (!digits()) {
				return false;
			}
			skip_blanks();
		}
		if (!at(')')) {
			return false;
		}
		++i;
	}
	while (at('[')) {
		++i;
		digits();
		if (!at(']')) {
			return false;
		}
		++i;
	}
	return i == text.size();
}

std::string AsciiLower(std::string_view text) {
	std::string out(text);
	for (auto &c : out) {
		if (c >= 'A' && c <= 'Z') {
			c = char(c - 'A' + 'a');
		}
	}
	return out;
}

} // namespace drev
