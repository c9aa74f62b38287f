// How incremental views read the values handed to them (texts, as DuckDB's
// cast to VARCHAR writes them): as numbers where both sides are numbers, else
// as text, the way SQL compares the typed values they came from.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// The shortest text that reads back as `value`.
std::string NumberText(double value);

} // namespace drev::ivm
