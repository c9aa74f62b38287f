// Values the rule evaluator sets on a column, handed to an UPDATE without a
// join: while they are open, the scalars `drev_datalog_sets(token, key)` and
// `drev_datalog_value(token, key)` (functions/datalog_values.cpp) answer, on
// every thread of the scan, whether a value is set at a key and which, so
//   UPDATE t SET c = drev_datalog_value(token, t.k) WHERE drev_datalog_sets(token, t.k)
// is one scan of the table where an UPDATE ... FROM rows would also build and
// probe a hash table of the rows.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "compiler/plan.hpp"
#include "datalog/memory.hpp"

namespace drev {

inline constexpr const char *kSetsFunction = "drev_datalog_sets";
inline constexpr const char *kValueFunction = "drev_datalog_value";

// The value set per key code, for integer keys only (the scalars take BIGINT
// keys). Read from many threads at once once filled; nothing changes it then.
class SetValues {
public:
	explicit SetValues(const memory::KeyDictionary &keys)
	    : keys_(keys), state_(keys.Size(), kUnset), value_(keys.Size()) {
	}
	void Set(memory::Code code, std::optional<double> value) {
		state_[code] = value ? kValue : kMissing;
		value_[code] = value.value_or(0.0);
	}
	// For `rows` keys (a row with its bit clear in `valid`, when given, has no
	// key): whether a value is set there.
	void Sets(const int64_t *keys, const uint64_t *valid, size_t rows, bool *out) const;
	// The value set at each key; a row set to no value, not set, or without a
	// key gets its bit in `out_valid` cleared.
	void Values(const int64_t *keys, const uint64_t *valid, size_t rows, double *out, uint64_t *out_valid) const;

private:
	static constexpr uint8_t kUnset = 0, kMissing = 1, kValue = 2;
	const memory::KeyDictionary &keys_;
	std::vector<uint8_t> state_;
	std::vector<double> value_;
	// The state of the key in row `row`.
	uint8_t StateAt(const int64_t *keys, const uint64_t *valid, size_t row, memory::Code &code) const;
};

// Opens `values` under a token of its own for as long as it lives.
class OpenSetValues {
public:
	explicit OpenSetValues(const SetValues &values);
	~OpenSetValues();
	OpenSetValues(const OpenSetValues &) = delete;
	OpenSetValues &operator=(const OpenSetValues &) = delete;
	// drev_datalog_sets(token, key): true where a value is set at the key.
	plan::ScalarPtr Sets(plan::ScalarPtr key) const;
	// drev_datalog_value(token, key): the value set there (NULL for none).
	plan::ScalarPtr Value(plan::ScalarPtr key) const;

private:
	uint64_t token_;
	plan::ScalarPtr Call(const char *function, plan::ScalarPtr key) const;
};

// The values open under `token`, or null. They are closed only after the
// statement calling the scalars has returned.
const SetValues *FindOpenSetValues(uint64_t token);

} // namespace drev
