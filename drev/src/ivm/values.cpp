// How incremental views read the values handed to them. See values.hpp.
#include "ivm/values.hpp"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>

#include "common/sql_text.hpp"

namespace drev::ivm {

std::optional<double> Number(std::string_view text) {
	double value = 0;
	auto begin = text.data(), end = text.data() + text.size();
	auto [at, error] = std::from_chars(begin, end, value);
	if (error != std::errc() || at != end || !std::isfinite(value)) {
		return std::nullopt;
	}
	return value;
}

namespace {

template <class T>
bool Compare(const T &a, CompareOp op, const T &b) {
	switch (op) {
	case CompareOp::Eq:
		return a == b;
	case CompareOp::NotEq:
		return a != b;
	case CompareOp::Lt:
		return a < b;
	case CompareOp::LtEq:
		return a <= b;
	case CompareOp::Gt:
		return a > b;
	case CompareOp::GtEq:
		return a >= b;
	}
	return false;
}

} // namespace

bool CompareValues(const ValueView &a, CompareOp op, const ValueView &b) {
	if (!a || !b) {
		return false;
	}
	auto x = Number(*a), y = Number(*b);
	if (x && y) {
		return Compare(*x, op, *y);
	}
	return Compare(*a, op, *b);
}

bool CompareLiteral(const ValueView &a, CompareOp op, const Literal &literal) {
	if (!a) {
		return false;
	}
	switch (literal.kind) {
	case Literal::Kind::Null:
		return false;
	case Literal::Kind::Number: {
		auto x = Number(*a), y = Number(literal.text);
		return x && y && Compare(*x, op, *y);
	}
	case Literal::Kind::Bool:
		return Compare(AsciiLower(*a), op, AsciiLower(literal.text));
	case Literal::Kind::String:
		return Compare(*a, op, std::string_view(literal.text));
	case Literal::Kind::Date:
	case Literal::Kind::Timestamp: {
		auto x = Time(*a), y = Time(literal.text);
		return x && y && Compare(*x, op, *y);
	}
	}
	return false;
}

namespace {

// Digits from `at` on, at least `min` and at most `max` of them.
std::optional<int64_t> Digits(std::string_view text, size_t &at, size_t min, size_t max) {
	size_t start = at;
	int64_t value = 0;
	while (at < text.size() && at - start < max && text[at] >= '0' && text[at] <= '9') {
		value = value * 10 + (text[at] - '0');
		++at;
	}
	if (at - start < min) {
		return std::nullopt;
	}
	return value;
}

bool Take(std::string_view text, size_t &at, char c) {
	if (at < text.size() && text[at] == c) {
		++at;
		return true;
	}
	return false;
}

int DaysIn(int64_t year, int month) {
	static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
	bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
	return month == 2 && leap ? 29 : days[month - 1];
}

} // namespace

std::optional<TimeKey> Time(std::string_view text) {
	if (text == "infinity") {
		return TimeKey {INT64_MAX, 0, 0, 0};
	}
	if (text == "-infinity") {
		return TimeKey {INT64_MIN, 0, 0, 0};
	}
	size_t at = 0;
	auto year = Digits(text, at, 1, 9);
	if (!year || !Take(text, at, '-')) {
		return std::nullopt;
	}
	auto month = Digits(text, at, 1, 2);
	if (!month || *month < 1 || *month > 12 || !Take(text, at, '-')) {
		return std::nullopt;
	}
	auto day = Digits(text, at, 1, 2);
	if (!day || *day < 1) {
		return std::nullopt;
	}
	int64_t micros = 0;
	if (at < text.size() && (text[at] == ' ' || text[at] == 'T') && at + 1 < text.size() &&
	    text[at + 1] >= '0' && text[at + 1] <= '9') {
		++at;
		auto hours = Digits(text, at, 1, 2);
		if (!hours || *hours > 23 || !Take(text, at, ':')) {
			return std::nullopt;
		}
		auto minutes = Digits(text, at, 2, 2);
		if (!minutes || *minutes > 59) {
			return std::nullopt;
		}
		int64_t seconds = 0, fraction = 0;
		if (Take(text, at, ':')) {
			auto read = Digits(text, at, 2, 2);
			if (!read || *read > 59) {
				return std::nullopt;
			}
			seconds = *read;
			if (Take(text, at, '.')) {
				size_t start = at;
				auto digits = Digits(text, at, 1, 6);
				if (!digits) {
					return std::nullopt;
				}
				fraction = *digits;
				for (size_t n = at - start; n < 6; ++n) {
					fraction *= 10;
				}
				while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
					++at; // DuckDB keeps microseconds: further digits round away
				}
			}
		}
		micros = ((*hours * 60 + *minutes) * 60 + seconds) * 1'000'000 + fraction;
	}
	int64_t astronomical = *year;
	if (text.substr(at) == " (BC)") {
		astronomical = 1 - *year;
		at = text.size();
	}
	if (at != text.size() || *year == 0 || *day > DaysIn(astronomical, static_cast<int>(*month))) {
		return std::nullopt;
	}
	return TimeKey {astronomical, static_cast<int>(*month), static_cast<int>(*day), micros};
}

std::string TimeText(const TimeKey &key, bool with_time) {
	auto [year, month, day, micros] = key;
	if (year == INT64_MAX) {
		return "infinity";
	}
	if (year == INT64_MIN) {
		return "-infinity";
	}
	char buffer[80];
	bool bc = year <= 0;
	int written = std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02d", static_cast<long long>(bc ? 1 - year : year),
	                            month, day);
	std::string out(buffer, static_cast<size_t>(written));
	if (with_time) {
		auto seconds = micros / 1'000'000, fraction = micros % 1'000'000;
		written = std::snprintf(buffer, sizeof buffer, " %02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
		                        static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
		out.append(buffer, static_cast<size_t>(written));
		if (fraction) {
			written = std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(fraction));
			std::string digits(buffer, static_cast<size_t>(written));
			while (digits.back() == '0') {
				digits.pop_back();
			}
			out += digits;
		}
	}
	if (bc) {
		out += " (BC)";
	}
	return out;
}

std::string NumberText(double value) {
	char buffer[64];
	auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
	return error == std::errc() ? std::string(buffer, end) : std::to_string(value);
}

} // namespace drev::ivm
