// Reading single cells of a result chunk the engine's own SQL produced: the
// typed values native inference takes from rows (texts, integers, numbers of
// any numeric type, DECIMAL and 128-bit integers included).
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/capi.hpp"
#include "engine/wide_integers.hpp"

namespace drev {

inline bool CellValid(duckdb_vector vector, idx_t row) {
	uint64_t *validity = duckdb_vector_get_validity(vector);
	return !validity || duckdb_validity_row_is_valid(validity, row);
}

template <class T>
T CellAt(duckdb_vector vector, idx_t row) {
	return static_cast<T *>(duckdb_vector_get_data(vector))[row];
}

// A view of a VARCHAR cell, valid while its chunk is.
inline std::string_view CellText(duckdb_vector vector, idx_t row) {
	auto *strings = static_cast<duckdb_string_t *>(duckdb_vector_get_data(vector));
	return std::string_view(duckdb_string_t_data(&strings[row]), duckdb_string_t_length(strings[row]));
}

// The decimal digits of an integer cell, or nothing for a type that is no integer.
inline std::optional<std::string> CellIntegerText(duckdb_vector vector, duckdb_type type, idx_t row) {
	switch (type) {
	case DUCKDB_TYPE_TINYINT:
		return std::to_string(CellAt<int8_t>(vector, row));
	case DUCKDB_TYPE_SMALLINT:
		return std::to_string(CellAt<int16_t>(vector, row));
	case DUCKDB_TYPE_INTEGER:
		return std::to_string(CellAt<int32_t>(vector, row));
	case DUCKDB_TYPE_BIGINT:
		return std::to_string(CellAt<int64_t>(vector, row));
	case DUCKDB_TYPE_UTINYINT:
		return std::to_string(CellAt<uint8_t>(vector, row));
	case DUCKDB_TYPE_USMALLINT:
		return std::to_string(CellAt<uint16_t>(vector, row));
	case DUCKDB_TYPE_UINTEGER:
		return std::to_string(CellAt<uint32_t>(vector, row));
	case DUCKDB_TYPE_UBIGINT:
		return std::to_string(CellAt<uint64_t>(vector, row));
	default:
		return std::nullopt;
	}
}

// A numeric cell (booleans as 0 and 1, DECIMAL by its scale) as a double, or
// nothing for a type that is not a plain number.
inline std::optional<double> CellNumber(duckdb_vector vector, duckdb_type type, idx_t row) {
	switch (type) {
	case DUCKDB_TYPE_BOOLEAN:
		return CellAt<bool>(vector, row) ? 1.0 : 0.0;
	case DUCKDB_TYPE_TINYINT:
		return CellAt<int8_t>(vector, row);
	case DUCKDB_TYPE_SMALLINT:
		return CellAt<int16_t>(vector, row);
	case DUCKDB_TYPE_INTEGER:
		return CellAt<int32_t>(vector, row);
	case DUCKDB_TYPE_BIGINT:
		return static_cast<double>(CellAt<int64_t>(vector, row));
	case DUCKDB_TYPE_UTINYINT:
		return CellAt<uint8_t>(vector, row);
	case DUCKDB_TYPE_USMALLINT:
		return CellAt<uint16_t>(vector, row);
	case DUCKDB_TYPE_UINTEGER:
		return CellAt<uint32_t>(vector, row);
	case DUCKDB_TYPE_UBIGINT:
		return static_cast<double>(CellAt<uint64_t>(vector, row));
	case DUCKDB_TYPE_HUGEINT: {
		auto value = CellAt<duckdb_hugeint>(vector, row);
		return SignedWideToDouble(value.upper, value.lower);
	}
	case DUCKDB_TYPE_UHUGEINT: {
		auto value = CellAt<duckdb_uhugeint>(vector, row);
		return UnsignedWideToDouble(value.upper, value.lower);
	}
	case DUCKDB_TYPE_FLOAT:
		return CellAt<float>(vector, row);
	case DUCKDB_TYPE_DOUBLE:
		return CellAt<double>(vector, row);
	case DUCKDB_TYPE_DECIMAL: {
		// Stored as an integer of the declared scale.
		LogicalType logical(duckdb_vector_get_column_type(vector));
		double scale = std::pow(10.0, duckdb_decimal_scale(logical.get()));
		switch (duckdb_decimal_internal_type(logical.get())) {
		case DUCKDB_TYPE_SMALLINT:
			return CellAt<int16_t>(vector, row) / scale;
		case DUCKDB_TYPE_INTEGER:
			return CellAt<int32_t>(vector, row) / scale;
		case DUCKDB_TYPE_BIGINT:
			return static_cast<double>(CellAt<int64_t>(vector, row)) / scale;
		case DUCKDB_TYPE_HUGEINT: {
			auto value = CellAt<duckdb_hugeint>(vector, row);
			return SignedWideToDouble(value.upper, value.lower) / scale;
		}
		default:
			return std::nullopt;
		}
	}
	default:
		return std::nullopt;
	}
}

} // namespace drev
