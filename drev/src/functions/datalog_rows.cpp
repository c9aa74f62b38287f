// drev_datalog_rows(token): the table function scanning rows the rule
// evaluator holds in memory (datalog/row_source.hpp).
#include "functions/functions.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>

#include "datalog/row_source.hpp"

namespace drev {

namespace {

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
			source = FindOpenRowSource(uint64_t(duckdb_get_int64(token.get())));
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
		duckdb_bind_set_error(info, MessageOf(error).c_str());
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
		duckdb_function_set_error(info, MessageOf(error).c_str());
	}
}

} // namespace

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

} // namespace drev
