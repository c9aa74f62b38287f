// drev_datalog_sets(token, key) and drev_datalog_value(token, key): the
// scalars reading values the rule evaluator holds open for an UPDATE
// (datalog/open_values.hpp).
#include "functions/functions.hpp"

#include <stdexcept>
#include <string>

#include "datalog/open_values.hpp"
#include "engine/scalar.hpp"

namespace drev {

namespace {

// The values open under the chunk's token (one token for every row).
const SetValues &OpenValuesOf(duckdb_data_chunk input, const char *function) {
	auto token = duckdb_data_chunk_get_vector(input, 0);
	uint64_t *token_valid = duckdb_vector_get_validity(token);
	const SetValues *values = nullptr;
	if (!token_valid || duckdb_validity_row_is_valid(token_valid, 0)) {
		values = FindOpenSetValues(uint64_t(static_cast<int64_t *>(duckdb_vector_get_data(token))[0]));
	}
	if (!values) {
		throw std::runtime_error(std::string(function) +
		                         ": no values are open under that token (they exist only while the engine "
		                         "writes an evaluation's result)");
	}
	return *values;
}

template <bool kValue>
void Look(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) noexcept {
	const char *function = kValue ? kValueFunction : kSetsFunction;
	try {
		idx_t rows = duckdb_data_chunk_get_size(input);
		if (rows == 0) {
			return;
		}
		auto &values = OpenValuesOf(input, function);
		auto keys = duckdb_data_chunk_get_vector(input, 1);
		auto *key_data = static_cast<const int64_t *>(duckdb_vector_get_data(keys));
		const uint64_t *key_valid = duckdb_vector_get_validity(keys);
		if constexpr (kValue) {
			duckdb_vector_ensure_validity_writable(output);
			values.Values(key_data, key_valid, rows, static_cast<double *>(duckdb_vector_get_data(output)),
			              duckdb_vector_get_validity(output));
		} else {
			values.Sets(key_data, key_valid, rows, static_cast<bool *>(duckdb_vector_get_data(output)));
		}
	} catch (const std::exception &error) {
		duckdb_scalar_function_set_error(info, MessageOf(error).c_str());
	} catch (...) {
		duckdb_scalar_function_set_error(info, (std::string(function) + ": unknown error").c_str());
	}
}

} // namespace

// Volatile, since the values behind a token come and go; a row without a key
// reaches the function, which answers no value for it.
void RegisterDatalogValues(duckdb_connection connection) {
	const std::vector<duckdb_type> token_and_key {DUCKDB_TYPE_BIGINT, DUCKDB_TYPE_BIGINT};
	RegisterVectorScalar(connection, kSetsFunction, token_and_key, DUCKDB_TYPE_BOOLEAN, Look<false>);
	RegisterVectorScalar(connection, kValueFunction, token_and_key, DUCKDB_TYPE_DOUBLE, Look<true>);
}

} // namespace drev
