// drev_register_fk: records a foreign key after checking it against the schema
// and the data present now. Keys describe the physical schema, so they survive
// drev_clear_catalog.
//
// The check runs on the engine's own connection, which sees committed data
// only: a key registered while the caller's transaction holds uncommitted
// orphan rows passes, and is false once that transaction commits. DuckDB does
// not tell a function whether its caller's transaction has written, so keys are
// judged again by drev_recheck_foreign_keys(), which the library calls at each
// catalog synchronisation and after the user's own COMMIT: it drops every key
// the committed data no longer bears out and reports each with the refusal
// registration would give. The library holds back keys it declares inside the
// user's transaction until that transaction ends.
//
// A statement registering many keys (the library sends a model's keys in one)
// has them judged together: one statement reads every table's columns and
// whether each referencing table holds any row, and one more counts the orphans
// of the keys whose referencing table does. A key the batch cannot judge on its
// own terms (a table outside the current schema, a missing table or column, a
// statement that fails) is judged alone, so its refusal reads as it always has.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>

#include "common/json.hpp"
#include "common/sql_text.hpp"
#include "compiler/command.hpp"
#include "compiler/printer.hpp"
#include "datalog/compared_values.hpp"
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

using plan::ScalarPtr;
using StatementPtr = std::unique_ptr<plan::Statement>;

ScalarPtr Text(std::string value) {
	return plan::MakeLiteral(plan::LiteralKind::String, std::move(value));
}

ScalarPtr AsText(ScalarPtr value) {
	return plan::MakeCast(std::move(value), "VARCHAR");
}

ScalarPtr CountRows() {
	auto count = std::make_unique<plan::Scalar>();
	count->kind = plan::ScalarKind::Aggregate;
	count->name = "count";
	return count;
}

// The catalog's description of one table (pragma_table_info, which looks the
// one table up instead of scanning the whole catalog) under the alias "t".
// `qualified` is an SQL name ("s"."t" or "t"), handed over as a text literal.
plan::RelPtr TableInfoOf(const std::string &qualified) {
	std::vector<ScalarPtr> arguments;
	arguments.push_back(Text(qualified));
	return plan::MakeFunctionScan("pragma_table_info", std::move(arguments), "t");
}

// A table's columns as pragma_table_info reports them, tagged: [tag,] [name,]
// column name, not null and primary key as text.
StatementPtr TableColumns(const std::string &tag, std::optional<std::string> name, plan::RelPtr pragma) {
	std::vector<plan::ProjectItem> items;
	if (!tag.empty()) {
		items.push_back({Text(tag), "tag"});
	}
	if (name) {
		items.push_back({Text(*name), "table_name"});
	}
	items.push_back({plan::MakeColumn("t", "name"), "name"});
	items.push_back({AsText(plan::MakeColumn("t", "notnull")), "notnull"});
	items.push_back({AsText(plan::MakeColumn("t", "pk")), "pk"});
	return plan::MakeStatement(plan::MakeProject(std::move(pragma), std::move(items)));
}

// The child rows whose present value has no parent row. An anti join: DuckDB
// plans it faster than the equivalent NOT EXISTS, and a key is judged for
// every relationship a model declares.
plan::RelPtr OrphanRows(const std::string &schema, const std::string &child, const std::string &column,
                        const std::string &parent_schema, const std::string &parent, const std::string &key) {
	auto joined = plan::MakeJoin(plan::JoinKind::Anti, plan::MakeScan({schema, child}, "c"),
	                             plan::MakeScan({parent_schema, parent}, "p"),
	                             plan::MakeCompare(plan::CompareOp::Eq, plan::MakeColumn("p", key),
	                                               plan::MakeColumn("c", column)));
	return plan::MakeFilter(std::move(joined),
	                        plan::MakeUnary(plan::ScalarKind::IsNotNull, plan::MakeColumn("c", column)));
}

// SELECT <tags...>, count(*)::VARCHAR[, NULL::VARCHAR ...] FROM <rows>: the
// count after the tags, NULL text up to `width` columns.
StatementPtr CountOf(std::vector<std::string> tags, plan::RelPtr rows, size_t width) {
	std::vector<plan::ProjectItem> items;
	for (auto &tag : tags) {
		items.push_back({Text(std::move(tag)), "tag" + std::to_string(items.size())});
	}
	items.push_back({AsText(CountRows()), "count"});
	while (items.size() < width) {
		items.push_back({AsText(plan::MakeLiteral(plan::LiteralKind::Null)), "none" + std::to_string(items.size())});
	}
	return plan::MakeStatement(plan::MakeProject(plan::MakeUnary(plan::RelKind::Aggregate, std::move(rows)),
	                                             std::move(items)));
}

// The members one after another, UNION ALL.
std::string UnionAllText(std::vector<StatementPtr> members) {
	if (members.size() == 1) {
		return PrintSql(*members[0]);
	}
	auto rel = std::make_unique<plan::Rel>();
	rel->kind = plan::RelKind::SetOperation;
	rel->set_op = plan::SetOpKind::UnionAll;
	rel->members = std::move(members);
	return PrintSql(*plan::MakeStatement(std::move(rel)));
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
		return sql.Query(PrintSql(*TableColumns("", std::nullopt, TableInfoOf(qualified))));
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
	std::vector<StatementPtr> members;
	members.push_back(
	    TableColumns("c", std::nullopt, TableInfoOf(Qualified(schema, child))));
	members.push_back(
	    TableColumns("p", std::nullopt, TableInfoOf(Qualified(schema, parent))));
	members.push_back(CountOf({"o"}, OrphanRows(schema, child, column, schema, parent, key), 4));
	std::vector<InternalSql::Row> rows;
	try {
		rows = sql.Query(UnionAllText(std::move(members)));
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
	for (auto &row : info.columns) {
		if (row[0] && AsciiLower(*row[0]) == AsciiLower(column)) {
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
		std::vector<StatementPtr> count;
		count.push_back(CountOf({}, OrphanRows(child->schema, child->name, column_name, parent->schema, parent->name,
		                                       key_name),
		                        1));
		auto orphans = Run(sql, UnionAllText(std::move(count)), {});
		orphan_count = orphans.empty() || !orphans[0][0] ? "0" : *orphans[0][0];
	}
	if (*orphan_count != "0") {
		throw FunctionError(kFn + ": " + child->name + "." + column_name + " does not reference " + parent->name + "." +
		                    key_name + ": " + *orphan_count + " present values have no parent row");
	}

	return ForeignKeyEntry {child_table, column, parent_table, parent_key, child_not_null};
}

struct KeyRequest {
	std::string child_table;
	std::string column;
	std::string parent_table;
	std::string parent_key;
};

// The entry a key records, or the refusal registration gives it.
struct Judgement {
	std::optional<ForeignKeyEntry> entry;
	std::string refusal;
};

Judgement JudgeAlone(SqlSession &sql, const KeyRequest &key) {
	try {
		return {JudgeForeignKey(sql, key.child_table, key.column, key.parent_table, key.parent_key), {}};
	} catch (const FunctionError &refusal) {
		return {std::nullopt, refusal.what()};
	}
}

// Branches per statement of a batch: keeps each statement's plan small.
constexpr size_t kBranchesPerStatement = 256;

// What the batch knows of its tables, by lower-cased name.
struct BatchTables {
	std::map<std::string, std::vector<InternalSql::Row>> columns; // name, notnull, pk: as pragma_table_info
	std::map<std::string, bool> has_rows; // absent: not known, so the orphans are counted
};

// The lower-cased names of `tables` as a JSON array of text: the parameter the
// catalog scans read them from.
std::string NamesParameter(const std::vector<std::string> &tables) {
	std::string list = "[";
	for (auto &table : tables) {
		list += (list.size() > 1 ? "," : "") + JsonString(AsciiLower(table));
	}
	return list + "]";
}

// Runs the UNION ALL of `branches`, a statement per kBranchesPerStatement;
// every row goes to `take`. False when a statement fails.
bool RunBranches(SqlSession &sql, std::vector<StatementPtr> branches,
                 const std::function<void(InternalSql::Row &)> &take) {
	for (size_t start = 0; start < branches.size(); start += kBranchesPerStatement) {
		std::vector<StatementPtr> part;
		for (size_t i = start; i < branches.size() && i < start + kBranchesPerStatement; ++i) {
			part.push_back(std::move(branches[i]));
		}
		std::vector<InternalSql::Row> rows;
		try {
			rows = sql.Query(UnionAllText(std::move(part)));
		} catch (const InternalSqlError &) {
			return false;
		}
		for (auto &row : rows) {
			take(row);
		}
	}
	return true;
}

void TakeTableRow(BatchTables &out, InternalSql::Row &row) {
	if (!row[0] || !row[1]) {
		return;
	}
	if (*row[0] == "c") {
		out.columns[*row[1]].push_back({row[2], row[3], row[4]});
	} else if (*row[0] == "n") {
		out.has_rows[*row[1]] = row[2] && *row[2] != "0";
	}
}

// One branch per table: its columns by pragma_table_info and, for a referencing
// table without a known row count, whether a LIMIT 1 read finds a row. Each
// branch costs the same whatever else the database holds.
bool ReadTablesOneByOne(SqlSession &sql, const std::string &schema, const std::vector<std::string> &tables,
                        const std::vector<std::string> &referencing, BatchTables &out) {
	std::vector<StatementPtr> branches;
	for (auto &table : tables) {
		branches.push_back(TableColumns(
		    "c", AsciiLower(table),
		    TableInfoOf(Qualified(schema, table))));
	}
	for (auto &table : referencing) {
		if (!out.has_rows.count(AsciiLower(table))) {
			// whether the table holds a row, reading at most one
			auto one = plan::MakeProject(plan::MakeScan({schema, table}, "r"), {});
			one->items.push_back({plan::MakeLiteral(plan::LiteralKind::Number, "1"), "one"});
			auto first = plan::MakeUnary(plan::RelKind::Limit, std::move(one));
			first->limit = "1";
			first->alias = "first";
			branches.push_back(CountOf({"n", AsciiLower(table)}, std::move(first), 5));
		}
	}
	return RunBranches(sql, std::move(branches), [&](InternalSql::Row &row) { TakeTableRow(out, row); });
}

// Columns and primary keys of the batch's tables from one scan each of
// duckdb_columns() and duckdb_constraints(), as pragma_table_info reports them.
bool ReadTablesByScan(SqlSession &sql, const std::string &schema, const std::string &names, BatchTables &out) {
	// $1 the schema, $2 the names (NamesParameter)
	static constexpr const char *kRead =
	    "SELECT 'c', lower(table_name), column_name, (NOT is_nullable)::VARCHAR FROM duckdb_columns() "
	    "WHERE database_name = current_database() AND schema_name = $1 "
	    "AND list_contains(json_transform($2, '[\"VARCHAR\"]'), lower(table_name)) "
	    "UNION ALL SELECT 'k', lower(table_name), unnest(constraint_column_names), NULL FROM duckdb_constraints() "
	    "WHERE database_name = current_database() AND schema_name = $1 "
	    "AND list_contains(json_transform($2, '[\"VARCHAR\"]'), lower(table_name)) "
	    "AND constraint_type = 'PRIMARY KEY'";
	std::vector<InternalSql::Row> rows;
	try {
		rows = sql.Query(kRead, {schema, names});
	} catch (const InternalSqlError &) {
		return false;
	}
	std::map<std::string, std::set<std::string>> primary_keys;
	for (auto &row : rows) {
		if (row[0] && row[1] && row[2] && *row[0] == "k") {
			primary_keys[*row[1]].insert(AsciiLower(*row[2]));
		}
	}
	for (auto &row : rows) {
		if (row[0] && row[1] && row[2] && *row[0] == "c") {
			auto keys = primary_keys.find(*row[1]);
			bool pk = keys != primary_keys.end() && keys->second.count(AsciiLower(*row[2]));
			out.columns[*row[1]].push_back({row[2], row[3], std::string(pk ? "true" : "false")});
		}
	}
	return true;
}

// Per-table reads cost ~0.4 ms each; a catalog scan ~0.05 ms per table the
// database holds. A batch this large first asks how many tables there are
// (with the row counts of its own, in the same scan of duckdb_tables()), then
// takes whichever is cheaper; a smaller batch never pays for a scan.
constexpr size_t kTablesWorthAScan = 64;
constexpr size_t kScanTablesPerReadTable = 8;

// Columns of every table of the batch and whether each referencing table holds
// a row. False when a statement fails (a table is missing, or reading one
// fails): the batch then judges its keys one by one.
//
// A table whose storage holds no row (duckdb_tables' estimated_size, the rows
// of committed appends, which deletions do not lower) has no orphans; a view,
// or a table whose size is not read, has its orphans counted.
bool ReadBatchTables(SqlSession &sql, const std::string &schema, const std::vector<std::string> &tables,
                     const std::vector<std::string> &referencing, BatchTables &out) {
	if (tables.size() < kTablesWorthAScan) {
		return ReadTablesOneByOne(sql, schema, tables, referencing, out);
	}
	const std::string names = NamesParameter(tables);
	// a QUALIFY, not a WHERE: count(*) OVER () counts every table of the database
	static constexpr const char *kRead =
	    "SELECT lower(table_name), estimated_size::VARCHAR, count(*) OVER ()::VARCHAR FROM duckdb_tables() "
	    "QUALIFY database_name = current_database() AND schema_name = $1 "
	    "AND list_contains(json_transform($2, '[\"VARCHAR\"]'), lower(table_name))";
	std::vector<InternalSql::Row> rows;
	try {
		rows = sql.Query(kRead, {schema, names});
	} catch (const InternalSqlError &) {
		return false;
	}
	size_t in_database = 0;
	for (auto &row : rows) {
		if (row[0] && row[1]) {
			out.has_rows[*row[0]] = *row[1] != "0";
		}
		if (row[2]) {
			in_database = std::stoul(*row[2]);
		}
	}
	if (in_database <= kScanTablesPerReadTable * tables.size()) {
		return ReadTablesByScan(sql, schema, names, out);
	}
	return ReadTablesOneByOne(sql, schema, tables, referencing, out);
}

// Orphan counts of `keys` (index into the batch, its orphan rows), a branch
// per key; false when a statement fails.
bool CountOrphans(SqlSession &sql, std::vector<std::pair<size_t, plan::RelPtr>> keys,
                  std::map<size_t, std::string> &counts) {
	std::vector<StatementPtr> branches;
	for (auto &[index, orphan_rows] : keys) {
		branches.push_back(CountOf({std::to_string(index)}, std::move(orphan_rows), 2));
	}
	return RunBranches(sql, std::move(branches), [&](InternalSql::Row &row) {
		if (row[0]) {
			counts[std::stoul(*row[0])] = row[1].value_or("0");
		}
	});
}

// Orphan counts of `keys` from their values, read flat in one statement
// without a join: a member per table and role, column i holding key i's
// child values in its child table's rows and its parent keys in its parent
// table's rows (a UNION ALL gives both the type a comparison of the two
// would). Counted here as the anti join counts them: present child values
// without an equal parent key. False, with nothing counted, when the tables
// hold more rows than kFlatKeyRows, a key's type is not compared by its
// bytes, or the statement fails: the anti joins then count.
constexpr size_t kFlatKeyRows = 4096;
constexpr size_t kFlatKeys = 32;

bool CountOrphansFromValues(SqlSession &sql, const std::string &schema, const std::vector<KeyRequest> &keys,
                            std::map<size_t, std::string> &counts) {
	if (keys.empty() || keys.size() > kFlatKeys) {
		return false;
	}
	struct Member {
		std::string table;
		bool parent;
		std::vector<std::string> columns; // per key: the column read, or empty
	};
	std::vector<Member> members;
	auto member = [&](const std::string &table, bool parent) -> Member & {
		for (auto &m : members) {
			if (m.parent == parent && AsciiLower(m.table) == AsciiLower(table)) {
				return m;
			}
		}
		members.push_back({table, parent, std::vector<std::string>(keys.size())});
		return members.back();
	};
	for (size_t i = 0; i < keys.size(); ++i) {
		member(keys[i].child_table, false).columns[i] = keys[i].column;
		member(keys[i].parent_table, true).columns[i] = keys[i].parent_key;
	}
	auto all = std::make_unique<plan::Rel>();
	all->kind = plan::RelKind::SetOperation;
	all->set_op = plan::SetOpKind::UnionAll;
	all->alias = "u";
	for (size_t m = 0; m < members.size(); ++m) {
		std::vector<plan::ProjectItem> items;
		items.push_back(
		    {plan::MakeCast(plan::MakeLiteral(plan::LiteralKind::Number, std::to_string(m)), "INTEGER"), "i"});
		for (size_t i = 0; i < keys.size(); ++i) {
			auto &column = members[m].columns[i];
			items.push_back({column.empty() ? plan::MakeLiteral(plan::LiteralKind::Null) : plan::MakeColumn("r", column),
			                 "v" + std::to_string(i)});
		}
		all->members.push_back(plan::MakeStatement(
		    plan::MakeProject(plan::MakeScan({schema, members[m].table}, "r"), std::move(items))));
	}
	auto limit = plan::MakeUnary(plan::RelKind::Limit, std::move(all));
	limit->limit = std::to_string(kFlatKeyRows + 1);
	auto text = PrintCommand(plan::SelectCommand(plan::MakeStatement(std::move(limit))));
	struct NotCounted {};
	std::vector<size_t> widths;
	// Values of at most eight bytes are compared as a number (their bytes,
	// zero-extended): no text is built per value. Others by their bytes.
	bool narrow = true;
	std::vector<std::unordered_set<std::string>> parents(keys.size());
	std::vector<std::vector<std::string>> children(keys.size());
	std::vector<std::unordered_set<uint64_t>> narrow_parents(keys.size());
	std::vector<std::vector<uint64_t>> narrow_children(keys.size());
	size_t read = 0;
	auto types = [&](const std::vector<duckdb_type> &column_types) {
		for (size_t c = 1; c < column_types.size(); ++c) {
			auto width = ComparedWidth(column_types[c]);
			if (!width) {
				throw NotCounted {};
			}
			widths.push_back(*width);
			narrow = narrow && *width >= 1 && *width <= sizeof(uint64_t);
		}
	};
	auto take_narrow = [&](duckdb_data_chunk chunk, idx_t n, const int32_t *tags) {
		for (size_t i = 0; i < keys.size(); ++i) {
			auto vector = duckdb_data_chunk_get_vector(chunk, 1 + i);
			auto *validity = duckdb_vector_get_validity(vector);
			auto *data = static_cast<const char *>(duckdb_vector_get_data(vector));
			for (idx_t row = 0; row < n; ++row) {
				auto &m = members.at(size_t(tags[row]));
				if (m.columns[i].empty() || (validity && !duckdb_validity_row_is_valid(validity, row))) {
					continue; // a missing value is no orphan, and no parent
				}
				uint64_t value = 0;
				std::memcpy(&value, data + row * widths[i], widths[i]);
				if (m.parent) {
					narrow_parents[i].insert(value);
				} else {
					narrow_children[i].push_back(value);
				}
			}
		}
	};
	auto take = [&](duckdb_data_chunk chunk) {
		idx_t n = duckdb_data_chunk_get_size(chunk);
		read += n;
		if (read > kFlatKeyRows) {
			throw NotCounted {};
		}
		auto *tags = static_cast<int32_t *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 0)));
		if (narrow) {
			take_narrow(chunk, n, tags);
			return;
		}
		for (idx_t row = 0; row < n; ++row) {
			auto &m = members.at(size_t(tags[row]));
			for (size_t i = 0; i < keys.size(); ++i) {
				if (m.columns[i].empty()) {
					continue;
				}
				std::string value;
				if (!AppendComparedValue(value, duckdb_data_chunk_get_vector(chunk, 1 + i), widths[i], row)) {
					continue; // a missing value is no orphan, and no parent
				}
				if (m.parent) {
					parents[i].insert(std::move(value));
				} else {
					children[i].push_back(std::move(value));
				}
			}
		}
	};
	try {
		sql.Scan(text, types, take);
	} catch (const NotCounted &) {
		return false;
	} catch (const InternalSqlError &) {
		return false;
	}
	for (size_t i = 0; i < keys.size(); ++i) {
		size_t orphans = 0;
		for (auto &value : children[i]) {
			orphans += parents[i].count(value) ? 0 : 1;
		}
		for (auto value : narrow_children[i]) {
			orphans += narrow_parents[i].count(value) ? 0 : 1;
		}
		counts[i] = std::to_string(orphans);
	}
	return true;
}

// Columns of every table of the batch and the orphan count of every key, in
// one statement: for keys registered already, whose columns are named as they
// were when judged. False when the statement fails (a table or column is gone,
// the batch too large for one): the keys are then judged as at registration,
// which says what is missing. Judging again after a small write costs this one
// statement, however the schema moved since.
bool ReadTablesAndOrphans(SqlSession &sql, const std::string &schema, const std::vector<std::string> &tables,
                          const std::vector<KeyRequest> &keys, BatchTables &out,
                          std::map<size_t, std::string> &counts) {
	if (tables.size() + keys.size() > kBranchesPerStatement) {
		return false;
	}
	std::vector<StatementPtr> branches;
	for (auto &table : tables) {
		branches.push_back(TableColumns("c", AsciiLower(table), TableInfoOf(Qualified(schema, table))));
	}
	for (size_t i = 0; i < keys.size(); ++i) {
		auto &key = keys[i];
		branches.push_back(CountOf({"o", std::to_string(i)},
		                           OrphanRows(schema, key.child_table, key.column, schema, key.parent_table, key.parent_key),
		                           5));
	}
	BatchTables read;
	std::map<size_t, std::string> found;
	bool ran = RunBranches(sql, std::move(branches), [&](InternalSql::Row &row) {
		if (row[0] && *row[0] == "o" && row[1]) {
			found[std::stoul(*row[1])] = row[2].value_or("0");
		} else {
			TakeTableRow(read, row);
		}
	});
	if (!ran) {
		return false;
	}
	out = std::move(read);
	counts = std::move(found);
	return true;
}

// Judges every key as JudgeForeignKey would, with a few statements for the
// whole batch instead of one or more per key. `registered`: the keys were
// judged before under these names (a recheck), so their orphans can be counted
// in the statement that reads the tables.
std::vector<Judgement> JudgeForeignKeys(SqlSession &sql, const std::vector<KeyRequest> &keys, bool registered = false) {
	std::vector<Judgement> judged(keys.size());
	if (keys.size() < 2) {
		for (size_t i = 0; i < keys.size(); ++i) {
			judged[i] = JudgeAlone(sql, keys[i]);
		}
		return judged;
	}
	const std::string schema = sql.CurrentSchema();
	std::vector<std::string> tables, referencing;
	std::set<std::string> seen, seen_referencing;
	for (auto &key : keys) {
		for (auto *table : {&key.child_table, &key.parent_table}) {
			if (seen.insert(AsciiLower(*table)).second) {
				tables.push_back(*table);
			}
		}
		if (seen_referencing.insert(AsciiLower(key.child_table)).second) {
			referencing.push_back(key.child_table);
		}
	}
	BatchTables info;
	std::map<size_t, std::string> counts;
	bool read_together = registered && ReadTablesAndOrphans(sql, schema, tables, keys, info, counts);
	if (!read_together && !ReadBatchTables(sql, schema, tables, referencing, info)) {
		for (size_t i = 0; i < keys.size(); ++i) {
			judged[i] = JudgeAlone(sql, keys[i]);
		}
		return judged;
	}

	std::vector<size_t> alone;
	std::set<size_t> counted_keys; // judged on the schema, their orphans counted already
	std::vector<std::pair<size_t, plan::RelPtr>> to_count;
	std::vector<size_t> counted;
	for (size_t i = 0; i < keys.size(); ++i) {
		const auto &key = keys[i];
		auto child_columns = info.columns.find(AsciiLower(key.child_table));
		auto parent_columns = info.columns.find(AsciiLower(key.parent_table));
		if (child_columns == info.columns.end() || parent_columns == info.columns.end()) {
			alone.push_back(i);
			continue;
		}
		// Names as the caller spells them, as the single-key check reports them.
		TableInfo child {schema, key.child_table, child_columns->second};
		TableInfo parent {schema, key.parent_table, parent_columns->second};
		const InternalSql::Row *child_column = FindColumn(child, key.column);
		const InternalSql::Row *key_column = FindColumn(parent, key.parent_key);
		if (!child_column || !key_column) {
			alone.push_back(i); // refused, with the message judging it alone gives
			continue;
		}
		size_t pk_columns = 0;
		for (auto &row : parent.columns) {
			pk_columns += row[2] && *row[2] == "true";
		}
		if (!(pk_columns == 1 && (*key_column)[2] && *(*key_column)[2] == "true")) {
			alone.push_back(i); // a UNIQUE constraint may still make it a key
			continue;
		}
		const std::string column_name = *(*child_column)[0];
		const std::string key_name = *(*key_column)[0];
		bool child_not_null = (*child_column)[1] && *(*child_column)[1] == "true";
		judged[i].entry =
		    ForeignKeyEntry {key.child_table, key.column, key.parent_table, key.parent_key, child_not_null};
		if (read_together) {
			counted_keys.insert(i);
			continue;
		}
		auto rows = info.has_rows.find(AsciiLower(key.child_table));
		if (rows == info.has_rows.end() || rows->second) {
			to_count.push_back({i, OrphanRows(schema, key.child_table, column_name, schema, key.parent_table, key_name)});
			counted.push_back(i);
		}
	}

	if (read_together) {
		// only the counts of keys the schema still bears out are verdicts
		for (auto at = counts.begin(); at != counts.end();) {
			at = counted_keys.count(at->first) ? std::next(at) : counts.erase(at);
		}
	} else if (!CountOrphans(sql, std::move(to_count), counts)) {
		alone.insert(alone.end(), counted.begin(), counted.end());
		counts.clear();
	}
	for (auto &[i, count] : counts) {
		if (count == "0") {
			continue;
		}
		const auto &key = keys[i];
		TableInfo child {schema, key.child_table, info.columns[AsciiLower(key.child_table)]};
		TableInfo parent {schema, key.parent_table, info.columns[AsciiLower(key.parent_table)]};
		judged[i].entry.reset();
		judged[i].refusal = kFn + ": " + key.child_table + "." + *(*FindColumn(child, key.column))[0] +
		                    " does not reference " + key.parent_table + "." + *(*FindColumn(parent, key.parent_key))[0] +
		                    ": " + count + " present values have no parent row";
	}
	for (size_t i : alone) {
		judged[i] = JudgeAlone(sql, keys[i]);
	}
	return judged;
}

// Registered keys judged on their rows alone, the schema taken as it was when
// they were judged (the caller saw no DDL since): the orphans of every key are
// counted in one statement, under the names the keys were judged by. A key
// without orphans stands. One with orphans, or every key when the statement
// fails (a table or column gone after all), is judged in full, which words its
// refusal as registration does. Only whether a judgement holds an entry counts.
std::vector<Judgement> JudgeRowsOfKeys(SqlSession &sql, const std::vector<KeyRequest> &keys) {
	std::vector<Judgement> judged(keys.size());
	if (keys.empty()) {
		return judged;
	}
	const std::string schema = sql.CurrentSchema();
	std::vector<std::pair<size_t, plan::RelPtr>> to_count;
	for (size_t i = 0; i < keys.size(); ++i) {
		auto &key = keys[i];
		to_count.push_back(
		    {i, OrphanRows(schema, key.child_table, key.column, schema, key.parent_table, key.parent_key)});
	}
	std::map<size_t, std::string> counts;
	bool ran = CountOrphansFromValues(sql, schema, keys, counts) || CountOrphans(sql, std::move(to_count), counts);
	std::vector<KeyRequest> again;
	std::vector<size_t> again_at;
	for (size_t i = 0; i < keys.size(); ++i) {
		auto count = counts.find(i);
		if (ran && count != counts.end() && count->second == "0") {
			auto &key = keys[i];
			judged[i].entry = ForeignKeyEntry {key.child_table, key.column, key.parent_table, key.parent_key};
		} else {
			again.push_back(keys[i]);
			again_at.push_back(i);
		}
	}
	auto full = JudgeForeignKeys(sql, again, true);
	for (size_t j = 0; j < again.size(); ++j) {
		judged[again_at[j]] = std::move(full[j]);
	}
	return judged;
}

// Rows are judged together; as when they were judged one at a time, the keys
// before the first refused row are recorded and the statement fails with that
// row's refusal.
std::vector<ScalarOutput> RegisterForeignKeys(CallContext &call, const std::vector<std::vector<Arg>> &rows) {
	std::vector<KeyRequest> keys;
	std::optional<std::string> bad_arguments;
	for (auto &a : rows) {
		try {
			keys.push_back({RequireText(kFn, a[0], "child table"), RequireText(kFn, a[1], "foreign-key column"),
			                RequireText(kFn, a[2], "parent table"), RequireText(kFn, a[3], "parent key column")});
		} catch (const FunctionError &error) {
			bad_arguments = error.what();
			break;
		}
	}
	std::vector<Judgement> judged;
	if (!keys.empty()) {
		SqlSession sql = Session(kFn, call);
		judged = JudgeForeignKeys(sql, keys);
	}
	for (auto &judgement : judged) {
		if (!judgement.entry) {
			throw FunctionError(judgement.refusal);
		}
		try {
			call.state.catalog.UpsertForeignKey(std::move(*judgement.entry));
		} catch (const CatalogError &error) {
			throw FunctionError(kFn + ": " + error.what());
		}
	}
	if (bad_arguments) {
		throw FunctionError(*bad_arguments);
	}
	return std::vector<ScalarOutput>(rows.size(), true);
}

// The registered keys over `written` (every key without it) judged again:
// on their rows alone with `rows_only`; the broken ones dropped and reported.
std::string Recheck(CallContext &call, const std::optional<std::set<std::string>> &written,
                    const std::set<std::string> &removed_only, bool rows_only,
                    const SetColumns &set_columns = {}) {
	SqlSession sql = Session(kRecheckFn, call);
	std::vector<KeyRequest> keys;
	for (auto &key : ForeignKeysDueOver(call.state.catalog, written, removed_only, set_columns)) {
		keys.push_back({key.child_table, key.column, key.parent_table, key.parent_key});
	}
	auto judged = rows_only ? JudgeRowsOfKeys(sql, keys) : JudgeForeignKeys(sql, keys, true);
	std::string report = "[";
	for (size_t i = 0; i < keys.size(); ++i) {
		if (judged[i].entry) {
			continue;
		}
		const auto &key = keys[i];
		call.state.catalog.RemoveForeignKey(key.child_table, key.column);
		JsonObjectWriter entry;
		entry.RawField("params", "[" + JsonString(key.child_table) + "," + JsonString(key.column) + "," +
		                             JsonString(key.parent_table) + "," + JsonString(key.parent_key) + "]");
		entry.Field("error", judged[i].refusal);
		report += (report.size() > 1 ? "," : "") + entry.Finish();
	}
	return report + "]";
}

// Judges the registered keys again; answers a JSON array of the dropped ones:
// [{"params": [child table, column, parent table, parent key], "error": "..."}].
// With an argument, a JSON array of table names, only the keys whose child or
// parent table is named are judged: a write elsewhere cannot break a key. A
// second argument 'rows' says the tables' shape is as it was when the keys
// were judged (the caller saw no DDL since): only their rows are judged. A
// third, a JSON array of those written tables that only lost rows (deletes):
// a child table losing rows orphans no value, so only the keys whose parent
// table it is are judged for it. A fourth, a JSON array of table and column
// names in turn ([table, column, table, column, ...]), names for each written
// table whose writes only updated rows the columns they set: a key neither of
// whose columns was set there is not judged for it.
ScalarOutput RecheckForeignKeys(CallContext &call, const std::vector<Arg> &a) {
	std::optional<std::set<std::string>> written;
	std::set<std::string> removed_only;
	SetColumns set_columns;
	bool rows_only = false;
	if (a.size() > 3) {
		auto text = RequireText(kRecheckFn, a[3], "columns the written tables' updates set");
		auto names = ParseJsonStringArray(text);
		if (!names || names->size() % 2 != 0) {
			throw FunctionError(kRecheckFn +
			                    ": the columns the updates set must be a JSON array of table and column names "
			                    "in turn, got " +
			                    Utf8Excerpt(text, 200));
		}
		for (size_t i = 0; i < names->size(); i += 2) {
			set_columns[AsciiLower((*names)[i])].insert(AsciiLower((*names)[i + 1]));
		}
	}
	if (a.size() > 2) {
		auto text = RequireText(kRecheckFn, a[2], "tables that only lost rows");
		auto names = ParseJsonStringArray(text);
		if (!names) {
			throw FunctionError(kRecheckFn + ": the tables that only lost rows must be a JSON array of strings, got " +
			                    Utf8Excerpt(text, 200));
		}
		for (auto &name : *names) {
			removed_only.insert(AsciiLower(name));
		}
	}
	if (a.size() > 1) {
		auto mode = RequireText(kRecheckFn, a[1], "what to judge");
		if (mode != "rows") {
			throw FunctionError(kRecheckFn + ": the second argument must be 'rows', got '" + Utf8Excerpt(mode, 200) +
			                    "'");
		}
		rows_only = true;
	}
	if (!a.empty()) {
		auto text = RequireText(kRecheckFn, a[0], "written tables");
		auto names = ParseJsonStringArray(text);
		if (!names) {
			throw FunctionError(kRecheckFn + ": the written tables must be a JSON array of strings, got " +
			                    Utf8Excerpt(text, 200));
		}
		written.emplace();
		for (auto &name : *names) {
			written->insert(AsciiLower(name));
		}
	}
	return Recheck(call, written, removed_only, rows_only, set_columns);
}

} // namespace

namespace {

// Whether a write of `table` set `column`: true unless the table's writes set
// only columns known to leave it out.
bool MaySet(const SetColumns &set_columns, const std::string &table, const std::string &column) {
	auto found = set_columns.find(table);
	return found == set_columns.end() || found->second.count(AsciiLower(column)) > 0;
}

} // namespace

std::vector<ForeignKeyEntry> ForeignKeysDueOver(const Catalog &catalog,
                                                const std::optional<std::set<std::string>> &written,
                                                const std::set<std::string> &removed_only,
                                                const SetColumns &set_columns) {
	std::vector<ForeignKeyEntry> due;
	for (auto &key : catalog.ForeignKeys()) {
		auto child = AsciiLower(key.child_table);
		auto parent = AsciiLower(key.parent_table);
		// A child row gains an orphan value only where its key column was set;
		// a parent loses a key only where rows went or its key column was set.
		bool child_may_orphan = !written || (written->count(child) && !removed_only.count(child) &&
		                                     MaySet(set_columns, child, key.column));
		bool parent_may_lose = !written || (written->count(parent) && MaySet(set_columns, parent, key.parent_key));
		if (!child_may_orphan && !parent_may_lose) {
			continue;
		}
		due.push_back(key);
	}
	return due;
}

// drev_register_fk_of_new_table(child table, column, parent table, parent key):
// a key over a table the caller has just made, empty, with `column` among its
// own key columns (a problem's constraint table, keyed by the concepts it
// ranges over). No row of an empty table can be an orphan, so only the parent
// key's uniqueness is left to know: a registered key onto the same parent key
// was judged on the tables' present shape (any change of shape has every key
// judged again), and the new key is registered on its word, with no statement.
// Without one the key is judged as drev_register_fk judges it.
ScalarDefinition ForeignKeyOfNewTableRegistration() {
	static const std::string fn = "drev_register_fk_of_new_table";
	return {fn, 4, DUCKDB_TYPE_BOOLEAN, [](CallContext &call, const std::vector<Arg> &a) -> ScalarOutput {
		        KeyRequest key {RequireText(fn, a[0], "child table"), RequireText(fn, a[1], "foreign-key column"),
		                        RequireText(fn, a[2], "parent table"), RequireText(fn, a[3], "parent key column")};
		        auto parent = AsciiLower(key.parent_table);
		        auto parent_key = AsciiLower(key.parent_key);
		        bool parent_judged = false;
		        for (auto &held : call.state.catalog.ForeignKeys()) {
			        if (AsciiLower(held.parent_table) == parent && AsciiLower(held.parent_key) == parent_key) {
				        parent_judged = true;
				        break;
			        }
		        }
		        std::optional<ForeignKeyEntry> entry;
		        if (parent_judged) {
			        // as judging a key column of a new table finds it: nullable as
			        // DuckDB reports a key column, and without an orphan
			        entry = ForeignKeyEntry {key.child_table, key.column, key.parent_table, key.parent_key, false};
		        } else {
			        SqlSession sql = Session(fn, call);
			        auto judged = JudgeForeignKeys(sql, {key});
			        if (!judged[0].entry) {
				        throw FunctionError(judged[0].refusal);
			        }
			        entry = std::move(judged[0].entry);
		        }
		        try {
			        call.state.catalog.UpsertForeignKey(std::move(*entry));
		        } catch (const CatalogError &error) {
			        throw FunctionError(fn + ": " + error.what());
		        }
		        return ScalarOutput(true);
	        }};
}

std::string RecheckForeignKeysOnRows(CallContext &call, const std::set<std::string> &written,
                                     const std::set<std::string> &removed_only) {
	std::set<std::string> lower, lower_removed;
	for (auto &name : written) {
		lower.insert(AsciiLower(name));
	}
	for (auto &name : removed_only) {
		lower_removed.insert(AsciiLower(name));
	}
	return Recheck(call, lower, lower_removed, true);
}

void RegisterForeignKeyRegistration(duckdb_connection connection, const StatePtr &state) {
	RegisterScalar(connection, state, {kFn, 4, DUCKDB_TYPE_BOOLEAN, nullptr, RegisterForeignKeys});
	RegisterScalar(connection, state, {kRecheckFn, 0, DUCKDB_TYPE_VARCHAR, RecheckForeignKeys});
	RegisterScalar(connection, state, {kRecheckFn, 1, DUCKDB_TYPE_VARCHAR, RecheckForeignKeys});
	RegisterScalar(connection, state, {kRecheckFn, 2, DUCKDB_TYPE_VARCHAR, RecheckForeignKeys});
	RegisterScalar(connection, state, {kRecheckFn, 3, DUCKDB_TYPE_VARCHAR, RecheckForeignKeys});
	RegisterScalar(connection, state, {kRecheckFn, 4, DUCKDB_TYPE_VARCHAR, RecheckForeignKeys});
	RegisterScalar(connection, state, ForeignKeyOfNewTableRegistration());
}

} // namespace drev
