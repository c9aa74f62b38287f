// See compared_values.hpp.
#include "datalog/compared_values.hpp"

namespace drev {

std::optional<size_t> ComparedWidth(duckdb_type type) {
	switch (type) {
	case DUCKDB_TYPE_VARCHAR:
		return 0;
	case DUCKDB_TYPE_BOOLEAN:
	case DUCKDB_TYPE_TINYINT:
	case DUCKDB_TYPE_UTINYINT:
		return 1;
	case DUCKDB_TYPE_SMALLINT:
	case DUCKDB_TYPE_USMALLINT:
		return 2;
	case DUCKDB_TYPE_INTEGER:
	case DUCKDB_TYPE_UINTEGER:
	case DUCKDB_TYPE_DATE:
		return 4;
	case DUCKDB_TYPE_BIGINT:
	case DUCKDB_TYPE_UBIGINT:
	case DUCKDB_TYPE_TIME:
	case DUCKDB_TYPE_TIMESTAMP:
	case DUCKDB_TYPE_TIMESTAMP_S:
	case DUCKDB_TYPE_TIMESTAMP_MS:
	case DUCKDB_TYPE_TIMESTAMP_NS:
	case DUCKDB_TYPE_TIMESTAMP_TZ:
		return 8;
	case DUCKDB_TYPE_HUGEINT:
	case DUCKDB_TYPE_UHUGEINT:
	case DUCKDB_TYPE_UUID:
		return 16;
	default:
		return std::nullopt;
	}
}

bool AppendComparedValue(std::string &out, duckdb_vector vector, size_t width, idx_t row) {
	auto *validity = duckdb_vector_get_validity(vector);
	if (validity && !duckdb_validity_row_is_valid(validity, row)) {
		out.push_back(0);
		return false;
	}
	out.push_back(1);
	auto *data = static_cast<char *>(duckdb_vector_get_data(vector));
	if (width == 0) {
		auto *text = reinterpret_cast<duckdb_string_t *>(data) + row;
		uint32_t length = duckdb_string_t_length(*text);
		out.append(reinterpret_cast<const char *>(&length), sizeof length);
		out.append(duckdb_string_t_data(text), length);
		return true;
	}
	out.append(data + row * width, width);
	return true;
}

} // namespace drev
