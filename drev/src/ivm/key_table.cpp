// A flat, open-addressed table of fixed-width integer keys. See key_table.hpp.
#include "ivm/key_table.hpp"

#include <algorithm>
#include <stdexcept>

namespace drev::ivm {

size_t KeyTable::SlotOf(uint32_t index, uint64_t hash) const {
	size_t mask = slots_.size() - 1;
	for (size_t slot = size_t(hash) & mask;; slot = (slot + 1) & mask) {
		if (uint32_t(slots_[slot]) == index + 1) {
			return slot;
		}
	}
}

void KeyTable::Grow() {
	size_t capacity = slots_.empty() ? 16 : slots_.size();
	while ((size_ + 1) * 3 > capacity) {
		capacity *= 2;
	}
	Rebuild(capacity);
}

uint32_t KeyTable::Place(const uint32_t *key, uint64_t tag, size_t slot, bool reused) {
	if (reused) {
		--tombstones_;
	}
	uint32_t index;
	if (!free_.empty()) {
		index = free_.back();
		free_.pop_back();
		std::copy(key, key + width_, keys_.begin() + ptrdiff_t(size_t(index) * width_));
		live_[index] = true;
	} else {
		if (live_.size() >= size_t(kAbsent) - 1) {
			if (reused) {
				++tombstones_;
			}
			throw std::length_error("drev: an incremental view holds at most 4,294,967,293 rows per table");
		}
		index = uint32_t(live_.size());
		keys_.insert(keys_.end(), key, key + width_);
		live_.push_back(true);
	}
	slots_[slot] = (tag << 32) | uint64_t(index + 1);
	++size_;
	return index;
}

void KeyTable::Erase(uint32_t index) {
	slots_[SlotOf(index, Hash(Key(index), width_))] = kTombstone;
	live_[index] = false;
	free_.push_back(index);
	--size_;
	++tombstones_;
}

void KeyTable::Rebuild(size_t capacity) {
	std::vector<uint64_t> slots(capacity, 0);
	size_t mask = capacity - 1;
	for (uint64_t entry : slots_) {
		uint32_t index = uint32_t(entry);
		if (index == 0 || index == kTombstone) {
			continue;
		}
		uint64_t hash = Hash(Key(index - 1), width_);
		size_t slot = size_t(hash) & mask;
		while (slots[slot] != 0) {
			slot = (slot + 1) & mask;
		}
		slots[slot] = (Tag(Key(index - 1), hash) << 32) | uint64_t(index);
	}
	slots_ = std::move(slots);
	tombstones_ = 0;
}

} // namespace drev::ivm
