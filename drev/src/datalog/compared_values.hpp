// Values read from DuckDB and compared in the engine's memory by their bytes:
// for the types below two values are equal exactly when their bytes are, so
// a row (or a key) kept as its bytes can be looked up and written back as it
// was read. Used where a small read spares a statement's join.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "engine/capi.hpp"

namespace drev {

// The width of a value of `type` (0: text, its length first), or nothing
// for a type whose equal values may differ in their bytes (floating point:
// -0 and 0; intervals: '1 month' and '30 days') or that the C API does not
// name alone (decimals, lists, structs).
std::optional<size_t> ComparedWidth(duckdb_type type);

// Appends the value at `row` of `vector` (of a type of `width`): a validity
// byte, then its bytes. Answers whether a value is present.
bool AppendComparedValue(std::string &out, duckdb_vector vector, size_t width, idx_t row);

} // namespace drev
