// Bulk rebuild of a relation's table. See table_rebuild.hpp.
#include "datalog/table_rebuild.hpp"

#include <algorithm>
#include <array>
#include <future>
#include <set>

#include "common/sql_text.hpp"
#include "compiler/printer.hpp"
#include "engine/interrupt.hpp"

namespace drev {

namespace {

// Separates column names in one text cell; no name holds it.
const char *const kUnitSeparator = "chr(31)";

std::vector<std::string> Split(const std::string &text, char separator) {
	std::vector<std::string> out;
	size_t start = 0;
	while (true) {
		auto end = text.find(separator, start);
		out.push_back(text.substr(start, end - start));
		if (end == std::string::npos) {
			return out;
		}
		start = end + 1;
	}
}

// The definition as the catalog renders it, to check a rebuilt table against.
std::optional<std::string> TableSql(SqlSession &sql, const std::string &table) {
	auto rows = sql.Query("SELECT sql FROM duckdb_tables() WHERE database_name = current_database() AND "
	                      "schema_name = current_schema() AND table_name = $1 AND NOT temporary",
	                      {table});
	if (rows.size() != 1 || !rows[0][0]) {
		return std::nullopt;
	}
	return *rows[0][0];
}

// A definition as the catalog renders it ("CREATE TABLE name(...)") without
// its name: two tables' texts compared so, whatever their names, are equal
// when their columns and constraints are. Nothing for another form.
std::optional<std::string> WithoutName(const std::string &sql) {
	const std::string head = "CREATE TABLE ";
	if (sql.compare(0, head.size(), head) != 0) {
		return std::nullopt;
	}
	size_t at = head.size();
	while (true) { // one part of a qualified name
		if (at < sql.size() && sql[at] == '"') {
			for (++at;; ++at) {
				if (at >= sql.size()) {
					return std::nullopt;
				}
				if (sql[at] == '"') {
					if (at + 1 < sql.size() && sql[at + 1] == '"') {
						++at; // a doubled quote inside the name
						continue;
					}
					++at;
					break;
				}
			}
		} else {
			while (at < sql.size() && sql[at] != '.' && sql[at] != '(' && sql[at] != '"' && sql[at] != ' ') {
				++at;
			}
		}
		if (at < sql.size() && sql[at] == '.') {
			++at;
			continue;
		}
		break;
	}
	if (at >= sql.size() || sql[at] != '(') {
		return std::nullopt;
	}
	return sql.substr(at);
}

// A text cell of a chunk; nothing for NULL.
std::optional<std::string> TextCell(duckdb_data_chunk chunk, idx_t column, idx_t row) {
	auto vector = duckdb_data_chunk_get_vector(chunk, column);
	auto *validity = duckdb_vector_get_validity(vector);
	if (validity && !duckdb_validity_row_is_valid(validity, row)) {
		return std::nullopt;
	}
	auto &value = static_cast<duckdb_string_t *>(duckdb_vector_get_data(vector))[row];
	return std::string(duckdb_string_t_data(&value), duckdb_string_t_length(value));
}

// Throws unless every column of a catalog read is text.
void RequireText(const std::vector<duckdb_type> &types) {
	for (auto type : types) {
		if (type != DUCKDB_TYPE_VARCHAR) {
			throw InternalSqlError("drev: a catalog read answered other than text");
		}
	}
}

// One statement reading (what, table oid, and two cells) of the table that
// `where` names in duckdb_constraints() and duckdb_indexes() and `where_t` in
// duckdb_tables() AS t: a constraint's type and columns, an index's oid and
// definition, a dependent's oid (a row with none for the table itself).
std::string DefinitionPartsSql(const std::string &where, const std::string &where_t) {
	return std::string("SELECT 'c', table_oid::VARCHAR, constraint_type, array_to_string(constraint_column_names, ") +
	       kUnitSeparator + ") FROM duckdb_constraints() WHERE " + where +
	       " UNION ALL SELECT 'i', table_oid::VARCHAR, index_oid::VARCHAR, sql FROM duckdb_indexes() WHERE " + where +
	       " UNION ALL SELECT 'd', t.table_oid::VARCHAR, d.refobjid::VARCHAR, NULL FROM duckdb_tables() AS t "
	       "LEFT JOIN duckdb_dependencies() AS d ON d.objid = t.table_oid WHERE " +
	       where_t + " AND NOT t.temporary";
}

// SELECT t.* FROM table AS t LIMIT 0: the table's columns and types, no rows.
std::unique_ptr<plan::Statement> EmptyCopy(const std::string &table) {
	auto star = std::make_unique<plan::Scalar>();
	star->kind = plan::ScalarKind::Star;
	star->alias = "t";
	std::vector<plan::ProjectItem> items;
	items.push_back({std::move(star), ""});
	return plan::LimitZero(plan::MakeStatement(plan::MakeProject(plan::MakeScan({table}, "t"), std::move(items))));
}

// A rebuilt table whose definition came out other than the old one's.
struct Mismatch {};

} // namespace

std::optional<datalog::TableShape> ReadTableShape(SqlSession &sql, const std::string &table) {
	// Each catalog function walks the whole catalog, a millisecond or more a
	// statement: the table's constraints, indexes and dependents are read on
	// the connection for reads, at once with its definition and columns here,
	// each side in one statement. That connection takes no parameters: the
	// name goes there as a quoted literal, and what it read is checked to be
	// of the table read here (by its oid), else read again here.
	auto named = [](const std::string &name, const std::string &of = "") {
		return of + "database_name = current_database() AND " + of + "schema_name = current_schema() AND " + of +
		       "table_name = " + name;
	};
	auto literal = QuoteString(table);
	using Found = std::vector<std::array<std::optional<std::string>, 4>>;
	auto beside = std::async(std::launch::async, [&sql, where = named(literal), where_t = named(literal, "t.")] {
		Found found;
		sql.ReadBeside(DefinitionPartsSql(where, where_t), RequireText, [&](ResultChunk chunk) {
			for (idx_t r = 0, n = duckdb_data_chunk_get_size(chunk.get()); r < n; ++r) {
				found.push_back({TextCell(chunk.get(), 0, r), TextCell(chunk.get(), 1, r), TextCell(chunk.get(), 2, r),
				                 TextCell(chunk.get(), 3, r)});
			}
		});
		return found;
	});
	// (what, place, and four cells): the table's oid, definition and comment;
	// each column's name, default, nullability, type and comment, in order
	auto rows = sql.Query("SELECT w, a, b, c, d, e FROM (SELECT 't' AS w, -1 AS place, table_oid::VARCHAR AS a, sql AS b, "
	                      "comment AS c, NULL AS d, NULL AS e FROM duckdb_tables() WHERE " +
	                          named("$1") +
	                          " AND NOT temporary UNION ALL SELECT 'k', column_index, column_name, column_default, "
	                          "is_nullable::VARCHAR, data_type, comment FROM duckdb_columns() WHERE " +
	                          named("$1") + ") ORDER BY w DESC, place",
	                      {table});
	Found found;
	try {
		found = beside.get();
	} catch (const InternalSqlError &) {
		// read again below, where a failure is the call's
	}
	if (rows.empty() || rows[0][0] != "t" || !rows[0][1] || !rows[0][2] ||
	    (rows.size() > 1 && rows[1][0] == "t")) {
		return std::nullopt;
	}
	datalog::TableShape shape;
	auto oid = *rows[0][1];
	shape.sql = *rows[0][2];
	if (rows[0][3] && !rows[0][3]->empty()) {
		shape.comment = rows[0][3];
	}
	for (size_t r = 1; r < rows.size(); ++r) {
		auto &row = rows[r];
		datalog::TableShape::Column column;
		column.name = row[1].value_or("");
		column.default_value = row[2];
		column.nullable = row[3] != "false";
		column.type = row[4].value_or("");
		if (row[5] && !row[5]->empty()) {
			column.comment = row[5];
		}
		shape.columns.push_back(std::move(column));
	}
	// The read beside answers at least the table's own row of dependents.
	bool same = !found.empty() && std::all_of(found.begin(), found.end(), [&](const auto &row) { return row[1] == oid; });
	if (!same) {
		// Another table of the name read beside (made again meanwhile), or
		// the read failed: read by this table's oid here.
		auto number = std::to_string(std::stoll(oid));
		found.clear();
		for (auto &row : sql.Query(DefinitionPartsSql("table_oid = " + number, "t.table_oid = " + number))) {
			found.push_back({row[0], row[1], row[2], row[3]});
		}
	}
	std::set<std::string> indexes;
	for (auto &row : found) {
		if (row[0] == "c") {
			shape.constraints.push_back({row[2].value_or(""), Split(row[3].value_or(""), '\x1f')});
		} else if (row[0] == "i") {
			indexes.insert(row[2].value_or(""));
			shape.index_sql.push_back(row[3]);
		}
	}
	// A dependency's objid is the entry needed, its refobjid the one that
	// needs it: the table's own indexes need it and are made again.
	shape.dependents = size_t(std::count_if(found.begin(), found.end(), [&](const auto &row) {
		return row[0] == "d" && row[2] && !indexes.count(*row[2]);
	}));
	return shape;
}

bool RebuildTable(SqlSession &sql, const std::string &table, const datalog::TableShape &shape,
                  const std::function<void(const std::string &build)> &fill, const std::function<void()> &in_swap,
                  std::string &why, const std::function<void()> &before_swap, bool fill_makes_copy) {
	auto build = "__drev_rebuild__" + table;
	auto plan = datalog::PlanRebuild(shape, table, build, why);
	if (!plan) {
		return false;
	}
	bool open = false;
	auto undo = [&] {
		// Both best effort: the failure being reported is the first one.
		if (open) {
			try {
				sql.Execute(PrintCommand(plan::Rollback()));
			} catch (const InternalSqlError &) {
			}
		}
		try {
			sql.Execute(PrintCommand(plan::DropTable(build)));
		} catch (const InternalSqlError &) {
		}
	};
	try {
		// The copy is filled and keyed where nobody looks; only the swap is seen.
		if (!fill_makes_copy) {
			sql.Execute(PrintCommand(plan::CreateTableAs(build, EmptyCopy(table), false, true)));
		}
		// A request since the evaluation began stops it between these statements
		// too: one begun after the request is not stopped by it while it runs.
		InterruptWatch().ThrowIfRequested();
		fill(build);
		for (auto &statement : plan->finish) {
			InterruptWatch().ThrowIfRequested();
			sql.Execute(statement);
		}
		if (before_swap) {
			before_swap();
		}
		// A request while the copy was filled and keyed (statements that may not
		// look for it) stops the rebuild before the swap makes it seen.
		InterruptWatch().ThrowIfRequested();
		if (sql.InSettleTransaction()) {
			// Inside the settle's transaction: the copy it made is not seen
			// beside, and a swap found wrong could not be rolled back alone, so
			// the definition is compared here before the swap.
			auto copy = TableSql(sql, build);
			auto mine = copy ? WithoutName(*copy) : std::nullopt;
			if (!mine || mine != WithoutName(shape.sql)) {
				throw Mismatch {};
			}
			for (auto &statement : plan->swap) {
				sql.Execute(statement);
			}
			in_swap();
			InterruptWatch().ThrowIfRequested();
			return true;
		}

		// The copy's definition, read beside the swap's first statements: the
		// table's own once renamed, but for the name.
		auto built = std::async(std::launch::async, [&sql, literal = QuoteString(build)] {
			std::optional<std::string> found;
			sql.ReadBeside(
			    "SELECT sql FROM duckdb_tables() WHERE database_name = current_database() AND schema_name = "
			    "current_schema() AND table_name = " +
			        literal + " AND NOT temporary",
			    RequireText, [&](ResultChunk chunk) {
				    if (duckdb_data_chunk_get_size(chunk.get()) == 1) {
					    found = TextCell(chunk.get(), 0, 0);
				    }
			    });
			return found;
		});
		auto same_definition = [&] {
			std::optional<std::string> copy;
			try {
				copy = built.get();
			} catch (const InternalSqlError &) {
				return TableSql(sql, table) == shape.sql; // read again, in the swap
			}
			auto mine = copy ? WithoutName(*copy) : std::nullopt;
			return mine && mine == WithoutName(shape.sql);
		};
		try {
			sql.Execute(PrintCommand(plan::Begin()));
			open = true;
			for (auto &statement : plan->swap) {
				sql.Execute(statement);
			}
		} catch (...) {
			if (built.valid()) {
				built.wait();
			}
			throw;
		}
		if (!same_definition()) {
			throw Mismatch {};
		}
		in_swap();
		InterruptWatch().ThrowIfRequested();
		open = false; // a failed COMMIT ends the transaction by itself
		sql.Execute(PrintCommand(plan::Commit()));
	} catch (const Mismatch &) {
		undo();
		why = "its definition would not come out the same";
		return false;
	} catch (...) {
		undo();
		throw;
	}
	return true;
}

namespace {

// Runs `body` between the statements `open` and `close`; when it throws,
// `undo` runs instead of `close` (best effort: the error going on is the first one).
void Bracketed(const StatementRunner &run, const std::string &open, const std::function<void()> &body,
               const std::string &close, const std::string &undo) {
	run(open);
	try {
		body();
	} catch (...) {
		try {
			run(undo);
		} catch (const InternalSqlError &) {
		}
		throw;
	}
	run(close);
}

StatementRunner OnStatementConnection(SqlSession &sql) {
	return [&sql](const std::string &text) { sql.Execute(text); };
}

} // namespace

void WithoutInsertionOrder(const StatementRunner &run, const std::function<void()> &body) {
	// SESSION: a plain SET of this setting would change it for every connection.
	auto reset = PrintCommand(plan::ResetSession("preserve_insertion_order"));
	Bracketed(run,
	          PrintCommand(plan::SetSession("preserve_insertion_order", plan::MakeLiteral(plan::LiteralKind::False, ""))),
	          body, reset, reset);
}

void WithoutInsertionOrder(SqlSession &sql, const std::function<void()> &body) {
	WithoutInsertionOrder(OnStatementConnection(sql), body);
}

void InTransaction(SqlSession &sql, const std::function<void()> &body) {
	if (sql.InSettleTransaction()) {
		body(); // inside the settle's own, which commits or rolls back the whole
		return;
	}
	Bracketed(OnStatementConnection(sql), PrintCommand(plan::Begin()), body, PrintCommand(plan::Commit()),
	          PrintCommand(plan::Rollback()));
}

} // namespace drev
