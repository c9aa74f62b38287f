// drev_register_fk: records a foreign key after checking it against the schema
// and the data present now. Keys describe the physical schema, so they survive
// drev_clear_catalog.
#include "common/sql_text.hpp"
#include "engine/scalar.hpp"
#include "functions/functions.hpp"

namespace drev {

namespace {

const std::string kFn = "drev_register_fk";

std::string Qualified(const std::string &schema, const std::string &table) {
	return QuoteIdentifier(schema) + "." + QuoteIdentifier(table);
}

std::vector<InternalSql::Row> Run(InternalSql &sql, const std::string &text, const std::vector<std::string> &params) {
	try {
		return sql.Query(text, params);
	} catch (const InternalSqlError &error) {
		throw FunctionError(kFn + ": " + error.what());
	}
}

// The stored spelling and schema of a table, looked up case-insensitively with the
// current schema first.
std::optional<std::pair<std::string, std::string>> FindTable(InternalSql &sql, const std::string &table,
                                                             const std::optional<std::string> &schema) {
	auto rows = Run(sql,
	                "SELECT schema_name, table_name FROM duckdb_tables() "
	                "WHERE database_name = current_database() AND lower(table_name) = lower($1) "
	                "AND ($2 = '' OR schema_name = $2) "
	                "ORDER BY (schema_name = current_schema()) DESC, schema_name LIMIT 1",
	                {table, schema.value_or("")});
	if (rows.empty()) {
		return std::nullopt;
	}
	return std::make_pair(*rows[0][0], *rows[0][1]);
}

ScalarOutput RegisterForeignKey(CallContext &call, const std::vector<Arg> &a) {
	auto child_table = RequireText(kFn, a[0], "child table");
	auto column = RequireText(kFn, a[1], "foreign-key column");
	auto parent_table = RequireText(kFn, a[2], "parent table");
	auto parent_key = RequireText(kFn, a[3], "parent key column");
	auto &sql = call.state.Sql();

	auto child = FindTable(sql, child_table, std::nullopt);
	if (!child) {
		throw FunctionError(kFn + ": child table '" + child_table + "' does not exist");
	}
	const auto &[schema, child_name] = *child;

	auto column_rows = Run(sql,
	                       "SELECT column_name, is_nullable FROM information_schema.columns "
	                       "WHERE table_catalog = current_database() AND table_schema = $1 AND table_name = $2 "
	                       "AND lower(column_name) = lower($3)",
	                       {schema, child_name, column});
	if (column_rows.empty()) {
		throw FunctionError(kFn + ": column '" + column + "' does not exist in table '" + child_name + "'");
	}
	std::string column_name = *column_rows[0][0];
	bool child_not_null = column_rows[0][1] && *column_rows[0][1] == "NO";

	auto parent = FindTable(sql, parent_table, schema);
	if (!parent) {
		throw FunctionError(kFn + ": parent table '" + parent_table + "' does not exist in schema '" + schema + "'");
	}
	const std::string &parent_name = parent->second;
	auto key_rows = Run(sql,
	                    "SELECT constraint_column_names[1] FROM duckdb_constraints() "
	                    "WHERE database_name = current_database() AND schema_name = $1 AND table_name = $2 "
	                    "AND constraint_type IN ('PRIMARY KEY', 'UNIQUE') AND len(constraint_column_names) = 1 "
	                    "AND lower(constraint_column_names[1]) = lower($3)",
	                    {schema, parent_name, parent_key});
	if (key_rows.empty()) {
		throw FunctionError(kFn + ": parent column '" + parent_name + "." + parent_key +
		                    "' has no single-column PRIMARY KEY or UNIQUE constraint in schema '" + schema + "'");
	}
	std::string key_name = *key_rows[0][0];

	auto orphans = Run(sql,
	                   "SELECT count(*)::VARCHAR FROM " + Qualified(schema, child_name) + " AS c WHERE c." +
	                       QuoteIdentifier(column_name) + " IS NOT NULL AND NOT EXISTS (SELECT 1 FROM " +
	                       Qualified(schema, parent_name) + " AS p WHERE p." + QuoteIdentifier(key_name) + " = c." +
	                       QuoteIdentifier(column_name) + ")",
	                   {});
	if (!orphans.empty() && orphans[0][0] && *orphans[0][0] != "0") {
		throw FunctionError(kFn + ": " + child_name + "." + column_name + " does not reference " + parent_name + "." +
		                    key_name + ": " + *orphans[0][0] + " present values have no parent row");
	}

	try {
		call.state.catalog.UpsertForeignKey({child_table, column, parent_table, parent_key, child_not_null});
	} catch (const CatalogError &error) {
		throw FunctionError(kFn + ": " + error.what());
	}
	return true;
}

} // namespace

void RegisterForeignKeyRegistration(duckdb_connection connection, const StatePtr &state) {
	RegisterScalar(connection, state, {kFn, 4, DUCKDB_TYPE_BOOLEAN, RegisterForeignKey});
}

} // namespace drev
