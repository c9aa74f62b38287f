// The check for SQL text that arrives inside a query tree or the catalog (a
// CTE body, a view's query) before it is embedded in compiled SQL: exactly one
// query statement, which DuckDB's own parser must accept both alone and inside
// parentheses. Parsing only: nothing is bound, so a body over the caller's
// temporary tables passes.
#pragma once

#include <string_view>

#include "compiler/compiler.hpp"
#include "engine/internal_sql.hpp"

namespace drev {

// Throws CompileError "drev: <context> must be exactly one SELECT statement..."
// when `sql` is anything else.
void CheckSingleSelect(InternalSql &parser, std::string_view sql, std::string_view context);

// The checker compiles use, over the engine's parsing connection.
SelectChecker MakeSelectChecker(InternalSql &parser);

} // namespace drev
