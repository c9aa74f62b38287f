// Bulk rebuild of a relation's table. See table_rebuild.hpp.
#include "datalog/table_rebuild.hpp"

#include <future>
#include <tuple>

#include "common/sql_text.hpp"
#include "compiler/printer.hpp"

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

// SELECT t.* FROM table AS t LIMIT 0: the table's columns and types, no rows.
std::unique_ptr<plan::Statement> EmptyCopy(const std::string &table) {
	auto star = std::make_unique<plan::Scalar>();
	star->kind = plan::ScalarKind::Star;
	star->alias = "t";
	std::vector<plan::ProjectItem> items;
	items.push_back({std::move(star), ""});
	auto every = plan::MakeProject(plan::MakeScan({table}, "t"), std::move(items));
	auto none = plan::MakeUnary(plan::RelKind::Limit, std::move(every));
	none->limit = "0";
	return plan::MakeStatement(std::move(none));
}

// A rebuilt table whose definition came out other than the old one's.
struct Mismatch {};

} // namespace

std::optional<datalog::TableShape> ReadTableShape(SqlSession &sql, const std::string &table) {
	auto tables = sql.Query("SELECT table_oid::VARCHAR, sql, comment FROM duckdb_tables() WHERE database_name = "
	                        "current_database() AND schema_name = current_schema() AND table_name = $1 AND NOT "
	                        "temporary",
	                        {table});
	if (tables.size() != 1 || !tables[0][0] || !tables[0][1]) {
		return std::nullopt;
	}
	datalog::TableShape shape;
	auto oid = *tables[0][0];
	shape.sql = *tables[0][1];
	if (tables[0][2] && !tables[0][2]->empty()) {
		shape.comment = tables[0][2];
	}
	// Each catalog function walks the whole catalog, a few milliseconds a
	// statement: the constraints, indexes and dependents are read on the
	// connection for reads beside a statement, at once with the columns
	// here. That connection takes no parameters, so the oid, a number DuckDB
	// gave, is written as a number literal.
	auto beside = std::async(std::launch::async, [&sql, number = std::to_string(std::stoll(oid))] {
		std::tuple<std::vector<datalog::TableShape::Constraint>, std::vector<std::optional<std::string>>, size_t>
		    found {{}, {}, 0};
		auto &[constraints, indexes, dependents] = found;
		auto text = [](duckdb_data_chunk chunk, idx_t column, idx_t row) -> std::optional<std::string> {
			auto vector = duckdb_data_chunk_get_vector(chunk, column);
			auto *validity = duckdb_vector_get_validity(vector);
			if (validity && !duckdb_validity_row_is_valid(validity, row)) {
				return std::nullopt;
			}
			auto &value = static_cast<duckdb_string_t *>(duckdb_vector_get_data(vector))[row];
			return std::string(duckdb_string_t_data(&value), duckdb_string_t_length(value));
		};
		auto each_row = [&](const std::string &statement, const std::function<void(duckdb_data_chunk, idx_t)> &row) {
			sql.ReadBeside(
			    statement,
			    [](const std::vector<duckdb_type> &types) {
				    for (auto type : types) {
					    if (type != DUCKDB_TYPE_VARCHAR) {
						    throw InternalSqlError("drev: a catalog read answered other than text");
					    }
				    }
			    },
			    [&](ResultChunk chunk) {
				    for (idx_t r = 0, n = duckdb_data_chunk_get_size(chunk.get()); r < n; ++r) {
					    row(chunk.get(), r);
				    }
			    });
		};
		each_row(std::string("SELECT constraint_type, array_to_string(constraint_column_names, ") + kUnitSeparator +
		             ") FROM duckdb_constraints() WHERE table_oid = " + number,
		         [&](duckdb_data_chunk chunk, idx_t r) {
			         auto columns = Split(text(chunk, 1, r).value_or(""), '\x1f');
			         constraints.push_back({text(chunk, 0, r).value_or(""), std::move(columns)});
		         });
		each_row("SELECT sql FROM duckdb_indexes() WHERE table_oid = " + number,
		         [&](duckdb_data_chunk chunk, idx_t r) { indexes.push_back(text(chunk, 0, r)); });
		// A dependency's objid is the entry needed, its refobjid the one that needs it.
		each_row("SELECT count(*)::VARCHAR FROM duckdb_dependencies() WHERE objid = " + number +
		             " AND refobjid NOT IN (SELECT index_oid FROM duckdb_indexes() WHERE table_oid = " + number + ")",
		         [&](duckdb_data_chunk chunk, idx_t r) { dependents = std::stoull(text(chunk, 0, r).value_or("0")); });
		return found;
	});
	for (auto &row : sql.Query("SELECT column_name, column_default, is_nullable::VARCHAR, data_type, comment FROM "
	                           "duckdb_columns() WHERE table_oid = $1::BIGINT ORDER BY column_index",
	                           {oid})) {
		datalog::TableShape::Column column;
		column.name = row[0].value_or("");
		column.default_value = row[1];
		column.nullable = row[2] != "false";
		column.type = row[3].value_or("");
		if (row[4] && !row[4]->empty()) {
			column.comment = row[4];
		}
		shape.columns.push_back(std::move(column));
	}
	std::tie(shape.constraints, shape.index_sql, shape.dependents) = beside.get();
	return shape;
}

bool RebuildTable(SqlSession &sql, const std::string &table, const datalog::TableShape &shape,
                  const std::function<void(const std::string &build)> &fill, const std::function<void()> &in_swap,
                  std::string &why) {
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
		sql.Execute(PrintCommand(plan::CreateTableAs(build, EmptyCopy(table), false, true)));
		fill(build);
		for (auto &statement : plan->finish) {
			sql.Execute(statement);
		}

		sql.Execute(PrintCommand(plan::Begin()));
		open = true;
		for (auto &statement : plan->swap) {
			sql.Execute(statement);
		}
		if (TableSql(sql, table) != shape.sql) {
			throw Mismatch {};
		}
		in_swap();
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
void Bracketed(SqlSession &sql, const std::string &open, const std::function<void()> &body,
               const std::string &close, const std::string &undo) {
	sql.Execute(open);
	try {
		body();
	} catch (...) {
		try {
			sql.Execute(undo);
		} catch (const InternalSqlError &) {
		}
		throw;
	}
	sql.Execute(close);
}

} // namespace

void WithoutInsertionOrder(SqlSession &sql, const std::function<void()> &body) {
	// SESSION: a plain SET of this setting would change it for every connection.
	auto reset = PrintCommand(plan::ResetSession("preserve_insertion_order"));
	Bracketed(sql,
	          PrintCommand(plan::SetSession("preserve_insertion_order", plan::MakeLiteral(plan::LiteralKind::False, ""))),
	          body, reset, reset);
}

void InTransaction(SqlSession &sql, const std::function<void()> &body) {
	Bracketed(sql, PrintCommand(plan::Begin()), body, PrintCommand(plan::Commit()), PrintCommand(plan::Rollback()));
}

} // namespace drev
