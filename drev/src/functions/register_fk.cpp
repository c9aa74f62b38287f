// drev_register_fk: records a foreign key after checking it against the schema
// and the data present now. Keys describe the physical schema, so they survive
// drev_clear_catalog.
//
// The check runs on the engine's own connection, which sees committed data
// only: a key registered while the caller's transaction holds uncommitted
// orphan rows passes, and is false once that transaction commits. DuckDB does
// not tell a function whether its caller's transaction has written, so keys are
// judged again by drev_recheck_foreign_keys(), which the library calls at each
// catalog synchronisation: it drops every key the committed data no longer
// bears out and reports each with the refusal registration would give.
#include <cctype>

#include "common/json.hpp"
#include "common/sql_text.hpp"
#include "engine/scalar.hpp"
#include "functions/functions.hpp"

namespace drev {

namespace {

const std::string kFn = "drev_register_fk";
const std::string kRecheckFn = "drev_recheck_foreign_keys";

std::string Qualified(const std::string &schema, const std::string &table) {
	return QuoteIdentifier(schema) + "." + QuoteIdentifier(table);
}

std::vector<InternalSql::Row> Run(SqlSession &sql, const std::string &text, const std::vector<std::string> &params) {
	try {
		return sql.Query(text, params);
	} catch (const InternalSqlError &error) {
		throw FunctionError(kFn + ": " + error.what());
	}
}

SqlSession Session(const std::string &function, CallContext &call) {
	try {
		return SqlSession(call.state.Sql(), call.connection_id);
	} catch (const InternalSqlError &error) {
		throw FunctionError(function + ": " + error.what());
	}
}

// The FROM and WHERE of the child rows whose present value has no parent row.
// An anti join: DuckDB plans it faster than the equivalent NOT EXISTS, and a
// key is judged for every relationship a model declares.
std::string OrphanRows(const std::string &child_sql, const std::string &column, const std::string &parent_sql,
                       const std::string &key) {
	return child_sql + " AS c ANTI JOIN " + parent_sql + " AS p ON p." + QuoteIdentifier(key) + " = c." +
	       QuoteIdentifier(column) + " WHERE c." + QuoteIdentifier(column) + " IS NOT NULL";
}

struct TableInfo {
	std::string schema;
	std::string name; // as stored
	std::vector<InternalSql::Row> columns; // name, notnull, pk (as text)
};

// Columns of a table by pragma_table_info, which looks one table up instead of
// scanning the whole catalog. `qualified` is an SQL name ("s"."t" or "t").
std::optional<std::vector<InternalSql::Row>> ColumnsOf(SqlSession &sql, const std::string &qualified) {
	try {
		return sql.Query("SELECT name, \"notnull\"::VARCHAR, pk::VARCHAR FROM pragma_table_info($1)", {qualified});
	} catch (const InternalSqlError &) {
		return std::nullopt; // no such table
	}
}

// A table by name, case-insensitively: on the search path first (the usual case,
// one lookup), else in any schema of the database, the current schema first.
std::optional<TableInfo> FindTable(SqlSession &sql, const std::string &table,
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
	TableInfo info {*rows[0][0], *rows[0][1], {}};
	auto columns = ColumnsOf(sql, Qualified(info.schema, info.name));
	if (!columns) {
		return std::nullopt;
	}
	info.columns = std::move(*columns);
	return info;
}

std::optional<TableInfo> FindTableFast(SqlSession &sql, const std::string &table,
                                       const std::optional<std::string> &schema) {
	const std::string in_schema = schema.value_or(sql.CurrentSchema());
	if (auto columns = ColumnsOf(sql, Qualified(in_schema, table))) {
		// pragma_table_info does not report the stored spelling; the caller's is as good for SQL
		return TableInfo {in_schema, table, std::move(*columns)};
	}
	return FindTable(sql, table, schema);
}

struct KeyTables {
	TableInfo child;
	TableInfo parent;
	std::string orphans; // count of present child values without a parent row
};

// Both tables of a key in the current schema, and the orphan count, in one
// statement: the common case. Anything unusual (a table elsewhere, a missing
// table or column) fails the statement, and the slow path says which.
std::optional<KeyTables> ReadKeyInCurrentSchema(SqlSession &sql, const std::string &child, const std::string &column,
                                                const std::string &parent, const std::string &key) {
	const std::string schema = sql.CurrentSchema();
	const std::string child_sql = Qualified(schema, child), parent_sql = Qualified(schema, parent);
	std::vector<InternalSql::Row> rows;
	try {
		rows = sql.Query("SELECT 'c', name, \"notnull\"::VARCHAR, pk::VARCHAR FROM pragma_table_info($1) UNION ALL "
		                 "SELECT 'p', name, \"notnull\"::VARCHAR, pk::VARCHAR FROM pragma_table_info($2) UNION ALL "
		                 "SELECT 'o', count(*)::VARCHAR, NULL, NULL FROM " +
		                     OrphanRows(child_sql, column, parent_sql, key),
		                 {child_sql, parent_sql});
	} catch (const InternalSqlError &) {
		return std::nullopt;
	}
	KeyTables tables {{schema, child, {}}, {schema, parent, {}}, "0"};
	for (auto &row : rows) {
		if (*row[0] == "o") {
			tables.orphans = row[1].value_or("0");
		} else {
			auto &target = *row[0] == "c" ? tables.child : tables.parent;
			target.columns.push_back({row[1], row[2], row[3]});
		}
	}
	return tables;
}

const InternalSql::Row *FindColumn(const TableInfo &info, const std::string &column) {
	auto lower = [](std::string text) {
		for (auto &c : text) {
			c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
		}
		return text;
	};
	for (auto &row : info.columns) {
		if (row[0] && lower(*row[0]) == lower(column)) {
			return &row;
		}
	}
	return nullptr;
}

// Judges a key against the schema and the committed data; throws FunctionError
// with the refusal, else returns the entry to record.
ForeignKeyEntry JudgeForeignKey(SqlSession &sql, const std::string &child_table, const std::string &column,
                                const std::string &parent_table, const std::string &parent_key) {
	std::optional<TableInfo> child, parent;
	std::optional<std::string> orphan_count;
	if (auto tables = ReadKeyInCurrentSchema(sql, child_table, column, parent_table, parent_key)) {
		child = std::move(tables->child);
		parent = std::move(tables->parent);
		orphan_count = std::move(tables->orphans);
	} else {
		child = FindTableFast(sql, child_table, std::nullopt);
	}
	if (!child) {
		throw FunctionError(kFn + ": child table '" + child_table + "' does not exist");
	}
	const InternalSql::Row *child_column = FindColumn(*child, column);
	if (!child_column) {
		throw FunctionError(kFn + ": column '" + column + "' does not exist in table '" + child->name + "'");
	}
	std::string column_name = *(*child_column)[0];
	bool child_not_null = (*child_column)[1] && *(*child_column)[1] == "true";

	if (!parent) {
		parent = FindTableFast(sql, parent_table, child->schema);
	}
	if (!parent) {
		throw FunctionError(kFn + ": parent table '" + parent_table + "' does not exist in schema '" + child->schema +
		                    "'");
	}
	const InternalSql::Row *key_column = FindColumn(*parent, parent_key);
	std::string key_name = key_column ? *(*key_column)[0] : parent_key;
	size_t pk_columns = 0;
	for (auto &row : parent->columns) {
		pk_columns += row[2] && *row[2] == "true";
	}
	bool single_primary_key = key_column && pk_columns == 1 && (*key_column)[2] && *(*key_column)[2] == "true";
	if (!single_primary_key) {
		// a single-column UNIQUE constraint also makes a key; only then scan the constraints
		auto unique = key_column ? Run(sql,
		                               "SELECT 1::VARCHAR FROM duckdb_constraints() "
		                               "WHERE database_name = current_database() AND schema_name = $1 "
		                               "AND lower(table_name) = lower($2) AND constraint_type = 'UNIQUE' "
		                               "AND len(constraint_column_names) = 1 "
		                               "AND lower(constraint_column_names[1]) = lower($3)",
		                               {parent->schema, parent->name, key_name})
		                         : std::vector<InternalSql::Row> {};
		if (unique.empty()) {
			throw FunctionError(kFn + ": parent column '" + parent->name + "." + parent_key +
			                    "' has no single-column PRIMARY KEY or UNIQUE constraint in schema '" + parent->schema +
			                    "'");
		}
	}

	if (!orphan_count) {
		auto orphans = Run(sql,
		                   "SELECT count(*)::VARCHAR FROM " +
		                       OrphanRows(Qualified(child->schema, child->name), column_name,
		                                  Qualified(parent->schema, parent->name), key_name),
		                   {});
		orphan_count = orphans.empty() || !orphans[0][0] ? "0" : *orphans[0][0];
	}
	if (*orphan_count != "0") {
		throw FunctionError(kFn + ": " + child->name + "." + column_name + " does not reference " + parent->name + "." +
		                    key_name + ": " + *orphan_count + " present values have no parent row");
	}

	return ForeignKeyEntry {child_table, column, parent_table, parent_key, child_not_null};
}

ScalarOutput RegisterForeignKey(CallContext &call, const std::vector<Arg> &a) {
	auto child_table = RequireText(kFn, a[0], "child table");
	auto column = RequireText(kFn, a[1], "foreign-key column");
	auto parent_table = RequireText(kFn, a[2], "parent table");
	auto parent_key = RequireText(kFn, a[3], "parent key column");
	SqlSession sql = Session(kFn, call);
	auto entry = JudgeForeignKey(sql, child_table, column, parent_table, parent_key);
	try {
		call.state.catalog.UpsertForeignKey(std::move(entry));
	} catch (const CatalogError &error) {
		throw FunctionError(kFn + ": " + error.what());
	}
	return true;
}

// Judges every registered key again; answers a JSON array of the dropped ones:
// [{"params": [child table, column, parent table, parent key], "error": "..."}].
ScalarOutput RecheckForeignKeys(CallContext &call, const std::vector<Arg> &) {
	SqlSession sql = Session(kRecheckFn, call);
	std::string report = "[";
	for (auto &key : call.state.catalog.ForeignKeys()) {
		try {
			JudgeForeignKey(sql, key.child_table, key.column, key.parent_table, key.parent_key);
			continue;
		} catch (const FunctionError &refusal) {
			call.state.catalog.RemoveForeignKey(key.child_table, key.column);
			JsonObjectWriter entry;
			entry.RawField("params", "[" + JsonString(key.child_table) + "," + JsonString(key.column) + "," +
			                             JsonString(key.parent_table) + "," + JsonString(key.parent_key) + "]");
			entry.Field("error", refusal.what());
			report += (report.size() > 1 ? "," : "") + entry.Finish();
		}
	}
	return report + "]";
}

} // namespace

void RegisterForeignKeyRegistration(duckdb_connection connection, const StatePtr &state) {
	RegisterScalar(connection, state, {kFn, 4, DUCKDB_TYPE_BOOLEAN, RegisterForeignKey});
	RegisterScalar(connection, state, {kRecheckFn, 0, DUCKDB_TYPE_VARCHAR, RecheckForeignKeys});
}

} // namespace drev
