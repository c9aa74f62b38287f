// AST-to-SQL compiler. Each node kind is compiled in one place; a kind the
// compiler does not know yet is refused with a message naming it.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "catalog/catalog.hpp"
#include "reader/ast.hpp"

namespace drev {

class CompileError : public std::runtime_error {
public:
	explicit CompileError(const std::string &message) : std::runtime_error(message) {
	}
};

// Checks SQL text that arrives inside the AST or the catalog (a CTE body, a
// view's query) before the compiler embeds it: it must be exactly one SELECT
// statement. Throws CompileError naming `context` otherwise. The engine boundary
// supplies one that asks DuckDB's own parser; drev_core cannot parse SQL.
using SelectChecker = std::function<void(std::string_view sql, std::string_view context)>;

struct CompileOptions {
	bool enable_join_optimizer = true;        // setting enable_drev_join
	bool no_asserted_key_elimination = false; // setting drev_no_asserted_key_elimination
	// Unset: every embedded SQL body is refused (nothing unchecked is pasted).
	const SelectChecker *check_select = nullptr;
};

struct CompileResult {
	std::string sql;
	// The filters were proved contradictory: the query can have no rows.
	bool contradiction = false;
	// The compile relied on keys registered without verification against data.
	bool rests_on_asserted_keys = false;
};

CompileResult Compile(const Node &root, const CatalogSnapshot &catalog, const CompileOptions &options);

// Reads and compiles AST text; parse errors come back as CompileError with the
// byte position in the message.
CompileResult CompileText(const std::string &text, const CatalogSnapshot &catalog, const CompileOptions &options);

} // namespace drev
