// See open_values.hpp.
#include "datalog/open_values.hpp"

#include <string>

#include "datalog/open_tokens.hpp"

namespace drev {

namespace {

OpenTokens<const SetValues> &OpenValues() {
	static OpenTokens<const SetValues> values;
	return values;
}

bool ValidAt(const uint64_t *valid, size_t row) {
	return !valid || ((valid[row >> 6] >> (row & 63)) & 1);
}

} // namespace

uint8_t SetValues::StateAt(const int64_t *keys, const uint64_t *valid, size_t row, memory::Code &code) const {
	if (!ValidAt(valid, row)) {
		return kUnset;
	}
	auto found = keys_.Find(keys[row]);
	if (!found || *found >= state_.size()) {
		return kUnset;
	}
	code = *found;
	return state_[code];
}

void SetValues::Sets(const int64_t *keys, const uint64_t *valid, size_t rows, bool *out) const {
	memory::Code code = 0;
	for (size_t row = 0; row < rows; ++row) {
		out[row] = StateAt(keys, valid, row, code) != kUnset;
	}
}

void SetValues::Values(const int64_t *keys, const uint64_t *valid, size_t rows, double *out,
                       uint64_t *out_valid) const {
	memory::Code code = 0;
	for (size_t row = 0; row < rows; ++row) {
		if (StateAt(keys, valid, row, code) == kValue) {
			out[row] = value_[code];
		} else {
			out[row] = 0.0;
			out_valid[row >> 6] &= ~(uint64_t(1) << (row & 63));
		}
	}
}

OpenSetValues::OpenSetValues(const SetValues &values) : token_(OpenValues().Open(&values)) {
}

OpenSetValues::~OpenSetValues() {
	OpenValues().Close(token_);
}

plan::ScalarPtr OpenSetValues::Call(const char *function, plan::ScalarPtr key) const {
	std::vector<plan::ScalarPtr> args;
	args.push_back(plan::MakeLiteral(plan::LiteralKind::Number, std::to_string(token_)));
	args.push_back(plan::MakeCast(std::move(key), "BIGINT"));
	return plan::MakeFunction(function, std::move(args));
}

plan::ScalarPtr OpenSetValues::Sets(plan::ScalarPtr key) const {
	return Call(kSetsFunction, std::move(key));
}

plan::ScalarPtr OpenSetValues::Value(plan::ScalarPtr key) const {
	return Call(kValueFunction, std::move(key));
}

const SetValues *FindOpenSetValues(uint64_t token) {
	return OpenValues().Find(token);
}

} // namespace drev
