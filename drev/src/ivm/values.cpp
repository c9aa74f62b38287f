// How incremental views read the values handed to them. See values.hpp.
#include "ivm/values.hpp"

#include <charconv>
#include <cmath>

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
	}
	return false;
}

std::string NumberText(double value) {
	char buffer[64];
	auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
	return error == std::errc() ? std::string(buffer, end) : std::to_string(value);
}

} // namespace drev::ivm
