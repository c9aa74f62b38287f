#include "inference/key_index.hpp"

#include <algorithm>
#include <climits>
#include <cstring>

namespace drev::inference {

KeyIndex::KeyIndex(const KeyTexts &keys) : keys_(keys) {
	size_t capacity = 16;
	while (capacity < keys.Size() * 2) {
		capacity *= 2;
	}
	mask_ = capacity - 1;
	slots_.assign(capacity, Slot {});
	for (size_t row = 0; row < keys.Size(); ++row) {
		if (keys.null[row]) {
			continue;
		}
		std::string_view key = keys.At(row);
		uint64_t hash = Hash(key);
		size_t at = hash & mask_;
		while (slots_[at].row != kEmpty && !Holds(slots_[at], hash, key)) {
			at = (at + 1) & mask_;
		}
		if (slots_[at].row == kEmpty) {
			Slot &slot = slots_[at];
			slot.hash = hash;
			slot.row = row;
			slot.length = static_cast<uint32_t>(std::min<size_t>(key.size(), UINT32_MAX));
			std::memcpy(slot.head, key.data(), std::min(key.size(), kHeadBytes));
		}
	}
}

size_t KeyIndex::Find(std::string_view key, uint64_t hash) const {
	for (size_t at = hash & mask_; slots_[at].row != kEmpty; at = (at + 1) & mask_) {
		if (Holds(slots_[at], hash, key)) {
			return slots_[at].row;
		}
	}
	return kMissing;
}

bool KeyIndex::Holds(const Slot &slot, uint64_t hash, std::string_view key) const {
	if (slot.hash != hash || slot.length != key.size() ||
	    std::memcmp(slot.head, key.data(), std::min(key.size(), kHeadBytes)) != 0) {
		return false;
	}
	return key.size() <= kHeadBytes || keys_.At(slot.row) == key;
}

} // namespace drev::inference
