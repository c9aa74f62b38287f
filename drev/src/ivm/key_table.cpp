// A flat, open-addressed table of fixed-width integer keys. See key_table.hpp.
#include "ivm/key_table.hpp"

#include <algorithm>
#include <stdexcept>

namespace drev::ivm {

uint64_t KeyTable::Hash(const uint32_t *key, size_t width) {
	uint64_t hash = 0x9E3779B97F4A7C15ull;
	for (size_t at = 0; at < width; ++at) {
		hash = (hash ^ uint64_t(key[at])) * 0xFF51AFD7ED558CCDull;
		hash ^= hash >> 32;
	}
	// a final mix, so that the low bits (the slot) and the high ones (the tag) both vary
	hash *= 0xC4CEB9FE1A85EC53ull;
	return hash ^ (hash >> 29);
}

bool KeyTable::Equal(uint32_t index, const uint32_t *key) const {
	const uint32_t *held = Key(index);
	for (size_t at = 0; at < width_; ++at) {
		if (held[at] != key[at]) {
			return false;
		}
	}
	return true;
}

uint32_t KeyTable::Find(const uint32_t *key) const {
	if (slots_.empty()) {
		return kAbsent;
	}
	uint64_t hash = Hash(key, width_);
	uint64_t tag = hash >> 32;
	size_t mask = slots_.size() - 1;
	for (size_t slot = size_t(hash) & mask;; slot = (slot + 1) & mask) {
		uint64_t entry = slots_[slot];
		uint32_t index = uint32_t(entry);
		if (index == 0) {
			return kAbsent;
		}
		if (index != kTombstone && (entry >> 32) == tag && Equal(index - 1, key)) {
			return index - 1;
		}
	}
}

size_t KeyTable::SlotOf(uint32_t index, uint64_t hash) const {
	size_t mask = slots_.size() - 1;
	for (size_t slot = size_t(hash) & mask;; slot = (slot + 1) & mask) {
		if (uint32_t(slots_[slot]) == index + 1) {
			return slot;
		}
	}
}

uint32_t KeyTable::Insert(const uint32_t *key, bool &added) {
	added = false;
	if ((size_ + tombstones_ + 1) * 4 > slots_.size() * 3) {
		// grow while the keys alone pass half the slots; else only the tombstones go
		size_t capacity = slots_.empty() ? 16 : slots_.size();
		while ((size_ + 1) * 2 > capacity) {
			capacity *= 2;
		}
		Rebuild(capacity);
	}
	uint64_t hash = Hash(key, width_);
	uint64_t tag = hash >> 32;
	size_t mask = slots_.size() - 1;
	size_t target = slots_.size(); // the first tombstone passed, reused
	size_t slot = size_t(hash) & mask;
	for (;; slot = (slot + 1) & mask) {
		uint64_t entry = slots_[slot];
		uint32_t index = uint32_t(entry);
		if (index == 0) {
			break;
		}
		if (index == kTombstone) {
			if (target == slots_.size()) {
				target = slot;
			}
			continue;
		}
		if ((entry >> 32) == tag && Equal(index - 1, key)) {
			return index - 1;
		}
	}
	if (target == slots_.size()) {
		target = slot;
	} else {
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
			throw std::length_error("drev: an incremental view holds at most 4,294,967,293 rows per table");
		}
		index = uint32_t(live_.size());
		keys_.insert(keys_.end(), key, key + width_);
		live_.push_back(true);
	}
	slots_[target] = (tag << 32) | uint64_t(index + 1);
	++size_;
	added = true;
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
		slots[slot] = ((hash >> 32) << 32) | uint64_t(index);
	}
	slots_ = std::move(slots);
	tombstones_ = 0;
}

} // namespace drev::ivm
