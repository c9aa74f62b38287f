// Reading the cells of a result chunk the engine's own SQL produced: the typed
// values native inference takes from rows (texts, integers, numbers of any
// numeric type, DECIMAL and 128-bit integers included). Result chunks hold flat
// vectors.
//
// `Validity` and `TextOf` read a vector's mask and its texts in place, from the
// layouts duckdb.h documents: a loop over a chunk's rows then makes no call into
// DuckDB per cell, which for a whole table is most of the time spent reading it.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/capi.hpp"
#include "engine/wide_integers.hpp"

namespace drev {

// A vector's validity mask: 64-bit words, row r's bit r % 64 of word r / 64;
// no mask at all when every row is valid.
class Validity {
public:
	explicit Validity(duckdb_vector vector) : bits_(duckdb_vector_get_validity(vector)) {
	}
	bool operator()(idx_t row) const {
		return !bits_ || ((bits_[row / 64] >> (row % 64)) & 1) != 0;
	}

private:
	const uint64_t *bits_;
};

// A VARCHAR value: texts of up to 12 bytes are held inside the value itself,
// longer ones behind its pointer. A view, valid while its chunk is.
inline std::string_view TextOf(const duckdb_string_t &text) {
	uint32_t length = text.value.inlined.length;
	return std::string_view(length <= 12 ? text.value.inlined.inlined : text.value.pointer.ptr, length);
}

template <class T>
const T *VectorData(duckdb_vector vector) {
	return static_cast<const T *>(duckdb_vector_get_data(vector));
}

inline bool CellValid(duckdb_vector vector, idx_t row) {
	return Validity(vector)(row);
}

template <class T>
T CellAt(duckdb_vector vector, idx_t row) {
	return VectorData<T>(vector)[row];
}

// A view of a VARCHAR cell, valid while its chunk is.
inline std::string_view CellText(duckdb_vector vector, idx_t row) {
	return TextOf(VectorData<duckdb_string_t>(vector)[row]);
}

// Whether every value of an integer type is a BIGINT's, unchanged.
inline bool FitsInBigint(duckdb_type type) {
	switch (type) {
	case DUCKDB_TYPE_TINYINT:
	case DUCKDB_TYPE_SMALLINT:
	case DUCKDB_TYPE_INTEGER:
	case DUCKDB_TYPE_BIGINT:
	case DUCKDB_TYPE_UTINYINT:
	case DUCKDB_TYPE_USMALLINT:
	case DUCKDB_TYPE_UINTEGER:
		return true;
	default:
		return false;
	}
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
