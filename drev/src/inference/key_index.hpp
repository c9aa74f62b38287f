// The concept's keys as native inference reads them, and the index that finds
// an edge end's row by its key's text.
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drev::inference {

// The keys as text, in row order, back to back in one buffer.
struct KeyTexts {
	std::string text;
	std::vector<size_t> ends; // where each row's key ends in `text`
	std::vector<bool> null;   // a NULL key reads as the empty text and joins no edge

	size_t Size() const {
		return ends.size();
	}
	std::string_view At(size_t row) const {
		size_t begin = row == 0 ? 0 : ends[row - 1];
		return std::string_view(text).substr(begin, ends[row] - begin);
	}
	void Append(std::optional<std::string_view> key) {
		if (key) {
			text.append(*key);
		}
		ends.push_back(text.size());
		null.push_back(!key);
	}
};

// The hash the index files keys under.
struct KeyHash {
	uint64_t operator()(std::string_view key) const {
		return std::hash<std::string_view> {}(key);
	}
};

// Each key's row, found by the key's text: open addressing, each slot holding
// the key's hash, its length and its first bytes, so a lookup of a key of up to
// twelve bytes touches the table alone (a longer one is compared with its text
// when all of those match). Lookups go in batches whose slots are fetched
// ahead: an edge list is mostly waiting on memory otherwise. Once built, the
// index is only read: any number of threads may look keys up at once. `Hash`
// is a parameter so that tests can make keys collide.
template <class Hash = KeyHash>
class BasicKeyIndex {
public:
	// `keys` must outlive the index: a longer key is compared with its text there.
	explicit BasicKeyIndex(const KeyTexts &keys) : keys_(keys) {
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
			uint64_t hash = HashOf(key);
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

	static uint64_t HashOf(std::string_view key) {
		return Hash {}(key);
	}
	void Prefetch(uint64_t hash) const {
		__builtin_prefetch(&slots_[hash & mask_]);
	}
	// The row of the key of that hash, or kMissing when no row has that key; a
	// key met twice answers its first row.
	size_t Find(std::string_view key, uint64_t hash) const {
		for (size_t at = hash & mask_; slots_[at].row != kEmpty; at = (at + 1) & mask_) {
			if (Holds(slots_[at], hash, key)) {
				return slots_[at].row;
			}
		}
		return kMissing;
	}
	size_t Find(std::string_view key) const {
		return Find(key, HashOf(key));
	}
	static constexpr size_t kMissing = static_cast<size_t>(-1);

private:
	static constexpr size_t kEmpty = static_cast<size_t>(-1);
	static constexpr size_t kHeadBytes = 12;
	struct Slot {
		uint64_t hash = 0;
		size_t row = kEmpty;
		uint32_t length = 0;
		char head[kHeadBytes] = {};
	};
	bool Holds(const Slot &slot, uint64_t hash, std::string_view key) const {
		if (slot.hash != hash || slot.length != key.size() ||
		    std::memcmp(slot.head, key.data(), std::min(key.size(), kHeadBytes)) != 0) {
			return false;
		}
		return key.size() <= kHeadBytes || keys_.At(slot.row) == key;
	}

	const KeyTexts &keys_;
	std::vector<Slot> slots_;
	size_t mask_ = 0;
};

using KeyIndex = BasicKeyIndex<>;

} // namespace drev::inference
