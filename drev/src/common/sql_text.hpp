// Helpers for writing SQL text: the only ways names and literal text enter the
// SQL the engine generates.
#pragma once

#include <string>
#include <string_view>

namespace drev {

// "name" with embedded double quotes doubled.
std::string QuoteIdentifier(std::string_view name);

// `text` with ASCII letters lower-cased: how DuckDB compares unquoted
// identifiers, and the engine its names of tables, views and settings.
std::string AsciiLower(std::string_view text);

// 'text' with embedded single quotes doubled.
std::string QuoteString(std::string_view text);

// True when `text` is exactly one standard single-quoted SQL string literal:
// an opening quote, characters with every quote doubled, a closing quote.
bool IsSingleQuotedLiteral(std::string_view text);

// True for a decimal number as the library writes literals: -?digits, an
// optional fraction, an optional exponent (e/E, optional sign, digits).
bool IsNumericLiteral(std::string_view text);

// The typed date and time literals the library writes: DATE, TIME, TIMESTAMP or
// TIMESTAMPTZ, one space, then a single-quoted text of digits, '-', ':', '.',
// '+' and single inner spaces (DATE '2024-01-01', TIMESTAMP '2024-01-01 10:30:00').
bool IsTypedDateTimeLiteral(std::string_view text);

// True for a name made of letters, digits and underscores, not starting with a digit.
bool IsPlainName(std::string_view text);

// A SQL type as users name it: words separated by single blanks ("DOUBLE
// PRECISION"), then at most one "(digits[, digits])", then any number of "[]"
// or "[digits]". Nothing else can reach SQL text as a type.
bool IsSqlTypeName(std::string_view text);

} // namespace drev
