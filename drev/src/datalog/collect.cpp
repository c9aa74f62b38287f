// See collect.hpp.
#include "datalog/collect.hpp"

#include <atomic>
#include <stdexcept>

namespace drev::memory {

PairCollector::PairCollector(const KeyDictionary &keys, PairSet &into) : keys_(keys), into_(&into) {
	if (!into.Matrix() || into.Nodes() < keys.Size() || keys.Textual()) {
		throw std::logic_error("drev: pairs are collected into a bit matrix over integer key codes only");
	}
}

PairCollector::PairCollector(const KeyDictionary &keys, std::vector<std::pair<Code, Code>> &into)
    : keys_(keys), list_(&into) {
	if (keys.Textual()) {
		throw std::logic_error("drev: pairs are collected over integer key codes only");
	}
}

void PairCollector::Add(const int64_t *left, const int64_t *right, const uint64_t *left_valid,
                        const uint64_t *right_valid, size_t count) {
	// Small nonnegative keys by index, others hashed; kNone when not seen.
	constexpr Code kNone = ~Code(0);
	const Code *direct = keys_.DirectCodes().data();
	uint64_t direct_size = keys_.DirectCodes().size();
	auto find = [&](int64_t value) {
		if (uint64_t(value) < direct_size) {
			return direct[value] - 1; // 0 (not seen) wraps to kNone
		}
		auto code = keys_.Find(value);
		return code ? *code : kNone;
	};
	uint64_t *words = into_ ? into_->Words() : nullptr;
	size_t row_words = into_ ? into_->RowWords() : 0;
	std::vector<std::pair<int64_t, int64_t>> aside;
	std::vector<std::pair<Code, Code>> listed;
	if (list_) {
		listed.reserve(count);
	}
	auto take = [&](size_t row) {
		Code a = find(left[row]), b = find(right[row]);
		if (a == kNone || b == kNone) {
			aside.emplace_back(left[row], right[row]);
			return;
		}
		if (list_) {
			listed.emplace_back(a, b);
			return;
		}
		uint64_t &word = words[size_t(a) * row_words + (b >> 6)];
		uint64_t mask = uint64_t(1) << (b & 63);
		// Most bits are set once: look before writing, so threads share the line
		if (!(std::atomic_ref<uint64_t>(word).load(std::memory_order_relaxed) & mask)) {
			std::atomic_ref<uint64_t>(word).fetch_or(mask, std::memory_order_relaxed);
		}
	};
	if (!left_valid && !right_valid) {
		for (size_t row = 0; row < count; ++row) {
			take(row);
		}
	} else {
		auto valid = [](const uint64_t *mask, size_t row) { return !mask || ((mask[row >> 6] >> (row & 63)) & 1); };
		for (size_t row = 0; row < count; ++row) {
			if (valid(left_valid, row) && valid(right_valid, row)) {
				take(row);
			}
		}
	}
	if (!aside.empty() || !listed.empty()) {
		std::lock_guard lock(aside_mutex_);
		aside_.insert(aside_.end(), aside.begin(), aside.end());
		if (list_) {
			list_->insert(list_->end(), listed.begin(), listed.end());
		}
	}
}

size_t PairCollector::Finish(KeyDictionary &keys) {
	if (&keys != &keys_) {
		throw std::logic_error("drev: pairs put aside are encoded by the dictionary they were read with");
	}
	std::vector<std::pair<Code, Code>> codes;
	codes.reserve(aside_.size());
	for (auto [left, right] : aside_) {
		codes.emplace_back(keys.Encode(left), keys.Encode(right));
	}
	if (list_) {
		list_->insert(list_->end(), codes.begin(), codes.end());
	} else {
		into_->Grow(keys.Size());
		for (auto [left, right] : codes) {
			into_->Insert(left, right);
		}
	}
	size_t count = aside_.size();
	aside_.clear();
	return count;
}

} // namespace drev::memory
