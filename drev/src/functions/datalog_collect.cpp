// drev_datalog_collect(token, s, t): the scalar reading pairs of keys into a
// collector the rule evaluator holds open (datalog/open_collector.hpp).
#include "functions/functions.hpp"

#include <stdexcept>
#include <string>

#include "datalog/open_collector.hpp"
#include "engine/scalar.hpp"

namespace drev {

namespace {

void Collect(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) noexcept {
	try {
		idx_t rows = duckdb_data_chunk_get_size(input);
		auto *answer = static_cast<int64_t *>(duckdb_vector_get_data(output));
		if (rows == 0) {
			return;
		}
		auto token = duckdb_data_chunk_get_vector(input, 0);
		auto left = duckdb_data_chunk_get_vector(input, 1), right = duckdb_data_chunk_get_vector(input, 2);
		uint64_t *token_valid = duckdb_vector_get_validity(token);
		memory::PairCollector *collector = nullptr;
		if (!token_valid || duckdb_validity_row_is_valid(token_valid, 0)) {
			collector = FindOpenCollector(uint64_t(static_cast<int64_t *>(duckdb_vector_get_data(token))[0]));
		}
		if (!collector) {
			throw std::runtime_error(std::string(kCollectFunction) +
			                         ": no collector is open under that token (one exists only while the engine "
			                         "reads a relation back)");
		}
		uint64_t *left_valid = duckdb_vector_get_validity(left), *right_valid = duckdb_vector_get_validity(right);
		collector->Add(static_cast<int64_t *>(duckdb_vector_get_data(left)),
		               static_cast<int64_t *>(duckdb_vector_get_data(right)), left_valid, right_valid, rows);
		for (idx_t row = 0; row < rows; ++row) {
			bool taken = (!left_valid || duckdb_validity_row_is_valid(left_valid, row)) &&
			             (!right_valid || duckdb_validity_row_is_valid(right_valid, row));
			answer[row] = taken ? 1 : 0;
		}
	} catch (const std::exception &error) {
		duckdb_scalar_function_set_error(info, MessageOf(error).c_str());
	} catch (...) {
		duckdb_scalar_function_set_error(info, "drev: unknown error while collecting pairs");
	}
}

} // namespace

// Volatile, since each call's effect is the point; rows with a missing key
// reach the function, which skips them.
void RegisterDatalogCollect(duckdb_connection connection) {
	RegisterVectorScalar(connection, kCollectFunction, {DUCKDB_TYPE_BIGINT, DUCKDB_TYPE_BIGINT, DUCKDB_TYPE_BIGINT},
	                     DUCKDB_TYPE_BIGINT, Collect);
}

} // namespace drev
