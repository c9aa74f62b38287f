// The concept's keys as native inference reads them, and the index that finds
// an edge end's row by its key's text.
#pragma once

#include <cstddef>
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

// Each key's row, found by the key's text: open addressing, each slot holding
// the key's hash, its length and its first bytes, so a lookup of a key of up to
// twelve bytes touches the table alone. Lookups go in batches whose slots are
// fetched ahead: an edge list is mostly waiting on memory otherwise. Once
// built, the index is only read: any number of threads may look keys up at once.
class KeyIndex {
public:
	// `keys` must outlive the index: a longer key is compared with its text there.
	explicit KeyIndex(const KeyTexts &keys);

	static uint64_t Hash(std::string_view key) {
		return std::hash<std::string_view> {}(key);
	}
	void Prefetch(uint64_t hash) const {
		__builtin_prefetch(&slots_[hash & mask_]);
	}
	// The row of the key of that hash, or kMissing when no row has that key; a
	// key met twice answers its first row.
	size_t Find(std::string_view key, uint64_t hash) const;
	size_t Find(std::string_view key) const {
		return Find(key, Hash(key));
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
	bool Holds(const Slot &slot, uint64_t hash, std::string_view key) const;

	const KeyTexts &keys_;
	std::vector<Slot> slots_;
	size_t mask_ = 0;
};

} // namespace drev::inference
