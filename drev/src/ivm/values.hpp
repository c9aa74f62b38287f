// How incremental views read the values handed to them (texts, as DuckDB's
// cast to VARCHAR writes them): as numbers where both sides are numbers, else
// as text, the way SQL compares the typed values they came from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "ivm/incremental_view.hpp"
#include "ivm/view_query.hpp"

namespace drev::ivm {

// The whole text as a finite number, if it is one.
std::optional<double> Number(std::string_view text);

// `a op b`: as numbers when both are numbers, else as text; NULL satisfies no
// comparison.
bool CompareValues(const ValueView &a, CompareOp op, const ValueView &b);

// `a op literal`, as the literal's kind reads it.
bool CompareLiteral(const ValueView &a, CompareOp op, const Literal &literal);

// A date or timestamp as DuckDB writes it ("1990-01-01", "0044-03-15 (BC)",
// "2020-01-01 10:30:00.5", "infinity"), as a key that orders like the value:
// (year, month, day, microseconds of the day), years before 1 counted down
// from 0. Nothing for any other text.
using TimeKey = std::tuple<int64_t, int, int, int64_t>;
std::optional<TimeKey> Time(std::string_view text);

// `key` written as DuckDB writes a DATE (`with_time` false) or a TIMESTAMP.
std::string TimeText(const TimeKey &key, bool with_time);

// The shortest text that reads back as `value`.
std::string NumberText(double value);

} // namespace drev::ivm
