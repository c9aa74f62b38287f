// Bulk rebuild of a relation's table. See datalog_write_back.hpp.
#include "functions/datalog_write_back.hpp"

#include <atomic>
#include <map>
#include <mutex>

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

const char *const kRowsFunction = "drev_datalog_rows";

// The open row sources by token. A source is closed only after the statement
// scanning it has returned, so a bound scan never outlives its source.
std::mutex sources_mutex;
std::map<uint64_t, const RowSource *> sources;
uint64_t next_token = 1;

// Rows are handed out in blocks of a row group's size: each thread scans
// whole blocks, so every row group a parallel insert writes holds one run of
// consecutive rows (in key order when the source is).
constexpr size_t kBlockRows = 122880;

struct RowScan {
	const RowSource *source;
	std::atomic<size_t> next {0};
};

struct LocalRowScan {
	size_t at = 0, end = 0;
};

void BindRows(duckdb_bind_info info) noexcept {
	try {
		Value token(duckdb_bind_get_parameter(info, 0));
		const RowSource *source = nullptr;
		if (token && !duckdb_is_null_value(token.get())) {
			std::lock_guard lock(sources_mutex);
			auto found = sources.find(uint64_t(duckdb_get_int64(token.get())));
			source = found == sources.end() ? nullptr : found->second;
		}
		if (!source) {
			throw std::runtime_error(std::string(kRowsFunction) +
			                         ": no rows are open under that token (they exist only while the engine "
			                         "writes an evaluation's result)");
		}
		auto types = source->Types();
		for (size_t c = 0; c < types.size(); ++c) {
			LogicalType type = MakeType(types[c]);
			duckdb_bind_add_result_column(info, ("c" + std::to_string(c)).c_str(), type.get());
		}
		duckdb_bind_set_cardinality(info, source->Rows(), true);
		duckdb_bind_set_bind_data(info, const_cast<RowSource *>(source), nullptr);
	} catch (const std::exception &error) {
		duckdb_bind_set_error(info, error.what());
	}
}

void InitRows(duckdb_init_info info) noexcept {
	auto *source = static_cast<const RowSource *>(duckdb_init_get_bind_data(info));
	auto *scan = new RowScan {source};
	duckdb_init_set_init_data(info, scan, [](void *ptr) { delete static_cast<RowScan *>(ptr); });
	size_t blocks = (source->Rows() + kBlockRows - 1) / kBlockRows;
	duckdb_init_set_max_threads(info, std::max<size_t>(blocks, 1));
}

void InitLocalRows(duckdb_init_info info) noexcept {
	duckdb_init_set_init_data(info, new LocalRowScan, [](void *ptr) { delete static_cast<LocalRowScan *>(ptr); });
}

void ScanRows(duckdb_function_info info, duckdb_data_chunk output) noexcept {
	try {
		auto &scan = *static_cast<RowScan *>(duckdb_function_get_init_data(info));
		auto &local = *static_cast<LocalRowScan *>(duckdb_function_get_local_init_data(info));
		size_t total = scan.source->Rows();
		if (local.at == local.end) {
			size_t from = scan.next.fetch_add(kBlockRows);
			local.at = std::min(from, total);
			local.end = std::min(from + kBlockRows, total);
		}
		size_t count = std::min<size_t>(duckdb_vector_size(), local.end - local.at);
		if (count) {
			scan.source->Write(output, local.at, count);
			local.at += count;
		}
		duckdb_data_chunk_set_size(output, count);
	} catch (const std::exception &error) {
		duckdb_function_set_error(info, error.what());
	}
}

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
	for (auto &row : sql.Query(std::string("SELECT constraint_type, array_to_string(constraint_column_names, ") +
	                               kUnitSeparator + ") FROM duckdb_constraints() WHERE table_oid = $1::BIGINT",
	                           {oid})) {
		shape.constraints.push_back({row[0].value_or(""), Split(row[1].value_or(""), '\x1f')});
	}
	for (auto &row : sql.Query("SELECT sql FROM duckdb_indexes() WHERE table_oid = $1::BIGINT", {oid})) {
		shape.index_sql.push_back(row[0]);
	}
	// A dependency's objid is the entry needed, its refobjid the one that needs it.
	auto dependents = sql.Query("SELECT count(*)::VARCHAR FROM duckdb_dependencies() WHERE objid = $1::BIGINT AND "
	                            "refobjid NOT IN (SELECT index_oid FROM duckdb_indexes() WHERE table_oid = $1::BIGINT)",
	                            {oid});
	shape.dependents = dependents.empty() ? 0 : std::stoull(dependents[0][0].value_or("0"));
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

OpenRowSource::OpenRowSource(const RowSource &source) {
	std::lock_guard lock(sources_mutex);
	token_ = next_token++;
	sources[token_] = &source;
}

OpenRowSource::~OpenRowSource() {
	std::lock_guard lock(sources_mutex);
	sources.erase(token_);
}

std::string OpenRowSource::Scan() const {
	return std::string(kRowsFunction) + "(" + std::to_string(token_) + ")";
}

plan::RelPtr OpenRowSource::Rows(const std::string &alias, std::vector<std::string> columns) const {
	std::vector<plan::ScalarPtr> token;
	token.push_back(plan::MakeLiteral(plan::LiteralKind::Number, std::to_string(token_)));
	return plan::MakeFunctionScan(kRowsFunction, std::move(token), alias, std::move(columns));
}

void RegisterDatalogRows(duckdb_connection connection) {
	TableFunction function(duckdb_create_table_function());
	duckdb_table_function_set_name(function.get(), kRowsFunction);
	LogicalType token = MakeType(DUCKDB_TYPE_BIGINT);
	duckdb_table_function_add_parameter(function.get(), token.get());
	duckdb_table_function_set_bind(function.get(), BindRows);
	duckdb_table_function_set_init(function.get(), InitRows);
	duckdb_table_function_set_local_init(function.get(), InitLocalRows);
	duckdb_table_function_set_function(function.get(), ScanRows);
	if (duckdb_register_table_function(connection, function.get()) == DuckDBError) {
		throw std::runtime_error(std::string("drev: could not register function ") + kRowsFunction);
	}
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
