// A flat, open-addressed table of fixed-width keys of small integers (the
// value ids of a view's rows and answers): each key is stored once, in one
// contiguous array, and keeps its place (its index) for as long as it is
// held, so that parallel arrays can hold what belongs to it.
//
// Layout: `keys_` holds key i at [i * width, (i + 1) * width); the slots (a
// power of two of them) hold 32 bits of the key's hash beside its index plus
// one, 0 for a slot never used and a tombstone for one whose key was erased.
// Probing is linear. An erased key leaves a tombstone in its slot and its
// index on a free list, taken by the next key inserted; tombstones count
// towards the load, and the slots are rebuilt (grown, or at the same size
// when most of the load is tombstones) once the load passes 3/4. Memory: the
// key's words, plus 8 to 16 bytes of slots per key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace drev::ivm {

class KeyTable {
public:
	static constexpr uint32_t kAbsent = 0xFFFFFFFFu;

	explicit KeyTable(size_t width = 0) : width_(width) {
	}

	size_t Width() const {
		return width_;
	}
	// Keys held.
	size_t Size() const {
		return size_;
	}
	// One past the largest index ever given: indexes below it are held or free.
	size_t End() const {
		return live_.size();
	}
	bool Held(uint32_t index) const {
		return live_[index];
	}
	const uint32_t *Key(uint32_t index) const {
		return keys_.data() + size_t(index) * width_;
	}
	// Slots in use or tombstoned, and slots in all: for tests of growth.
	size_t Capacity() const {
		return slots_.size();
	}
	size_t Tombstones() const {
		return tombstones_;
	}

	static uint64_t Hash(const uint32_t *key, size_t width);

	// The index of `key` (`width` words), or kAbsent.
	uint32_t Find(const uint32_t *key) const;
	// Asks the processor for the slot `key` starts its probe at, for a Find or
	// Insert of it a little later (a batch's rows, looked up one after another,
	// then wait for memory once each rather than in turn).
	void Prefetch(const uint32_t *key) const {
		if (!slots_.empty()) {
			__builtin_prefetch(slots_.data() + (size_t(Hash(key, width_)) & (slots_.size() - 1)));
		}
	}
	// The index of `key`, inserted when absent; `added` says which.
	uint32_t Insert(const uint32_t *key, bool &added);
	// Erases the key at `index` (held): its slot becomes a tombstone, its
	// index free for the next key inserted.
	void Erase(uint32_t index);

private:
	static constexpr uint32_t kTombstone = 0xFFFFFFFFu;
	size_t width_;
	size_t size_ = 0, tombstones_ = 0;
	std::vector<uint32_t> keys_;
	std::vector<bool> live_;
	std::vector<uint32_t> free_;
	// high 32 bits: the hash's top bits; low 32: index + 1, or 0 (never used),
	// or kTombstone
	std::vector<uint64_t> slots_;

	bool Equal(uint32_t index, const uint32_t *key) const;
	// The slot holding `index`, whose key hashes to `hash`.
	size_t SlotOf(uint32_t index, uint64_t hash) const;
	void Rebuild(size_t capacity);
};

} // namespace drev::ivm
