// Key texts to numbers, for grounding a problem: a million decision variable
// instances are looked up once per term read. Open addressing over one array,
// the texts kept end to end in one buffer: a lookup touches one slot and one
// text, and reads with a string view, so no key is built to search.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drev::solve {

class TextIndex {
public:
	// The number stored for `text`, if any.
	std::optional<int32_t> Find(std::string_view text) const {
		if (slots_.empty()) {
			return std::nullopt;
		}
		uint64_t hash = Hash(text);
		for (size_t at = hash & mask_;; at = (at + 1) & mask_) {
			const Slot &slot = slots_[at];
			if (slot.value < 0) {
				return std::nullopt;
			}
			if (slot.hash == hash && Text(slot) == text) {
				return slot.value;
			}
		}
	}

	// Stores `value` for `text` unless it holds one; returns what it holds then.
	int32_t Insert(std::string_view text, int32_t value) {
		if ((size_ + 1) * 4 > slots_.size() * 3) {
			Grow();
		}
		uint64_t hash = Hash(text);
		for (size_t at = hash & mask_;; at = (at + 1) & mask_) {
			Slot &slot = slots_[at];
			if (slot.value < 0) {
				slot = Slot {hash, texts_.size(), text.size(), value};
				texts_.append(text);
				++size_;
				return value;
			}
			if (slot.hash == hash && Text(slot) == text) {
				return slot.value;
			}
		}
	}

	size_t size() const {
		return size_;
	}

	// The hash a text is stored under.
	static uint64_t HashOf(std::string_view text) {
		return Hash(text);
	}

private:
	struct Slot {
		uint64_t hash = 0;
		size_t offset = 0;
		size_t length = 0;
		int32_t value = -1; // negative: empty
	};

	static uint64_t Hash(std::string_view text) {
		return std::hash<std::string_view> {}(text);
	}

	std::string_view Text(const Slot &slot) const {
		return std::string_view(texts_).substr(slot.offset, slot.length);
	}

	void Grow() {
		std::vector<Slot> old = std::move(slots_);
		slots_.assign(old.empty() ? 64 : old.size() * 2, Slot {});
		mask_ = slots_.size() - 1;
		for (const Slot &slot : old) {
			if (slot.value < 0) {
				continue;
			}
			size_t at = slot.hash & mask_;
			while (slots_[at].value >= 0) {
				at = (at + 1) & mask_;
			}
			slots_[at] = slot;
		}
	}

	std::vector<Slot> slots_;
	size_t mask_ = 0;
	size_t size_ = 0;
	std::string texts_;
};

// The same for integer keys: open addressing over the integers themselves.
class IntegerIndex {
public:
	std::optional<int32_t> Find(int64_t key) const {
		if (slots_.empty()) {
			return std::nullopt;
		}
		for (size_t at = Spread(key) & mask_;; at = (at + 1) & mask_) {
			const Slot &slot = slots_[at];
			if (slot.value < 0) {
				return std::nullopt;
			}
			if (slot.key == key) {
				return slot.value;
			}
		}
	}

	// Stores `value` for `key` unless it holds one; returns what it holds then.
	int32_t Insert(int64_t key, int32_t value) {
		if ((size_ + 1) * 2 > slots_.size()) {
			Grow();
		}
		for (size_t at = Spread(key) & mask_;; at = (at + 1) & mask_) {
			Slot &slot = slots_[at];
			if (slot.value < 0) {
				slot = Slot {key, value};
				++size_;
				return value;
			}
			if (slot.key == key) {
				return slot.value;
			}
		}
	}

	// Room for `count` keys without growing.
	void Reserve(size_t count) {
		size_t slots = 64;
		while (slots < 2 * count + 2) {
			slots *= 2;
		}
		if (slots > slots_.size()) {
			Rehash(slots);
		}
	}

	size_t size() const {
		return size_;
	}

private:
	struct Slot {
		int64_t key = 0;
		int32_t value = -1; // negative: empty
	};

	// Consecutive keys (the usual ids) land apart, not in one run of slots.
	static uint64_t Spread(int64_t key) {
		uint64_t x = static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ULL;
		return x ^ (x >> 32);
	}

	void Grow() {
		Rehash(slots_.empty() ? 64 : slots_.size() * 2);
	}

	void Rehash(size_t slots) {
		std::vector<Slot> old = std::move(slots_);
		slots_.assign(slots, Slot {});
		mask_ = slots_.size() - 1;
		for (const Slot &slot : old) {
			if (slot.value < 0) {
				continue;
			}
			size_t at = Spread(slot.key) & mask_;
			while (slots_[at].value >= 0) {
				at = (at + 1) & mask_;
			}
			slots_[at] = slot;
		}
	}

	std::vector<Slot> slots_;
	size_t mask_ = 0;
	size_t size_ = 0;
};

} // namespace drev::solve
