// 128-bit integers, as DuckDB stores them (an upper and a lower 64-bit half),
// converted to doubles for native inference.
#pragma once

#include <cstdint>

namespace drev {

// upper * 2^64 + lower, both halves unsigned.
inline double UnsignedWideToDouble(uint64_t upper, uint64_t lower) {
	return static_cast<double>(upper) * 18446744073709551616.0 + static_cast<double>(lower);
}

// A signed value is converted through its magnitude: upper * 2^64 + lower
// would cancel to 0 for a small negative one such as -3 (upper -1, lower 2^64 - 3).
inline double SignedWideToDouble(int64_t upper, uint64_t lower) {
	uint64_t high = static_cast<uint64_t>(upper);
	if (upper >= 0) {
		return UnsignedWideToDouble(high, lower);
	}
	uint64_t low = ~lower + 1;
	return -UnsignedWideToDouble(~high + (low == 0 ? 1 : 0), low);
}

} // namespace drev
