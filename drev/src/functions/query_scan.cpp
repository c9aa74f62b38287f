// The "drev_query_<AST text>" table: a replacement scan that compiles and runs
// the text in the caller's own connection and transaction.
//
// It answers with query('SELECT * FROM query(drev_compile_ast(''<text>''))'):
// DuckDB binds the outer query() inside the caller's binder, so the compiled SQL
// sees the caller's temporary tables, registered DataFrames and uncommitted rows;
// the inner drev_compile_ast runs at bind time with the caller's client context,
// so settings and per-connection probes work as for a direct compile.
#include "common/sql_text.hpp"
#include "functions/functions.hpp"

namespace drev {

namespace {

constexpr std::string_view kPrefix = "drev_query_";

void ReplaceQueryTable(duckdb_replacement_scan_info info, const char *table_name, void *) noexcept {
	try {
		std::string_view name(table_name);
		if (!name.starts_with(kPrefix)) {
			return;
		}
		std::string_view text = name.substr(kPrefix.size());
		if (text.find('"') != std::string_view::npos) {
			duckdb_replacement_scan_set_error(
			    info, "drev_query_: the AST text must not contain a double quote (write it as %22)");
			return;
		}
		std::string sql = "SELECT * FROM query(drev_compile_ast(" + QuoteString(text) + "))";
		Value parameter(duckdb_create_varchar_length(sql.data(), sql.size()));
		duckdb_replacement_scan_set_function_name(info, "query");
		duckdb_replacement_scan_add_parameter(info, parameter.get());
	} catch (const std::exception &error) {
		duckdb_replacement_scan_set_error(info, MessageOf(error).c_str());
	} catch (...) {
		duckdb_replacement_scan_set_error(info, "drev_query_: unknown error");
	}
}

} // namespace

void RegisterQueryScan(duckdb_database database, const StatePtr &) {
	duckdb_add_replacement_scan(database, ReplaceQueryTable, nullptr, nullptr);
}

} // namespace drev
