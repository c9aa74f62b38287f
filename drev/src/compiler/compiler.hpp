// AST-to-SQL compiler: reads the AST text, binds it (every node checked once,
// by kind), lowers it into a relational plan against the catalog, runs the
// plan passes and prints one SQL statement. See drev/README.md, "Compiler".
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "catalog/catalog.hpp"
#include "compiler/compile_error.hpp"
#include "compiler/plan.hpp"
#include "reader/ast.hpp"

namespace drev::bound {
struct Statement;
}

namespace drev {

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
	// Plan passes switched off by name ("contradiction", "asserted_key_elimination").
	std::set<std::string> disabled_passes;
	// A kept graph's key reads only the table epochs the library holds
	// (graph/table_epochs.hpp): NULL, so read and keyed by its rows, where one
	// is missing. For a caller that holds them (drev_compile_ast_probed_epoch_keyed).
	bool epoch_keys = false;
	// With epoch_keys: a graph-algorithm call that names no node set reads the
	// answer the engine keeps for it (graph/algorithm_sql.hpp) in place of its
	// graph's rows; the statement fails when none is kept, and the caller then
	// runs the statement compiled without this (drev_compile_ast_probed_kept_answer).
	bool kept_answers = false;
	// Without epoch_keys: a walk's graph, where an edge table has no epoch held,
	// is keyed by a fingerprint of the rows its search reads, not by the
	// tables' row prints: no pass over the tables for a key, and every edge read
	// into the search. For a text handed to its user to run anywhere
	// (drev_compile_ast_probed_text); the library's own statements print the rows.
	bool read_rows_keys = false;
};

struct CompileResult {
	std::string sql;
	// The filters were proved contradictory: the query can have no rows.
	bool contradiction = false;
	// The compile relied on keys registered without verification against data.
	bool rests_on_asserted_keys = false;
};

CompileResult Compile(const Node &root, const CatalogSnapshot &catalog, const CompileOptions &options);

// The same from a statement bound already (a rule's body with a head's values
// as its projections, say): lowering, passes and printing only.
CompileResult Compile(const bound::Statement &statement, const CatalogSnapshot &catalog,
                      const CompileOptions &options);

// The same compile stopped before printing: the plan after the passes, for a
// caller that builds statements around it (the rule evaluator's rounds).
struct CompiledPlan {
	plan::Statement plan;
	bool contradiction = false;
	bool rests_on_asserted_keys = false;
};
CompiledPlan CompilePlan(const Node &root, const CatalogSnapshot &catalog, const CompileOptions &options);
CompiledPlan CompilePlan(const bound::Statement &statement, const CatalogSnapshot &catalog,
                         const CompileOptions &options);

// Reads and compiles AST text; parse errors come back as CompileError with the
// byte position in the message.
CompileResult CompileText(const std::string &text, const CatalogSnapshot &catalog, const CompileOptions &options);

} // namespace drev
